#pragma once
// The holder of the current runner-key snapshot: the submit middleware asks it
// to authorize every submission, and the dashboard's key creation asks it to
// rebuild the snapshot so a new key works without a restart.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/middleware.hpp"
#include "auth/apikey.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace gw::gateway {

class SubmitAuthorizerReloader {
 public:
  virtual ~SubmitAuthorizerReloader() = default;
  virtual Status Reload(const Context& ctx) = 0;
};

class ReloadableSubmitAuthorizer final : public api::SubmitAuthorizer, public SubmitAuthorizerReloader {
 public:
  // No snapshot until the first Reload.
  ReloadableSubmitAuthorizer(std::shared_ptr<auth::SnapshotLoader> store, std::string_view pepper);

  // Builds a new snapshot from the store outside the lock, then swaps it in. A
  // failure keeps the snapshot in use. Of reloads that overlap, the one that
  // started last wins, so a slow earlier read never replaces a newer one.
  Status Reload(const Context& ctx) override;

  // With the snapshot in use at the call; 503 while none is loaded.
  auth::AuthorizationResult Authorize(const Context& ctx, std::string_view authorization_header,
                                      std::string_view body) override;

  // With the snapshot in use at the call; true while none is loaded (the 503).
  bool RefusesKey(std::string_view authorization_header) override;

  const std::string& Pepper() const { return pepper_; }

 private:
  std::shared_ptr<const auth::Authorizer> Current() const;

  std::shared_ptr<auth::SnapshotLoader> store_;
  std::string pepper_;
  std::atomic<uint64_t> started_{0};  // reload generations handed out

  mutable std::shared_mutex mu_;  // guards current_ and installed_
  std::shared_ptr<const auth::Authorizer> current_;
  uint64_t installed_ = 0;  // generation of current_
};

// The refusal while no snapshot is loaded: 503, "Error" / "artifact_binding" /
// "submit authorizer is not configured".
auth::AuthorizationResult SubmitAuthorizerNotConfigured();

// Makes the holder and loads its first snapshot; a load failure is returned.
Result<std::shared_ptr<ReloadableSubmitAuthorizer>> NewReloadableSubmitAuthorizer(
    const Context& ctx, std::shared_ptr<auth::SnapshotLoader> store, std::string_view pepper);

}  // namespace gw::gateway

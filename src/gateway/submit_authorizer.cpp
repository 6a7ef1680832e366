/*
 * Lets the key snapshot be replaced while submissions are being authorized. Reload builds a
 * complete snapshot from the store and swaps one pointer under the exclusive lock; Authorize and
 * RefusesKey copy that pointer under the shared lock and then work on their copy, unlocked.
 */
#include "gateway/submit_authorizer.hpp"

#include <mutex>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"

namespace gw::gateway {

auth::AuthorizationResult SubmitAuthorizerNotConfigured() {
  auth::AuthorizationResult r;
  r.authorized = false;
  r.http_status = 503;
  r.refusal =
      auth::Refusal{core::Decision::kError, core::RejectStage::kArtifactBinding, "submit authorizer is not configured"};
  return r;
}

ReloadableSubmitAuthorizer::ReloadableSubmitAuthorizer(std::shared_ptr<auth::SnapshotLoader> store,
                                                       std::string_view pepper)
    : store_(std::move(store)), pepper_(gocompat::TrimSpace(pepper)) {}

// Two reloads take generations 1 and 2. If 2 installs first, installed_ becomes 2, and the first
// then finds 1 > 2 false: it drops its snapshot and still returns success, since a later read is
// already in place.
Status ReloadableSubmitAuthorizer::Reload(const Context& ctx) {
  // Taken before reading, so the generation orders what each reload could see.
  const uint64_t generation = started_.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto snapshot = auth::NewAuthorizer(ctx, store_.get(), pepper_);
  if (!snapshot) return Fail(snapshot.error());
  // Declared outside the locked block so that the old snapshot, if this was its last reference, is
  // destroyed after the lock is released and readers don't wait for it.
  std::shared_ptr<const auth::Authorizer> replaced;
  {
    std::unique_lock lock(mu_);
    if (generation > installed_) {
      replaced = std::exchange(current_, std::move(*snapshot));
      installed_ = generation;
    }
  }
  return {};
}

std::shared_ptr<const auth::Authorizer> ReloadableSubmitAuthorizer::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

auth::AuthorizationResult ReloadableSubmitAuthorizer::Authorize(const Context& ctx,
                                                                std::string_view authorization_header,
                                                                std::string_view body) {
  // The local pointer keeps this snapshot alive to the end of the call even if a reload swaps in
  // another meanwhile.
  const std::shared_ptr<const auth::Authorizer> snapshot = Current();
  if (!snapshot) return SubmitAuthorizerNotConfigured();
  return snapshot->Authorize(ctx, authorization_header, body);
}

bool ReloadableSubmitAuthorizer::RefusesKey(std::string_view authorization_header) {
  const std::shared_ptr<const auth::Authorizer> snapshot = Current();
  return !snapshot || snapshot->RefusesKey(authorization_header);
}

Result<std::shared_ptr<ReloadableSubmitAuthorizer>> NewReloadableSubmitAuthorizer(
    const Context& ctx, std::shared_ptr<auth::SnapshotLoader> store, std::string_view pepper) {
  auto holder = std::make_shared<ReloadableSubmitAuthorizer>(std::move(store), pepper);
  if (auto st = holder->Reload(ctx); !st) return Fail(st.error());
  return holder;
}

}  // namespace gw::gateway

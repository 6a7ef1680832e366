#pragma once
// Runner API keys: stored records, the peppered secret digest, branch-list rules
// for grants, and the Authorizer, an immutable snapshot of keys, repositories and
// grants that decides whether one submission may enter.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/outcome_fwd.hpp"
#include "core/request_context.hpp"

namespace gw::auth {

// A UTC instant; the default (zero) value means "not set".
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The prefix every runner key starts with.
inline constexpr std::string_view kRunnerKeyPrefix = "cvn_live_";

// One stored runner key.
struct APIKeyRecord {
  int64_t id = 0;             // row id; grants refer to it
  std::string key_id;         // public key id carried in the token
  std::string display_name;   // operator-facing label
  std::string secret_digest;  // hex HMAC-SHA256 of the secret under the pepper
  int pepper_version = 0;     // 0 and 1 both mean the one configured pepper
  Instant revoked_at{};       // non-zero once revoked
  Instant expires_at{};       // non-zero when the key expires
  bool operator==(const APIKeyRecord&) const = default;
};

struct RepositoryRecord {
  int64_t id = 0;         // row id
  std::string full_name;  // "owner/repo"
  bool operator==(const RepositoryRecord&) const = default;
};

// One key's permission on one repository.
struct RepositoryGrant {
  int64_t api_key_id = 0;                     // row id of the key (APIKeyRecord::id, not the key id text)
  int64_t repository_id = 0;                  // row id of the repository
  std::vector<std::string> allowed_branches;  // exact names and patterns, in order
  bool can_submit_intent = false;
  bool operator==(const RepositoryGrant&) const = default;
};

// The body's scope fields as the authorizer read them (operation trimmed).
struct ScopeFieldsRead {
  std::string operation;
  std::string target_repo;
  std::string target_branch;
};

// Why a submission may not enter: what its evidence answer says (the middleware
// writes the answer from it).
struct Refusal {
  core::DecisionValue decision;
  core::RejectStageValue reject_stage;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

// The outcome of Authorize.
struct AuthorizationResult {
  bool authorized = false;
  int http_status = 0;                          // the refusal's status; 0 when allowed
  Refusal refusal;                              // empty when allowed
  std::string key_id;                           // authenticated key id, trimmed; empty on refusal
  core::AuthenticatedSubmitScope submit_scope;  // empty on refusal
  // Set once the key passed and the scope was read from the body, allowed or
  // refused after: a caller that logs these fields need not read the body again.
  std::optional<ScopeFieldsRead> scope_read;
};

// What the authorizer needs from the store.
class SnapshotLoader {
 public:
  virtual ~SnapshotLoader() = default;
  virtual gw::Result<std::vector<RepositoryGrant>> LoadAPIKeyRepositoryGrants(const Context& ctx) = 0;
  virtual gw::Result<std::vector<APIKeyRecord>> LoadAPIKeys(const Context& ctx) = 0;
  virtual gw::Result<std::vector<RepositoryRecord>> LoadRepositories(const Context& ctx) = 0;
};

// HMAC-SHA256 of secret keyed with pepper, as 64 lower-case hex digits.
std::string ComputeSecretDigest(std::string_view secret, std::string_view pepper);
// Trims and hex-decodes both (either case); false when either does not decode or the
// lengths differ; otherwise a constant-time comparison of the bytes.
bool ConstantTimeSecretDigestEqual(std::string_view a, std::string_view b);

// Exact branch names and shell-style branch patterns of one grant.
class BranchMatcher {
 public:
  // True when branch is one of the exact names or some pattern matches it whole.
  bool Allows(std::string_view branch) const;

 private:
  friend gw::Result<BranchMatcher> CompileBranchMatcher(const std::vector<std::string>& entries);
  std::set<std::string, std::less<>> exact_;
  std::vector<std::string> patterns_;
};

// Compiles a grant's branch list (entries trimmed; exact names validated as target
// branches, patterns by the branch-pattern rules). The empty list allows nothing.
gw::Result<BranchMatcher> CompileBranchMatcher(const std::vector<std::string>& entries);
// The same compilation with its result discarded; used before a grant is stored.
gw::Status ValidateAllowedBranches(const std::vector<std::string>& entries);
// The character and shape rules of one trimmed, non-empty branch pattern.
gw::Status ValidateBranchPattern(std::string_view pattern);

class Authorizer {
 public:
  // Loads keys, repositories and grants once; fails as a whole on the first bad record.
  friend gw::Result<std::shared_ptr<const Authorizer>> NewAuthorizer(const Context& ctx, SnapshotLoader* loader,
                                                                     std::string_view pepper);

  // Never fails: every problem is a refusal with its status and evidence. Safe to
  // call from any number of threads at once.
  AuthorizationResult Authorize(const Context& ctx, std::string_view authorization_header, std::string_view body) const;
  // Whether Authorize refuses this header whatever the body: no bearer runner
  // key, or one this snapshot does not accept. Reads no body and no store.
  bool RefusesKey(std::string_view authorization_header) const;

 private:
  struct GrantScope {
    BranchMatcher matcher;
    std::vector<std::string> allowed_branches;  // as stored
    bool can_submit_intent = false;
  };

  Authorizer() = default;
  friend AuthorizationResult Authorize(const Authorizer* authorizer, const Context& ctx,
                                       std::string_view authorization_header, std::string_view body);
  AuthorizationResult AuthorizeSnapshot(std::string_view authorization_header, std::string_view body) const;
  // The key the header authenticates, with its key id from the token; null when none.
  const APIKeyRecord* AuthenticatedKey(std::string_view authorization_header, std::string* key_id) const;

  std::string pepper_;
  std::unordered_map<std::string, APIKeyRecord> keys_by_id_;
  std::unordered_map<std::string, int64_t> repo_ids_by_name_;
  std::unordered_map<int64_t, std::unordered_map<int64_t, GrantScope>> grants_by_key_id_;
};

gw::Result<std::shared_ptr<const Authorizer>> NewAuthorizer(const Context& ctx, SnapshotLoader* loader,
                                                            std::string_view pepper);

// Authorize through a possibly absent authorizer: null gives the 503 refusal.
AuthorizationResult Authorize(const Authorizer* authorizer, const Context& ctx, std::string_view authorization_header,
                              std::string_view body);

}  // namespace gw::auth

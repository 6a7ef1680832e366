#pragma once
// GitHubAdapter: the gateway acting as one GitHub App. App-level calls carry a
// fresh App JWT; every repository operation looks up the App's installation on
// the repository and exchanges its own installation token. Nothing is cached and
// nothing is logged; the adapter is read-only after construction and safe to
// share between requests.
//
// This file holds the frame every operation shares (guard, repository-name rule,
// installation lookup, per-operation installation client), the readiness checks
// and the repository reads used by admission.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "github/client.hpp"

namespace gw::github {

// The path of the repository policy file.
inline constexpr std::string_view kPolicyPath = ".github/corvane.yaml";

struct RepoName {
  std::string owner;
  std::string repo;
};

struct BranchHead {
  std::string sha;
  bool exists = false;
};

class GitHubAdapter {
 public:
  using InstallationClientFactory = std::function<std::unique_ptr<InstallationClient>(int64_t installation_id)>;

  // The pieces of an adapter. Any of them may be absent (the guard reports it).
  struct Parts {
    int64_t app_id = 0;
    std::string private_key;  // PEM bytes, the adapter's own copy
    std::shared_ptr<const AppClient> app_client;
    InstallationClientFactory new_installation_client;
  };
  explicit GitHubAdapter(Parts parts) : p_(std::move(parts)) {}

  // ---- readiness ----
  // Offline: configuration only, never calls GitHub.
  Status CheckHealth(const Context& ctx) const;
  // GET /app.
  Status CheckAppAuthentication(const Context& ctx) const;
  // The App is installed on the repository (no token exchanged).
  Status CheckRepositoryInstallation(const Context& ctx, std::string_view target_repo) const;

  // ---- repository reads ----
  // The commit SHA at the head of the branch.
  Result<std::string> FetchSnapshot(const Context& ctx, std::string_view target_repo, std::string_view branch) const;
  // Like FetchSnapshot, but a missing branch is exists = false, not an error.
  Result<BranchHead> GetBranchHeadSHA(const Context& ctx, std::string_view target_repo,
                                      std::string_view branch) const;
  // What the path holds at the commit `ref`.
  Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view target_repo, std::string_view ref,
                                              std::string_view file_path) const;
  // The repository policy file at the commit `ref` (the branch plays no part).
  Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view target_repo, std::string_view branch,
                                  std::string_view ref) const;

  // ---- the frame, shared by every operation of the adapter ----
  // Context already done: its error; adapter without clients: "github adapter is not configured".
  Status ValidateAdapter(const Context& ctx) const;
  static Result<RepoName> ParseTargetRepo(std::string_view text);
  static bool ValidRepoSegment(std::string_view segment);
  Result<int64_t> ResolveInstallationID(const Context& ctx, std::string_view owner, std::string_view repo) const;
  // One client per repository operation: its own lookup and its own token.
  Result<std::unique_ptr<InstallationClient>> InstallationClientForRepo(const Context& ctx, std::string_view owner,
                                                                        std::string_view repo) const;
  static Result<std::string> GetBaseTreeSHA(const Context& ctx, InstallationClient& client, std::string_view owner,
                                            std::string_view repo, std::string_view commit_sha);
  static Result<core::TargetPathState> ResolvePathState(const Context& ctx, InstallationClient& client,
                                                        std::string_view owner, std::string_view repo,
                                                        std::string_view root_tree_sha, std::string_view path);
  static Result<core::Policy> ParsePolicyDocument(std::string_view text);

  int64_t app_id() const { return p_.app_id; }
  const std::shared_ptr<const AppClient>& app_client() const { return p_.app_client; }

 private:
  Parts p_;
};

// The first text that is not empty after trimming, trimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// An adapter for GitHub's public API. Fails (with the client's ErrInvalidPrivateKey)
// when the PEM is not an RSA private key; makes no network call.
Result<std::shared_ptr<const GitHubAdapter>> NewGitHubAppAdapter(int64_t app_id, std::string_view private_key_pem);

namespace internal {
// The same with client options (another API base, limits): for tests.
Result<std::shared_ptr<const GitHubAdapter>> NewGitHubAppAdapterWithOptions(int64_t app_id,
                                                                            std::string_view private_key_pem,
                                                                            ClientOptions options);
}  // namespace internal

}  // namespace gw::github

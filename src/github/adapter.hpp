#pragma once
// GitHubAdapter: the gateway acting as one GitHub App. App-level calls carry a
// fresh App JWT; every repository operation looks up the App's installation on
// the repository and exchanges its own installation token. Nothing is cached and
// nothing is logged; the adapter is read-only after construction and safe to
// share between requests.
//
// This file holds the frame every operation shares (guard, repository-name rule,
// installation lookup, per-operation installation client), the readiness checks,
// the repository reads used by admission, and the writing and verifying
// operations (single write, check runs, parent pull request and materialization
// checks) with the git-object steps they share.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/github_failure.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "core/text.hpp"
#include "core/types.hpp"
#include "github/client.hpp"
#include "ports/github.hpp"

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

// The web address when its trimmed text is not empty, else the API address.
std::string ChooseString(std::string_view primary, std::string_view fallback);

class GitHubAdapter final : public ports::GatewayGitHubAdapter {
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
  Status CheckHealth(const Context& ctx) override;
  // GET /app.
  Status CheckAppAuthentication(const Context& ctx) override;
  // The App is installed on the repository (no token exchanged).
  Status CheckRepositoryInstallation(const Context& ctx, std::string_view target_repo) override;

  // ---- repository reads ----
  // The commit SHA at the head of the branch.
  Result<std::string> FetchSnapshot(const Context& ctx, std::string_view target_repo, std::string_view branch) override;
  // Like FetchSnapshot, but a missing branch is exists = false, not an error.
  Result<BranchHead> GetBranchHeadSHA(const Context& ctx, std::string_view target_repo, std::string_view branch) const;
  // What the path holds at the commit `ref`.
  Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view target_repo, std::string_view ref,
                                              std::string_view file_path) override;
  // The repository policy file at the commit `ref` (the branch plays no part).
  Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view target_repo, std::string_view branch,
                                  std::string_view ref) override;

  // ---- writes ----
  // One admitted single write: blob, tree, commit, branch and pull request,
  // reusing the branch and pull request of an earlier attempt of the same change.
  Result<core::MaterializationRef> MaterializeChange(const Context& ctx, const core::AdmittedChange& change) override;
  // One admitted write set: one commit of all its files on the base commit, a new
  // branch and a pull request. A failure once the branch may exist names the stage,
  // branch and commit in the result beside the error.
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) override;
  // The verdict on one single write as a completed check run on its commit.
  Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent, const core::EvidenceResult& evidence,
                        std::string_view intent_hash) override;
  // Not built yet: each fails plainly, before any call to GitHub.
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) override;
  Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                       const core::FollowUpPullRequestBodyUpdateRequest& request) override;

  // ---- checks on what is on GitHub (the findings; an error only when GitHub could
  // not be asked, carrying what was found so far) ----
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) override;
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& request) override;

  // ---- git-object steps shared by the writing operations ----
  // POST git/blobs with the bytes in padded Base64: "create blob: %w".
  static Result<std::string> CreateBlob(const Context& ctx, InstallationClient& client, std::string_view owner,
                                        std::string_view repo, std::string_view bytes);
  // One blob entry on top of the base tree, "100755" when the mode says so, else "100644".
  static Result<std::string> CreateTree(const Context& ctx, InstallationClient& client, std::string_view owner,
                                        std::string_view repo, std::string_view base_tree, std::string_view path,
                                        std::string_view blob_sha, std::string_view mode);
  // POST git/trees: "create tree: %w".
  static Result<std::string> CreateTreeEntries(const Context& ctx, InstallationClient& client, std::string_view owner,
                                               std::string_view repo, std::string_view base_tree,
                                               const std::vector<NewTreeEntry>& entries);
  // POST git/commits with exactly one parent, no author or committer: "create commit: %w".
  static Result<std::string> CreateCommitWithParent(const Context& ctx, InstallationClient& client,
                                                    std::string_view owner, std::string_view repo,
                                                    std::string_view message, std::string_view tree,
                                                    std::string_view parent);
  // POST git/refs "refs/heads/{branch}": "create branch ref %q at %s: %w" (GitHub's
  // status stays testable, 422 for a taken name).
  static Status CreateBranchRef(const Context& ctx, InstallationClient& client, std::string_view owner,
                                std::string_view repo, std::string_view branch, std::string_view commit_sha);
  // Whether the commit has this tree and this one parent: what the gateway makes of a
  // change on that parent (trees are named by their content). The client's error as it is.
  static Result<bool> IsOnlyChildWithTree(const Context& ctx, InstallationClient& client, std::string_view owner,
                                          std::string_view repo, std::string_view sha, std::string_view parent,
                                          std::string_view tree);
  // The branch or pull request of a change's name holds something else, as GitHub's
  // answers read here show: final for the change.
  static Error MaterializationConflict(core::GitHubStep step, std::string_view detail);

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

  int64_t AppID() const { return p_.app_id; }
  const std::shared_ptr<const github::AppClient>& AppClient() const { return p_.app_client; }

 private:
  Parts p_;
};

// The first text that is not empty after trimming, trimmed; "" when none.
using core::FirstNonEmpty;

// An adapter for GitHub's public API unless the client options name another base
// (tests use a fake on loopback) or limits. Fails (with the client's
// ErrInvalidPrivateKey) when the PEM is not an RSA private key; makes no network call.
Result<std::shared_ptr<GitHubAdapter>> NewGitHubAppAdapter(int64_t app_id, std::string_view private_key_pem,
                                                           ClientOptions options = {});

}  // namespace gw::github

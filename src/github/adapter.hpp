#pragma once
// GitHubAdapter: the gateway acting as one GitHub App. App-level calls carry the
// App's JWT (re-signed before it nears its expiry); every repository operation
// looks up the App's installation on the repository and exchanges its own
// installation token, which dies with the operation. Nothing is logged; the
// adapter is read-only after construction and safe to share between requests.
//
// The operations are those of ports::GatewayGitHubAdapter: the readiness checks,
// the repository reads used by admission, and the writing and verifying
// operations. The frame they share (adapter ready, repository name, installation
// client) and the git-object steps of the writes are internal/repo_session.hpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "core/types.hpp"
#include "github/client.hpp"
#include "ports/github.hpp"

namespace gw::github {

// The path of the repository policy file.
inline constexpr std::string_view kPolicyPath = ".github/corvane.yaml";

class RepoSession;

class GitHubAdapter final : public ports::GatewayGitHubAdapter {
 public:
  // A client of the installation whose token reaches the named repository alone.
  using InstallationClientFactory =
      std::function<std::unique_ptr<InstallationClient>(int64_t installation_id, std::string_view repository)>;

  // The pieces of an adapter. Any of them may be absent (CheckHealth, and every
  // operation before it calls GitHub, reports it).
  struct Parts {
    int64_t app_id = 0;
    std::string private_key;  // PEM bytes, the adapter's own copy
    std::shared_ptr<const AppClient> app_client;
    InstallationClientFactory new_installation_client;
    // The client's clock (ClientOptions::now); system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> now;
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
  // branch and a pull request. A failure once the branch may exist carries the
  // stage, branch and commit on its error's chain (core::AsGitHubProgress).
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) override;
  // The verdict on one single write as a completed check run on its commit.
  Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent, const core::EvidenceResult& evidence,
                        std::string_view intent_hash) override;
  // A follow-up: one commit of its files on the expected head of the parent pull
  // request's branch, and that branch moved to it without force (a branch that
  // moved meanwhile is a conflict).
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) override;
  // The follow-up's managed block of the parent pull request's body rewritten (no
  // call when it already reads so).
  Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                       const core::FollowUpPullRequestBodyUpdateRequest& request) override;

  // ---- checks on what is on GitHub (the findings; an error only when GitHub could
  // not be asked, carrying what was found so far) ----
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) override;
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& request) override;

  // The policy file's text decoded and its rules checked.
  static Result<core::Policy> ParsePolicyDocument(std::string_view text);

  int64_t AppID() const { return p_.app_id; }
  // The longest wait GitHub named that still holds calls (AppClient::LongestWait).
  std::optional<GitHubWait> LongestWait() const;

 private:
  friend class RepoSession;  // the frame of every repository operation (internal/repo_session.hpp)
  Parts p_;
};

// An adapter for GitHub's public API unless the client options name another base
// (tests use a fake on loopback) or limits. Fails (with the client's
// ErrInvalidPrivateKey) when the PEM is not an RSA private key; makes no network call.
Result<std::shared_ptr<GitHubAdapter>> NewGitHubAppAdapter(int64_t app_id, std::string_view private_key_pem,
                                                           ClientOptions options = {});

}  // namespace gw::github

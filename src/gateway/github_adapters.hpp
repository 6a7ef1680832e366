#pragma once
// The one object through which every other subsystem reaches GitHub: a holder
// whose adapter can be swapped while the server runs (a GitHub App created in
// the dashboard), and the adapter that stands in while no App is configured.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "core/activity_cursor.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "ports/github.hpp"

namespace gw::gateway {

// "github app is not configured for this self-hosted Gateway" (one value).
const Error& ErrGitHubAppNotConfigured();

// The shared adapter that answers every operation with ErrGitHubAppNotConfigured
// and never calls GitHub.
std::shared_ptr<ports::GatewayGitHubAdapter> NewUnconfiguredGitHubAdapter();

// A GitHub call of a submission that GitHub gave no verdict on: a 5xx, a rate
// limit, a refused credential, no answer (a name already taken, or GitHub not
// yet showing its own write, is an ordinary step of a submission, not this).
struct GitHubRefusal {
  core::UTCTime at{};
  int status = 0;  // GitHub's status; 0 when it did not answer
};

// Holds the adapter in use. The lock covers only the copy or the store of the
// reference, never a GitHub call: a Set during a long call neither waits for it
// nor changes it, and the next call uses the new adapter.
class ReloadableGitHubAdapter final : public ports::GatewayGitHubAdapter {
 public:
  // None stands for the unconfigured adapter.
  explicit ReloadableGitHubAdapter(std::shared_ptr<ports::GatewayGitHubAdapter> initial = nullptr);

  void Set(std::shared_ptr<ports::GatewayGitHubAdapter> adapter);
  // The adapter for one call.
  std::shared_ptr<ports::GatewayGitHubAdapter> Delegate() const;
  // The last such refusal a submission met (the readiness checks are not
  // counted: they answer for themselves).
  std::optional<GitHubRefusal> LastRefusal() const;

  Status CheckAppAuthentication(const Context& ctx) override;
  Status CheckHealth(const Context& ctx) override;
  Status CheckRepositoryInstallation(const Context& ctx, std::string_view target_repo) override;
  Result<std::string> FetchSnapshot(const Context& ctx, std::string_view target_repo, std::string_view branch) override;
  Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view target_repo, std::string_view target_branch,
                                  std::string_view snapshot_hash) override;
  Result<core::MaterializationRef> MaterializeChange(const Context& ctx, const core::AdmittedChange& change) override;
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) override;
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) override;
  Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent, const core::EvidenceResult& evidence,
                        std::string_view intent_hash) override;
  Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view target_repo, std::string_view ref,
                                              std::string_view file_path) override;
  Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                       const core::FollowUpPullRequestBodyUpdateRequest& request) override;
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& request) override;
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) override;

 private:
  template <class R>
  R Noted(R result);
  void NoteRefusal(const Error& err);

  mutable std::shared_mutex mu_;
  std::shared_ptr<ports::GatewayGitHubAdapter> current_;
  mutable std::mutex refusal_mu_;
  std::optional<GitHubRefusal> last_refusal_;
};

std::shared_ptr<ReloadableGitHubAdapter> NewReloadableGitHubAdapter(
    std::shared_ptr<ports::GatewayGitHubAdapter> initial);

}  // namespace gw::gateway

#pragma once
// The GitHub side as the admission service and start-up see it: the reader, the
// writer and the policy provider, the two optional writer capabilities, and the
// App checks of health and readiness. The GitHub App adapter implements all of
// them; so do the reloadable holder and the unconfigured adapter of the command.

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "core/types.hpp"

namespace gw::ports {

class TargetReader {
 public:
  virtual ~TargetReader() = default;
  virtual Result<std::string> FetchSnapshot(const Context& ctx, std::string_view target_repo,
                                            std::string_view branch) = 0;
  virtual Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view target_repo,
                                                      std::string_view ref, std::string_view file_path) = 0;
};

class TargetWriter {
 public:
  virtual ~TargetWriter() = default;
  virtual Result<core::MaterializationRef> MaterializeChange(const Context& ctx,
                                                             const core::AdmittedChange& change) = 0;
  // A failure's chain carries what was reached (core::AsGitHubProgress).
  virtual Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) = 0;
  virtual Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) = 0;
  virtual Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent,
                                const core::EvidenceResult& evidence, std::string_view intent_hash) = 0;
  virtual Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                               const core::FollowUpPullRequestBodyUpdateRequest& request) = 0;
};

class PolicyProvider {
 public:
  virtual ~PolicyProvider() = default;
  virtual Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view target_repo,
                                          std::string_view target_branch, std::string_view snapshot_hash) = 0;
};

// Optional capabilities of the writer port.
class MaterializationVerifier {
 public:
  virtual ~MaterializationVerifier() = default;
  // The findings, when GitHub could be asked; else an error whose chain carries what
  // was found so far (core::AsGitHubFindings<core::MaterializationVerificationResult>).
  virtual Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) = 0;
};

class ParentPullRequestValidator {
 public:
  virtual ~ParentPullRequestValidator() = default;
  // The findings, when GitHub could be asked; else an error whose chain carries what
  // was found so far (core::AsGitHubFindings<core::ParentPullRequestValidationResult>).
  virtual Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& request) = 0;
};

// Everything the service may ask of a GitHub adapter: the three ports and both writer
// capabilities. A decorator of an adapter derives from this, so the compiler refuses
// one that forgets to forward a capability.
class GitHubPorts : public TargetReader,
                    public TargetWriter,
                    public PolicyProvider,
                    public MaterializationVerifier,
                    public ParentPullRequestValidator {};

// Every GitHub operation the service uses: the admission ports and capabilities,
// plus the offline health check and the dashboard's App checks. This is the one
// list of them; the App adapter, the reloadable holder and the unconfigured
// adapter each implement it.
class GatewayGitHubAdapter : public GitHubPorts {
 public:
  virtual Status CheckAppAuthentication(const Context& ctx) = 0;
  // Offline: tests the configuration, never calls GitHub.
  virtual Status CheckHealth(const Context& ctx) = 0;
  virtual Status CheckRepositoryInstallation(const Context& ctx, std::string_view target_repo) = 0;
};

}  // namespace gw::ports

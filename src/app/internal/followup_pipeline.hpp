#pragma once
// The road of a follow-up (update_gateway_pr_write_set) once the entry has
// dispatched it: throttling and repeat answers from remembered refusals, the parent
// pull request and its ownership, the caller's scope on the parent's base branch,
// the policy bound to the parent write set, the per-change checks, then one commit
// onto the parent's branch without force, its confirmation and the body's block.

#include <memory>
#include <string_view>

#include "app/internal/followup.hpp"
#include "app/internal/keyed_mutex.hpp"
#include "app/internal/stage_result.hpp"
#include "app/internal/verification.hpp"
#include "core/context.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"

namespace gw::app {

struct PipelineDeps;

class FollowUpPipeline {
 public:
  explicit FollowUpPipeline(std::shared_ptr<const PipelineDeps> deps) : deps_(std::move(deps)) {}

  core::EvidenceResult Submit(const Context& ctx, const core::StructuredIntent& intent,
                              core::EvidenceResult evidence) const;

 private:
  // Remembered refusals (followup_rejected_attempts.cpp).
  FollowUpRejectedAttemptContext PrepareFollowUpRejectedAttempt(const Context& ctx,
                                                                const core::StructuredIntent& intent) const;
  StageResult<> ThrottledFollowUpRejectedAttempts(const Context& ctx, const FollowUpRejectedAttemptContext& attempt,
                                                  const core::StructuredIntent& intent,
                                                  core::EvidenceResult evidence) const;
  StageResult<> RepeatedFollowUpRejectedAttempt(const Context& ctx, const FollowUpRejectedAttemptContext& attempt,
                                                const core::StructuredIntent& intent,
                                                core::EvidenceResult evidence) const;
  core::EvidenceResult RecordFollowUpRejectedAttempt(const Context& ctx, const FollowUpRejectedAttemptContext& attempt,
                                                     const core::StructuredIntent& intent,
                                                     core::EvidenceResult evidence) const;

  // The parent pull request as found: exists, open, head branch present, at the
  // expected head, ours.
  StageResult<> CheckParentPullRequest(const Context& ctx, const core::StructuredIntent& intent,
                                       const Result<core::ParentPullRequestValidationResult>& validation,
                                       core::EvidenceResult evidence) const;

  // The submit scope, the policy bound to the parent write set and the per-change
  // checks (followup_policy.cpp), in the order CheckChanges runs them.
  StageResult<> CheckChanges(const Context& ctx, const core::StructuredIntent& intent,
                             const core::ParentPullRequestValidationResult& parent, FollowUpPolicyBinding& binding,
                             core::EvidenceResult evidence) const;
  StageResult<> ValidateFollowUpSubmitScope(const Context& ctx, const core::StructuredIntent& intent,
                                            const core::ParentPullRequestValidationResult& parent,
                                            core::EvidenceResult evidence) const;
  StageResult<> LoadFollowUpParentPolicyBinding(const Context& ctx, const core::StructuredIntent& intent,
                                                const core::ParentPullRequestValidationResult& parent,
                                                core::EvidenceResult evidence, FollowUpPolicyBinding& binding) const;
  StageResult<> ValidateFollowUpPolicy(const Context& ctx, const core::StructuredIntent& intent,
                                       FollowUpPolicyBinding& binding, core::EvidenceResult evidence) const;
  // Also gives the mode each changed file keeps (binding.file_modes).
  StageResult<> ValidateFollowUpReadState(const Context& ctx, const core::StructuredIntent& intent,
                                          FollowUpPolicyBinding& binding, core::EvidenceResult evidence) const;
  StageResult<> RevalidateFollowUpPolicySnapshot(const Context& ctx, const core::StructuredIntent& intent,
                                                 const FollowUpPolicyBinding& binding,
                                                 core::EvidenceResult evidence) const;

  // The commit onto the parent's branch, its confirmation, the parent's record and
  // the body's block, one stage each; every refusal is remembered unless GitHub gave
  // no verdict. Releases effect_lock once the body is updated.
  struct OnParent;
  struct Applied;
  using AppliedStage = StageResult<Applied>;
  core::EvidenceResult MaterializeOnParent(const Context& ctx, const core::StructuredIntent& intent,
                                           const FollowUpRejectedAttemptContext& attempt,
                                           const core::ParentPullRequestValidationResult& parent,
                                           const FollowUpPolicyBinding& binding, KeyedMutex::Guard& effect_lock,
                                           core::EvidenceResult evidence) const;
  AppliedStage CommitOnParent(const OnParent& on, core::EvidenceResult evidence) const;
  AppliedStage ConfirmOnParent(const OnParent& on, Applied applied) const;
  AppliedStage MoveRecordOnParent(const OnParent& on, Applied applied) const;
  AppliedStage UpdateParentBody(const OnParent& on, Applied applied) const;
  core::EvidenceResult RefuseOnParent(const OnParent& on, core::EvidenceResult evidence) const;
  // The parent write set's record follows the branch the gateway itself moved, so a
  // repeat of that write set verifies the new head instead of finding it tampered
  // with. Only a record at the head this follow-up started from moves: one that a
  // commit from elsewhere came between stays behind. Best effort.
  void MoveParentRecordForward(const Context& ctx, const core::StructuredIntent& intent,
                               const core::WriteSetRecord& parent, std::string_view new_head) const;
  Result<core::MaterializationVerificationResult> VerifyFollowUpMaterialization(
      const Context& ctx, const core::StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
      std::string_view new_head) const;

  std::shared_ptr<const PipelineDeps> deps_;
};

}  // namespace gw::app

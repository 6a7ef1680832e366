#pragma once
// The follow-up pipeline's pieces: the remembered-refusal context and its limits,
// the policy bound to the parent write set, the evidence of the throttle and of a
// repeat, and the shapes of its refusals.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/stage_result.hpp"
#include "app/internal/write_set.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "core/types.hpp"
#include "ports/store.hpp"

namespace gw::app {

// A caller, repository or parent pull request with more active refusals than this
// is throttled; exactly this many still passes.
inline constexpr int64_t kFollowUpThrottleByCallerKey = 500;
inline constexpr int64_t kFollowUpThrottleByRepo = 1000;
inline constexpr int64_t kFollowUpThrottleByParentPR = 100;
// A remembered refusal answers an identical follow-up for the cool-down and counts
// toward the throttle until it expires.
inline constexpr std::chrono::seconds kFollowUpRejectedAttemptCooldown{60};
inline constexpr std::chrono::hours kFollowUpRejectedAttemptLifetime{1};

// Built once per follow-up; disabled without a rejected-attempt store or an
// authenticated key id, and then nothing is throttled, repeated or recorded.
struct FollowUpRejectedAttemptContext {
  bool enabled = false;
  std::string fingerprint;
  std::string caller_key_hash;
  ports::RejectedAttemptStore* store = nullptr;
};

// The base branch and snapshot recorded for the parent write set, the policy
// loaded there and the follow-up's changes in path order.
struct FollowUpPolicyBinding {
  std::string branch;
  std::string snapshot;  // lower case
  core::Policy policy;
  std::vector<WriteSetChangeContext> changes;
  FileModes file_modes;                // filled by the read-state check
  core::WriteSetRecord parent_record;  // as read, moved forward with the branch
};

bool ShouldRecordFollowUpRejectedAttempt(const core::EvidenceResult& e);
core::EvidenceResult ThrottledFollowUpRejectedAttemptEvidence(core::EvidenceResult e,
                                                              const core::StructuredIntent& intent);
core::EvidenceResult RepeatedFollowUpRejectedAttemptEvidence(core::EvidenceResult e,
                                                             const core::StructuredIntent& intent,
                                                             const core::RejectedAttemptRecord& record);
StageResult<> ValidateFollowUpContentSanity(const FollowUpPolicyBinding& binding, core::EvidenceResult evidence);

// The shapes of follow-up refusals; each carries its stage as the request status.
// An operator is asked for ("stop_and_surface_to_operator").
core::EvidenceResult FollowUpOperatorError(core::EvidenceResult e, core::RejectStage stage, std::string_view reason);
core::EvidenceResult FollowUpOperatorBlocked(core::EvidenceResult e, core::RejectStage stage, std::string_view reason);
// The agent is asked to read the parent pull request again ("re_read_parent_pr").
core::EvidenceResult FollowUpParentConflict(core::EvidenceResult e, core::RejectStage stage, std::string_view reason);
// Refused at "repo_allowlist" or "policy_scope", asking to review the policy rules.
core::EvidenceResult FollowUpScopeBlocked(core::EvidenceResult e, std::string_view reason);
core::EvidenceResult FollowUpPolicyBlocked(core::EvidenceResult e, std::string_view reason);

}  // namespace gw::app

#pragma once
// The texts of an answer's closed sets (core/outcome_enums.hpp): one table to and
// from the texts of each, and a next action's row also carries its two flags, so
// an answer's action and flags cannot disagree.
//
// A record read back from the store or from stored evidence may carry a text
// outside the set (a write set answered from its record carries the record's
// stored failure stage or status). Coded<E> keeps such a text verbatim under
// E::kOther, so every value round-trips byte for byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/coded.hpp"
#include "core/enum_table.hpp"
#include "core/outcome_enums.hpp"

namespace gw::core {

namespace outcome_detail {

// Each table lists every value but kOther, in enum order.
inline constexpr auto kDecisionTexts = MakeEnumTable<Decision>(
    {
        {Decision::kEmpty, ""},
        {Decision::kAdmitted, "Admitted"},
        {Decision::kBlocked, "Blocked"},
        {Decision::kConflict, "Conflict"},
        {Decision::kError, "Error"},
        {Decision::kReused, "Reused"},
    },
    Decision::kOther);

inline constexpr auto kRejectStageTexts = MakeEnumTable<RejectStage>(
    {
        {RejectStage::kEmpty, ""},
        {RejectStage::kCoreValidation, "core_validation"},
        {RejectStage::kRepoAllowlist, "repo_allowlist"},
        {RejectStage::kIdempotency, "idempotency"},
        {RejectStage::kPolicyScope, "policy_scope"},
        {RejectStage::kContentSanity, "content_sanity"},
        {RejectStage::kReadStateValidation, "read_state_validation"},
        {RejectStage::kDriftRevalidation, "drift_revalidation"},
        {RejectStage::kSnapshotDrift, "snapshot_drift"},
        {RejectStage::kArtifactBinding, "artifact_binding"},
        {RejectStage::kNotImplementedBeforeMaterialization, "not_implemented_before_materialization"},
        {RejectStage::kMaterialization, "materialization"},
        {RejectStage::kPartialError, "partial_error"},
        {RejectStage::kPersistenceAfterImpact, "persistence_after_impact"},
        {RejectStage::kInProgress, "in_progress"},
        {RejectStage::kAbandoned, "abandoned"},
        {RejectStage::kEvidenceMissing, "evidence_missing"},
        {RejectStage::kVerificationRequired, "verification_required"},
        {RejectStage::kBranchIntegrityMismatch, "branch_integrity_mismatch"},
        {RejectStage::kPostMaterializationVerification, "post_materialization_verification"},
        {RejectStage::kParentPRValidation, "parent_pr_validation"},
        {RejectStage::kParentHeadRevalidation, "parent_head_revalidation"},
        {RejectStage::kParentPROwnershipValidation, "parent_pr_ownership_validation"},
        {RejectStage::kBasePolicyRevalidation, "base_policy_revalidation"},
        {RejectStage::kRejectedAttemptRateLimit, "rejected_attempt_rate_limit"},
        {RejectStage::kNone, "none"},
        {RejectStage::kCommitCreated, "commit_created"},
        {RejectStage::kBranchCreated, "branch_created"},
        {RejectStage::kPRCreated, "pr_created"},
        {RejectStage::kCreateBranch, "create_branch"},
        {RejectStage::kCreatePR, "create_pr"},
    },
    RejectStage::kOther);

inline constexpr auto kRequestStatusTexts = MakeEnumTable<RequestStatus>(
    {
        {RequestStatus::kEmpty, ""},
        {RequestStatus::kAdmitted, "admitted"},
        {RequestStatus::kAdmittedWithWarning, "admitted_with_warning"},
        {RequestStatus::kBlocked, "blocked"},
        {RequestStatus::kConflict, "conflict"},
        {RequestStatus::kReused, "reused"},
        {RequestStatus::kFollowupCompleted, "followup_completed"},
        {RequestStatus::kInProgress, "in_progress"},
        {RequestStatus::kMaterializationError, "materialization_error"},
        {RequestStatus::kFailedBeforeImpact, "failed_before_impact"},
        {RequestStatus::kPartialError, "partial_error"},
        {RequestStatus::kPersistenceAfterImpact, "persistence_after_impact"},
        {RequestStatus::kAbandoned, "abandoned"},
        {RequestStatus::kEvidenceMissing, "evidence_missing"},
        {RequestStatus::kVerificationRequired, "verification_required"},
        {RequestStatus::kBranchIntegrityMismatch, "branch_integrity_mismatch"},
        {RequestStatus::kUnknownMaterializationStatus, "unknown_materialization_status"},
        {RequestStatus::kNone, "none"},
        {RequestStatus::kCommitCreated, "commit_created"},
        {RequestStatus::kBranchCreated, "branch_created"},
        {RequestStatus::kPRCreated, "pr_created"},
    },
    RequestStatus::kOther);

// One row per next action: its text and the flags every answer with it carries.
struct NextActionRow {
  NextAction value;
  std::string_view text;
  bool retryable;
  bool human_intervention_required;
};
inline constexpr auto kNextActions = MakeEnumTable<NextAction, NextActionRow>(
    {
        {NextAction::kRetryAfterBackoff, "retry_after_backoff", true, false},
        {NextAction::kStopAndSurfaceToOperator, "stop_and_surface_to_operator", false, true},
        {NextAction::kReviewPolicyRules, "review_policy_rules", false, false},
        {NextAction::kRevisePayload, "revise_payload", false, false},
        {NextAction::kReviseAgentMessage, "revise_agent_message", false, false},
        {NextAction::kReReadTargetBranch, "re_read_target_branch", false, false},
        {NextAction::kReReadTargetFile, "re_read_target_file", false, false},
        {NextAction::kReReadParentPR, "re_read_parent_pr", false, false},
        {NextAction::kReviewPullRequest, "review_pull_request", false, false},
        {NextAction::kReviewReusedPullRequest, "review_reused_pull_request", false, false},
        {NextAction::kReviewUpdatedPullRequest, "review_updated_pull_request", false, false},
        {NextAction::kReopenPullRequest, "reopen_pull_request", false, false},
    },
    NextAction::kOther);

}  // namespace outcome_detail

// The listed text of a value; kOther has none and gives "".
constexpr std::string_view ToText(Decision d) { return outcome_detail::kDecisionTexts.Text(d); }
constexpr std::string_view ToText(RejectStage s) { return outcome_detail::kRejectStageTexts.Text(s); }
constexpr std::string_view ToText(RequestStatus s) { return outcome_detail::kRequestStatusTexts.Text(s); }

constexpr std::string_view ToText(NextAction a) { return outcome_detail::kNextActions.Text(a); }
// The flags an answer sending the agent to `a` carries; kOther has neither.
constexpr bool IsRetryable(NextAction a) {
  return outcome_detail::kNextActions.Listed(a) && outcome_detail::kNextActions[a].retryable;
}
constexpr bool NeedsPerson(NextAction a) {
  return outcome_detail::kNextActions.Listed(a) && outcome_detail::kNextActions[a].human_intervention_required;
}

// Exact match (letter case and blanks count); nullopt for a text outside the set.
constexpr std::optional<Decision> DecisionFromText(std::string_view text) {
  return outcome_detail::kDecisionTexts.FromText(text);
}
constexpr std::optional<RejectStage> RejectStageFromText(std::string_view text) {
  return outcome_detail::kRejectStageTexts.FromText(text);
}
constexpr std::optional<RequestStatus> RequestStatusFromText(std::string_view text) {
  return outcome_detail::kRequestStatusTexts.FromText(text);
}

// How Coded<E> finds the text table of E.
template <>
struct CodedTexts<Decision> {
  static constexpr auto FromText = DecisionFromText;
};
template <>
struct CodedTexts<RejectStage> {
  static constexpr auto FromText = RejectStageFromText;
};
template <>
struct CodedTexts<RequestStatus> {
  static constexpr auto FromText = RequestStatusFromText;
};

constexpr std::optional<NextAction> NextActionFromText(std::string_view text) {
  return outcome_detail::kNextActions.FromText(text);
}
template <>
struct CodedTexts<NextAction> {
  static constexpr auto FromText = NextActionFromText;
};

}  // namespace gw::core

#pragma once
// The closed sets of an answer, as enums only: decisions, reject stages, request
// statuses and the next action an agent is sent to. Their texts and a next
// action's flags are in core/outcome.hpp, which only the code that writes or
// reads the texts includes; a record that merely holds a value includes this.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/coded.hpp"

namespace gw::core {

enum class Decision : uint8_t {
  kEmpty,  // ""
  kAdmitted,
  kBlocked,
  kConflict,
  kError,
  kReused,
  kOther,  // a text outside the set, kept by Coded
};

enum class RejectStage : uint8_t {
  kEmpty,  // ""
  kCoreValidation,
  kRepoAllowlist,
  kIdempotency,
  kPolicyScope,
  kContentSanity,
  kReadStateValidation,
  kDriftRevalidation,
  kSnapshotDrift,
  kArtifactBinding,
  kNotImplementedBeforeMaterialization,
  kMaterialization,
  kPartialError,
  kPersistenceAfterImpact,
  kInProgress,
  kAbandoned,
  kEvidenceMissing,
  kVerificationRequired,
  kBranchIntegrityMismatch,
  kPostMaterializationVerification,
  kParentPRValidation,
  kParentHeadRevalidation,
  kParentPROwnershipValidation,
  kBasePolicyRevalidation,
  kRejectedAttemptRateLimit,
  // Carried by a write set answered from a record in an incomplete status.
  kNone,
  kCommitCreated,
  kBranchCreated,
  kPRCreated,
  // Stored failure stages of a write-set materialization.
  kCreateBranch,
  kCreatePR,
  kOther,
};

enum class RequestStatus : uint8_t {
  kEmpty,  // ""
  kAdmitted,
  kAdmittedWithWarning,
  kBlocked,
  kConflict,
  kReused,
  kFollowupCompleted,
  kInProgress,
  kMaterializationError,
  kFailedBeforeImpact,
  kPartialError,
  kPersistenceAfterImpact,
  kAbandoned,
  kEvidenceMissing,
  kVerificationRequired,
  kBranchIntegrityMismatch,
  kUnknownMaterializationStatus,
  // Carried by a write set answered from a record in an incomplete status.
  kNone,
  kCommitCreated,
  kBranchCreated,
  kPRCreated,
  kOther,
};

// What the agent is to do next.
enum class NextAction : uint8_t {
  kRetryAfterBackoff,
  kStopAndSurfaceToOperator,
  kReviewPolicyRules,
  kRevisePayload,
  kReviseAgentMessage,
  kReReadTargetBranch,
  kReReadTargetFile,
  kReReadParentPR,
  kReviewPullRequest,
  kReviewReusedPullRequest,
  kReviewUpdatedPullRequest,
  kReopenPullRequest,
  kOther,  // a stored text outside the set
};

// Compiled with the tables (core/coded.cpp).
extern template class Coded<Decision>;
extern template class Coded<RejectStage>;
extern template class Coded<RequestStatus>;
extern template class Coded<NextAction>;

using DecisionValue = Coded<Decision>;
using RejectStageValue = Coded<RejectStage>;
using RequestStatusValue = Coded<RequestStatus>;

// The next action an answer sends the agent to, with the two flags it carries. A
// listed action's flags are its row's, so the two cannot disagree, whatever was
// stored beside it. No action, or a text outside the set (a row written by
// another version), carries the flags stored with it, kept exactly.
class NextActionValue {
 public:
  NextActionValue() = default;
  NextActionValue(NextAction action) : action_(action) {}  // NOLINT(google-explicit-constructor)

  static NextActionValue FromStored(std::string_view text, std::optional<bool> retryable,
                                    std::optional<bool> human_intervention_required);

  NextAction Code() const { return action_.Code(); }
  std::string_view Text() const { return action_.Text(); }
  bool Empty() const { return action_.Empty(); }
  // Unset only for an empty or unlisted action stored without the flag.
  std::optional<bool> Retryable() const;
  std::optional<bool> NeedsPerson() const;

  // Equal when the agent reads the same: text and both flags.
  friend bool operator==(const NextActionValue& a, const NextActionValue& b);
  friend bool operator==(const NextActionValue& a, NextAction b) { return a.action_ == b; }
  // The text and both flags, so a failed comparison names what differs.
  friend std::ostream& operator<<(std::ostream& os, const NextActionValue& v);

 private:
  friend struct NextActionValueParts;

  bool Listed() const;

  Coded<NextAction> action_;
  std::optional<bool> stored_retryable_;
  std::optional<bool> stored_human_intervention_required_;
};

}  // namespace gw::core

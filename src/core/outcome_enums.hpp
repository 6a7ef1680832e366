#pragma once
// The closed sets of an answer with their enumerators: decisions, reject stages,
// request statuses and the next action an agent is sent to. Only the code that
// names a value includes this; a record that merely holds one includes
// core/outcome_fwd.hpp, and the texts and a next action's flags are in
// core/outcome.hpp.

#include <cstdint>

#include "core/outcome_fwd.hpp"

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

}  // namespace gw::core

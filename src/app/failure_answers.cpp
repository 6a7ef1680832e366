#include "app/internal/failure_answers.hpp"
#include "core/github_failure.hpp"
#include "core/outcome_enums.hpp"
#include "core/record_status.hpp"

namespace gw::app {

using core::GitHubImpact;
using core::NextAction;

SingleWriteFailureAnswer AnswerSingleWriteFailure(const core::GitHubImpactReading& read) {
  // Refused before GitHub was asked, refused by GitHub, or its name holds something
  // else: final, for an operator. Otherwise a retry looks up and reuses what is there.
  const bool final_answer = read.failure == nullptr || read.Conflict() || read.verdict;
  const SingleWriteFailureAnswer retry{core::IdempotencyStatus::kRetryable, NextAction::kRetryAfterBackoff, true};
  switch (read.impact) {
    case GitHubImpact::kNothingMade:
    case GitHubImpact::kNothingReachable:
      if (final_answer) return {core::IdempotencyStatus::kBlocked, NextAction::kStopAndSurfaceToOperator, false};
      return retry;
    case GitHubImpact::kMayHaveBeenMade:
    case GitHubImpact::kMade:
      // The record names the branch once GitHub may hold it.
      if (final_answer) return {core::IdempotencyStatus::kBlocked, NextAction::kStopAndSurfaceToOperator, true};
      return retry;
  }
  return {core::IdempotencyStatus::kBlocked, NextAction::kStopAndSurfaceToOperator, true};
}

WriteSetFailureAnswer AnswerWriteSetFailure(const core::GitHubImpactReading& read, bool carries_on) {
  if (read.Conflict())
    return {core::MaterializationStatus::kBranchIntegrityMismatch, NextAction::kStopAndSurfaceToOperator};
  // Either way the next identical write set takes the record over and carries on
  // from what GitHub holds: at once when GitHub gave no verdict, once an operator
  // has removed the cause when it refused outright.
  const NextAction next = read.verdict ? NextAction::kStopAndSurfaceToOperator : NextAction::kRetryAfterBackoff;
  switch (read.impact) {
    case GitHubImpact::kNothingMade:
    case GitHubImpact::kNothingReachable:
      // An attempt that carries an earlier one on may stand on that one's branch.
      if (carries_on) return {core::MaterializationStatus::kPartialError, next};
      return {core::MaterializationStatus::kFailedBeforeImpact, next};
    case GitHubImpact::kMayHaveBeenMade:
    case GitHubImpact::kMade:
      return {core::MaterializationStatus::kPartialError, next};
  }
  return {core::MaterializationStatus::kPartialError, next};
}

FollowUpFailureAnswer AnswerFollowUpFailure(const core::GitHubImpactReading& read) {
  // The branch moved under the follow-up: the agent reads the pull request again.
  if (read.Conflict()) return {FollowUpFailureRoute::kRememberRefusal, NextAction::kReReadParentPR};
  switch (read.impact) {
    case GitHubImpact::kNothingMade:
      // Nothing on the branch moved; the git objects made so far are harmless to a retry.
      if (read.verdict) return {FollowUpFailureRoute::kRememberRefusal, NextAction::kStopAndSurfaceToOperator};
      return {FollowUpFailureRoute::kRetryLater, NextAction::kRetryAfterBackoff};
    case GitHubImpact::kNothingReachable:
      return {FollowUpFailureRoute::kUnsettled, NextAction::kRetryAfterBackoff};
    case GitHubImpact::kMayHaveBeenMade:
    case GitHubImpact::kMade:
      return {FollowUpFailureRoute::kReadBack, NextAction::kRetryAfterBackoff};
  }
  return {FollowUpFailureRoute::kReadBack, NextAction::kRetryAfterBackoff};
}

}  // namespace gw::app

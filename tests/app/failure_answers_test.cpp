// The cross-road table: one reading of a failed materialization, and what each road
// leaves in its record and tells the agent. A verdict is final and asks for a
// person on every road, no verdict is a retry on every road; the branch that moved
// under a follow-up is the one place where the agent reads again instead.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

#include <fmt/core.h>

#include "app/internal/failure_answers.hpp"
#include "core/github_failure.hpp"
#include "core/outcome.hpp"
#include "core/record_status.hpp"

namespace gw::app {
namespace {

using core::GitHubFailureKind;
using core::GitHubImpact;
using core::IdempotencyStatus;
using core::MaterializationStatus;
using core::NextAction;

enum class Failed { kNoCall, kCall, kNameHoldsOther };

struct Row {
  const char* reading;
  Failed failed;
  GitHubImpact impact;
  bool verdict;
  // single write: record status, next action, the record names the branch
  IdempotencyStatus write_status;
  NextAction write_next;
  bool write_names_branch;
  // write set (a fresh attempt), then one that carries an earlier attempt on
  MaterializationStatus set_status;
  MaterializationStatus set_carried_status;
  NextAction set_next;
  // follow-up
  FollowUpFailureRoute follow_route;
  NextAction follow_next;
};

constexpr NextAction kStop = NextAction::kStopAndSurfaceToOperator;
constexpr NextAction kRetry = NextAction::kRetryAfterBackoff;
constexpr auto kBlocked = IdempotencyStatus::kBlocked;
constexpr auto kRetryable = IdempotencyStatus::kRetryable;
constexpr auto kBefore = MaterializationStatus::kFailedBeforeImpact;
constexpr auto kPartial = MaterializationStatus::kPartialError;

const Row kRows[] = {
    {"refused before GitHub was asked", Failed::kNoCall, GitHubImpact::kNothingMade, true, kBlocked, kStop, false,
     kBefore, kPartial, kStop, FollowUpFailureRoute::kRememberRefusal, kStop},
    {"verdict, nothing made", Failed::kCall, GitHubImpact::kNothingMade, true, kBlocked, kStop, false, kBefore,
     kPartial, kStop, FollowUpFailureRoute::kRememberRefusal, kStop},
    {"no verdict, nothing made", Failed::kCall, GitHubImpact::kNothingMade, false, kRetryable, kRetry, true, kBefore,
     kPartial, kRetry, FollowUpFailureRoute::kRetryLater, kRetry},
    {"verdict, unreachable objects", Failed::kCall, GitHubImpact::kNothingReachable, true, kBlocked, kStop, false,
     kBefore, kPartial, kStop, FollowUpFailureRoute::kUnsettled, kRetry},
    {"no verdict, unreachable objects", Failed::kCall, GitHubImpact::kNothingReachable, false, kRetryable, kRetry, true,
     kBefore, kPartial, kRetry, FollowUpFailureRoute::kUnsettled, kRetry},
    {"verdict, may have been made", Failed::kCall, GitHubImpact::kMayHaveBeenMade, true, kBlocked, kStop, true,
     kPartial, kPartial, kStop, FollowUpFailureRoute::kReadBack, kRetry},
    {"no verdict, may have been made", Failed::kCall, GitHubImpact::kMayHaveBeenMade, false, kRetryable, kRetry, true,
     kPartial, kPartial, kRetry, FollowUpFailureRoute::kReadBack, kRetry},
    {"verdict, made", Failed::kCall, GitHubImpact::kMade, true, kBlocked, kStop, true, kPartial, kPartial, kStop,
     FollowUpFailureRoute::kReadBack, kRetry},
    {"no verdict, made", Failed::kCall, GitHubImpact::kMade, false, kRetryable, kRetry, true, kPartial, kPartial,
     kRetry, FollowUpFailureRoute::kReadBack, kRetry},
    {"the name holds something else", Failed::kNameHoldsOther, GitHubImpact::kMade, false, kBlocked, kStop, true,
     MaterializationStatus::kBranchIntegrityMismatch, MaterializationStatus::kBranchIntegrityMismatch, kStop,
     FollowUpFailureRoute::kRememberRefusal, NextAction::kReReadParentPR},
};

std::string Flags(NextAction next) {
  return fmt::format("{}, retryable {}, person {}", core::ToText(next), core::IsRetryable(next),
                     core::NeedsPerson(next));
}

TEST(FailureAnswers, CrossRoadTable) {
  std::map<std::string, int> counts;  // road and answer, in the closing figures
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.reading);
    const core::GitHubFailure failure(
        {core::GitHubEffect::kUnknown,
         row.failed == Failed::kNameHoldsOther ? GitHubFailureKind::kConflict : GitHubFailureKind::kOther,
         core::GitHubStep::kCreateRef, 500, "", std::nullopt},
        Error::New("failed"));
    core::GitHubImpactReading read;
    read.impact = row.impact;
    read.verdict = row.verdict;
    read.failure = row.failed == Failed::kNoCall ? nullptr : &failure;

    const SingleWriteFailureAnswer write = AnswerSingleWriteFailure(read);
    EXPECT_EQ(write.status, row.write_status);
    EXPECT_EQ(write.next, row.write_next);
    EXPECT_EQ(write.names_branch, row.write_names_branch);

    const WriteSetFailureAnswer set = AnswerWriteSetFailure(read, false);
    EXPECT_EQ(set.status, row.set_status);
    EXPECT_EQ(set.next, row.set_next);
    const WriteSetFailureAnswer carried = AnswerWriteSetFailure(read, true);
    EXPECT_EQ(carried.status, row.set_carried_status);
    EXPECT_EQ(carried.next, row.set_next);

    const FollowUpFailureAnswer follow = AnswerFollowUpFailure(read);
    EXPECT_EQ(follow.route, row.follow_route);
    EXPECT_EQ(follow.next, row.follow_next);

    // One fault, one answer class: the write roads agree on the flags, and so does a
    // follow-up unless it reads the branch back first (its answer is then the read's)
    // or the branch moved under it (the agent's to read again).
    EXPECT_EQ(Flags(write.next), Flags(set.next));
    const bool follow_differs = row.failed == Failed::kNameHoldsOther ||
                                follow.route == FollowUpFailureRoute::kReadBack ||
                                follow.route == FollowUpFailureRoute::kUnsettled;
    if (!follow_differs) {
      EXPECT_EQ(Flags(write.next), Flags(follow.next));
    }
    ++counts[fmt::format("write {} {}", core::ToText(write.status), core::ToText(write.next))];
    ++counts[fmt::format("write_set {} {}", core::ToText(set.status), core::ToText(set.next))];
    ++counts[fmt::format("follow-up {}", core::ToText(follow.next))];
  }
  for (const auto& [answer, n] : counts) std::cout << "  " << answer << ": " << n << "\n";
}

}  // namespace
}  // namespace gw::app

// Every closed set has one table row per value. The exhaustive switches below list
// each set's values once more: a value added to an enum does not compile until it
// is listed here, and a listed value without its row does not compile either.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "core/github_failure.hpp"
#include "core/operation.hpp"
#include "core/outcome.hpp"
#include "core/record_status.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

namespace gw::core {
namespace closed_sets_test {

constexpr bool Listed(NextAction a) {
  switch (a) {
    case NextAction::kRetryAfterBackoff:
    case NextAction::kStopAndSurfaceToOperator:
    case NextAction::kReviewPolicyRules:
    case NextAction::kRevisePayload:
    case NextAction::kReviseAgentMessage:
    case NextAction::kReReadTargetBranch:
    case NextAction::kReReadTargetFile:
    case NextAction::kReReadParentPR:
    case NextAction::kReviewPullRequest:
    case NextAction::kReviewReusedPullRequest:
    case NextAction::kReviewUpdatedPullRequest:
      return true;
    case NextAction::kOther:
      return false;
  }
  return false;
}
constexpr std::array kNextActions{
    NextAction::kRetryAfterBackoff,       NextAction::kStopAndSurfaceToOperator, NextAction::kReviewPolicyRules,
    NextAction::kRevisePayload,           NextAction::kReviseAgentMessage,       NextAction::kReReadTargetBranch,
    NextAction::kReReadTargetFile,        NextAction::kReReadParentPR,           NextAction::kReviewPullRequest,
    NextAction::kReviewReusedPullRequest, NextAction::kReviewUpdatedPullRequest,
};

constexpr bool Listed(WriteSetStage s) {
  switch (s) {
    case WriteSetStage::kEmpty:
    case WriteSetStage::kCreateBranch:
    case WriteSetStage::kCreatePR:
      return true;
    case WriteSetStage::kOther:
      return false;
  }
  return false;
}
constexpr std::array kWriteSetStages{WriteSetStage::kCreateBranch, WriteSetStage::kCreatePR};

constexpr bool Listed(Operation op) {
  switch (op) {
    case Operation::kWrite:
    case Operation::kWriteSet:
    case Operation::kUpdateGatewayPRWriteSet:
      return true;
  }
  return false;
}
constexpr std::array kOperationsListed{Operation::kWrite, Operation::kWriteSet, Operation::kUpdateGatewayPRWriteSet};

constexpr bool Listed(GitHubStep s) {
  switch (s) {
    case GitHubStep::kGetApp:
    case GitHubStep::kGetInstallation:
    case GitHubStep::kCreateInstallationToken:
    case GitHubStep::kGetRef:
    case GitHubStep::kCreateRef:
    case GitHubStep::kUpdateRef:
    case GitHubStep::kGetCommit:
    case GitHubStep::kCreateCommit:
    case GitHubStep::kGetTree:
    case GitHubStep::kCreateTree:
    case GitHubStep::kCreateBlob:
    case GitHubStep::kGetContents:
    case GitHubStep::kListPulls:
    case GitHubStep::kCreatePull:
    case GitHubStep::kGetPull:
    case GitHubStep::kUpdatePull:
    case GitHubStep::kCreateCheckRun:
    case GitHubStep::kManifestConversion:
      return true;
  }
  return false;
}
constexpr std::array kSteps{
    GitHubStep::kGetApp,     GitHubStep::kGetInstallation, GitHubStep::kCreateInstallationToken,
    GitHubStep::kGetRef,     GitHubStep::kCreateRef,       GitHubStep::kUpdateRef,
    GitHubStep::kGetCommit,  GitHubStep::kCreateCommit,    GitHubStep::kGetTree,
    GitHubStep::kCreateTree, GitHubStep::kCreateBlob,      GitHubStep::kGetContents,
    GitHubStep::kListPulls,  GitHubStep::kCreatePull,      GitHubStep::kGetPull,
    GitHubStep::kUpdatePull, GitHubStep::kCreateCheckRun,  GitHubStep::kManifestConversion,
};

// Each value is listed in enum order and has a row with a text of its own (for a
// step, reading past the end of its table does not compile).
template <typename E, std::size_t N>
constexpr bool EveryValueHasARow(const std::array<E, N>& values) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(values[i]) != i || !Listed(values[i]) || ToText(values[i]).empty()) return false;
  }
  return true;
}
static_assert(EveryValueHasARow(kNextActions));
static_assert(EveryValueHasARow(kOperationsListed));
static_assert(EveryValueHasARow(kSteps));
static_assert(kNextActions.size() == static_cast<std::size_t>(NextAction::kOther));
static_assert(kOperationsListed.size() == kOperations.size());
static_assert(kWriteSetStages.size() + 1 == static_cast<std::size_t>(WriteSetStage::kOther));

template <typename E, std::size_t N>
std::set<std::string> Texts(const std::array<E, N>& values) {
  std::set<std::string> out;
  for (E v : values) out.emplace(ToText(v));
  return out;
}

TEST(ClosedSets, TextsAreDistinctAndReadBack) {
  EXPECT_EQ(Texts(kNextActions).size(), kNextActions.size());
  EXPECT_EQ(Texts(kSteps).size(), kSteps.size());
  for (NextAction a : kNextActions) EXPECT_EQ(NextActionFromText(ToText(a)), a) << ToText(a);
  for (WriteSetStage s : kWriteSetStages) {
    EXPECT_EQ(WriteSetStageValue::FromText(ToText(s)).Code(), s) << ToText(s);
  }
  for (Operation op : kOperationsListed) EXPECT_EQ(OperationFromText(ToText(op)), op) << ToText(op);
  EXPECT_EQ(NextActionFromText("wait_for_review"), std::nullopt);
  // A stored stage outside the set is kept as it was.
  EXPECT_EQ(WriteSetStageValue::FromText("create_blob").Text(), "create_blob");
  EXPECT_EQ(WriteSetStageValue::FromText("create_blob").Code(), WriteSetStage::kOther);
}

// An action and its flags come from one row: no action asks both to retry and for a
// person, and only the retry action is retryable.
TEST(ClosedSets, NextActionFlagsComeFromTheirRow) {
  for (NextAction a : kNextActions) {
    SCOPED_TRACE(ToText(a));
    EXPECT_FALSE(IsRetryable(a) && NeedsPerson(a));
    EXPECT_EQ(IsRetryable(a), a == NextAction::kRetryAfterBackoff);
    EXPECT_EQ(NeedsPerson(a), a == NextAction::kStopAndSurfaceToOperator);
  }
  EXPECT_FALSE(IsRetryable(NextAction::kOther));
  EXPECT_FALSE(NeedsPerson(NextAction::kOther));
}

}  // namespace closed_sets_test
}  // namespace gw::core

#pragma GCC diagnostic pop

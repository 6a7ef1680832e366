/*
 * Checks how outcome codes and their texts convert into each other, and what becomes of a text
 * that no listed value owns. Such a text gets the code kOther but is kept exactly, so a record
 * read from storage can be written back unchanged. The tests start with single values built by
 * FromText and end with a whole evidence result passing through EvidenceResultFromJSON and ToJSON.
 */
#include "core/outcome.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/record_status.hpp"
#include "core/types.hpp"

namespace gw::core {
namespace {

// Every listed value goes to its text and back to itself.
template <typename E>
void ExpectListedRoundTrip() {
  // The loop needs the listed values to run from 0 without gaps and kOther to follow them; a value
  // placed after kOther would not be tested.
  for (auto i = 0; i < static_cast<int>(E::kOther); ++i) {
    const E e = static_cast<E>(i);
    const Coded<E> c = Coded<E>::FromText(ToText(e));
    EXPECT_EQ(c.Code(), e) << ToText(e);
    EXPECT_EQ(c.Text(), ToText(e));
    EXPECT_EQ(c, Coded<E>(e));
  }
}

TEST(Outcome, EveryListedValueRoundTrips) {
  ExpectListedRoundTrip<Decision>();
  ExpectListedRoundTrip<RejectStage>();
  ExpectListedRoundTrip<RequestStatus>();
  ExpectListedRoundTrip<MaterializationStatus>();
  ExpectListedRoundTrip<IdempotencyStatus>();
}

TEST(Outcome, TextsOutsideTheSetAreKeptVerbatim) {
  // Matching is exact: letter case and blanks count, as stored records may differ.
  struct Case {
    std::string_view text;
  } cases[] = {{"admitted"}, {" Admitted "}, {"Unknown"}, {"Admitted\n"}};
  for (const auto& c : cases) {
    auto d = DecisionValue::FromText(c.text);
    EXPECT_EQ(d.Code(), Decision::kOther) << c.text;
    EXPECT_EQ(d.Text(), c.text);
    EXPECT_FALSE(d.Empty());
  }
  auto stage = RejectStageValue::FromText("push_branch");
  EXPECT_EQ(stage.Code(), RejectStage::kOther);
  EXPECT_EQ(stage.Text(), "push_branch");
  // Both sides have the code kOther, so equality has to compare the text as well; the codes alone
  // would make them equal.
  EXPECT_NE(stage, RejectStageValue::FromText("push_Branch"));
  EXPECT_EQ(stage, RejectStageValue::FromText("push_branch"));

  auto status = RequestStatusValue::FromText("Completed");
  EXPECT_EQ(status.Code(), RequestStatus::kOther);
  EXPECT_EQ(fmt::format("[{}]", status), "[Completed]");
  status.Clear();
  EXPECT_TRUE(status.Empty());
  EXPECT_EQ(status.Text(), "");
}

TEST(Outcome, StoredTextsOfWriteSetRecordsAreListed) {
  // The texts a write set answered from its record carries as stage and status.
  for (std::string_view t : {"none", "commit_created", "branch_created", "pr_created", "create_branch", "create_pr"}) {
    EXPECT_NE(RejectStageValue::FromText(t).Code(), RejectStage::kOther) << t;
  }
  for (std::string_view t :
       {"none", "commit_created", "branch_created", "pr_created", "unknown_materialization_status"}) {
    EXPECT_NE(RequestStatusValue::FromText(t).Code(), RequestStatus::kOther) << t;
  }
  // A counter-example: a text outside the set does fall to kOther, so the checks above can fail.
  EXPECT_EQ(RequestStatusValue::FromText("pending").Code(), RequestStatus::kOther);
}

TEST(Outcome, EvidenceJSONKeepsUnlistedTexts) {
  // The blank after Blocked and the capital in Completed make those two texts unlisted, while
  // create_pr is listed. Comparing the whole output with the input also fixes key order and
  // omitted keys.
  const std::string stored =
      R"({"intent_id":"","decision":"Blocked ","reject_stage":"create_pr","reused_existing_pr":false,)"
      R"("fresh_drift_check_performed":false,"request_status":"Completed"})";
  auto ev = EvidenceResultFromJSON(stored);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->decision.Code(), Decision::kOther);
  EXPECT_EQ(ev->reject_stage, RejectStage::kCreatePR);
  EXPECT_EQ(ev->request_status.Code(), RequestStatus::kOther);
  EXPECT_EQ(ToJSON(*ev), stored);
}

}  // namespace
}  // namespace gw::core

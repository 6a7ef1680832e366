// Every closed set has one table row per value, in enum order, with a text of its
// own: the tables are built by MakeEnumTable, which refuses to compile any other.
// The first part shows what it refuses; the second reads every real table back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/enum_table.hpp"
#include "core/github_failure.hpp"
#include "core/operation.hpp"
#include "core/outcome.hpp"
#include "core/record_status.hpp"

namespace gw::core {
namespace closed_sets_test {

using enum_table_detail::Fault;

enum class Color : uint8_t { kRed, kGreen, kBlue };
enum class Stored : uint8_t { kEmpty, kDone, kOther };
// Stored with kNew inserted before kDone and no row given for it.
enum class Grown : uint8_t { kEmpty, kNew, kDone, kOther };

template <typename E, std::size_t N>
constexpr Fault CheckOf(const EnumText<E> (&rows)[N], std::optional<E> unlisted = std::nullopt) {
  return enum_table_detail::Check<E, N>(std::to_array(rows), unlisted);
}

// What a table may not be (each would stop the build where it is made).
static_assert(CheckOf<Color>({{Color::kRed, "red"}, {Color::kGreen, "green"}, {Color::kBlue, "blue"}}) == Fault::kNone);
// An enumerator added without its row.
static_assert(CheckOf<Color>({{Color::kRed, "red"}, {Color::kGreen, "green"}}) == Fault::kMissingRow);
// Added mid-enum: the later rows shift, but the fault is the missing row.
static_assert(CheckOf<Color>({{Color::kRed, "red"}, {Color::kBlue, "blue"}}) == Fault::kMissingRow);
static_assert(CheckOf<Grown>({{Grown::kEmpty, ""}, {Grown::kDone, "done"}}, Grown::kOther) == Fault::kMissingRow);
// As many rows as enumerators, one of them twice and one never.
static_assert(CheckOf<Color>({{Color::kRed, "red"}, {Color::kRed, "rouge"}, {Color::kBlue, "blue"}}) ==
              Fault::kMissingRow);
static_assert(CheckOf<Color>({{Color::kRed, "red"}, {Color::kBlue, "blue"}, {Color::kGreen, "green"}}) ==
              Fault::kOutOfOrder);
// A row for a value that is no enumerator.
static_assert(CheckOf<Color>({{Color::kRed, "red"},
                              {Color::kGreen, "green"},
                              {Color::kBlue, "blue"},
                              {static_cast<Color>(3), "cyan"}}) == Fault::kOutOfOrder);
static_assert(CheckOf<Color>({{Color::kRed, "red"}, {Color::kGreen, "red"}, {Color::kBlue, "blue"}}) ==
              Fault::kTextRepeated);
// A set whose last enumerator keeps a text from outside it.
static_assert(CheckOf<Stored>({{Stored::kEmpty, ""}, {Stored::kDone, "done"}}, Stored::kOther) == Fault::kNone);
static_assert(CheckOf<Stored>({{Stored::kEmpty, ""}, {Stored::kDone, "done"}}) == Fault::kMissingRow);
static_assert(CheckOf<Stored>({{Stored::kEmpty, ""}}, Stored::kOther) == Fault::kMissingRow);
static_assert(CheckOf<Stored>({{Stored::kEmpty, ""}, {Stored::kDone, "done"}, {Stored::kOther, "other"}},
                              Stored::kOther) == Fault::kUnlistedNotLast);
static_assert(CheckOf<Stored>({{Stored::kEmpty, ""}}, Stored::kDone) == Fault::kMissingRow);

constexpr auto kColors = MakeEnumTable<Color>({{Color::kRed, "red"}, {Color::kGreen, "green"}, {Color::kBlue, "blue"}});
static_assert(kColors.size() == 3 && kColors.Text(Color::kBlue) == "blue" &&
              kColors.FromText("green") == Color::kGreen);
static_assert(!kColors.FromText("Green") && !kColors.FromText("") && kColors.Text(static_cast<Color>(3)).empty());
constexpr auto kStored = MakeEnumTable<Stored>({{Stored::kEmpty, ""}, {Stored::kDone, "done"}}, Stored::kOther);
static_assert(!kStored.Listed(Stored::kOther) && kStored[Stored::kDone].text == "done" &&
              kStored.Text(Stored::kOther).empty() && kStored.FromText("") == Stored::kEmpty);

// Every row of a real table reads back to its value, by the set's own functions,
// and a failing comparison prints it by its text (support/enum_printers.hpp).
template <typename Table, typename FromText>
void ExpectReadsBack(const Table& table, FromText from_text) {
  std::set<std::string_view> texts;
  for (const auto& row : table) {
    EXPECT_EQ(ToText(row.value), row.text);
    EXPECT_THAT(::testing::PrintToString(row.value), ::testing::EndsWith(" \"" + std::string(row.text) + "\""));
    EXPECT_EQ(from_text(row.text), row.value) << row.text;
    texts.insert(row.text);
  }
  EXPECT_EQ(texts.size(), table.size());
}

TEST(ClosedSets, EveryRowReadsBack) {
  ExpectReadsBack(operation_detail::kOperationTexts, OperationFromText);
  ExpectReadsBack(outcome_detail::kDecisionTexts, DecisionFromText);
  ExpectReadsBack(outcome_detail::kRejectStageTexts, RejectStageFromText);
  ExpectReadsBack(outcome_detail::kRequestStatusTexts, RequestStatusFromText);
  ExpectReadsBack(outcome_detail::kNextActions, NextActionFromText);
  ExpectReadsBack(outcome_detail::kWriteSetStageTexts, WriteSetStageFromText);
  ExpectReadsBack(outcome_detail::kMaterializationStatusTexts, MaterializationStatusFromText);
  ExpectReadsBack(outcome_detail::kIdempotencyStatusTexts, IdempotencyStatusFromText);
  ExpectReadsBack(github_failure_detail::kEffectTexts,
                  [](std::string_view t) { return github_failure_detail::kEffectTexts.FromText(t); });
  ExpectReadsBack(github_failure_detail::kKinds,
                  [](std::string_view t) { return github_failure_detail::kKinds.FromText(t); });
  ExpectReadsBack(github_failure_detail::kVerdictTexts,
                  [](std::string_view t) { return github_failure_detail::kVerdictTexts.FromText(t); });
  ExpectReadsBack(github_failure_detail::kSteps,
                  [](std::string_view t) { return github_failure_detail::kSteps.FromText(t); });
  ExpectReadsBack(github_failure_detail::kImpacts,
                  [](std::string_view t) { return github_failure_detail::kImpacts.FromText(t); });
}

TEST(ClosedSets, TextsOutsideTheSet) {
  EXPECT_EQ(NextActionFromText("wait_for_review"), std::nullopt);
  EXPECT_EQ(ToText(NextAction::kOther), "");
  EXPECT_EQ(ToText(RejectStage::kOther), "");
  // A stored stage outside the set is kept as it was.
  EXPECT_EQ(WriteSetStageValue::FromText("create_blob").Text(), "create_blob");
  EXPECT_EQ(WriteSetStageValue::FromText("create_blob").Code(), WriteSetStage::kOther);
  EXPECT_EQ(::testing::PrintToString(WriteSetStage::kOther), "WriteSetStage (a text outside the set)");
  EXPECT_EQ(::testing::PrintToString(static_cast<GitHubEffect>(7)), "GitHubEffect (7, no enumerator)");
}

// An action and its flags come from one row: no action asks both to retry and for a
// person, and only the retry action is retryable.
TEST(ClosedSets, NextActionFlagsComeFromTheirRow) {
  for (const auto& row : outcome_detail::kNextActions) {
    const NextAction a = row.value;
    SCOPED_TRACE(ToText(a));
    EXPECT_FALSE(IsRetryable(a) && NeedsPerson(a));
    EXPECT_EQ(IsRetryable(a), a == NextAction::kRetryAfterBackoff);
    EXPECT_EQ(NeedsPerson(a), a == NextAction::kStopAndSurfaceToOperator);
  }
  EXPECT_FALSE(IsRetryable(NextAction::kOther));
  EXPECT_FALSE(NeedsPerson(NextAction::kOther));
}

// An answer's next action carries its row's flags whatever was stored beside it;
// no action, or a text outside the set (written by another version), keeps the
// flags stored with it, and its text, exactly.
TEST(ClosedSets, NextActionValueFlags) {
  for (const auto& row : outcome_detail::kNextActions) {
    SCOPED_TRACE(row.text);
    const NextActionValue from_code(row.value);
    EXPECT_EQ(from_code.Text(), row.text);
    EXPECT_EQ(from_code.Retryable(), std::optional<bool>(row.retryable));
    EXPECT_EQ(from_code.NeedsPerson(), std::optional<bool>(row.human_intervention_required));
    for (std::optional<bool> stored : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
      const NextActionValue read = NextActionValue::FromStored(row.text, stored, stored);
      EXPECT_EQ(read.Code(), row.value);
      EXPECT_EQ(read.Retryable(), std::optional<bool>(row.retryable));
      EXPECT_EQ(read.NeedsPerson(), std::optional<bool>(row.human_intervention_required));
      EXPECT_EQ(read, from_code);
    }
  }

  struct Case {
    const char* name;
    std::string_view text;
    std::optional<bool> retryable;
    std::optional<bool> human;
  };
  const Case kept[] = {
      {"outside the set", "wait_for_review", true, false},
      {"outside, one flag", "wait_for_review", std::nullopt, true},
      {"outside, no flags", "await_human_review", std::nullopt, std::nullopt},
      {"a listed text in another case", "Retry_After_Backoff", false, true},
      {"a listed text with blanks", " retry_after_backoff", false, false},
      {"no action, flags", "", false, true},
      {"no action, no flags", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.name);
    const NextActionValue v = NextActionValue::FromStored(c.text, c.retryable, c.human);
    EXPECT_EQ(v.Text(), c.text);
    EXPECT_EQ(v.Code(), NextAction::kOther);
    EXPECT_EQ(v.Empty(), c.text.empty());
    EXPECT_EQ(v.Retryable(), c.retryable);
    EXPECT_EQ(v.NeedsPerson(), c.human);
  }

  EXPECT_TRUE(NextActionValue().Empty());
  EXPECT_EQ(NextActionValue(), NextActionValue::FromStored("", std::nullopt, std::nullopt));
  EXPECT_EQ(NextActionValue(NextAction::kOther), NextActionValue());
  EXPECT_NE(NextActionValue::FromStored("x", true, std::nullopt),
            NextActionValue::FromStored("x", false, std::nullopt));
}

}  // namespace closed_sets_test
}  // namespace gw::core

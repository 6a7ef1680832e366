/*
 * Prints values of the closed-set enums as a set name followed by the value's text, for readable
 * test failures. Each PrintTo overload pairs its enum with a label and a text table and leaves the
 * choice of wording to PrintClosed. GoogleTest finds the overloads by argument-dependent lookup,
 * so they have to stay in the namespace of the enums.
 */
#include "support/enum_printers.hpp"

#include <cstddef>
#include <ostream>
#include <string_view>

#include "core/enum_table.hpp"
#include "core/github_failure.hpp"
#include "core/operation.hpp"
#include "core/outcome.hpp"
#include "core/record_status.hpp"

namespace gw::core {

namespace {

// The text of a listed value; the set's stand-in for a text outside it, and a
// value no enumerator has (a cast gone wrong), are named as such.
template <typename Table, typename E>
void PrintClosed(std::string_view set, const Table& table, E value, std::ostream* os) {
  *os << set << ' ';
  if (table.Listed(value)) {
    *os << '"' << table.Text(value) << '"';
  } else if (enum_table_detail::Named<static_cast<E>(Table::size())>() &&
             static_cast<std::size_t>(value) == Table::size()) {
    *os << "(a text outside the set)";
  } else {
    *os << '(' << static_cast<unsigned>(value) << ", no enumerator)";
  }
}

}  // namespace

// The label is plain text that nothing compares with the enum or the table, so a copied overload
// needs both arguments changed.
void PrintTo(Decision value, std::ostream* os) { PrintClosed("Decision", outcome_detail::kDecisionTexts, value, os); }
void PrintTo(RejectStage value, std::ostream* os) {
  PrintClosed("RejectStage", outcome_detail::kRejectStageTexts, value, os);
}
void PrintTo(RequestStatus value, std::ostream* os) {
  PrintClosed("RequestStatus", outcome_detail::kRequestStatusTexts, value, os);
}
// The tables differ in type from set to set; PrintClosed asks of each only Listed, Text and a
// static size() usable at compile time.
void PrintTo(NextAction value, std::ostream* os) { PrintClosed("NextAction", outcome_detail::kNextActions, value, os); }
void PrintTo(Operation value, std::ostream* os) {
  PrintClosed("Operation", operation_detail::kOperationTexts, value, os);
}
void PrintTo(MaterializationStatus value, std::ostream* os) {
  PrintClosed("MaterializationStatus", outcome_detail::kMaterializationStatusTexts, value, os);
}
void PrintTo(IdempotencyStatus value, std::ostream* os) {
  PrintClosed("IdempotencyStatus", outcome_detail::kIdempotencyStatusTexts, value, os);
}
void PrintTo(WriteSetStage value, std::ostream* os) {
  PrintClosed("WriteSetStage", outcome_detail::kWriteSetStageTexts, value, os);
}
void PrintTo(GitHubEffect value, std::ostream* os) {
  PrintClosed("GitHubEffect", github_failure_detail::kEffectTexts, value, os);
}
void PrintTo(GitHubFailureKind value, std::ostream* os) {
  PrintClosed("GitHubFailureKind", github_failure_detail::kKinds, value, os);
}
void PrintTo(GitHubStep value, std::ostream* os) {
  PrintClosed("GitHubStep", github_failure_detail::kSteps, value, os);
}
void PrintTo(GitHubImpact value, std::ostream* os) {
  PrintClosed("GitHubImpact", github_failure_detail::kImpacts, value, os);
}
void PrintTo(GitHubVerdict value, std::ostream* os) {
  PrintClosed("GitHubVerdict", github_failure_detail::kVerdictTexts, value, os);
}

}  // namespace gw::core

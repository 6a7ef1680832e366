#pragma once
// The closed sets of an answer, declared only, and the values that hold them: a
// record or a header that only holds or passes a decision, stage, status or
// next action includes this, and does not rebuild when a set gains a value.
// The enumerators are in core/outcome_enums.hpp, their texts in core/outcome.hpp.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "core/coded.hpp"

namespace gw::core {

enum class Decision : std::uint8_t;
enum class RejectStage : std::uint8_t;
enum class RequestStatus : std::uint8_t;
enum class NextAction : std::uint8_t;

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

// The text side of every Coded set and a next action's flags, compiled once here,
// next to the tables.
#include "core/coded.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "core/record_status.hpp"

namespace gw::core {

namespace {

// The code of no value: E::kEmpty where "" is a listed text, else kOther with no
// text (a set such as NextAction lists no empty text).
template <typename E>
constexpr E kCodedEmpty = [] {
  // Chosen at compile time, so E::kEmpty is not named for a set that lacks it.
  if constexpr (requires { E::kEmpty; }) {
    return E::kEmpty;
  } else {
    return E::kOther;
  }
}();

}  // namespace

template <typename E>
Coded<E>::Coded() : code_(kCodedEmpty<E>) {}

// A bare kOther has no text to keep, so it becomes the empty value; kOther with a text comes only
// from FromText.
template <typename E>
Coded<E>::Coded(E code) : code_(code == E::kOther ? kCodedEmpty<E> : code) {}

template <typename E>
bool Coded<E>::Empty() const {
  // Both tests are needed: in a set without kEmpty, an outside text has the same code as no value
  // and differs only in other_.
  return code_ == kCodedEmpty<E> && other_.empty();
}

template <typename E>
Coded<E> Coded<E>::FromText(std::string_view text) {
  Coded c;
  // The table is asked first, so a listed text never lands in other_. Equality compares both
  // members and relies on each text having one form.
  if (std::optional<E> code = CodedTexts<E>::FromText(text)) {
    c.code_ = *code;
  } else {
    c.code_ = E::kOther;
    c.other_ = std::string(text);
  }
  return c;
}

template <typename E>
std::string_view Coded<E>::Text() const {
  // The view of an outside text points into other_, so it must not outlive this value or a change
  // to it.
  return code_ == E::kOther ? std::string_view(other_) : ToText(code_);
}

// The members are defined in this file only, so a set without a line here fails to link.
template class Coded<Decision>;
template class Coded<RejectStage>;
template class Coded<RequestStatus>;
template class Coded<NextAction>;
template class Coded<WriteSetStage>;
template class Coded<MaterializationStatus>;
template class Coded<IdempotencyStatus>;

NextActionValue NextActionValue::FromStored(std::string_view text, std::optional<bool> retryable,
                                            std::optional<bool> human_intervention_required) {
  NextActionValue v;
  v.action_ = Coded<NextAction>::FromText(text);
  v.stored_retryable_ = retryable;
  v.stored_human_intervention_required_ = human_intervention_required;
  return v;
}

bool NextActionValue::Listed() const { return !action_.Empty() && action_.Code() != NextAction::kOther; }

std::optional<bool> NextActionValue::Retryable() const {
  // A listed action answers from its table even when the stored flag disagrees; the stored one
  // counts only for an outside or empty text.
  return Listed() ? std::optional<bool>(IsRetryable(action_.Code())) : stored_retryable_;
}

std::optional<bool> NextActionValue::NeedsPerson() const {
  // Qualified because the member of the same name hides the free function.
  return Listed() ? std::optional<bool>(gw::core::NeedsPerson(action_.Code())) : stored_human_intervention_required_;
}

// Compares the flags as answered: values with the same listed action are equal whatever flags were
// stored with them.
bool operator==(const NextActionValue& a, const NextActionValue& b) {
  return a.action_ == b.action_ && a.Retryable() == b.Retryable() && a.NeedsPerson() == b.NeedsPerson();
}

std::ostream& operator<<(std::ostream& os, const NextActionValue& v) {
  auto flag = [](std::optional<bool> f) { return !f ? "unset" : *f ? "true" : "false"; };
  return os << '"' << v.Text() << "\" (retryable " << flag(v.Retryable()) << ", human_intervention_required "
            << flag(v.NeedsPerson()) << ')';
}

}  // namespace gw::core

#pragma once
// The kinds of intent an agent may submit, as an enum with one table to and from
// their texts. Every place that decides by kind switches on Operation without a
// default, so a new kind does not compile until each of them has decided.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/enum_table.hpp"

namespace gw::core {

// A new kind needs its row in kOperationTexts below, or the table does not compile.
enum class Operation : uint8_t {
  kWrite,
  kWriteSet,
  kUpdateGatewayPRWriteSet,
};

namespace operation_detail {

inline constexpr auto kOperationTexts = MakeEnumTable<Operation>({
    {Operation::kWrite, "write"},
    {Operation::kWriteSet, "write_set"},
    {Operation::kUpdateGatewayPRWriteSet, "update_gateway_pr_write_set"},
});

}  // namespace operation_detail

// Every kind, in enum order.
inline constexpr std::array<Operation, operation_detail::kOperationTexts.size()> kOperations = [] {
  std::array<Operation, operation_detail::kOperationTexts.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = operation_detail::kOperationTexts.begin()[i].value;
  return out;
}();

constexpr std::string_view ToText(Operation op) { return operation_detail::kOperationTexts.Text(op); }

// Whether a kind is a set of files opened as a pull request of its own: hashed
// in the write-set form, stored as a write-set record, its card rendered with
// its pull request. The one answer every road asks.
constexpr bool IsWriteSet(Operation op) {
  switch (op) {
    case Operation::kWriteSet:
      return true;
    case Operation::kWrite:
    case Operation::kUpdateGatewayPRWriteSet:
      return false;
  }
  return false;
}

// Exact match (letter case and blanks count); nullopt for any other text.
constexpr std::optional<Operation> OperationFromText(std::string_view text) {
  return operation_detail::kOperationTexts.FromText(text);
}

// The kind of a text that may never have been normalized (a stored column, a
// record built by hand): trimmed of white space, matched without regard to letter
// case (simple Unicode case folding). nullopt for any other text.
std::optional<Operation> OperationFromFoldedText(std::string_view text);

// The operation an intent holds: the text exactly as it was set (hashed, written
// and stored as held) and its kind, read from the text once by
// OperationFromFoldedText. A parsed intent holds the lower-case name of its kind.
class IntentOperation {
 public:
  IntentOperation() = default;
  // Explicit: an operation is set from a text or a kind on purpose, never by a
  // string that happens to be at hand.
  explicit IntentOperation(std::string text) : text_(std::move(text)), kind_(OperationFromFoldedText(text_)) {}
  explicit IntentOperation(std::string_view text) : IntentOperation(std::string(text)) {}
  explicit IntentOperation(const char* text) : IntentOperation(std::string(text)) {}
  explicit IntentOperation(Operation op) : text_(ToText(op)), kind_(op) {}

  const std::string& Text() const { return text_; }
  // nullopt when the text names no kind.
  std::optional<Operation> Kind() const { return kind_; }

  // Compares the texts as held; a text is compared through Text().
  friend bool operator==(const IntentOperation& a, const IntentOperation& b) { return a.text_ == b.text_; }
  friend std::ostream& operator<<(std::ostream& os, const IntentOperation& o) { return os << o.text_; }

 private:
  std::string text_;
  std::optional<Operation> kind_;
};

}  // namespace gw::core

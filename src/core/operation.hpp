#pragma once
// The kinds of intent an agent may submit, as an enum with one table to and from
// their texts. Every place that decides by kind switches on Operation without a
// default, so a new kind does not compile until each of them has decided.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace gw::core {

// A new kind is listed in kOperationTexts below as well.
enum class Operation : uint8_t {
  kWrite,
  kWriteSet,
  kUpdateGatewayPRWriteSet,
};

namespace operation_detail {

// Every value, in enum order (checked below).
inline constexpr std::array<std::pair<Operation, std::string_view>, 3> kOperationTexts{{
    {Operation::kWrite, "write"},
    {Operation::kWriteSet, "write_set"},
    {Operation::kUpdateGatewayPRWriteSet, "update_gateway_pr_write_set"},
}};

constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < kOperationTexts.size(); ++i) {
    if (static_cast<std::size_t>(kOperationTexts[i].first) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder());

}  // namespace operation_detail

// Every kind, in enum order.
inline constexpr std::array<Operation, operation_detail::kOperationTexts.size()> kOperations = [] {
  std::array<Operation, operation_detail::kOperationTexts.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = operation_detail::kOperationTexts[i].first;
  return out;
}();

constexpr std::string_view ToText(Operation op) {
  const auto i = static_cast<std::size_t>(op);
  return i < operation_detail::kOperationTexts.size() ? operation_detail::kOperationTexts[i].second
                                                      : std::string_view();
}

// Exact match (letter case and blanks count); nullopt for any other text.
constexpr std::optional<Operation> OperationFromText(std::string_view text) {
  for (const auto& [op, t] : operation_detail::kOperationTexts) {
    if (t == text) return op;
  }
  return std::nullopt;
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
  IntentOperation(std::string text)  // NOLINT(google-explicit-constructor)
      : text_(std::move(text)), kind_(OperationFromFoldedText(text_)) {}
  IntentOperation(std::string_view text) : IntentOperation(std::string(text)) {}  // NOLINT
  IntentOperation(const char* text) : IntentOperation(std::string(text)) {}       // NOLINT
  IntentOperation(Operation op) : text_(ToText(op)), kind_(op) {}                 // NOLINT

  const std::string& Text() const { return text_; }
  // nullopt when the text names no kind.
  std::optional<Operation> Kind() const { return kind_; }

  friend bool operator==(const IntentOperation& a, const IntentOperation& b) { return a.text_ == b.text_; }
  // Compares the text as held.
  friend bool operator==(const IntentOperation& a, const std::convertible_to<std::string_view> auto& b) {
    return std::string_view(a.text_) == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const IntentOperation& o) { return os << o.text_; }

 private:
  std::string text_;
  std::optional<Operation> kind_;
};

}  // namespace gw::core

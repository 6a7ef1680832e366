/*
 * Resolves loosely written operation text by a linear scan of the kind table.
 */
#include "core/operation.hpp"

#include "core/gocompat.hpp"

namespace gw::core {

std::optional<Operation> OperationFromFoldedText(std::string_view text) {
  const std::string_view trimmed = gocompat::TrimSpace(text);
  for (const auto& [op, t] : operation_detail::kOperationTexts) {
    // Whole-text match: " Write_Set " skips the "write" row and yields kWriteSet.
    if (gocompat::EqualFold(trimmed, t)) return op;
  }
  return std::nullopt;
}

}  // namespace gw::core

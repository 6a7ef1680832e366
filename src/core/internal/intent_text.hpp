#pragma once
// Text rules that the intent parser and the field rules share (core's own).

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace gw::core::detail {

// An "invalid intent" error with the detail.
std::unexpected<Error> Invalid(std::string_view detail);
std::string LowerTrimmed(std::string_view s);
bool IsFortyHex(std::string_view s);
// ASCII letters lowered, every other byte kept.
std::string AsciiLower(std::string_view s);

}  // namespace gw::core::detail

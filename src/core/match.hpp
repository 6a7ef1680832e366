#pragma once
// Shell-style path patterns: `*` matches any run without "/", `?` one character
// other than "/", `[...]` a class with ranges and a leading "^", `\` escapes.

#include <string_view>

#include "core/error.hpp"

namespace gw::core {

const Error& ErrBadPattern();  // "syntax error in pattern"

// Whether name matches pattern as a whole. A malformed pattern is ErrBadPattern,
// also when the mismatch is found before the malformed part.
Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace gw::core

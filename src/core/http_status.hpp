#pragma once
// The standard reason phrases of HTTP statuses.

#include <string_view>

namespace gw::core {

// The phrase of a status ("Not Found"), as Go's http.StatusText; "" when unknown.
std::string_view HTTPStatusText(int status);

// Whether a response with this status may carry a body: not 1xx, 204 or 304.
constexpr bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

}  // namespace gw::core

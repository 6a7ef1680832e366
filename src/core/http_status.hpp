#pragma once
// The standard reason phrases of HTTP statuses.

#include <string_view>

namespace gw::core {

// The phrase of a status ("Not Found"), as Go's http.StatusText; "" when unknown.
std::string_view HTTPStatusText(int status);

}  // namespace gw::core

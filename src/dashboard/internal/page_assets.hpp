#pragma once
// The page's style sheet and script, embedded at build time from
// src/dashboard/assets/ (page.css, page.js).

#include <string_view>

namespace gw::dashboard {

std::string_view PageStyle();
std::string_view PageScript();

}  // namespace gw::dashboard

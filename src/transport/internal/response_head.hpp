#pragma once
// The header fields the server adds to or cleans in a handler's answer.

#include <string>
#include <string_view>

namespace gw::transport::detail {

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per thread for the current second.
const std::string& HttpDate();
// A small subset of content sniffing for handlers that set no Content-Type.
std::string_view SniffContentType(std::string_view body);
// The value with CR and LF turned to spaces and surrounding blanks trimmed.
std::string CleanHeaderValue(std::string_view v);

}  // namespace gw::transport::detail

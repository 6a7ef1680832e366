#pragma once
// What the dashboard lets reach a browser: texts with credential-like content
// redacted whole and control characters cleaned, links only to web addresses,
// and every inserted value escaped for the place it lands in the page.

#include <string>
#include <string_view>

namespace gw::dashboard {

// Trimmed; "[redacted]" when it holds a credential-like marker (any case);
// otherwise tab, CR and LF become blanks, other control characters are dropped
// and invalid UTF-8 becomes U+FFFD.
std::string DashboardAPISafeText(std::string_view text);

// The cleaned text when it is an absolute http or https address with a host;
// otherwise "".
std::string DashboardAPISafePRURL(std::string_view url);

// Escapes & < > " ' for element text and double-quoted attribute values
// (core::EscapeHTML), and NUL as U+FFFD, as Go's html/template does.
std::string EscapeHTML(std::string_view text);

}  // namespace gw::dashboard

/*
 * Filters text and links for dashboard output. The text filter trims, then either swaps the whole
 * text for a redaction word or rebuilds it rune by rune without control characters. The link
 * filter runs its input through the text filter first, so it judges and returns the cleaned form.
 * HTML escaping is a separate step that neither filter performs.
 */
#include "dashboard/safe_text.hpp"

#include <array>

#include "core/gocompat.hpp"
#include "core/text.hpp"

namespace gw::dashboard {

namespace {

// Upper-case markers of texts that must never reach the browser: runner keys,
// the pepper, private keys, GitHub tokens, bearer credentials, setup tokens.
constexpr std::array<std::string_view, 14> kRedactionMarkers = {
    "CVN_LIVE_",
    "CORVANECTL_SECRET_PEPPER",
    "BEGIN PRIVATE KEY",
    "BEGIN RSA PRIVATE KEY",
    "BEGIN OPENSSH PRIVATE KEY",
    "GITHUB_TOKEN",
    "GITHUB_READ_TOKEN",
    "CORVANE_API_KEY",
    "GITHUB_PAT_",
    "GHP_",
    "AUTHORIZATION: BEARER",
    "BEARER ",
    "SETUP_TOKEN",
    "-----BEGIN",
};

}  // namespace

std::string DashboardAPISafeText(std::string_view text) {
  std::string_view trimmed = gocompat::TrimSpace(text);
  if (trimmed.empty()) return {};
  // The search runs on an upper-cased copy, so a marker added to the table must itself be in upper
  // case or it never matches.
  std::string upper = gocompat::ToUpper(trimmed);
  for (std::string_view marker : kRedactionMarkers) {
    if (upper.find(marker) != std::string::npos) return "[redacted]";
  }
  std::string out;
  out.reserve(trimmed.size());
  for (std::string_view rest = trimmed; !rest.empty();) {
    auto [rune, width] = gocompat::DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(width));
    if (rune == U'\n' || rune == U'\r' || rune == U'\t') {
      out.push_back(' ');
    } else if (rune < 32 || rune == 127) {
      continue;
    } else {
      gocompat::AppendRune(out, rune);
    }
  }
  return out;
}

std::string DashboardAPISafePRURL(std::string_view url) {
  std::string cleaned = DashboardAPISafeText(url);
  // This literal must stay equal to the one DashboardAPISafeText returns on a marker hit.
  if (cleaned.empty() || cleaned == "[redacted]") return {};
  // scheme ":" "//" authority, the scheme compared without case as URL parsers do.
  size_t colon = cleaned.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = gocompat::ToLower(std::string_view(cleaned).substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = std::string_view(cleaned).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops everything up to the last @; the port goes further down, so u@h:80 becomes h:80 and then
  // h.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 literal has colons of its own, so the host is what stands between the
    // brackets.
    size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    host = host.substr(1, close - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  // A blank in the host would not survive a URL parser either.
  if (gocompat::TrimSpace(host).empty() || authority.find(' ') != std::string_view::npos) return {};
  return cleaned;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  // Each pass escapes the piece before a NUL and writes the UTF-8 bytes of U+FFFD in its place;
  // the tail after the last NUL is escaped below.
  for (size_t nul; (nul = text.find('\0')) != std::string_view::npos; text.remove_prefix(nul + 1)) {
    out += core::EscapeHTML(text.substr(0, nul));
    out += "\xEF\xBF\xBD";
  }
  out += core::EscapeHTML(text);
  return out;
}

}  // namespace gw::dashboard

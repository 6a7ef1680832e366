/*
 * Supplies values for response headers: the current date, a content type guessed from the first
 * bytes of a body, and header text kept to one line.
 */
#include "transport/internal/response_head.hpp"

#include <ctime>

#include "transport/header.hpp"
#include "transport/response.hpp"

namespace gw::transport::detail {

// Formats at most once per second and thread. The returned reference is to the thread's own
// string, which a later call on that thread may overwrite.
const std::string& HttpDate() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    text = FormatHTTPDate(now);
    cached = now;
  }
  return text;
}

std::string_view SniffContentType(std::string_view body) {
  std::string_view s = body.substr(0, 512);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
  std::string_view t = s.substr(i);
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view sig : kHTML) {
    // A tag needs one more byte after it to count: "<B>" is HTML, while "<B" alone or "<Bx" is
    // not.
    if (t.size() <= sig.size()) continue;
    if (!EqualFoldASCII(t.substr(0, sig.size()), sig)) continue;
    char next = t[sig.size()];
    if (sig == "<!--" || next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  for (char ch : s) {
    // Control bytes mark binary data; tab, line feed, form feed, carriage return and escape (0x1B)
    // are let through. An empty body ends up as text.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // A line break inside a value would start a new header line.
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

}  // namespace gw::transport::detail

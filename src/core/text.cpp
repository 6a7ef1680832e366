/*
 * Trims and picks strings and numbers, escapes HTML, cleans slash-separated paths and turns date
 * text into Unix seconds. The functions share no state and can be called in any order. Results
 * that hold text are owned copies, so they outlive the views passed in. Both date parsers lean on
 * strptime and timegm and answer nullopt when the text does not fit.
 */
#include "core/text.hpp"

#include <algorithm>
#include <ctime>

#include "core/gocompat.hpp"

namespace gw::core {

std::string Trimmed(std::string_view s) { return std::string(gocompat::TrimSpace(s)); }

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = gocompat::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

int64_t FirstNonZero(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v != 0) return v;
  }
  return 0;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input keeps the '&' of an entity just written from being escaped again.
  // Text that is already escaped does change: "&lt;" becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of the output that a later ".." may not cut into: the root slash, or the leading ".."
  // elements already kept. For "a/../../b" the first ".." removes "a", the second finds nothing to
  // remove and is kept, and the result is "../b".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty element or "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the slash before it.
        char removed = out.back();
        out.pop_back();
        while (out.size() > dotdot && removed != '/') {
          removed = out.back();
          out.pop_back();
        }
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  // IMF-fixdate, then the two obsolete forms RFC 7231 still asks a server to read.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // A format counts only when it consumes the whole text; timegm then reads the fields as UTC
    // whatever the local zone is.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

std::optional<std::time_t> ParseRFC3339(std::string_view text) {
  const std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // strptime skips blanks before a field and takes a short one; RFC 3339 has neither.
  if (end == nullptr || s.size() < 19 || s[4] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::string_view rest(end);
  const auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (rest.starts_with('.')) {
    const size_t n = rest.find_first_not_of("0123456789", 1);
    // Either no digit follows the point, or the digits run to the end and no zone is left.
    if (n == 1 || n == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(n);
  }
  const std::time_t at = ::timegm(&tm);
  if (rest == "Z" || rest == "z") return at;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !digits(rest.substr(1, 2)) ||
      !digits(rest.substr(4, 2))) {
    return std::nullopt;
  }
  const std::time_t offset =
      ((rest[1] - '0') * 10 + (rest[2] - '0')) * 3600 + ((rest[4] - '0') * 10 + (rest[5] - '0')) * 60;
  // A positive offset means local time is ahead of UTC: 07:00:00+01:30 has an offset of 5400
  // seconds and lands at 05:30:00 UTC.
  return rest[0] == '+' ? at - offset : at + offset;
}

}  // namespace gw::core

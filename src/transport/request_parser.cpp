#include "transport/internal/request_parser.hpp"

#include <cctype>

#include "transport/url.hpp"

namespace gw::transport {

bool ValidHostHeader(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!':
      case '$':
      case '%':
      case '&':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case '-':
      case '.':
      case ':':
      case ';':
      case '=':
      case '[':
      case '\'':
      case ']':
      case '_':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseTarget(Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    req.path = "*";
#pragma GCC diagnostic pop
    return {};
  }
  if (!t.empty() && t[0] == '/') {
    size_t q = t.find('?');
    auto path = PathUnescape(t.substr(0, q));
    if (!path) return Fail(path.error());
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
    return {};
  }
  // Absolute form: scheme "://" authority path.
  size_t i = 0;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
    ++i;
  if (i == 0 || !std::isalpha(static_cast<unsigned char>(t[0])) || t.substr(i, 3) != "://") {
    return Fail(Error::New("invalid URI for request"));
  }
  std::string_view rest = t.substr(i + 3);
  size_t q = rest.find('?');
  std::string_view before_query = rest.substr(0, q);
  size_t slash = before_query.find('/');
  std::string_view authority = before_query.substr(0, slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : before_query.substr(slash);
  auto path = PathUnescape(raw_path);
  if (!path) return Fail(path.error());
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  if (!authority.empty()) req.host = std::string(authority);
  return {};
}

}  // namespace gw::transport

/*
 * Checks a request head after its lines are parsed and splits the target into path, query and
 * host. CheckRequestHead returns the first refusal it meets; an empty one lets the request
 * through. ParseTarget then gets a request that already holds the Host header and replaces it when
 * the target names an authority. WellFormedVersion and OversizedChunkFraming work on raw buffered
 * bytes instead.
 */
#include "transport/internal/request_parser.hpp"

#include <cctype>

#include "transport/url.hpp"

namespace gw::transport {

// Checks bytes only, not the shape of a host and port, so "a:b:c" passes, and so does an empty
// value.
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
    // The query is cut off before unescaping and stored as received: "/a?x=%20" gives the path
    // "/a" and the raw query "x=%20". Without a '?', q is npos and substr takes the whole target.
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
  // User information is dropped up to the last '@': "u@v@h" leaves "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : before_query.substr(slash);
  auto path = PathUnescape(raw_path);
  if (!path) return Fail(path.error());
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  if (!authority.empty()) req.host = std::string(authority);
  return {};
}

HeadRefusal CheckRequestHead(RequestParser& parser, Request& req) {
  const int hosts = parser.hosts;
  // The version is major times ten plus minor: 11 is HTTP/1.1. HTTP/1.0 (10) may come without a
  // Host header.
  if (req.version / 10 != 1) return {"505 HTTP Version Not Supported"};
  if (req.version >= 11 && hosts == 0) return {"400 Bad Request: missing required Host header"};
  if (hosts > 1) return {"400 Bad Request: too many Host headers"};
  if (hosts == 1 && !ValidHostHeader(parser.host)) return {"400 Bad Request: malformed Host header"};
  if (parser.transfer_encodings > 0 &&
      (parser.transfer_encodings > 1 || !EqualFoldASCII(req.header.Get("Transfer-Encoding"), "chunked"))) {
    return {"501 Not Implemented", "Unsupported transfer encoding"};
  }
  // Must come before ParseTarget, or the Host header would overwrite the authority of an absolute
  // target. It empties the parser's copy, so the check of parser.host has to be done by now.
  req.host = std::move(parser.host);
  if (auto st = ParseTarget(req); !st) return {"400 Bad Request"};
  return {};
}

// Reads the eight bytes before the first CRLF: in "GET / HTTP/1.1\r\n" the line end is at 14, so
// the version starts at 6. Any two digits pass; which versions are served is decided in
// CheckRequestHead.
bool WellFormedVersion(std::string_view buffered) {
  size_t eol = buffered.find("\r\n");
  if (eol == std::string_view::npos || eol < 8) return false;
  std::string_view v = buffered.substr(eol - 8, 8);
  return v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

std::string_view OversizedChunkFraming(const RequestParser& parser, std::string_view buffered) {
  static constexpr std::string_view kLineTooLong = "400 Bad Request: chunk line too long";
  static constexpr std::string_view kTrailerTooLarge = "431 Request Header Fields Too Large";
  if (parser.chunk_line_too_long) return kLineTooLong;
  if (parser.trailer_too_large) return kTrailerTooLarge;
  if (!parser.chunked()) return {};
  std::string_view pending = buffered;
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the previous chunk
  const size_t eol = pending.find("\r\n");
  // A line whose end has not arrived is measured by what is buffered so far, so it is refused
  // without waiting for its CRLF.
  if ((eol == std::string_view::npos ? pending.size() : eol) > kMaxChunkLineBytes) return kLineTooLong;
  // Counts the bytes after the line's CRLF; with 20 pending and the line end at 3 that is 15. The
  // subtraction cannot wrap, because a found CRLF takes two bytes itself.
  if (eol != std::string_view::npos && pending.size() - eol - 2 > parser.max_trailer_bytes) return kTrailerTooLarge;
  return {};
}

}  // namespace gw::transport

/*
 * Decodes and encodes the parts of a URL. PathUnescape and QueryUnescape share one decoder that
 * differs only in its treatment of '+', and ParseQuery runs the query form over each key and value
 * to fill a Values list. In the other direction, one escaping template takes a predicate saying
 * which bytes may stay. Values keeps its pairs in a sequence, so lookups scan it and repeated keys
 * are allowed.
 */
#include "transport/url.hpp"

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/text.hpp"

namespace gw::transport {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHex accepts; anything else gives a meaningless number.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign, so "%4" at the end fails. substr clamps, and
      // the error then quotes just what is there.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Error::New("invalid URL escape " + gocompat::Quote(bad)));
      }
      // For "%2F" this is 2 << 4 | 15, or 47, the slash. Output is not decoded again, so "%252F"
      // becomes "%2F".
      out.push_back(static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2])));
      i += 3;
      continue;
    }
    out.push_back(query && c == '+' ? ' ' : c);
    ++i;
  }
  return out;
}

// The slash is kept, so path separators survive escaping; '%' and '?' are not.
bool PathCharUnescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns the first value for a repeated key. A missing key and an empty value look alike here;
// Has tells them apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  for (const auto& p : pairs_) {
    if (p.first == key) return true;
  }
  return false;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// A bad pair is skipped while the good ones are kept, so values may be filled even when error is
// set: "a=1&b=%zz&c" yields a and an empty c, plus an error.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // Replaces any earlier error, whereas a bad escape is recorded only when none is set yet.
      out.error = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first '=', so "k=a=b" has the value "a=b".
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (!key) {
      if (!out.error) out.error = key.error();
      continue;
    }
    auto value = QueryUnescape(raw_value);
    if (!value) {
      if (!out.error) out.error = value.error();
      continue;
    }
    out.values.Add(std::move(*key), std::move(*value));
  }
  return out;
}

std::string CanonicalRequestPath(std::string_view p) {
  if (p.empty()) return "/";
    // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
#pragma GCC diagnostic pop
  std::string np = core::CleanPath(rooted);
  // Keeps the trailing slash of the input, except for the root, which would become "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

namespace {

// Each byte that keep refuses as %XX (upper-case hex), every other byte as is.
template <typename Keep>
std::string PercentEscapeWhere(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed, so bytes from 0x80 up are made unsigned before the test and the
    // hex formatting.
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// Escapes '%' as well, so the input must be unescaped: "/a b" gives "/a%20b", but "/a%20b" gives
// "/a%2520b".
std::string EscapePath(std::string_view path) { return PercentEscapeWhere(path, PathCharUnescaped); }

// Leaves all ASCII alone, including '%' and spaces, so existing escapes survive; the bytes C3 A9
// become "%C3%A9".
std::string HexEscapeNonASCII(std::string_view s) {
  return PercentEscapeWhere(s, [](unsigned char c) { return c < 0x80; });
}

}  // namespace gw::transport

/*
 * Parses a media type by cutting the input at the first semicolon, checking the lower-cased type,
 * then eating one parameter at a time from what remains. The Consume helpers return the unread
 * rest as a view into the input and report failure as nullopt, which ParseMediaType turns into an
 * error. Names holding a '*' are set aside in a second map and joined only after the loop, since
 * their pieces may arrive in any order.
 */
#include "transport/mediatype.hpp"

#include <optional>
#include <vector>

#include "core/gocompat.hpp"

namespace gw::transport {
namespace {

// Serves two rules: these characters end a token, and inside a quoted string they are the ones a
// backslash escapes.
bool IsTSpecial(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

bool IsMIMETokenChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c > 0x20 && c < 0x7f && !IsTSpecial(ch);
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    // Space is judged per decoded rune, so a multi-byte space is removed by its full width.
    auto r = gocompat::DecodeRune(s);
    if (!gocompat::IsSpace(r.rune)) break;
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return s;
}

// Splits off the leading token.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  // A first byte that is no token character gives an empty token, which the callers treat as
  // failure.
  size_t i = 0;
  while (i < v.size() && IsMIMETokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or quoted string; nullopt value with unchanged rest on failure.
std::pair<std::optional<std::string>, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {std::nullopt, v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return {std::nullopt, v};
    return {std::string(tok), rest};
  }
  // The quoted text a\"b yields a"b, while C:\dir keeps its backslash because 'd' is not special.
  // Running out of input before the closing quote is a failure.
  std::string buf;
  for (size_t i = 1; i < v.size(); ++i) {
    char r = v[i];
    if (r == '"') return {buf, v.substr(i + 1)};
    // An escape of a non-special character is taken as a literal backslash.
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      buf.push_back(v[i + 1]);
      ++i;
      continue;
    }
    if (r == '\r' || r == '\n') return {std::nullopt, v};
    buf.push_back(r);
  }
  return {std::nullopt, v};
}

struct Param {
  std::string key;
  std::string value;
  std::string_view rest;
};

// Reads one ";name=value" with optional space around the semicolon and the equals sign. The
// returned rest points into v, so the input must outlive the Param.
std::optional<Param> ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto [tok, after] = ConsumeToken(rest);
  if (tok.empty()) return std::nullopt;
  std::string key = gocompat::ToLower(tok);
  rest = TrimLeftSpace(after);
  if (rest.empty() || rest[0] != '=') return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, rest2] = ConsumeValue(rest);
  if (!value) return std::nullopt;
  return Param{std::move(key), std::move(*value), rest2};
}

Status CheckMediaType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return Fail(Error::New("mime: no media type"));
  // A lone token without a slash is accepted as a type, e.g. "attachment".
  if (rest.empty()) return {};
  if (rest[0] != '/') return Fail(Error::New("mime: expected slash after first token"));
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return Fail(Error::New("mime: expected token after slash"));
  if (!rest2.empty()) return Fail(Error::New("mime: unexpected content after media subtype"));
  return {};
}

int UnhexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentHexUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the '%': "%4" fails here, while "%41" gives hi 4 and lo 1, hence 65,
    // 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = UnhexDigit(s[i + 1]), lo = UnhexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// RFC 2231 extended value: charset'language'percent-encoded.
std::optional<std::string> DecodeRFC2231(std::string_view s) {
  size_t q1 = s.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = s.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = gocompat::ToLower(s.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  // The language between the quotes is skipped and may be empty: "utf-8''%41" decodes to "A".
  std::string_view encoded = s.substr(q2 + 1);
  if (encoded.empty()) return std::nullopt;
  return PercentHexUnescape(encoded);
}

}  // namespace

const Error& ErrInvalidMediaParameter() {
  static const Error e = Error::New("mime: invalid media parameter");
  return e;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  std::string_view base = v.substr(0, v.find(';'));
  MediaType out;
  out.type = std::string(gocompat::TrimSpace(gocompat::ToLower(base)));
  if (auto st = CheckMediaType(out.type); !st) return Fail(st.error());

  std::map<std::string, std::map<std::string, std::string>> continuation;
  // Without a semicolon base spans the whole input, so nothing is left and the loop does not run.
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    auto p = ConsumeMediaParam(v);
    if (!p) {
      if (gocompat::TrimSpace(v) == ";") break;  // a trailing ";" is fine
      return Fail(ErrInvalidMediaParameter());
    }
    std::map<std::string, std::string>* pmap = &out.params;
    // '*' is a token character, so it arrives as part of the name: "title*0" is filed under
    // "title" with its full name as the inner key.
    if (size_t star = p->key.find('*'); star != std::string::npos) {
      pmap = &continuation[p->key.substr(0, star)];
    }
    // Repeating a parameter with the same value is tolerated; only a differing value fails.
    if (auto it = pmap->find(p->key); it != pmap->end() && it->second != p->value) {
      return Fail(Error::New("mime: duplicate parameter name"));
    }
    (*pmap)[p->key] = p->value;
    v = p->rest;
  }

  // Stitch RFC 2231 continuations ("name*0", "name*1*", "name*").
  for (auto& [key, pieces] : continuation) {
    const std::string single = key + "*";
    // The unnumbered form wins over numbered pieces. If it does not decode, a plain parameter of
    // the same name keeps its value.
    if (auto it = pieces.find(single); it != pieces.end()) {
      if (auto decoded = DecodeRFC2231(it->second)) out.params[key] = *decoded;
      continue;
    }
    std::string value;
    bool valid = false;
    // Joins pieces by number, not by arrival, and stops at the first gap: with *0, *1 and *3
    // present, *3 is ignored.
    for (int n = 0;; ++n) {
      const std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        value += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later starred pieces are just
      // percent-encoded. So title*0*=utf-8''a%20 and title*1=b join to "a b". A piece that does
      // not decode adds nothing.
      if (n == 0) {
        if (auto decoded = DecodeRFC2231(it->second)) value += *decoded;
      } else if (auto decoded = PercentHexUnescape(it->second)) {
        value += *decoded;
      }
    }
    // Replaces a plain parameter of the same name. Without a piece 0, valid stays false and no
    // entry is written.
    if (valid) out.params[key] = value;
  }
  return out;
}

}  // namespace gw::transport

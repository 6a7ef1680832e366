/*
 * Reproduces text rules of Go's standard library over byte views: UTF-8, character classes, case
 * mapping, quoting, Base64, hex, errno texts and address splitting. The rune-based functions share
 * one decoder, which reports an invalid byte as kRuneError with width 1, while a genuine U+FFFD
 * has width 3. Categories and case data beyond ASCII come from ICU. The case-folding table is
 * built on first use and read-only afterwards. The Base64, hex and address parsers return bad
 * input as a failed Result, whose message wording and offsets belong to the behaviour being
 * matched.
 */
#include "core/gocompat.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace gw::gocompat {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";

// Surrogates are excluded along with values past the maximum, because neither has a valid UTF-8
// encoding.
bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Second-byte bounds for a leading byte, as in Go's utf8 accept ranges: they
// reject overlong forms, surrogates and code points past U+10FFFF.
struct Range {
  unsigned char lo, hi;
};

}  // namespace

// The leading byte fixes the length and the top bits, then each continuation byte adds six more.
// For E2 82 AC, r starts as 0x2, becomes 0x82 and ends as 0x20AC, with width 3.
DecodedRune DecodeRune(std::string_view s) {
  // Width 0 would stall a loop that advances by width, so the loops here test for empty input
  // before they decode.
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int n;
  Range second{0x80, 0xBF};
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) second = {0xA0, 0xBF};
    if (b0 == 0xED) second = {0x80, 0x9F};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) second = {0x90, 0xBF};
    if (b0 == 0xF4) second = {0x80, 0x8F};
  } else {
    // Bytes 80 to BF are continuations without a leader, C0 and C1 could begin only overlong
    // forms, and F5 upward would pass U+10FFFF.
    return {kRuneError, 1};
  }
  // A truncated sequence is one invalid byte, like any other.
  if (s.size() < static_cast<std::size_t>(n)) return {kRuneError, 1};
  for (int i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const Range rg = (i == 1) ? second : Range{0x80, 0xBF};
    // The width stays 1 however far the sequence matched, so the caller resumes at the very next
    // byte. E2 82 41 thus yields two errors and then 'A'.
    if (b < rg.lo || b > rg.hi) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // Back up over continuation bytes, at most three of them.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  // The loop stops at the first byte that is not a continuation, or at the limit, so start is at
  // worst on a byte that DecodeRune rejects.
  while (start > lim) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    --start;
  }
  const DecodedRune d = DecodeRune(s.substr(start, end - start));
  // The rune must end exactly where the input ends. In E2 82 AC 80 the back-up reaches E2, whose
  // rune is three bytes wide and leaves the stray 80 over, so the last rune is that one invalid
  // byte.
  if (start + static_cast<std::size_t>(d.width) != end) return {kRuneError, 1};
  return d;
}

bool ValidUTF8(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time: most of any text payload.
    while (i + 8 <= n) {
      // memcpy permits a load from an unaligned address. The mask tests the top bit of each byte,
      // so byte order does not matter.
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i == n) break;
    const DecodedRune d = DecodeRune(s.substr(i));
    // Both conditions are needed: the text may hold a properly encoded U+FFFD (EF BF BD), which
    // decodes to the same rune with width 3 and is valid.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += static_cast<std::size_t>(d.width);
  }
  return true;
}

// Splits the code point into six-bit groups below a length marker, the reverse of DecodeRune:
// 0x20AC becomes E2 (0xE0 | 2), 82 and AC.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Takes a code point, not a byte: 0x85 and 0xA0 are spaces here, yet the same values also occur as
// continuation bytes inside other characters, so text must be decoded first.
bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool IsControl(char32_t r) { return r <= 0x9F && (r < 0x20 || r >= 0x7F); }

bool IsFormat(char32_t r) {
  // Checked before the cast, since UChar32 is signed and a huge value would turn negative.
  if (r > kMaxRune) return false;
  return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR;
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r > kMaxRune) return false;
  // One bit per general category, so a single test covers five groups. Separators such as U+00A0,
  // controls, format characters, private-use and unassigned code points fail it; the ASCII space
  // was let through above.
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Returns a view into the caller's bytes, which must outlive it. The end is trimmed by whole runes
// as well: "à" is C3 A0, and looking at the last byte alone would take its A0 for a no-break
// space.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    s.remove_prefix(static_cast<std::size_t>(d.width));
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    s.remove_suffix(static_cast<std::size_t>(d.width));
  }
  return s;
}

// A one-to-one mapping that never expands a character into several. ASCII is answered without ICU,
// and values past the maximum come back unchanged.
char32_t ToLowerRune(char32_t r) {
  if (r > kMaxRune) return r;
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r > kMaxRune) return r;
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

namespace {

// Case-folding orbits: every code point grouped with all others sharing its
// simple (C+S) folding, sorted. Code points outside any group fold to themselves,
// which matches Go's SimpleFold (U+0130 and U+0131 stay alone).
class FoldOrbits {
 public:
  // Visits each code point up to U+10FFFF, which is costly, so the table is meant to be built
  // once, through Orbits().
  FoldOrbits() {
    std::unordered_map<char32_t, std::vector<char32_t>> groups;
    for (UChar32 c = 0; c <= static_cast<UChar32>(kMaxRune); ++c) {
      const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      if (f != c) {
        auto& g = groups[static_cast<char32_t>(f)];
        // The folded form maps to itself and so never reaches this branch on its own turn; it is
        // put in when its group is first touched.
        if (g.empty()) g.push_back(static_cast<char32_t>(f));
        g.push_back(static_cast<char32_t>(c));
      }
    }
    for (auto& [f, g] : groups) {
      std::sort(g.begin(), g.end());
      // Links the sorted group into a ring, the last member pointing back to the first. K
      // (U+004B), k (U+006B) and the Kelvin sign (U+212A) give 4B to 6B to 212A to 4B.
      for (std::size_t i = 0; i < g.size(); ++i) next_[g[i]] = g[(i + 1) % g.size()];
    }
  }
  char32_t Next(char32_t r) const {
    auto it = next_.find(r);
    return it == next_.end() ? r : it->second;
  }

 private:
  // Holds just the members of groups; a rune that is absent is its own successor.
  std::unordered_map<char32_t, char32_t> next_;
};

const FoldOrbits& Orbits() {
  // A function-local static is initialized once even when threads race to it. EqualFold settles
  // pairs of ASCII runes without coming here, so ASCII text never pays for the build.
  static const FoldOrbits orbits;
  return orbits;
}

// Applies f to each rune and re-encodes the result. f must map ASCII to ASCII, because that branch
// stores its result as one char. The reserve is a first guess: an invalid byte grows to the three
// bytes of U+FFFD.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(f(b)));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    AppendRune(out, f(d.rune));
    s.remove_prefix(static_cast<std::size_t>(d.width));
  }
  return out;
}

}  // namespace

// Steps to the next larger rune of the same folding group and from the largest to the smallest, so
// repeated calls visit the whole group and return to the start.
char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  return Orbits().Next(r);
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

namespace {

// The first rune of a non-empty s, which it then drops; ASCII without decoding.
char32_t TakeRune(std::string_view& s) {
  if (static_cast<unsigned char>(s[0]) < 0x80) {
    const char32_t r = static_cast<unsigned char>(s[0]);
    s.remove_prefix(1);
    return r;
  }
  const DecodedRune d = DecodeRune(s);
  s.remove_prefix(static_cast<std::size_t>(d.width));
  return d.rune;
}

}  // namespace

// Compares rune by rune and not by length, because equal texts can differ in size: "k" is one byte
// and the Kelvin sign three. Invalid bytes compare as U+FFFD, so two different ones count as
// equal.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t sr = TakeRune(a);
    char32_t tr = TakeRune(b);
    if (sr == tr) continue;
    // With the smaller rune in sr, the ASCII test needs to look at tr alone, and the walk below
    // has to go upward only.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + ('a' - 'A')) continue;
      return false;
    }
    // Follows the ring until it meets or passes tr, or wraps to sr. For K against the Kelvin sign
    // it goes from 4B over 6B to 212A and matches.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  return a.empty() && b.empty();
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    // Must come before the IsPrint test, since U+FFFD is itself printable: the byte FF becomes
    // \xff, while a properly encoded U+FFFD is copied as it is.
    if (d.width == 1 && r == kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(static_cast<std::size_t>(d.width));
    // Also ahead of IsPrint, which would accept both characters and leave them unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    // Each continue goes on with the outer loop; the default case leaves the switch and reaches
    // the numeric escapes.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(kLowerHex[(r >> 4) & 0xF]);
      out.push_back(kLowerHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatRuneU(char32_t r) {
  // Four digits are a minimum, so larger code points print five or six.
  std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (r <= kMaxRune && IsPrint(r)) {
    out += " '";
    AppendRune(out, r);
    out += "'";
  }
  return out;
}

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both output characters of each 12-bit half of a quantum, for one alphabet:
// one load per two characters instead of one per character.
struct PairTable {
  uint16_t pair[4096];
  // Being constexpr, it lets both tables be computed at compile time, 8 KiB each. The index is a
  // 12-bit value: its upper six bits choose the first character, its lower six the second.
  explicit constexpr PairTable(const char* alphabet) : pair() {
    for (int v = 0; v < 4096; ++v) {
      const auto hi = static_cast<unsigned char>(alphabet[v >> 6]);
      const auto lo = static_cast<unsigned char>(alphabet[v & 0x3F]);
      // In memory order: the first character at the lower address.
      if constexpr (std::endian::native == std::endian::little) {
        pair[v] = static_cast<uint16_t>(hi | (lo << 8));
      } else {
        pair[v] = static_cast<uint16_t>((hi << 8) | lo);
      }
    }
  }
};

// Appends to out, leaving what it holds. The alphabet is recognized by address, so it must be one
// of the two arrays above, not a copy. src must not view out itself, because the resize may move
// that buffer.
void AppendEncoded(std::string& out, std::string_view src, const char* alphabet, bool pad) {
  static constexpr PairTable kStdPairs(kStdAlphabet);
  static constexpr PairTable kURLPairs(kURLAlphabet);
  const PairTable& pairs = alphabet == kStdAlphabet ? kStdPairs : kURLPairs;
  const std::size_t full = src.size() / 3;
  const std::size_t rem = src.size() - full * 3;
  // One leftover byte needs two characters and two need three; padding fills either up to four.
  // Four input bytes thus give 8 characters padded and 6 unpadded.
  const std::size_t tail = rem == 0 ? 0 : (pad ? 4 : rem + 1);
  const std::size_t start = out.size();
  out.resize(start + full * 4 + tail);
  char* d = out.data() + start;
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  for (std::size_t q = 0; q < full; ++q, s += 3, d += 4) {
    // "Man" is 0x4D616E: the halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const uint32_t v = (uint32_t{s[0]} << 16) | (uint32_t{s[1]} << 8) | uint32_t{s[2]};
    const uint16_t a = pairs.pair[v >> 12], b = pairs.pair[v & 0xFFF];
    std::memcpy(d, &a, 2);
    std::memcpy(d + 2, &b, 2);
  }
  if (rem == 0) return;
  // Absent bytes count as zero, so the unused low bits are zero, as strict decoding demands. A
  // single "M" gives "TQ" before padding.
  uint32_t v = uint32_t{s[0]} << 16;
  if (rem == 2) v |= uint32_t{s[1]} << 8;
  d[0] = alphabet[(v >> 18) & 0x3F];
  d[1] = alphabet[(v >> 12) & 0x3F];
  if (rem == 2) {
    d[2] = alphabet[(v >> 6) & 0x3F];
    if (pad) d[3] = '=';
  } else if (pad) {
    d[2] = '=';
    d[3] = '=';
  }
}

std::string Encode(std::string_view src, const char* alphabet, bool pad) {
  std::string out;
  AppendEncoded(out, src, alphabet, pad);
  return out;
}

// Gives -1 for anything outside the alphabet, including '=' and line breaks, which the caller then
// tells apart.
int StdValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptInput(std::size_t offset) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string EncodeBase64Std(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }
void AppendBase64Std(std::string& out, std::string_view bytes) { AppendEncoded(out, bytes, kStdAlphabet, true); }
std::string EncodeBase64RawStd(std::string_view bytes) { return Encode(bytes, kStdAlphabet, false); }
std::string EncodeBase64RawURL(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }

// Mirrors Go's StdEncoding.Strict() quantum by quantum, offsets in errors included.
// StdValue as a table, for the fast path of DecodeBase64Strict.
struct StdTable {
  // Signed, so that the -1 of a foreign byte survives as a negative int when four lookups are
  // combined.
  int8_t v[256];
  constexpr StdTable() : v() {
    for (int c = 0; c < 256; ++c) v[c] = -1;
    for (int c = 'A'; c <= 'Z'; ++c) v[c] = static_cast<int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) v[c] = static_cast<int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<int8_t>(c - '0' + 52);
    v[static_cast<int>('+')] = 62;
    v[static_cast<int>('/')] = 63;
  }
};
constexpr StdTable kStdTable;

// si counts characters read and o bytes written. Each group of output follows at least four
// characters of input, which keeps the result within the promised room.
Result<size_t> DecodeBase64StrictInto(std::string_view src, char* d) {
  const std::size_t n = src.size();
  std::size_t si = 0;
  std::size_t o = 0;
  // Fast path: whole quanta of four alphabet characters, never the last one (it
  // may carry padding). Everything else, line breaks and errors included, goes
  // through the quantum-by-quantum loop below, which picks up where this stops.
  {
    const auto* s = reinterpret_cast<const unsigned char*>(src.data());
    while (si + 4 < n) {
      const int a = kStdTable.v[s[si]], b = kStdTable.v[s[si + 1]], c = kStdTable.v[s[si + 2]],
                e = kStdTable.v[s[si + 3]];
      // A -1 has its sign bit set, so one bad character makes the whole OR negative. Nothing has
      // been consumed yet, and the loop below rereads these four.
      if ((a | b | c | e) < 0) break;
      const uint32_t val = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(e);
      d[o] = static_cast<char>(val >> 16);
      d[o + 1] = static_cast<char>(val >> 8);
      d[o + 2] = static_cast<char>(val);
      o += 3;
      si += 4;
    }
  }
  auto is_nl = [](char c) { return c == '\n' || c == '\r'; };
  while (true) {
    uint32_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_garbage = false;
    std::size_t garbage_at = 0;
    bool finished = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        // Ending between quanta is success. Empty input returns 0 here, and so does text made up
        // of line breaks.
        if (j == 0) return o;
        // Points at the start of the unfinished quantum when no line break interrupts it: "TWF"
        // fails at byte 0.
        return Fail(CorruptInput(si - static_cast<std::size_t>(j)));
      }
      const auto in = static_cast<unsigned char>(src[si]);
      ++si;
      const int v = StdValue(in);
      if (v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (is_nl(static_cast<char>(in))) {
        // Cancels the loop's increment, so the next character fills the same slot.
        --j;
        continue;
      }
      if (in != '=') return Fail(CorruptInput(si - 1));
      // Padding: the end of the data.
      switch (j) {
        // With fewer than two characters there are at most six bits, too few for a byte.
        case 0:
        case 1:
          return Fail(CorruptInput(si - 1));
        // Two characters need two '=' signs, and line breaks may stand between them. After three
        // characters the one already read is enough.
        case 2:
          while (si < n && is_nl(src[si])) ++si;
          if (si == n) return Fail(CorruptInput(n));
          if (src[si] != '=') return Fail(CorruptInput(si - 1));
          ++si;
          break;
        default:
          break;
      }
      while (si < n && is_nl(src[si])) ++si;
      if (si < n) {
        // Noted and not returned yet, because nonzero leftover bits are reported first: "TR==x"
        // fails for its R, not for the x.
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      finished = true;
      break;
    }
    // Slots left unfilled are zero, so whatever is nonzero below the decoded bytes came from the
    // last character.
    const uint32_t val = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    const auto b0 = static_cast<unsigned char>(val >> 16);
    const auto b1 = static_cast<unsigned char>(val >> 8);
    const auto b2 = static_cast<unsigned char>(val);
    switch (dlen) {
      case 4:
        d[o++] = static_cast<char>(b0);
        d[o++] = static_cast<char>(b1);
        d[o++] = static_cast<char>(b2);
        break;
      case 3:
        // Three characters carry 18 bits for two bytes, and the two spare bits must be zero.
        // Otherwise several spellings would decode to the same bytes.
        if (b2 != 0) return Fail(CorruptInput(si - 1));
        d[o++] = static_cast<char>(b0);
        d[o++] = static_cast<char>(b1);
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return Fail(CorruptInput(si - 2));
        d[o++] = static_cast<char>(b0);
        break;
      default:
        break;
    }
    if (trailing_garbage) return Fail(CorruptInput(garbage_at));
    if (finished) return o;
  }
}

Result<std::string> DecodeBase64Strict(std::string_view src) {
  // An upper bound: padding and line breaks make the result shorter, and the resize below cuts it
  // to length.
  std::string out(src.size() / 4 * 3, '\0');
  auto n = DecodeBase64StrictInto(src, out.data());
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // As a signed char, a byte from 0x80 up could give a negative index.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
  return out;
}

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows the byte as the code point of equal value, so E9 reads as U+00E9 'é'.
Error InvalidHexByte(unsigned char c) { return Error::New("encoding/hex: invalid byte: " + FormatRuneU(c)); }

}  // namespace

// Same checks and messages as Go's hex.DecodeString.
Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  std::size_t i = 1;
  // i stands on the second digit of a pair, so an odd last digit is left for the check after the
  // loop.
  for (; i < hex.size(); i += 2) {
    const auto p = static_cast<unsigned char>(hex[i - 1]);
    const auto q = static_cast<unsigned char>(hex[i]);
    const int a = HexValue(p);
    if (a < 0) return Fail(InvalidHexByte(p));
    const int b = HexValue(q);
    if (b < 0) return Fail(InvalidHexByte(q));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (hex.size() % 2 == 1) {
    const auto last = static_cast<unsigned char>(hex[hex.size() - 1]);
    // A bad last digit takes precedence over the odd length: "abz" reports the z, "abc" the
    // length.
    if (HexValue(last) < 0) return Fail(InvalidHexByte(last));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string ErrnoText(int err) {
  // Copied at once, since a later strerror call may overwrite its buffer.
  std::string text = std::strerror(err);
  // A second capital marks an acronym, so a text such as "RPC struct is bad" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) -> Result<HostPort> {
    std::string msg(why);
    // An empty address has nothing to show, so the message is then the bare reason.
    if (!hostport.empty()) msg = fmt::format("address {}: {}", hostport, why);
    return Fail(Error::New(msg));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port, and a bracketed host may hold others. For "[::1]:80" i is 5
  // and the closing bracket is at 4, giving "::1" and "80".
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err(kMissingPort);
    // The bracket must be followed directly by the last colon. "[::1]:80:90" has too many colons,
    // while "[::1]x:80" counts as having no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_err(kTooManyColons);
      return addr_err(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // Moves the searches below past the brackets already accepted; without brackets both offsets
    // stay 0 and the whole address is searched.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addr_err(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addr_err("unexpected ']' in address");
  // The port may be empty, as in "host:". Both parts are copied, so the result does not depend on
  // the caller's buffer.
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

}  // namespace gw::gocompat

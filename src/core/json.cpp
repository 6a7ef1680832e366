// The reader is a small scanner of its own rather than nlohmann/json: callers need
// the exact byte span of every value (raw text, where the first value ends without
// reading further), duplicate members in document order, and a clean error for deep
// nesting. It keeps an explicit stack instead of recursing, so depth costs heap, not
// call stack.

#include "core/json.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/gocompat.hpp"

namespace gw::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// UTF-8 decoding with Go's rules; ok is false for an invalid sequence (width 1).
struct Rune {
  char32_t r;
  int width;
  bool ok;
};

inline Rune DecodeUTF8(const unsigned char* p, size_t n) {
  auto d = gocompat::DecodeRune(std::string_view(reinterpret_cast<const char*>(p), n));
  // A genuine U+FFFD in the input is three bytes wide and stays valid; only the error rune of
  // width one or less marks a bad sequence.
  return {d.rune, d.width, !(d.rune == gocompat::kRuneError && d.width <= 1)};
}

inline void AppendUTF8(std::string& out, char32_t r) { gocompat::AppendRune(out, r); }

// Bytes that AppendQuoted copies unchanged.
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 256; ++c) {
      // The characters <, > and & are escaped so that the output can stand inside HTML. Bytes from
      // 0x80 up are left out because AppendQuoted must decode them first, though most valid
      // characters are then copied as they are.
      safe[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

// Bytes a string literal can hold without any further look (plain ASCII).
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Eight bytes at a time: long strings (a Base64 payload of megabytes) are
// nearly all plain, and a byte-by-byte table walk cost about 1.5 ns a byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// Nonzero exactly when some byte of w is b.
inline uint64_t HasByte(uint64_t w, unsigned char b) {
  // A byte equal to b becomes 0 in v; subtracting 1 turns it into 0xFF, and the masks leave 0x80.
  // The borrow can also mark a 0x01 byte above a match, so the result tells whether there is a
  // match, not where.
  const uint64_t v = w ^ (kOnes * b);
  return (v - kOnes) & ~v & kHighs;
}
// Nonzero exactly when some byte of w is below 0x20 or at or above 0x80.
inline uint64_t HasNonPrintableASCII(uint64_t w) { return ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs); }
inline uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  // memcpy allows an unaligned address. Byte order does not matter, as the callers only ask
  // whether some byte of the word matches.
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first index from i on that is not plain (or n).
inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n) {
  // The bound keeps the eight-byte load inside the buffer. After a break the byte loop below finds
  // the exact place within the word, and it also handles the last bytes when fewer than eight
  // remain.
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = Load8(p + i);
    if (HasByte(w, '"') | HasByte(w, '\\') | HasNonPrintableASCII(w)) break;
  }
  while (i < n && kPlain.plain[p[i]]) ++i;
  return i;
}

// The first index from i on that is not safe (or n).
inline size_t SkipSafe(const unsigned char* p, size_t i, size_t n) {
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = Load8(p + i);
    if (HasByte(w, '"') | HasByte(w, '\\') | HasByte(w, '<') | HasByte(w, '>') | HasByte(w, '&') |
        HasNonPrintableASCII(w)) {
      break;
    }
  }
  while (i < n && kSafe.safe[p[i]]) ++i;
  return i;
}

// How Go's decoder names a byte in its error texts.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  if (c < 0xA0 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  AppendUTF8(s, c);
  s += "'";
  return s;
}

Error SyntaxError(std::string message) { return Error::New(std::move(message)); }

Error EndOfInput() { return SyntaxError("unexpected end of JSON input"); }

Error InvalidChar(unsigned char c, std::string_view context) {
  return SyntaxError(fmt::format("invalid character {} {}", QuoteChar(c), context));
}

// JSON's four blanks only; a vertical tab or form feed between tokens is an error.
inline bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over s_, where i_ is the next unread byte and stack_ holds one frame for each container
// still open. The raw spans in the result point into s_, so the source text must outlive the
// parsed values. A parser reads one text once, as i_ is never set back.
class Parser {
 public:
  Parser(std::string_view s, int max_depth) : s_(s), max_depth_(max_depth) {}

  // Stops right after the first value and leaves the rest unread: for " 1 x" the end is 2.
  Result<Parsed> Run() {
    SkipWS();
    auto v = ParseValue();
    if (!v) return Fail(v.error());
    Parsed p;
    p.value = std::move(*v);
    p.end = i_;
    p.lone_surrogate_escape = lone_surrogate_;
    return p;
  }

  size_t Pos() const { return i_; }

  // Decodes the string literal starting at i_ (which holds the opening quote).
  // With escaped set, a literal without escapes leaves out as it was and sets
  // *escaped to false: its text is the source itself, not copied.
  Status ReadString(std::string& out, bool* escaped = nullptr) {
    ++i_;  // opening quote
    const size_t n = s_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    // chunk is where the source text not yet copied to out begins. Copying whole runs between
    // escapes spares a push for each byte.
    size_t chunk = i_;
    const size_t body = i_;
    // Without the flag the caller cannot know that out was left alone, so the search starts as if
    // an escape had been seen and the text is always copied.
    bool seen_escape = escaped == nullptr;
    bool reserved = false;
    while (true) {
      i_ = SkipPlain(p, i_, n);
      if (i_ >= n) return Fail(EndOfInput());
      unsigned char c = p[i_];
      if (c == '"') {
        if (seen_escape) out.append(s_.data() + chunk, i_ - chunk);
        if (escaped != nullptr) *escaped = seen_escape;
        ++i_;
        return {};
      }
      if (c < 0x20) return Fail(InvalidChar(c, "in string literal"));
      if (c >= 0x80) {
        Rune r = DecodeUTF8(p + i_, n - i_);
        if (!r.ok) {
          // A truncated sequence at the very end is a truncated document.
          if (n - i_ < 4 && TruncatedAtEnd(p + i_, n - i_)) return Fail(EndOfInput());
          return Fail(SyntaxError("invalid UTF-8 in string literal"));
        }
        i_ += r.width;
        // A multi-byte character stays in the current run and is copied with it.
        continue;
      }
      // Backslash escape.
      if (!reserved) {
        // Decoded text is never longer than the literal: size the buffer once so
        // a long string with escapes is not copied again on every growth.
        if (size_t close = FindClosingQuote(i_); close != std::string_view::npos && close - body > 64) {
          out.reserve(out.size() + (close - body));
        }
        // Set even when nothing was reserved: searching again for the closing quote at each escape
        // could make the time quadratic in the length of the literal.
        reserved = true;
      }
      seen_escape = true;
      out.append(s_.data() + chunk, i_ - chunk);
      ++i_;
      if (i_ >= n) return Fail(EndOfInput());
      char e = s_[i_];
      switch (e) {
        case '"':
          out.push_back('"');
          ++i_;
          break;
        case '\\':
          out.push_back('\\');
          ++i_;
          break;
        case '/':
          out.push_back('/');
          ++i_;
          break;
        case 'b':
          out.push_back('\b');
          ++i_;
          break;
        case 'f':
          out.push_back('\f');
          ++i_;
          break;
        case 'n':
          out.push_back('\n');
          ++i_;
          break;
        case 'r':
          out.push_back('\r');
          ++i_;
          break;
        case 't':
          out.push_back('\t');
          ++i_;
          break;
        case 'u': {
          ++i_;
          auto u = ReadHex4();
          if (!u) return Fail(u.error());
          char32_t r = *u;
          if (r >= 0xD800 && r < 0xE000) {
            // A pair only when a low surrogate escape follows a high one; anything
            // else is U+FFFD and the following escape is read on its own.
            char32_t out_r = 0xFFFD;
            // The bound covers all six bytes of a second escape, so the two index reads that
            // follow stay in range.
            if (r < 0xDC00 && i_ + 6 <= n && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              // Peeking leaves i_ in place, so when the second escape is no low surrogate the main
              // loop reads it afresh and reports any bad digit itself.
              int32_t lo = PeekHex4(i_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                out_r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                i_ += 6;
              }
            }
            if (out_r == 0xFFFD) lone_surrogate_ = true;
            r = out_r;
          }
          AppendUTF8(out, r);
          break;
        }
        default:
          return Fail(InvalidChar(static_cast<unsigned char>(e), "in string escape code"));
      }
      chunk = i_;
    }
  }

 private:
  // An open container. start is the offset of its opening bracket, from which the raw span is cut
  // once the closing bracket is read.
  struct Frame {
    Value value;
    size_t start;
    std::string key;  // key of the member being read (objects)
  };

  // Offset of the quote that closes the literal whose body starts at from, or npos.
  size_t FindClosingQuote(size_t from) const {
    while (true) {
      size_t q = s_.find('"', from);
      if (q == std::string_view::npos) return q;
      // Counts the backslashes right before the quote. An even number means that they escape each
      // other and the quote closes the literal; after an odd number the quote itself is escaped
      // and the search goes on.
      size_t b = q;
      while (b > from && s_[b - 1] == '\\') --b;
      if ((q - b) % 2 == 0) return q;
      from = q + 1;
    }
  }

  static bool TruncatedAtEnd(const unsigned char* p, size_t n) {
    // A valid prefix of a multi-byte sequence that the input cuts short.
    unsigned char c0 = p[0];
    // The sequence length that the lead byte announces, or 0 if no valid sequence starts with it.
    // A lone 0xC3 at the end needs 2 bytes and has 1, so it counts as cut short.
    int need = c0 >= 0xC2 && c0 < 0xE0 ? 2 : c0 >= 0xE0 && c0 < 0xF0 ? 3 : c0 >= 0xF0 && c0 <= 0xF4 ? 4 : 0;
    if (need == 0 || n >= static_cast<size_t>(need)) return false;
    for (size_t k = 1; k < n; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    return true;
  }

  // Gives -1 when digits are missing or wrong; four digits reach at most 0xFFFF, so no valid
  // result collides with it.
  int32_t PeekHex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = HexVal(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Unlike PeekHex4 this consumes the digits and tells a cut-short input from a wrong character.
  Result<char32_t> ReadHex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return Fail(EndOfInput());
      int h = HexVal(s_[i_]);
      if (h < 0) return Fail(InvalidChar(static_cast<unsigned char>(s_[i_]), "in \\u hexadecimal character escape"));
      v = v * 16 + static_cast<char32_t>(h);
      ++i_;
    }
    return v;
  }

  void SkipWS() {
    while (i_ < s_.size() && IsWS(s_[i_])) ++i_;
  }

  // Does not look past the word: in "truex" it accepts "true", and whoever reads on meets the x.
  // "nul" gives the end-of-input error, "nulx" an invalid character.
  Status ReadLiteral(std::string_view word) {
    // First byte already checked by the caller.
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return Fail(EndOfInput());
      if (s_[i_ + k] != word[k]) {
        return Fail(InvalidChar(static_cast<unsigned char>(s_[i_ + k]),
                                fmt::format("in literal {} (expecting '{}')", word, word[k])));
      }
    }
    i_ += word.size();
    return {};
  }

  // Checks the grammar and keeps the text without converting it, so no precision or range is lost
  // here.
  Status ReadNumber(Value& v) {
    const size_t n = s_.size();
    size_t start = i_;
    // Judges the spelling, not the value: 1.0 and 1e3 are not integers.
    bool integer = true;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= n) return Fail(EndOfInput());
      if (s_[i_] < '0' || s_[i_] > '9')
        return Fail(InvalidChar(static_cast<unsigned char>(s_[i_]), "in numeric literal"));
    }
    // A leading zero ends the integer part. "01" is thus read as 0, and Parse then refuses the 1
    // that follows.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < n && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (i_ >= n) return Fail(EndOfInput());
      if (s_[i_] < '0' || s_[i_] > '9') {
        return Fail(InvalidChar(static_cast<unsigned char>(s_[i_]), "after decimal point in numeric literal"));
      }
      while (i_ < n && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n) return Fail(EndOfInput());
      if (s_[i_] < '0' || s_[i_] > '9') {
        return Fail(InvalidChar(static_cast<unsigned char>(s_[i_]), "in exponent of numeric literal"));
      }
      while (i_ < n && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    v.kind = Kind::Number;
    v.is_integer = integer;
    v.raw = s_.substr(start, i_ - start);
    return {};
  }

  // Reads `"key" :` into key, leaving i_ at the member's value.
  Status ReadKey(std::string& key) {
    SkipWS();
    if (i_ >= s_.size()) return Fail(EndOfInput());
    if (s_[i_] != '"') {
      return Fail(InvalidChar(static_cast<unsigned char>(s_[i_]), "looking for beginning of object key string"));
    }
    key.clear();
    // Called without the flag, so the key always holds its own decoded copy, escapes or not.
    // ReadString appends, hence the clear() above.
    if (auto st = ReadString(key); !st) return st;
    SkipWS();
    if (i_ >= s_.size()) return Fail(EndOfInput());
    if (s_[i_] != ':') return Fail(InvalidChar(static_cast<unsigned char>(s_[i_]), "after object key"));
    ++i_;
    return {};
  }

  Status Push(Kind kind) {
    // Counts open containers: a limit of 1 admits [] but not [[]], and a limit of 0 admits only
    // scalars.
    if (static_cast<int>(stack_.size()) >= max_depth_) return Fail(SyntaxError("exceeded max depth"));
    Frame f;
    f.value.kind = kind;
    f.start = i_;
    stack_.push_back(std::move(f));
    ++i_;
    return {};
  }

  // The outer loop reads the start of a value, the inner loop hands a finished one to its parent.
  // For {"a":[1]} it pushes the object, reads the key, pushes the array and reads 1; the inner
  // loop puts 1 in the array, closes it, stores it under "a", closes the object and returns it as
  // the stack is empty.
  Result<Value> ParseValue() {
    const size_t n = s_.size();
    while (true) {
      // Read the start of a value at i_ (white space already skipped).
      SkipWS();
      if (i_ >= n) return Fail(EndOfInput());
      Value v;
      bool complete = true;
      const char c = s_[i_];
      const size_t start = i_;
      switch (c) {
        case '{': {
          if (auto st = Push(Kind::Object); !st) return Fail(st.error());
          SkipWS();
          // An empty object has to be closed here, because ReadKey would refuse the brace.
          if (i_ < n && s_[i_] == '}') {
            ++i_;
            v = std::move(stack_.back().value);
            v.raw = s_.substr(stack_.back().start, i_ - stack_.back().start);
            stack_.pop_back();
          } else {
            if (auto st = ReadKey(stack_.back().key); !st) return Fail(st.error());
            // The container has been opened but there is no finished value yet, so the outer loop
            // goes on to its first member.
            complete = false;
          }
          break;
        }
        case '[': {
          if (auto st = Push(Kind::Array); !st) return Fail(st.error());
          SkipWS();
          // An empty array is closed here, since the outer loop would refuse the bracket as the
          // start of a value.
          if (i_ < n && s_[i_] == ']') {
            ++i_;
            v = std::move(stack_.back().value);
            v.raw = s_.substr(stack_.back().start, i_ - stack_.back().start);
            stack_.pop_back();
          } else {
            complete = false;
          }
          break;
        }
        case '"':
          v.kind = Kind::String;
          if (auto st = ReadString(v.decoded, &v.has_escape); !st) return Fail(st.error());
          v.raw = s_.substr(start, i_ - start);
          break;
        case 't':
          if (auto st = ReadLiteral("true"); !st) return Fail(st.error());
          v.kind = Kind::Bool;
          v.boolean = true;
          v.raw = s_.substr(start, 4);
          break;
        case 'f':
          if (auto st = ReadLiteral("false"); !st) return Fail(st.error());
          v.kind = Kind::Bool;
          v.raw = s_.substr(start, 5);
          break;
        case 'n':
          if (auto st = ReadLiteral("null"); !st) return Fail(st.error());
          v.kind = Kind::Null;
          v.raw = s_.substr(start, 4);
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (auto st = ReadNumber(v); !st) return Fail(st.error());
          } else {
            return Fail(InvalidChar(static_cast<unsigned char>(c), "looking for beginning of value"));
          }
      }
      if (!complete) continue;

      // Hand the finished value to its container, closing containers as they end.
      while (true) {
        // Returns before any blanks are skipped, so i_ stays directly behind the outermost value.
        if (stack_.empty()) return v;
        Frame& top = stack_.back();
        const bool object = top.value.kind == Kind::Object;
        if (object) {
          // Members are appended as they come, so a repeated key keeps each of its values in
          // document order.
          top.value.members.push_back(Member{std::move(top.key), std::move(v)});
          // A moved-from string has an unspecified value, so the key is reset before the next one
          // is read.
          top.key = std::string();
        } else {
          top.value.items.push_back(std::move(v));
        }
        SkipWS();
        if (i_ >= n) return Fail(EndOfInput());
        const char d = s_[i_];
        // A comma demands another element. In {"a":1,} ReadKey refuses the brace, and in [1,] the
        // outer loop refuses the bracket.
        if (d == ',') {
          ++i_;
          if (object) {
            if (auto st = ReadKey(top.key); !st) return Fail(st.error());
          }
          break;  // read the next element
        }
        if ((object && d == '}') || (!object && d == ']')) {
          ++i_;
          // The container becomes the finished value and must be moved out before pop_back
          // destroys its frame. The next round hands it to its own parent.
          v = std::move(top.value);
          v.raw = s_.substr(top.start, i_ - top.start);
          stack_.pop_back();
          continue;
        }
        return Fail(
            InvalidChar(static_cast<unsigned char>(d), object ? "after object key:value pair" : "after array element"));
      }
    }
  }

  std::string_view s_;
  int max_depth_;
  size_t i_ = 0;
  std::vector<Frame> stack_;
  bool lone_surrogate_ = false;
};

bool HasChildren(const Value& v) { return !v.items.empty() || !v.members.empty(); }

// Moves every child that has children of its own into pending.
void TakeNested(Value& parent, std::vector<Value>& pending) {
  for (auto& it : parent.items) {
    if (HasChildren(it)) pending.push_back(std::move(it));
  }
  for (auto& m : parent.members) {
    if (HasChildren(m.value)) pending.push_back(std::move(m.value));
  }
}

}  // namespace

// The view points into this Value when the literal had escapes, otherwise into the source text, so
// its lifetime differs between the two. A value that is no string gives the same empty view as an
// empty string; check kind to tell them apart.
std::string_view Value::Text() const {
  if (kind != Kind::String) return {};
  if (has_escape) return decoded;
  return raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
}

// Plain member destruction would recurse once per level of nesting, and a deep document could
// exhaust the call stack even though the parser itself does not recurse.
Value::~Value() {
  bool nested = false;
  for (const auto& it : items) nested = nested || HasChildren(it);
  for (const auto& m : members) nested = nested || HasChildren(m.value);
  // Flat values leave here without touching the heap. So does each v in the loop below, whose
  // nested children have already been moved to pending.
  if (!nested) return;
  // Flatten the tree so each destructor below sees only leaves.
  std::vector<Value> pending;
  TakeNested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    TakeNested(v, pending);
  }
}

Result<Parsed> ParseFirst(std::string_view text, int max_depth) {
  Parser p(text, max_depth);
  return p.Run();
}

// Allows only blanks after the value: "{} x" fails at the x. The result still points into text,
// which must outlive it.
Result<Value> Parse(std::string_view text, int max_depth) {
  auto parsed = ParseFirst(text, max_depth);
  if (!parsed) return Fail(parsed.error());
  size_t i = parsed->end;
  while (i < text.size() && IsWS(text[i])) ++i;
  if (i < text.size()) return Fail(InvalidChar(static_cast<unsigned char>(text[i]), "after top-level value"));
  return std::move(parsed->value);
}

// Builds the whole tree and drops it, so a caller that needs the value too should call Parse once
// instead.
bool Valid(std::string_view text, int max_depth) { return Parse(text, max_depth).has_value(); }

Result<std::string> DecodeString(std::string_view literal) {
  if (literal.empty()) return Fail(EndOfInput());
  if (literal[0] != '"')
    return Fail(InvalidChar(static_cast<unsigned char>(literal[0]), "looking for beginning of value"));
  // A depth of 0 is enough, as ReadString opens no container. Blanks around the literal are not
  // skipped and give an error, and an unpaired surrogate turns into U+FFFD without notice to the
  // caller.
  Parser p(literal, 0);
  std::string out;
  if (auto st = p.ReadString(out); !st) return Fail(st.error());
  if (p.Pos() != literal.size()) {
    return Fail(InvalidChar(static_cast<unsigned char>(literal[p.Pos()]), "after top-level value"));
  }
  return out;
}

size_t MatchDeclaredIndex(std::string_view key, const std::vector<std::string_view>& declared) {
  // Exact matches are sought through the whole list before case is folded. With "ID" and "id"
  // declared, the key "id" gives index 1; a single folding pass would stop at 0.
  for (size_t i = 0; i < declared.size(); ++i) {
    if (declared[i] == key) return i;
  }
  for (size_t i = 0; i < declared.size(); ++i) {
    if (gocompat::EqualFold(declared[i], key)) return i;
  }
  return kNoMatch;
}

// The view returned is the declared spelling, not the key's. Empty means no match.
std::string_view MatchDeclared(std::string_view key, const std::vector<std::string_view>& declared) {
  const size_t i = MatchDeclaredIndex(key, declared);
  return i == kNoMatch ? std::string_view() : declared[i];
}

const Value* ResolveField(const std::vector<Member>& members, const std::vector<std::string_view>& declared,
                          std::string_view field) {
  const Value* found = nullptr;
  for (const auto& m : members) {
    std::string_view d = MatchDeclared(m.key, declared);
    // No break, so the last match wins: {"a":1,"A":2} with only "a" declared gives 2. The pointer
    // is good only while members is left unchanged.
    if (!d.empty() && d == field) found = &m.value;
  }
  return found;
}

// Writes valid JSON for any bytes, malformed UTF-8 included. s must not point into out, whose
// buffer may move when it grows.
void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    i = SkipSafe(p, i, n);
    if (i >= n) break;
    unsigned char b = p[i];
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    Rune r = DecodeUTF8(p + i, n - i);
    if (!r.ok) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // The line and paragraph separators are legal in JSON strings but ended a line in older
    // JavaScript. The low digit picks the escape: 0x2028 & 0xF is 8.
    if (r.r == 0x2028 || r.r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out.push_back(kHex[r.r & 0xF]);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// Writes the comma, if one is due. first_ has one flag per open container, true until something is
// written in it. In {"a":1,"b":2} the key "a" clears the flag, 1 follows a key and returns early,
// and "b" finds the flag cleared and adds the comma.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  // Must run before the push, so that the comma and the flag concern the parent and not the new
  // object.
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // The caller has to pair the calls, as the kind of the open container is not recorded. The guard
  // is there because pop_back on an empty vector is undefined.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  // Set only after BeforeValue, which would otherwise take the key for a value and leave out its
  // comma.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  MaybeFlush();
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not read.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Base64String(std::string_view bytes) {
  BeforeValue();
  out_.push_back('"');
  // The alphabet needs no escaping. With a sink, encoded in slices of whole
  // 3-byte groups, whose encodings join into the encoding of the whole.
  constexpr size_t kSlice = kFlushBytes / 4 * 3;
  // Three bytes become four characters, so a slice encodes to at most kFlushBytes characters.
  // Slices of another size would put "=" padding in the middle of the text.
  while (sink_ && bytes.size() > kSlice) {
    gocompat::AppendBase64Std(out_, bytes.substr(0, kSlice));
    bytes.remove_prefix(kSlice);
    MaybeFlush();
  }
  gocompat::AppendBase64Std(out_, bytes);
  out_.push_back('"');
  MaybeFlush();
  return *this;
}

// The text is copied unchecked, so it must be exactly one complete JSON value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  MaybeFlush();
  return *this;
}

void Writer::Flush() {
  if (!sink_ || out_.empty()) return;
  // The sink must use or copy the text before it returns, as out_ is emptied right after. Without
  // a sink this is never reached and out_ keeps the whole document.
  sink_(out_);
  out_.clear();
}

}  // namespace gw::json

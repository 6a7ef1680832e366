#pragma once
// JSON for the gateway: a reader that keeps document order, raw value text and
// where the first value ends, and a writer that produces exact bytes
// (Go's encoding/json escaping).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace gw::json {

inline constexpr int kDefaultMaxDepth = 10000;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

// A parsed value. `raw` views the exact source text of the value and stays valid
// only while the parsed text lives.
struct Value {
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();  // iterative, so a deeply nested tree never exhausts the stack

  Kind kind = Kind::Null;
  std::string_view raw;
  bool boolean = false;
  bool is_integer = false;  // a Number written without fraction or exponent
  // The decoded text of a String. Like raw it views the parsed text, unless the
  // literal holds an escape: a long plain value (a payload) is never copied.
  std::string_view Text() const;
  std::string decoded;  // a String's text when has_escape; use Text()
  bool has_escape = false;
  std::vector<Member> members;  // Object members in document order (duplicates kept)
  std::vector<Value> items;     // Array items
};

struct Member {
  std::string key;  // decoded key text
  Value value;
};

struct Parsed {
  Value value;
  size_t end = 0;  // offset just past the value (white space after it not consumed)
  // Some string (key or value) held a \u escape of a surrogate that is not half
  // of a pair; it decoded to U+FFFD. Noted while reading, so callers that refuse
  // such text need no second pass over it.
  bool lone_surrogate_escape = false;
};

// Parses the first JSON value of text (leading white space skipped). Strings must be
// valid UTF-8. Nesting deeper than max_depth is an error, never a stack overflow.
Result<Parsed> ParseFirst(std::string_view text, int max_depth = kDefaultMaxDepth);
// Parses text that must hold exactly one value, surrounded only by white space.
Result<Value> Parse(std::string_view text, int max_depth = kDefaultMaxDepth);
// Go's json.Valid: exactly one value; empty input and a leading BOM are invalid.
bool Valid(std::string_view text, int max_depth = kDefaultMaxDepth);

// Decodes one JSON string literal (quotes included).
Result<std::string> DecodeString(std::string_view literal);

// Finds the member for a record field the way Go's decoder does: each document key is
// matched to a declared field (exact match preferred, else simple case folding), and
// the last member matched to `field` wins. Null when no member matches.
const Value* ResolveField(const std::vector<Member>& members, const std::vector<std::string_view>& declared,
                          std::string_view field);
// The declared field a document key maps to, or empty when it matches none.
std::string_view MatchDeclared(std::string_view key, const std::vector<std::string_view>& declared);
// The same match as a position in declared, or kNoMatch.
inline constexpr size_t kNoMatch = static_cast<size_t>(-1);
size_t MatchDeclaredIndex(std::string_view key, const std::vector<std::string_view>& declared);

// Appends s as a JSON string literal: <, >, &, U+2028 and U+2029 as \u escapes,
// \b \f \n \r \t short escapes, other characters below U+0020 as \u00XX, and every
// invalid UTF-8 byte as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Compact writer; commas are placed automatically.
class Writer {
 public:
  // A writer that keeps its text in memory (Str(), Take()).
  Writer() = default;
  // A writer for text that is consumed, not kept (hashed, sent): whenever what is
  // buffered passes about kFlushBytes it goes to sink, so a payload of several
  // MiB is never held whole. Flush() hands on the rest; Str() holds only what
  // was not handed on yet.
  explicit Writer(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  static constexpr size_t kFlushBytes = 64 << 10;
  void Flush();

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Raw(std::string_view json);  // already-encoded JSON value
  // bytes as a string of padded standard Base64, encoded in place.
  Writer& Base64String(std::string_view bytes);

  // Key plus value helpers; the OmitEmpty forms write nothing for "", 0 or false.
  Writer& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& FieldOmitEmpty(std::string_view key, std::string_view v) { return v.empty() ? *this : Field(key, v); }
  Writer& IntField(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& IntFieldOmitEmpty(std::string_view key, int64_t v) { return v == 0 ? *this : IntField(key, v); }
  Writer& BoolField(std::string_view key, bool v) { return Key(key).Bool(v); }

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void MaybeFlush() {
    if (sink_ && out_.size() >= kFlushBytes) Flush();
  }
  std::function<void(std::string_view)> sink_;
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace gw::json

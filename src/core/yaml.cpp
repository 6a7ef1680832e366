#include "core/yaml.hpp"

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace gw::core::yaml {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The fixed words of yaml.v3's resolver.
std::string_view LookupWord(std::string_view s) {
  static const std::unordered_map<std::string_view, std::string_view> words = {
      {"true", kBoolTag},   {"True", kBoolTag},   {"TRUE", kBoolTag},   {"false", kBoolTag},  {"False", kBoolTag},
      {"FALSE", kBoolTag},  {"", kNullTag},       {"~", kNullTag},      {"null", kNullTag},   {"Null", kNullTag},
      {"NULL", kNullTag},   {".nan", kFloatTag},  {".NaN", kFloatTag},  {".NAN", kFloatTag},  {".inf", kFloatTag},
      {".Inf", kFloatTag},  {".INF", kFloatTag},  {"+.inf", kFloatTag}, {"+.Inf", kFloatTag}, {"+.INF", kFloatTag},
      {"-.inf", kFloatTag}, {"-.Inf", kFloatTag}, {"-.INF", kFloatTag}, {"<<", kMergeTag},
  };
  auto it = words.find(s);
  return it == words.end() ? std::string_view() : it->second;
}

// The resolver's first-character hint: 'S' sign, 'D' digit, 'M' a fixed word,
// '.' a float, 0 nothing but text.
char Hint(std::string_view s) {
  if (s.empty()) return 'N';
  const char c = s[0];
  if (c == '+' || c == '-') return 'S';
  if (IsDigit(c)) return 'D';
  if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) return 'M';
  if (c == '.') return '.';
  return 0;
}

// strconv.ParseInt / ParseUint with base 0 ("0x", "0o", "0b", a leading 0 for
// octal): the magnitude when it fits 64 bits.
bool ParseMagnitude(std::string_view s, bool& negative, uint64_t& magnitude) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  magnitude = v;
  return true;
}

// ParseInt (a signed 64-bit value), then ParseUint (no sign at all).
bool ParsesAsInt(std::string_view s) {
  bool negative = false;
  uint64_t m = 0;
  if (!ParseMagnitude(s, negative, m)) return false;
  const bool signed_ok = m <= (negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX));
  return signed_ok || (s[0] != '+' && s[0] != '-');
}

// The float syntax yaml.v3 accepts: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool YAMLStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A finite float value (strconv.ParseFloat fails on overflow to infinity).
bool FiniteFloat(std::string_view s) {
  std::string text(s);
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  return !std::isinf(v);
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads 1 or 2 digits (Go's layout "1", "2", "15", "4", "5") in [lo, hi].
bool ReadSmall(std::string_view s, size_t& i, int lo, int hi, int& out) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  int v = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) v = v * 10 + (s[i++] - '0');
  out = v;
  return v >= lo && v <= hi;
}

// The timestamp layouts of yaml.v3: 2006-1-2, then optionally [Tt ]15:4:5 with a
// fraction, and (after T or t only) Z or +hh:mm.
bool ParsesAsTimestamp(std::string_view s) {
  if (s.size() < 5 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) || s[4] != '-') {
    return false;
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  size_t i = 5;
  int month = 0, day = 0;
  if (!ReadSmall(s, i, 1, 12, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (!ReadSmall(s, i, 1, 31, day) || day > days) return false;
  if (i == s.size()) return true;
  const char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  int hour = 0, minute = 0, second = 0;
  if (!ReadSmall(s, i, 0, 23, hour) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadSmall(s, i, 0, 59, minute) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadSmall(s, i, 0, 59, second)) return false;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    std::string_view tz = s.substr(i + 1);
    return tz.size() == 5 && IsDigit(tz[0]) && IsDigit(tz[1]) && tz[2] == ':' && IsDigit(tz[3]) && IsDigit(tz[4]);
  }
  return false;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// The part of yaml.v3's resolve that finds the type of a text under a hint.
std::string_view ResolveText(std::string_view in, bool try_timestamp) {
  const char hint = Hint(in);
  if (hint == 0) return kStrTag;
  if (auto word = LookupWord(in); !word.empty()) return word;
  switch (hint) {
    case '.': {
      // strconv.ParseFloat of the text itself: a fraction with an optional exponent.
      if (YAMLStyleFloat(in) && FiniteFloat(in)) return kFloatTag;
      break;
    }
    case 'D':
    case 'S': {
      if (try_timestamp && ParsesAsTimestamp(in)) return kTimestampTag;
      const std::string plain = WithoutUnderscores(in);
      if (ParsesAsInt(plain)) return kIntTag;
      if (YAMLStyleFloat(plain) && FiniteFloat(plain)) return kFloatTag;
      break;
    }
    default:
      break;
  }
  return kStrTag;
}

// ---- the parser -------------------------------------------------------------------

// The error text yaml.v3 gives for a failed libyaml call.
std::string ParserErrorText(const yaml_parser_t& p) {
  size_t line = 0;
  if (p.context_mark.line != 0) {
    line = p.context_mark.line;
    // Scanner errors are reported before the line is counted.
    if (p.error == YAML_SCANNER_ERROR) ++line;
  } else if (p.problem_mark.line != 0) {
    line = p.problem_mark.line;
    if (p.error == YAML_SCANNER_ERROR) ++line;
  }
  const std::string where = line != 0 ? fmt::format("line {}: ", line) : "";
  const std::string problem =
      p.problem != nullptr && *p.problem != '\0' ? p.problem : "unknown problem parsing YAML content";
  return "yaml: " + where + problem;
}

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  bool live = false;
  ~EventHandle() { Reset(); }
  void Reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

std::string Text(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

// The tag yaml.v3 gives a new node: the explicit one (but "!"), else the default.
std::string NodeTag(const yaml_char_t* explicit_tag, std::string_view default_tag, NodeKind kind,
                    std::string_view value, bool& is_explicit) {
  const std::string tag = Text(explicit_tag);
  is_explicit = false;
  if (!tag.empty() && tag != "!") {
    is_explicit = true;
    return ShortTag(tag);
  }
  if (!default_tag.empty()) return std::string(default_tag);
  if (kind == NodeKind::kScalar) return std::string(ResolvePlainTag(value));
  return "";
}

// yaml.v3's scanner keeps two tokens beyond the one its parser looks at (for
// comments), so a scanner error up to two tokens past the point where the
// parser stopped, by an error or at the end of the first document, is the one
// it reports. A second pass of libyaml's scanner finds it.
std::optional<std::string> ScannerErrorAhead(std::string_view text, size_t stop_offset) {
  auto handle = std::make_unique<ParserHandle>();
  yaml_parser_t& scanner = handle->parser;
  yaml_parser_set_input_string(&scanner, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  long remaining = -1;  // tokens still to read once the stop point is reached
  while (remaining != 0) {
    yaml_token_t token;
    if (!yaml_parser_scan(&scanner, &token) || scanner.error != YAML_NO_ERROR) return ParserErrorText(scanner);
    const bool end = token.type == YAML_STREAM_END_TOKEN;
    if (remaining > 0) {
      --remaining;
    } else if (token.start_mark.index >= stop_offset) {
      remaining = 2;
    }
    yaml_token_delete(&token);
    if (end) break;
  }
  return std::nullopt;
}

// Where yaml.v3's scanner is stricter than libyaml's: "\\/" is no escape in a
// double-quoted scalar. Returns the error yaml.v3 gives for the scalar that
// spans [start, end) of text, if any.
std::optional<std::string> UnknownEscape(std::string_view text, const yaml_mark_t& start, size_t end) {
  size_t i = text.find('"', start.index);
  if (i == std::string_view::npos || i >= end) return std::nullopt;
  size_t line = start.line;
  for (++i; i < end && text[i] != '"'; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= end || text[i + 1] != '\n'))) ++line;
    if (text[i] != '\\' || i + 1 >= end) continue;
    if (text[i + 1] == '/') {
      // A scanner error: its line is counted from the scalar's start, else from
      // the escape, one-based.
      const size_t shown = start.line != 0 ? start.line + 1 : line != 0 ? line + 1 : 0;
      return shown != 0 ? fmt::format("yaml: line {}: found unknown escape character", shown)
                        : std::string("yaml: found unknown escape character");
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

std::string_view ResolvePlainTag(std::string_view text, bool try_timestamp) { return ResolveText(text, try_timestamp); }

namespace {

// Reads the first document; builds its tree only when asked, since a check of
// validity needs no more than the anchors seen and the depth.
Result<Document> Read(std::string_view text, int max_depth, bool build) {
  // As yaml.v3 does, empty input is read as a single line break.
  static constexpr std::string_view kEmpty = "\n";
  if (text.empty()) text = kEmpty;
  auto handle = std::make_unique<ParserHandle>();
  yaml_parser_t& parser = handle->parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  Document doc;
  std::unordered_map<std::string, NodeID> anchors;
  std::vector<NodeID> open;  // the document, then every open collection
  // A mapping's key and value are added in turn; a node joins its parent when made.
  auto add = [&](Node node) -> NodeID {
    if (!build) return 0;
    const NodeID id = static_cast<NodeID>(doc.nodes.size());
    doc.nodes.push_back(std::move(node));
    if (!open.empty()) doc.nodes[static_cast<size_t>(open.back())].content.push_back(id);
    return id;
  };

  // An error the parser met at a point of the text, unless the scanner meets one
  // first the way yaml.v3 reads ahead.
  auto fail_at = [&](size_t offset, std::string message) -> Result<Document> {
    if (auto ahead = ScannerErrorAhead(text, offset)) return Fail(Error::New(*ahead));
    return Fail(Error::New(std::move(message)));
  };

  EventHandle ev;
  while (true) {
    ev.Reset();
    if (!yaml_parser_parse(&parser, &ev.event) || parser.error != YAML_NO_ERROR) {
      if (parser.error == YAML_PARSER_ERROR) return fail_at(parser.problem_mark.index, ParserErrorText(parser));
      return Fail(Error::New(ParserErrorText(parser)));
    }
    ev.live = true;
    const yaml_event_t& e = ev.event;
    const int line = static_cast<int>(e.start_mark.line) + 1;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        // No document at all (empty input, comments only).
        return doc;
      case YAML_DOCUMENT_START_EVENT: {
        // yaml.v3 reads YAML 1.1 documents only.
        if (const auto* v = e.data.document_start.version_directive; v != nullptr && (v->major != 1 || v->minor != 1)) {
          const size_t at = e.start_mark.line;
          return fail_at(e.start_mark.index, at != 0
                                                 ? fmt::format("yaml: line {}: found incompatible YAML document", at)
                                                 : "yaml: found incompatible YAML document");
        }
        Node n;
        n.kind = NodeKind::kDocument;
        n.line = line;
        doc.root = add(std::move(n));
        open.push_back(doc.root);
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document is read.
        if (auto ahead = ScannerErrorAhead(text, e.start_mark.index)) return Fail(Error::New(*ahead));
        return doc;
      case YAML_ALIAS_EVENT: {
        Node n;
        n.kind = NodeKind::kAlias;
        n.value = Text(e.data.alias.anchor);
        n.line = line;
        auto it = anchors.find(n.value);
        if (it == anchors.end()) {
          return fail_at(e.start_mark.index, fmt::format("yaml: unknown anchor '{}' referenced", n.value));
        }
        n.alias = it->second;
        add(std::move(n));
        break;
      }
      case YAML_SCALAR_EVENT: {
        if (e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
          if (auto bad = UnknownEscape(text, e.start_mark, e.end_mark.index)) return Fail(Error::New(*bad));
        }
        Node n;
        n.kind = NodeKind::kScalar;
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            n.style = ScalarStyle::kSingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n.style = ScalarStyle::kDoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            n.style = ScalarStyle::kLiteral;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            n.style = ScalarStyle::kFolded;
            break;
          default:
            n.style = ScalarStyle::kPlain;
            break;
        }
        std::string_view default_tag;
        if (n.style != ScalarStyle::kPlain) {
          default_tag = kStrTag;
        } else if (n.value == "<<") {
          default_tag = kMergeTag;
        }
        n.tag = NodeTag(e.data.scalar.tag, default_tag, n.kind, n.value, n.explicit_tag);
        n.line = line;
        const std::string anchor = Text(e.data.scalar.anchor);
        const NodeID id = add(std::move(n));
        if (!anchor.empty()) anchors[anchor] = id;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        Node n;
        n.kind = seq ? NodeKind::kSequence : NodeKind::kMapping;
        n.tag = NodeTag(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag, seq ? kSeqTag : kMapTag, n.kind, "",
                        n.explicit_tag);
        n.line = line;
        const std::string anchor = Text(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        const NodeID id = add(std::move(n));
        // Anchored before its content, so an alias inside refers to it.
        if (!anchor.empty()) anchors[anchor] = id;
        open.push_back(id);
        // The document itself is not a level.
        if (static_cast<int>(open.size()) - 1 > max_depth) {
          return fail_at(e.start_mark.index, fmt::format("exceeded max depth of {}", max_depth));
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (open.size() > 1) open.pop_back();
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<Document> ParseDocument(std::string_view text, int max_depth) { return Read(text, max_depth, true); }

Status CheckDocument(std::string_view text, int max_depth) {
  auto doc = Read(text, max_depth, false);
  if (!doc) return Fail(doc.error());
  return {};
}

}  // namespace gw::core::yaml

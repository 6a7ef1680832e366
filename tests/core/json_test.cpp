/*
 * Checks the JSON writer and reader against exact texts: what is escaped and how, where commas go,
 * which documents are refused and with what message, and how object keys are matched to declared
 * field names. Quoted, Around and Nested build the inputs, and the large-string test uses the
 * writer's own quoting to make a document for the reader. Parse, ParseFirst, Valid and
 * DecodeString are given overlapping inputs and have to agree on them. What Parse and ParseFirst
 * return holds either a value or an error, so an ASSERT settles which before a test looks inside.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>

#include <string>
#include <vector>

namespace gw::json {
namespace {

// Starts from an empty string, so the result is exactly what AppendQuoted added, both quotes
// included.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(AppendQuoted, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text / ok", R"("plain text / ok")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\"\\", R"("\"\\")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"\u00e9\U0001F600\uFFFD\u2027", "\"\u00e9\U0001F600\uFFFD\u2027\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82\xac<", "\"\xe2\x82\xac\\u003c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

// mid between `at` bytes 'a' and 24 - at bytes 'b', optionally in quotes.
std::string Around(size_t at, std::string_view mid, bool quoted = false) {
  std::string s;
  if (quoted) s += '"';
  s.append(at, 'a');
  s += mid;
  // The filler is 24 bytes in total wherever mid stands, so Around(2, "<", true) is a quote, "aa",
  // "<", 22 times 'b' and a quote. A value of at above 24 would wrap, since the subtraction is
  // unsigned.
  s.append(24 - at, 'b');
  if (quoted) s += '"';
  return s;
}

// Long runs of plain bytes are skipped a word at a time: a byte that needs a
// look must be found at any offset, in the word-sized part or the tail.
TEST(AppendQuoted, FindsEverySpecialByteAtAnyOffset) {
  // Each pair holds the raw bytes and what must stand in their place in the output. 0x7f and
  // U+00E9 map to themselves: they lie next to or above the plain ASCII range, yet must come
  // through unchanged.
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""},   {"\\", "\\\\"},       {"<", "\\u003c"},    {">", "\\u003e"},
      {"&", "\\u0026"}, {"\x01", "\\u0001"},  {"\x1f", "\\u001f"}, {"\n", "\\n"},
      {"\x7f", "\x7f"}, {"\u00e9", "\u00e9"}, {"\xff", "\\ufffd"}, {"\u2028", "\\u2028"},
  };
  for (const auto& [raw, escaped] : specials) {
    // Offsets 0 to 24 place the special byte at each position of an eight-byte word at least three
    // times, and also behind the last filler byte.
    for (size_t at = 0; at <= 24; ++at) {
      EXPECT_EQ(Quoted(Around(at, raw)), Around(at, escaped, true)) << testing::PrintToString(raw) << " at " << at;
    }
  }
}

TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "x=";
  AppendQuoted(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

TEST(Writer, PlacesCommasAndNests) {
  Writer w;
  // The chain covers the places where a comma could go wrong: after a key, after an empty
  // container, and around a field that is left out. "d" and "e" write neither a key nor a comma,
  // so exactly one comma stands between the array and "f". Raw puts its text in as a finished
  // value, without quoting it.
  w.BeginObject()
      .Field("a", "x")
      .IntField("b", -7)
      .Key("c")
      .BeginArray()
      .Int(1)
      .Uint(18446744073709551615ull)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .Bool(false)
      .EndArray()
      .FieldOmitEmpty("d", "")
      .IntFieldOmitEmpty("e", 0)
      .Key("f")
      .Raw(R"({"raw":[1]})")
      .BoolField("g", true)
      .EndObject();
  EXPECT_EQ(w.Str(), R"({"a":"x","b":-7,"c":[1,18446744073709551615,{},[],null,false],"f":{"raw":[1]},"g":true})");
  // Take comes second: it returning the same text also shows that Str left the content in place.
  EXPECT_EQ(w.Take(), R"({"a":"x","b":-7,"c":[1,18446744073709551615,{},[],null,false],"f":{"raw":[1]},"g":true})");
}

TEST(Writer, EscapesKeysAndTopLevelScalars) {
  Writer w;
  // Keys need the same escaping as values, so both sides carry a special character here.
  w.BeginObject().Field("<k>", "v&").EndObject();
  EXPECT_EQ(w.Str(), R"({"\u003ck\u003e":"v\u0026"})");
  Writer s;
  s.String("a\nb");
  EXPECT_EQ(s.Str(), R"("a\nb")");
  Writer i;
  // INT64_MIN has no positive counterpart in 64 bits, so printing it by negating first would
  // overflow.
  i.Int(INT64_MIN);
  EXPECT_EQ(i.Str(), "-9223372036854775808");
}

TEST(Writer, SinkReceivesTheSameTextInBoundedParts) {
  // Base64 turns 3 bytes into 4 characters, so this many input bytes encode to about kFlushBytes
  // characters.
  constexpr size_t kSlice = Writer::kFlushBytes / 4 * 3;
  // The sizes cover no bytes, the short ends that need padding, both sides of one slice, and three
  // slices with two bytes left over.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, kSlice - 1, kSlice, kSlice + 1, 3 * kSlice + 2}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    // The pattern does not repeat every 256 bytes: byte 0 is 0, but byte 256 is 1792 + 1, which is
    // 1 after the cast. Slices that were lost or swapped would therefore change the text.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::string big(2 * Writer::kFlushBytes, 'x');
    // One lambda feeds both writers, so their texts can differ only through the way they are
    // delivered.
    auto write = [&](Writer& w) {
      w.BeginObject().Field("a", "<b>").Key("p").Base64String(bytes).Field("s", big).IntField("n", 1).EndObject();
    };
    Writer kept;
    write(kept);

    std::string joined;
    size_t largest = 0;
    Writer streamed([&](std::string_view part) {
      joined += part;
      largest = std::max(largest, part.size());
    });
    write(streamed);
    // The end of the text can still sit in the writer until Flush, so joined is complete only
    // after this call.
    streamed.Flush();
    EXPECT_EQ(joined, kept.Str());
    EXPECT_TRUE(streamed.Str().empty());
    // A part is at most one slice of Base64 over the threshold (or one long string).
    EXPECT_LE(largest, big.size() + Writer::kFlushBytes + 16);
  }
}

TEST(Parse, ScalarsAndRawText) {
  auto v = Parse(R"( {"s":"x\n\u00e9","n":-12.5e+3,"i":42,"z":-0,"t":true,"f":false,"u":null,"a":[1, 2]} )");
  // The members are indexed below, so a failed parse has to stop the test here. error() is not
  // reached on success, because gtest evaluates the streamed text only when the check fails.
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->kind, Kind::Object);
  ASSERT_EQ(v->members.size(), 8u);
  const auto& m = v->members;
  EXPECT_EQ(m[0].key, "s");
  EXPECT_EQ(m[0].value.kind, Kind::String);
  EXPECT_EQ(m[0].value.Text(), "x\n\u00e9");
  // raw keeps the spelling of the source, with quotes and escapes, where Text gives the decoded
  // characters.
  EXPECT_EQ(m[0].value.raw, R"("x\n\u00e9")");
  EXPECT_EQ(m[1].value.kind, Kind::Number);
  // The form decides, not the value: -12.5e+3 is -12500, but a fraction or an exponent makes it a
  // non-integer.
  EXPECT_FALSE(m[1].value.is_integer);
  EXPECT_EQ(m[1].value.raw, "-12.5e+3");
  EXPECT_TRUE(m[2].value.is_integer);
  EXPECT_EQ(m[2].value.raw, "42");
  EXPECT_TRUE(m[3].value.is_integer);
  EXPECT_EQ(m[4].value.kind, Kind::Bool);
  EXPECT_TRUE(m[4].value.boolean);
  EXPECT_FALSE(m[5].value.boolean);
  EXPECT_EQ(m[6].value.kind, Kind::Null);
  EXPECT_EQ(m[7].value.kind, Kind::Array);
  // The raw text of a container runs from bracket to bracket and keeps the space between the
  // items.
  EXPECT_EQ(m[7].value.raw, "[1, 2]");
  ASSERT_EQ(m[7].value.items.size(), 2u);
  EXPECT_EQ(m[7].value.items[1].raw, "2");
  EXPECT_EQ(v->raw.front(), '{');
  EXPECT_EQ(v->raw.back(), '}');
}

TEST(Parse, NumberForms) {
  struct Case {
    const char* in;
    bool integer;
  };
  // is_integer says nothing about range: the 30-digit number is an integer although it fits no
  // 64-bit type, while 1e2 is not one although it equals 100.
  for (const Case& c : {Case{"0", true}, Case{"-0", true}, Case{"123456789012345678901234567890", true},
                        Case{"1.0", false}, Case{"1e2", false}, Case{"1E-2", false}, Case{"-0.5", false}}) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->kind, Kind::Number) << c.in;
    EXPECT_EQ(v->is_integer, c.integer) << c.in;
    EXPECT_EQ(v->raw, c.in);
  }
}

TEST(Parse, KeepsDuplicateMembersInOrder) {
  // Both "b" members have to survive in source order, because ResolveField picks the last match
  // and could not do so from a list with duplicates removed.
  auto v = Parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_EQ(v->members[2].value.raw, "3");
}

TEST(Parse, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00C9\u00e9")", "A\u00c9\u00e9"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},         // lone high surrogate
      {R"("\ude00x")", "\uFFFDx"},       // lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},  // high then non-surrogate
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"\"\u00e9\U0001F600 raw\"", "\u00e9\U0001F600 raw"},
      {"\"\x7f\"", "\x7f"},
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("text before\n")", "text before\n"},
      {R"("\ntext after")", "\ntext after"},
      {R"("a long run of plain text before the one escape \t and after it")",
       "a long run of plain text before the one escape \t and after it"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->Text(), c.want) << c.in;
    // Each input is a lone literal, so DecodeString must accept it too and give the same text as a
    // full parse.
    auto d = DecodeString(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// The reader notes a lone surrogate escape anywhere in the first value (keys,
// nested values) while decoding it, so the body's readers need no second scan.
TEST(Parse, NotesLoneSurrogateEscapes) {
  struct Case {
    std::string in;
    bool lone;
  };
  const std::vector<Case> cases = {
      {R"({"a":"plain"})", false},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":"\\ud800"})", false},  // an escaped backslash, then text
      {R"({"a":"\ud83d"})", true},
      {R"({"a":"\ude00x"})", true},
      {R"({"a":"\ud83d\u0041"})", true},
      {R"({"a":"\ud83d\ud83d\ude00"})", true},  // the first high has no low of its own
      {R"({"k\udc00":1})", true},
      {R"({"a":[1,{"b":["\udbff"]}]})", true},
      {R"("\ud800")", true},
      {R"({"a":"x"} "\ud800")", false},  // after the first value: not read
  };
  for (const auto& c : cases) {
    // ParseFirst is needed for the last case: Parse would refuse the second value as trailing
    // text.
    auto p = ParseFirst(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->lone_surrogate_escape, c.lone) << c.in;
  }
}

TEST(Parse, RejectsMalformedInput) {
  // The last entry passes its length to keep the zero byte, which is not white space and so counts
  // as text after the value.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{",
      "{\"a\"",
      "{\"a\":",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{1:2}",
      "[1,",
      "[1 2]",
      "[1,]",
      "[]]",
      "{}x",
      "{} {}",
      "tru",
      "trux",
      "nul",
      "falsy",
      "01",
      "-",
      "+1",
      ".5",
      "1.",
      "1.e3",
      "1e",
      "1e+",
      "NaN",
      "'a'",
      "\"abc",
      "\"a\x01\"",
      "\"a\nb\"",
      "\"\\x\"",
      "\"\\u12G4\"",
      "\"\\u12\"",
      "\"\xff\"",          // invalid UTF-8 inside a string
      "\"\xed\xa0\x80\"",  // UTF-8 encoded surrogate
      "\"\xc3\"",          // truncated sequence
      "\xef\xbb\xbf{}",    // byte order mark
      std::string("{}\0", 3),
  };
  for (const auto& in : bad) {
    EXPECT_FALSE(Parse(in).has_value()) << testing::PrintToString(in);
    // Valid must refuse whatever Parse refuses, so that either one can serve as the check.
    EXPECT_FALSE(Valid(in)) << testing::PrintToString(in);
  }
}

TEST(Parse, ErrorTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A message names the offending character and what the reader was looking for at that point.
  // Input that runs out gets one common text, whatever was still open. For a misspelt literal the
  // expected letter is added: "tx" stops at 'x', where "true" has its 'r'.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"\"\xff\"", "invalid UTF-8 in string literal"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Parse, FindsEverySpecialByteAtAnyOffsetOfALongString) {
  struct Case {
    std::string literal;  // as written in the document
    std::string text;     // decoded; empty when the document is refused with error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\\u0041", "A", ""},
      {"\x7f", "\x7f", ""},
      {"\u00e9", "\u00e9", ""},
      {"\x01", "", "invalid character '\\x01' in string literal"},
      {"\x1f", "", "invalid character '\\x1f' in string literal"},
      {"\xff", "", "invalid UTF-8 in string literal"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 24; ++at) {
      // The literal goes into a quoted document as source text, while the expected value below is
      // built from the same filler with the decoded text and no quotes.
      const std::string doc = Around(at, c.literal, true);
      auto v = Parse(doc);
      if (!c.error.empty()) {
        ASSERT_FALSE(v.has_value()) << testing::PrintToString(doc);
        EXPECT_EQ(v.error().Message(), c.error) << testing::PrintToString(doc);
        // A refused document has no value to compare, and its text field is empty only as a
        // filler.
        continue;
      }
      ASSERT_TRUE(v.has_value()) << testing::PrintToString(doc) << ": " << v.error().Message();
      EXPECT_EQ(v->Text(), Around(at, c.text)) << testing::PrintToString(doc);
    }
  }
  // An unterminated literal is the end of the input wherever it stops.
  for (size_t len = 0; len <= 24; ++len) {
    std::string doc(1, '"');
    doc.append(len, 'a');
    auto v = Parse(doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "unexpected end of JSON input") << len;
  }
}

TEST(Parse, AcceptsValidDocuments) {
  // An empty key, an empty string and a scalar at the top level are all valid, as is white space
  // on both sides of the value.
  for (const char* in : {"{}", " [] ", "\t\r\n0\n", "\"\"", "null", "true", R"([1,[2,{"a":[]}],{"":""}])"}) {
    EXPECT_TRUE(Valid(in)) << in;
  }
}

// Nested(2, '[', ']') is "[[]]": the innermost container is empty and counts as a level.
std::string Nested(int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); }

TEST(Parse, DepthLimit) {
  // The limit itself is still allowed; one level more is the first to fail.
  EXPECT_TRUE(Parse(Nested(kDefaultMaxDepth, '[', ']')).has_value());
  auto over = Parse(Nested(kDefaultMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "exceeded max depth");

  // Far deeper than the limit, and unterminated: refused without exhausting the stack.
  EXPECT_FALSE(Parse(std::string(100000, '[')).has_value());
  EXPECT_FALSE(Valid(Nested(100000, '[', ']')));

  std::string objects;
  // Nested objects recurse through member values rather than array items, so they need a check of
  // their own.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects).has_value());

  // The second argument replaces the default limit. Arrays and objects share one count and scalars
  // add nothing, so "[[1]]" has two levels, {"a":[{}]} has three, and "7" passes even with a limit
  // of 0.
  EXPECT_TRUE(Parse("[[1]]", 2).has_value());
  EXPECT_FALSE(Parse("[[[1]]]", 2).has_value());
  EXPECT_TRUE(Parse("{\"a\":{\"b\":1}}", 2).has_value());
  EXPECT_FALSE(Parse("{\"a\":[{}]}", 2).has_value());
  EXPECT_TRUE(Parse("7", 0).has_value());
}

// Parses and drops a document on a thread whose stack is far smaller than the
// tree is deep: freeing a parsed tree must not recurse per level either.
TEST(Parse, DeepTreeIsFreedOnASmallStack) {
  // Static, because pthread_create takes a plain function pointer: the lambda may not capture, but
  // it can still name a static variable.
  static std::string doc;
  doc = Nested(kDefaultMaxDepth, '[', ']');
  // The inserts land at or behind the middle, so the opening brackets up to the limit stay in
  // front. The reader has entered that many levels when it meets the first brace, and whatever it
  // has built by then must be dropped too.
  for (int i = 0; i < 3000; ++i) doc.insert(doc.size() / 2, "{\"k\":[");  // unbalanced on purpose: refused
  struct Out {
    bool ok = false;
    bool refused = false;
  } out;
  auto run = [](void* arg) -> void* {
    auto* o = static_cast<Out*>(arg);
    {
      // The inner block ends the life of v on this thread, so freeing the tree runs on the small
      // stack as well as parsing it.
      auto v = Parse(Nested(kDefaultMaxDepth, '[', ']'));
      o->ok = v.has_value();
    }
    o->refused = !Parse(doc).has_value();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 << 10 is 262144 bytes, or 256 KiB.
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, &out), 0);
  // The thread writes to out, which lives on this function's stack, so it has to finish before out
  // is read or goes away.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.refused);
}

TEST(ParseFirst, ReportsWhereTheFirstValueEnds) {
  struct Case {
    std::string in;
    size_t end;
  };
  // end counts from the start of the input, leading space included: one space and the seven bytes
  // of {"a":1} make 8. What follows is not judged, so "01" ends after the zero, although Parse
  // refuses the same text.
  const std::vector<Case> cases = {
      {" {\"a\":1} {}", 8}, {"{}   ", 2}, {"{}garbage", 2},  {"{} \"unterminated", 2}, {"[1,2]]", 5},
      {"123abc", 3},        {"01", 1},    {"true false", 4}, {"\"x\"  ", 3},           {"  null", 6},
  };
  for (const auto& c : cases) {
    auto p = ParseFirst(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->end, c.end) << c.in;
  }
  // Without one complete value there is no end to report, so these fail as they do in Parse.
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("  ").has_value());
  EXPECT_FALSE(ParseFirst("{\"a\":").has_value());
}

TEST(Parse, HugeStringStaysIntact) {
  std::string payload(5 << 20, 'x');
  // The newline forces one escape, so Text has to be decoded across the full 5 MiB and cannot
  // point into the source.
  payload[12345] = '\n';
  std::string doc = "{\"payload\":" + Quoted(payload) + "}";
  auto v = Parse(doc);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].value.Text(), payload);
  // Outside the value stand the 11 bytes of {"payload": and the closing brace, 12 in total.
  EXPECT_EQ(v->members[0].value.raw.size(), doc.size() - 12);
}

TEST(Parse, PlainStringTextIsTheSourceItself) {
  // The document is a named variable because the text of an unescaped string points into it and is
  // valid only as long as it lives.
  const std::string doc = R"({"a":"plain","b":"esc\u0061ped"})";
  auto v = Parse(doc);
  ASSERT_TRUE(v.has_value());
  std::string_view plain = v->members[0].value.Text();
  EXPECT_EQ(plain, "plain");
  // The pointer must lie inside doc, which equal characters alone would not prove.
  EXPECT_TRUE(plain.data() > doc.data() && plain.data() < doc.data() + doc.size()) << "copied";
  EXPECT_EQ(v->members[1].value.Text(), "escaped");
  EXPECT_EQ(v->Text(), "") << "an object has no text";
}

TEST(DecodeString, RequiresExactlyOneLiteral) {
  EXPECT_EQ(DecodeString(R"("a\nb")").value(), "a\nb");
  EXPECT_EQ(DecodeString(R"("")").value(), "");
  // Unlike Parse, DecodeString takes no white space around the literal, and a second literal
  // behind the first is refused too.
  for (const char* bad : {"", "abc", "\"abc", "\"a\" ", " \"a\"", "\"a\"\"b\"", "1"}) {
    EXPECT_FALSE(DecodeString(bad).has_value()) << bad;
  }
}

TEST(ResolveField, GoDecoderMatching) {
  const std::vector<std::string_view> declared = {"operation", "target_repo", "kind"};
  auto v = Parse(R"({"Operation":"a","TARGET_REPO":"r","operation":"b","OPERATION":"c","other":"x","\u212aind":"k"})");
  ASSERT_TRUE(v.has_value());
  // Every key mapped to a field counts; the last one wins even over an exact match.
  const Value* op = ResolveField(v->members, declared, "operation");
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Text(), "c");
  const Value* repo = ResolveField(v->members, declared, "target_repo");
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(repo->Text(), "r");
  // U+212A KELVIN SIGN folds to k.
  const Value* kind = ResolveField(v->members, declared, "kind");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Text(), "k");
  // "other" is in the document but not declared, so it is not found. Declared names, not the keys
  // present, decide what can match.
  EXPECT_EQ(ResolveField(v->members, declared, "other"), nullptr);
  EXPECT_EQ(ResolveField({}, declared, "operation"), nullptr);
}

TEST(MatchDeclared, PrefersExactMatch) {
  const std::vector<std::string_view> declared = {"Name", "name", "file_path"};
  struct Case {
    std::string_view key;
    std::string_view want;
  };
  // "NAME" folds to both "Name" and "name", and the first one declared wins. An exact match goes
  // before that order, which is why "name" does not end up as "Name". No match gives an empty
  // view; underscores and trailing spaces count.
  for (const Case& c : {Case{"name", "name"}, Case{"Name", "Name"}, Case{"NAME", "Name"},
                        Case{"File_Path", "file_path"}, Case{"filepath", ""}, Case{"file_path ", ""}, Case{"", ""}}) {
    EXPECT_EQ(MatchDeclared(c.key, declared), c.want) << c.key;
  }
}

}  // namespace
}  // namespace gw::json

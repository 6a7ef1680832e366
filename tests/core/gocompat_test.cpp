/*
 * Pins down the behaviour of the gw::gocompat helpers with tables of inputs and exact expected
 * results: UTF-8 decoding, rune classes, case mapping, quoting, base64, hex, errno texts and
 * host/port splitting. Each test builds its own table and walks it, so the tests share no state
 * and can run in any order. Failure messages mostly pass the input through Quote, which keeps
 * broken UTF-8 readable, so a fault in Quote also garbles the reports of other tests. Error texts
 * are compared whole, so rewording one breaks a test here.
 */
#include "core/gocompat.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace gw::gocompat {
namespace {

// Width carries the outcome: 0 means empty input, and 1 with kRuneError means a bad byte that the
// caller can step over. A correctly encoded U+FFFD comes back with width 3, so a caller must look
// at the width, not just the rune, to tell it from an error.
TEST(GoCompatUTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  // The payload bits are joined to form the rune: E2 82 AC gives 2, 02 and 2C, so 0x2000 + 0x80 +
  // 0x2C = 0x20AC. The pairs ED 9F BF / ED A0 80 and F4 8F BF BF / F4 90 80 80 sit on either side
  // of the surrogate range's start and of the upper limit.
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xff", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xf0\x80\x80\xaf", kRuneError, 1},  // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},  // truncated
      {"\xe2\x28\xa1", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
}

TEST(GoCompatUTF8, DecodeLastRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  // Decoding from the end must not reach back to a rune that stops short of the last byte. In E2
  // 82 AC 80 the first three bytes form a whole rune, yet the stray 80 is what gets reported, with
  // width 1. Five continuation bytes in a row have no lead byte to find, and again just one byte
  // is consumed.
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc3\xa9", 0xE9, 2},
      {"\x80", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xe2\x82\xac\x80", kRuneError, 1},
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
}

TEST(GoCompatUTF8, ValidAndAppend) {
  // Empty text counts as valid, and so does an encoded U+FFFD, because validity is about the bytes
  // and not about which rune they spell.
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));
  EXPECT_FALSE(ValidUTF8("ok\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xb0\x80"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));

  // The values sit at the points where the encoded length changes: 0x7F/0x80, 0x7FF/0x800 and
  // 0xFFFF/0x10000. For 0x7FF the top five bits give C0 | 1F = DF and the low six give 80 | 3F =
  // BF. Surrogates and values past 0x10FFFF have no encoding and are written as EF BF BD.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& [r, want] : cases) {
    // A new empty string for each case, since AppendRune adds to what the string already holds.
    std::string out;
    AppendRune(out, r);
    // The cast makes the message show the code point as a decimal number; C++20 deletes the stream
    // operator for char32_t on narrow streams.
    EXPECT_EQ(out, want) << static_cast<uint32_t>(r);
  }
}

TEST(GoCompatClasses, SpaceControlFormatPrint) {
  for (char32_t r : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x2005u, 0x200Au,
                     0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // These look blank or act as separators, but they lack Unicode's White_Space property. U+200B
  // and U+FEFF matter most, because TrimSpace has to leave them in place.
  for (char32_t r : {0x00u, 0x1Cu, 0x200Bu, 0xFEFFu, 0x180Eu, 0x61u, 0x200Cu}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }

  // Both ends of the two control ranges, 00-1F and 7F-9F; the next line holds their neighbours 20,
  // 7E and A0.
  for (char32_t r : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu}) EXPECT_TRUE(IsControl(r));
  for (char32_t r : {0x20u, 0x7Eu, 0xA0u, 0x200Bu, 0x2028u}) EXPECT_FALSE(IsControl(r));

  // Format characters are a class apart from controls: U+200B passes here and fails IsControl. The
  // private-use U+E000 and the out-of-range 0x110000 belong to the false side.
  for (char32_t r : {0xADu, 0x600u, 0x200Bu, 0x200Eu, 0x2066u, 0xFEFFu, 0xE0001u}) {
    EXPECT_TRUE(IsFormat(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {0x61u, 0x00u, 0x20u, 0x2028u, 0xE000u, 0x110000u}) {
    EXPECT_FALSE(IsFormat(r)) << static_cast<uint32_t>(r);
  }

  // Letters, marks, numbers, punctuation, symbols and the ASCII space.
  for (char32_t r : {0x20u, 0x61u, 0x7Eu, 0xE9u, 0x300u, 0x660u, 0x20ACu, 0xFFFDu, 0x1F600u,
                     0x1FAE8u /* new in Unicode 15 */, 0x31350u}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  // U+0020 is the one space in these lists that counts as printable; U+00A0, U+2000 and U+3000 do
  // not. Quote and FormatRuneU show the same split, escaping U+00A0 or leaving out its glyph.
  for (char32_t r : {0x00u, 0x7Fu, 0x85u, 0xA0u, 0xADu, 0x2000u, 0x2028u, 0x3000u, 0x200Bu, 0xFEFFu, 0xD800u, 0xE000u,
                     0x378u /* unassigned */, 0x10FFFFu, 0x110000u}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

TEST(GoCompatText, TrimSpace) {
  // Trimming goes by whole runes, not bytes: C2 85 and C2 A0 vanish as the spaces U+0085 and
  // U+00A0, while a lone C2 or FF is no space and survives. Blanks inside the text stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},
      {"\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\xaf", "x"},
      {"\xe1\x9a\x80x\xe2\x81\x9f", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // nor is the BOM
      {" \xff ", "\xff"},
      {"\xc2 ", "\xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

TEST(GoCompatCase, RuneMappings) {
  struct Case {
    char32_t in, lower, upper;
  };
  // Mappings go from one rune to one rune, so U+00DF has no upper form here rather than "SS". They
  // need not round-trip: U+0130 lowers to 'i', but 'i' does not raise to U+0130. The title-case
  // U+01C5 differs from both its lower and its upper form. A value outside Unicode comes back
  // unchanged.
  const std::vector<Case> cases = {
      {'A', 'a', 'A'},
      {'z', 'z', 'Z'},
      {'1', '1', '1'},
      {0x130, 'i', 0x130},
      {0x131, 0x131, 'I'},
      {0xDF, 0xDF, 0xDF},
      {0x212A, 'k', 0x212A},
      {0x17F, 0x17F, 'S'},
      {0x1C5, 0x1C6, 0x1C4},
      {0x3A3, 0x3C3, 0x3A3},
      {0x3C2, 0x3C2, 0x3A3},
      {0x1E9E, 0xDF, 0x1E9E},
      {0x10400, 0x10428, 0x10400},
      {0x110000, 0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerRune(c.in), c.lower) << static_cast<uint32_t>(c.in);
    EXPECT_EQ(ToUpperRune(c.in), c.upper) << static_cast<uint32_t>(c.in);
  }
}

TEST(GoCompatCase, SimpleFoldOrbits) {
  // Each call yields the next larger rune that folds together with the input, wrapping to the
  // smallest at the end. So K (4B) goes to k (6B), then to U+212A, then back to K. A rune without
  // partners returns itself, which also ends a caller's loop around the orbit.
  const std::vector<std::pair<char32_t, char32_t>> cases = {
      {'A', 'a'},     {'a', 'A'},     {'K', 'k'},     {'k', 0x212A},  {0x212A, 'K'},
      {'S', 's'},     {'s', 0x17F},   {0x17F, 'S'},   {'1', '1'},     {0x130, 0x130},
      {0x131, 0x131}, {0x3A3, 0x3C2}, {0x3C2, 0x3C3}, {0x3C3, 0x3A3}, {0xB5, 0x39C},
      {0x39C, 0x3BC}, {0x3BC, 0xB5},  {0xDF, 0x1E9E}, {0x1E9E, 0xDF}, {0x110000, 0x110000},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SimpleFold(in), want) << static_cast<uint32_t>(in);
  }
}

TEST(GoCompatCase, StringMappingsAndEqualFold) {
  EXPECT_EQ(ToLower("HeLLo"), "hello");
  // The literals are split because a \x escape swallows every hex digit after it: "\x80B" would be
  // read as one escape. The invalid byte FF comes out as EF BF BD, so the result can be longer
  // than the input.
  EXPECT_EQ(ToLower("\xc3\x80"
                    "B\xff"
                    "C"),
            "\xc3\xa0"
            "b\xef\xbf\xbd"
            "c");
  // U+0130 shrinks from two bytes to one, so a mapped string's length cannot be taken from its
  // input.
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");
  // An encoded surrogate is three separate bad bytes, and each becomes its own U+FFFD: three bytes
  // in, nine out.
  EXPECT_EQ(ToUpper("stra\xc3\x9f"
                    "e\xed\xa0\x80"),
            "STRA\xc3\x9f"
            "E\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");

  struct Case {
    std::string a, b;
    bool eq;
  };
  // Equal strings may differ in length, as "k" (one byte) and U+212A (three) do. '@' and '`', like
  // '[' and '{', differ by 0x20 just as letter pairs do, yet must not match, so flipping that bit
  // is valid for letters alone. A bad byte is compared as U+FFFD, and no rune folds to several, so
  // U+00DF is not "ss".
  const std::vector<Case> cases = {
      {"", "", true},
      {"Go", "GO", true},
      {"go", "gO!", false},
      {"k", "\xe2\x84\xaa", true},
      {"S", "\xc5\xbf", true},
      {"\xc3\x9f", "\xe1\xba\x9e", true},
      {"\xc3\x9f", "ss", false},
      {"\xc4\xb0", "i", false},
      {"\xcf\x83", "\xcf\x82", true},
      {"\xff", "\xef\xbf\xbd", true},
      {"a", "ab", false},
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.eq) << Quote(c.a) << " " << Quote(c.b);
    // Repeated with the arguments swapped, because the comparison has to be symmetric even when
    // the two sides have different byte lengths.
    EXPECT_EQ(EqualFold(c.b, c.a), c.eq) << Quote(c.b) << " " << Quote(c.a);
  }
}

TEST(GoCompatFormat, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b\x7f", R"("\x1b\x7f")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"'", R"("'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(GoCompatFormat, FormatRuneU) {
  // The number is padded to at least four upper-case hex digits, and the quoted glyph follows only
  // when the rune is printable. Values that are not valid runes, such as 0xD800 and 0x110000,
  // still get their number.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {0x09, "U+0009"},       {'!', "U+0021 '!'"}, {' ', "U+0020 ' '"},
      {0xA0, "U+00A0"},       {0x200B, "U+200B"},  {0x1F600, "U+1F600 '\xf0\x9f\x98\x80'"},
      {0x110000, "U+110000"}, {0xD800, "U+D800"},  {0xFF, "U+00FF '\xc3\xbf'"},
      {0x10FFFF, "U+10FFFF"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(FormatRuneU(r), want);
}

// ASCII is skipped eight bytes at a time: what follows a run, wherever it
// falls against those blocks, is still judged rune by rune.
TEST(GoCompatUTF8, ValidAroundASCIIRuns) {
  // Runs of 7, 8, 9 and 16 put the next byte at the last place of a block, at the start of the
  // next, one past it, and after two full blocks. With a7 the C3 of a two-byte rune lands at index
  // 7 and its A9 at index 8.
  const std::string a7(7, 'a'), a8(8, 'a'), a9(9, 'a'), a16(16, 'a');
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {a16, true},
      {a7 + "\xff", false},
      {a8 + "\xff", false},
      {a9 + "\xff" + a16, false},
      {a16 + "\xff", false},
      {a7 + "\xc3\xa9" + a16, true},       // a rune across the first block's end
      {a7 + "\xe2\x82" + a16, false},      // cut short, then ASCII
      {a16 + "\xf0\x9f\x98", false},       // cut short at the end
      {a16 + "\xed\xa0\x80" + a8, false},  // a surrogate after whole blocks
      {a8 + "\xf0\x9f\x98\x80" + a7 + "\xc0\xaf", false},
      {a8 + "\xf0\x9f\x98\x80" + a9, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
}

TEST(GoCompatBase64, Encoders) {
  struct Case {
    std::string in, std, raw, url;
  };
  // FB FF splits into the six-bit groups 111110, 111111 and 1111 plus two zero bits: 62, 63 and
  // 60, hence "+/8" and one '=' in the padded form. The URL form swaps '+' and '/' for '-' and '_'
  // and drops the padding.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "+/8", "-_8"},
      {"\xfb\xef\xbe", "++++", "++++", "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64Std(c.in), c.std);
    EXPECT_EQ(EncodeBase64RawStd(c.in), c.raw);
    EXPECT_EQ(EncodeBase64RawURL(c.in), c.url);
  }
}

TEST(GoCompatBase64, StrictDecoding) {
  struct Case {
    std::string in;
    std::string out;  // used when err is empty
    std::string err;
  };
  // CR and LF are skipped anywhere, even between padding signs, but a space is an error. Offsets
  // count bytes of the input. A final group cut short without padding is reported at its first
  // byte, so "Zm9vZ" gives 4. Unused bits must be zero: 'h' is 33, or 100001, and "Zh==" would
  // drop the set low bit, so it is refused at the first '='.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"\r\n", "", ""},
      {"Zm9v", "foo", ""},
      {"Zm8=", "fo", ""},
      {"Zg==", "f", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"Zm\n9v\r\nYg\n=\r=\n", "foob", ""},
      {"+/8=", "\xfb\xff", ""},
      {"Zg", "", "illegal base64 data at input byte 0"},
      {"Zm8", "", "illegal base64 data at input byte 0"},
      {"Zm9vZ", "", "illegal base64 data at input byte 4"},
      {"Zg=", "", "illegal base64 data at input byte 3"},
      {"Zg=x", "", "illegal base64 data at input byte 2"},
      {"Zh==", "", "illegal base64 data at input byte 2"},  // leftover bits
      {"Zm9=", "", "illegal base64 data at input byte 3"},  // leftover bits
      {"Zg==Zg==", "", "illegal base64 data at input byte 4"},
      {"Zg===", "", "illegal base64 data at input byte 4"},
      {"Zm9v!", "", "illegal base64 data at input byte 4"},
      {"=", "", "illegal base64 data at input byte 0"},
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"-_8=", "", "illegal base64 data at input byte 0"},
      {"Zm 9v", "", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64Strict(c.in);
    // Decoding over the text itself gives the same answer.
    std::string buf = c.in;
    // Four characters yield at most three bytes, so output can trail behind the reading position
    // in the same buffer.
    auto in_place = DecodeBase64StrictInto(buf, buf.data());
    if (c.err.empty()) {
      // ASSERT leaves the test here, before an empty result is dereferenced below.
      ASSERT_TRUE(got.has_value()) << Quote(c.in) << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << Quote(c.in);
      ASSERT_TRUE(in_place.has_value()) << Quote(c.in);
      // The call returns the number of bytes written and buf keeps its old length, so the tail
      // still holds leftover text and must be cut off.
      EXPECT_EQ(buf.substr(0, *in_place), c.out) << Quote(c.in);
    } else {
      ASSERT_FALSE(got.has_value()) << Quote(c.in);
      EXPECT_EQ(got.error().Message(), c.err) << Quote(c.in);
      ASSERT_FALSE(in_place.has_value()) << Quote(c.in);
      EXPECT_EQ(in_place.error().Message(), c.err) << Quote(c.in);
    }
  }
  // Round trip over every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths run from 256 down to 249, covering each remainder modulo 3 and so each amount of
  // padding.
  for (std::size_t n = 0; n < 8; ++n) {
    const std::string in = all.substr(n);
    auto back = DecodeBase64Strict(EncodeBase64Std(in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, in);
    std::string buf = EncodeBase64Std(in);
    auto n = DecodeBase64StrictInto(buf, buf.data());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf.substr(0, *n), in);
  }
}

TEST(GoCompatHex, EncodeDecode) {
  // The explicit length is needed because the data starts with a NUL byte.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(HexEncode(""), "");
  auto ok = HexDecode("000fABff");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, std::string("\x00\x0f\xab\xff", 4));

  // A bad character wins over odd length: "abz" reports the 'z', whereas "abc" reports its length.
  // The offending byte is shown as the code point of the same value, so FF appears as U+00FF, in
  // the layout that FormatRuneU produces.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"\xff\x30", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& [in, want] : bad) {
    auto got = HexDecode(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// The platform words system errors in lower case.
TEST(GoCompatErrno, Texts) {
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EINVAL), "invalid argument");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(GoCompatSplitHostPort, GoTexts) {
  // Each text repeats the whole input between "address" and the reason. After a closing bracket a
  // colon must follow directly, so "[::1]x:80" counts as lacking a port even though one seems to
  // be there.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"host", "address host: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& [in, want] : refused) {
    auto got = SplitHostPort(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), want);
  }
  // The brackets are stripped from the host while the zone after '%' stays, and the port is
  // returned as text.
  auto ok = SplitHostPort("[fe80::1%eth0]:443");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "fe80::1%eth0");
  EXPECT_EQ(ok->port, "443");
}

}  // namespace
}  // namespace gw::gocompat

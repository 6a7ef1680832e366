/*
 * Pins down the text form, the printing and the ordering of activity cursors, which hold a
 * millisecond time, a source and a row id. Table-driven cases send text through
 * ParseGatewayActivityCursor and compare the result, or the exact refusal message, with what is
 * expected. Cursors built directly then check String and Compare without going through the parser.
 */
#include "core/activity_cursor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gw::core {
namespace {

GatewayActivityCursor C(int64_t ms, std::string source, int64_t row) { return {ms, std::move(source), row}; }

TEST(ActivityCursorParse, AcceptedTextsRoundTrip) {
  struct Case {
    std::string text;
    GatewayActivityCursor want;
    std::string printed;
  };
  // Text and printed differ where parsing normalises: "17" is accepted as a bare time but prints
  // padded to 13 digits, and blanks around the source are dropped.
  const Case cases[] = {
      {"1700000000000", C(1700000000000, "", 0), "1700000000000"},
      {"17", C(17, "", 0), "0000000000017"},
      {"  0000000000017\t", C(17, "", 0), "0000000000017"},
      {"1700000000000-ev-00000000000000000042", C(1700000000000, "ev", 42), "1700000000000-ev-00000000000000000042"},
      {"1700000000000-ir-00000000000000000000", C(1700000000000, "ir", 0), "1700000000000-ir-00000000000000000000"},
      {"1700000000000-ra-09223372036854775807", C(1700000000000, "ra", INT64_MAX),
       "1700000000000-ra-09223372036854775807"},
      {"1700000000000- ws -00000000000000000003", C(1700000000000, "ws", 3), "1700000000000-ws-00000000000000000003"},
      // An empty middle part is a bare time position; its row is kept but not printed.
      {"1700000000000--00000000000000000005", C(1700000000000, "", 5), "1700000000000"},
  };
  for (const auto& c : cases) {
    auto got = ParseGatewayActivityCursor(c.text);
    // The streamed error() is evaluated only when the assertion fails, so it is never asked of a
    // successful result; the fatal assert also guards the dereference below.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(got->String(), c.printed) << c.text;
  }
}

TEST(ActivityCursorParse, RefusedTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Several rows fix which check answers first: 129 digits are "too long", not a bad timestamp. A
  // row id of 9223372036854775808 has the required 20 digits but is one above INT64_MAX, so it
  // gets the row id message instead of the general one.
  const Case cases[] = {
      {"", "gateway activity cursor is required"},
      {" \t\n", "gateway activity cursor is required"},
      {std::string(129, '1'), "gateway activity cursor is too long"},
      {"17000000000000", "gateway activity cursor timestamp is invalid"},
      {"1700000000000-xx-00000000000000000001", "gateway activity cursor source is invalid"},
      {"1700000000000-EV-00000000000000000001", "gateway activity cursor source is invalid"},
      {"1700000000000-ev-1", "gateway activity cursor is invalid"},
      {"170000000000-ev-00000000000000000001", "gateway activity cursor is invalid"},
      {"1700000000000-ev-00000000000000000001-x", "gateway activity cursor is invalid"},
      {"1700000000000-ev-0000000000000000000a", "gateway activity cursor is invalid"},
      {"170000000000a", "gateway activity cursor is invalid"},
      {"-1", "gateway activity cursor is invalid"},
      {"1700000000000-ev-" + std::string(20, '9'), "gateway activity cursor row id is invalid"},
      {"1700000000000-ev-09223372036854775808", "gateway activity cursor row id is invalid"},
  };
  for (const auto& c : cases) {
    auto got = ParseGatewayActivityCursor(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
    // A refusal is a root error: no underlying failure is attached as a cause.
    EXPECT_TRUE(got.error().Node()->Causes().empty()) << c.text;
  }
  // Trailing blanks are trimmed before the length check, so pad inside instead.
  std::string padded =
      "1700000000000-" + std::string(100, ' ') + "ev" + std::string(100, ' ') + "-00000000000000000042";
  // 14 + 100 + 2 + 100 + 21 = 237 characters. Trimmed, the source would be a valid "ev", so only
  // the length can refuse this text.
  ASSERT_GT(padded.size(), 128u);
  auto got = ParseGatewayActivityCursor(padded);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "gateway activity cursor is too long");
}

TEST(ActivityCursorString, Formats) {
  EXPECT_EQ(C(5, "", 0).String(), "0000000000005");
  EXPECT_EQ(C(5, "ir", 7).String(), "0000000000005-ir-00000000000000000007");
  // A blank source counts as empty, so the row id is not printed.
  EXPECT_EQ(C(5, "  ", 7).String(), "0000000000005");
}

// Time decides first, then source, then row id. Sources rank ir, ra, ws, ev, which is not
// alphabetical, so ir row 99 precedes ra row 1.
TEST(ActivityCursorCompare, Order) {
  // Ascending; each entry sorts strictly after the previous one.
  const GatewayActivityCursor order[] = {
      C(999, "ev", 1000), C(1000, "", 0),   C(1000, "ir", 0), C(1000, "ir", 99), C(1000, "ra", 1),
      C(1000, "ws", 1),   C(1000, "ev", 1), C(1000, "ev", 2), C(1001, "", 0),
  };
  const size_t n = sizeof(order) / sizeof(order[0]);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(Compare(order[i], order[i]), 0);
    // Checking each pair both ways, not just neighbours, also covers transitivity and
    // antisymmetry.
    for (size_t j = i + 1; j < n; ++j) {
      EXPECT_EQ(Compare(order[i], order[j]), -1) << order[i].String() << " vs " << order[j].String();
      EXPECT_EQ(Compare(order[j], order[i]), 1) << order[j].String() << " vs " << order[i].String();
    }
  }
  // A bare position with a stray row id still sorts before every entry of its millisecond.
  EXPECT_EQ(Compare(C(1000, "", 5), C(1000, "ir", 0)), -1);
  // Blanks around a source don't affect the order.
  EXPECT_EQ(Compare(C(1000, " ir ", 3), C(1000, "ir", 3)), 0);
}

}  // namespace
}  // namespace gw::core

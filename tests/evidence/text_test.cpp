/*
 * Pins the exact text that the Markdown building blocks return: code spans, placeholders,
 * escapers, line writers and the shortener for check run summaries. Most cases compare a whole
 * returned string, so a changed space or backtick fails them. The marker test asks only that a
 * marker is gone, and the shortener tests check byte counts and prefixes against the limit
 * constants. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "evidence/internal/blocks.hpp"
#include "evidence/render.hpp"

namespace gw::evidence {
namespace {

// The fence is one backtick longer than the longest run inside: "a``b" holds a run of two, so it
// gets three. A space is added on both sides when either edge is a backtick, since that backtick
// would otherwise merge with the fence.
TEST(InlineCode, FenceGrowsWithBacktickRunsAndPadsEdges) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "``"},
      {"abc", "`abc`"},
      {"a`b", "``a`b``"},
      {"a``b", "```a``b```"},
      {"`start", "`` `start ``"},
      {"end`", "`` end` ``"},
      {"`", "`` ` ``"},
      {"  spaced  ", "`  spaced  `"},  // not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(InlineCode(c.in), c.want);
  }
}

TEST(ValueRenderers, PlaceholdersAndTrimming) {
  EXPECT_EQ(RenderOptionalCode(""), "None");
  // Trimming covers the no-break space as well as ASCII blanks, so a value made only of these
  // counts as empty.
  EXPECT_EQ(RenderOptionalCode(" \t\u00a0"), "None");
  EXPECT_EQ(RenderOptionalCode("  x "), "`x`");
  EXPECT_EQ(RenderRequestIDValue(" "), "not provided");
  EXPECT_EQ(RenderRequestIDValue(" req-1 "), "`req-1`");
  EXPECT_EQ(RenderShortCode(""), "not available");
  EXPECT_EQ(RenderShortCode("0123456789ab"), "`0123456789ab`");
  // Trimming comes before measuring: the hash is cut to its first twelve characters plus "...",
  // while the twelve-character value above stays whole.
  EXPECT_EQ(RenderShortCode(" 0123456789abcdef0123456789abcdef01234567 "), "`0123456789ab...`");
}

TEST(Selection, FirstNonEmptyAndFirstNonZero) {
  // The chosen value comes back trimmed, and blank entries are skipped like empty ones.
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({"", " "}), "");
  // A negative number counts as a value; only zero is passed over.
  EXPECT_EQ(FirstNonZero({0, -3, 5}), -3);
  EXPECT_EQ(FirstNonZero({0, 0}), 0);
}

TEST(Escapers, HTMLEscapesTheFiveCharacters) {
  EXPECT_EQ(core::EscapeHTML("a<b>&'\"c"), "a&lt;b&gt;&amp;&#39;&#34;c");
  // One pass: an escaped entity is not escaped again.
  EXPECT_EQ(core::EscapeHTML("&lt;"), "&amp;lt;");
  EXPECT_EQ(core::EscapeHTML("plain\nlines"), "plain\nlines");
}

// The two escapers differ only in the pipe, which would end a table cell. Both turn "\r\n" into a
// single break, so "a\n\r\nb" gives two breaks and not three, and both leave "<!-" alone because
// it lacks the second dash that opens a comment.
TEST(Escapers, TableCellAndMarkdownText) {
  struct Case {
    std::string in;
    std::string cell;
    std::string text;
  } cases[] = {
      {"a|b", "a\\|b", "a|b"},
      {"a\r\nb", "a<br>b", "a<br>b"},
      {"a\rb\nc", "a<br>b<br>c", "a<br>b<br>c"},
      {"a\n\r\nb", "a<br><br>b", "a<br><br>b"},
      {"\\|", "\\\\|", "\\|"},  // the inserted backslash is never rescanned
      {"x <!-- y", "x &lt;!-- y", "x &lt;!-- y"},
      {"<!-", "<!-", "<!-"},
      {"plain", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeTableCell(c.in), c.cell);
    EXPECT_EQ(EscapeMarkdownText(c.in), c.text);
  }
}

TEST(Escapers, NoMarkerSurvivesNeutralizing) {
  for (std::string_view marker :
       {kPRBodyStartMarker, kPRBodyEndMarker, kLegacyFollowUpStartMarker, kLegacyFollowUpEndMarker}) {
    // The marker sits inside a path-like string, so a match has to be broken in the middle of the
    // text and not just at its start.
    const std::string text = "a/" + std::string(marker) + ".md";
    EXPECT_EQ(NeutralizeCommentOpeners(text).find(marker), std::string::npos);
    EXPECT_EQ(EscapeTableCell(text).find(marker), std::string::npos);
    EXPECT_EQ(EscapeMarkdownText(text).find(marker), std::string::npos);
    EXPECT_EQ(core::EscapeHTML(text).find(marker), std::string::npos);
  }
}

TEST(Writers, BulletAndStrongLine) {
  std::string buf;
  WriteBullet(buf, "Label", "`v`");
  WriteStrongLine(buf, "Bold", "value");
  // Both writers append to the buffer and end their line with a newline; the value goes in as
  // given, so callers render it first.
  EXPECT_EQ(buf, "- Label: `v`\n**Bold:** value\n");
}

TEST(ShortenCheckRunSummary, FittingSummaryIsUnchanged) {
  // The limit is inclusive: a summary of exactly that many bytes gets no note.
  const std::string exact(kMaxCheckRunSummaryBytes, 'a');
  EXPECT_EQ(ShortenCheckRunSummary(exact), exact);
  EXPECT_EQ(ShortenCheckRunSummary(""), "");
}

TEST(ShortenCheckRunSummary, CutsAtCharacterBoundaryWithClosingLine) {
  // Bytes left for the original text once the closing note is counted against the limit.
  const size_t room = kMaxCheckRunSummaryBytes - kSummaryShortenedNote.size();
  // Place a multi-byte character so that it straddles the cut at every offset.
  for (std::string_view ch :
       {std::string_view("\xc3\xa9"), std::string_view("\xe2\x82\xac"), std::string_view("\xf0\x9f\x98\x80")}) {
    // With width 3 and shift 1, the first wide character starts at room - 1 and would end at room
    // + 2, so it must be dropped whole and room - 1 bytes are kept.
    for (size_t shift = 0; shift < ch.size(); ++shift) {
      SCOPED_TRACE(::testing::Message() << "width " << ch.size() << " shift " << shift);
      std::string s(room - shift, 'a');
      while (s.size() < kMaxCheckRunSummaryBytes + 100) s += ch;
      const std::string out = ShortenCheckRunSummary(s);
      ASSERT_LE(out.size(), kMaxCheckRunSummaryBytes);
      // This must stop the test on failure: the subtraction below would wrap around if the output
      // were shorter than the note.
      ASSERT_TRUE(out.ends_with(kSummaryShortenedNote));
      const std::string kept = out.substr(0, out.size() - kSummaryShortenedNote.size());
      EXPECT_EQ(s.compare(0, kept.size(), kept), 0);
      // The kept part ends on a whole character: its length past the ASCII
      // prefix is a multiple of the character width.
      ASSERT_GE(kept.size(), room - shift);
      EXPECT_EQ((kept.size() - (room - shift)) % ch.size(), 0u);
      EXPECT_GT(kept.size() + ch.size(), room);  // nothing more than one character lost
    }
  }
}

TEST(ShortenCheckRunSummary, OneByteOverTheLimitIsShortened) {
  const std::string s(kMaxCheckRunSummaryBytes + 1, 'x');
  const std::string out = ShortenCheckRunSummary(s);
  // One-byte characters leave nothing to round down, so the result fills the limit exactly.
  EXPECT_EQ(out.size(), kMaxCheckRunSummaryBytes);
  EXPECT_TRUE(out.ends_with(kSummaryShortenedNote));
}

}  // namespace
}  // namespace gw::evidence

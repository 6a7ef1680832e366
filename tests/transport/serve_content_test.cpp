// Serving one file as a single-file server does: ranges, conditional requests
// and HEAD, against a small file.

#include "transport/serve_content.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace gw::transport::serve_content_test {
namespace {

using gw::testing::TempDir;

// Each Serve call passes this time to ServeContent by default, so the date headers in the tables
// are equal to it or exactly one second older.
constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
// One second is the smallest step an HTTP date can express, so this value is the nearest one that
// must flip a date condition.
const std::string kEarlierText = "Tue, 14 Nov 2023 22:13:19 GMT";

// Runs ServeContent against a recorder instead of a socket. Every call writes its own file, so a
// test chooses content, method, headers and time freely.
class ServeContentTest : public ::testing::Test {
 protected:
  struct Answer {
    int status;
    std::string body;
    Header header;
  };

  // Writes the content, opens it and records the answer. The time and size are passed as arguments
  // rather than read from the file, which is how a test can serve a file whose time is unknown.
  Answer Serve(const std::string& content, std::string method, std::vector<std::pair<std::string, std::string>> headers,
               std::time_t modtime = kModified) {
    const std::string path = tmp_ / "f.md";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading. Truncating matters because a table test rewrites the
    // same path for every row.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // an Answer.
    EXPECT_GE(fd, 0);
    Request r;
    r.method = std::move(method);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    ResponseRecorder w;
    // Set beforehand as a caller would: the tests check that it survives a 200 or 206, disappears
    // from a 304 and moves into the parts of a multipart answer.
    w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
    ServeContent(w, r, modtime, content.size(), std::make_shared<const OpenFile>(fd));
    return {w.Status(), w.Body(), w.SentHeader()};
  }

  TempDir tmp_;
};

TEST_F(ServeContentTest, RangesAndConditionalRequests) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;  // "-": none
    std::string length;         // "-": none
  } cases[] = {
      {"whole", "GET", {}, 200, "0123456789", "-", "10"},
      {"head", "HEAD", {}, 200, "", "-", "10"},
      {"first bytes", "GET", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10", "4"},
      {"head of a range", "HEAD", {{"Range", "bytes=0-3"}}, 206, "", "bytes 0-3/10", "4"},
      {"open end", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10", "3"},
      {"suffix", "GET", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10", "2"},
      {"suffix longer than the file", "GET", {{"Range", "bytes=-20"}}, 206, "0123456789", "bytes 0-9/10", "10"},
      {"end past the file", "GET", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10", "5"},
      {"blanks and an empty item", "GET", {{"Range", "bytes= 2-3 ,"}}, 206, "23", "bytes 2-3/10", "2"},
      {"start past the end",
       "GET",
       {{"Range", "bytes=10-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10",
       "-"},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */10", "-"},
      {"backwards", "GET", {{"Range", "bytes=3-1"}}, 416, "invalid range\n", "-", "-"},
      {"other unit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", "-", "-"},
      {"no dash", "GET", {{"Range", "bytes=3"}}, 416, "invalid range\n", "-", "-"},
      {"more than the file", "GET", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", "-", "10"},
      {"overlapping", "GET", {{"Range", "bytes=0-3,2-5"}}, 200, "0123456789", "-", "10"},
      {"overlapping, out of order", "GET", {{"Range", "bytes=6-8,0-1,1-2"}}, 200, "0123456789", "-", "10"},
      {"one byte twice", "GET", {{"Range", "bytes=4-4,4-4"}}, 200, "0123456789", "-", "10"},
      {"not modified", "GET", {{"If-Modified-Since", kModifiedText}}, 304, "", "-", "-"},
      {"not modified, HEAD", "HEAD", {{"If-Modified-Since", kModifiedText}}, 304, "", "-", "-"},
      {"not modified, RFC 850", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", "-", "-"},
      {"not modified, asctime", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", "-", "-"},
      {"modified since", "GET", {{"If-Modified-Since", kEarlierText}}, 200, "0123456789", "-", "10"},
      {"unreadable date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", "-", "10"},
      {"modified after", "GET", {{"If-Unmodified-Since", kEarlierText}}, 412, "", "-", "-"},
      {"unmodified", "GET", {{"If-Unmodified-Since", kModifiedText}}, 200, "0123456789", "-", "10"},
      {"no tag matches", "GET", {{"If-Match", "\"x\""}}, 412, "", "-", "-"},
      {"any tag", "GET", {{"If-None-Match", "*"}}, 304, "", "-", "-"},
      {"if-range on time",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}},
       206,
       "01",
       "bytes 0-1/10",
       "2"},
      {"if-range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kEarlierText}}, 200, "0123456789", "-", "10"},
  };
  for (const auto& c : cases) {
    // Names the row in every failure below, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    auto a = Serve("0123456789", c.method, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Has is asked first so that a header that was not sent reads as "-" and cannot be confused
    // with one sent empty.
    EXPECT_EQ(a.header.Has("Content-Range") ? a.header.Get("Content-Range") : "-", c.content_range);
    EXPECT_EQ(a.header.Has("Content-Length") ? a.header.Get("Content-Length") : "-", c.length);
    // Holds for every row, so the refusals 412 and 416 and the bodiless 304 must carry the date
    // too.
    EXPECT_EQ(a.header.Get("Last-Modified"), kModifiedText);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.header.Get("Content-Type"), "text/markdown; charset=utf-8");
    }
    // Serve has set a Content-Type before the call, so this proves that a 304 removes it.
    if (c.status == 304) {
      EXPECT_FALSE(a.header.Has("Content-Type"));
    }
  }
}

// Two disjoint ranges, the second with a blank before it and an open end, which resolves to 8-9.
TEST_F(ServeContentTest, SeveralRangesAreMultipart) {
  auto a = Serve("0123456789", "GET", {{"Range", "bytes=0-1, 8-"}});
  ASSERT_EQ(a.status, 206);
  const std::string type = a.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Searching backwards from position 0 can match only at the start. The test stops on failure
  // because the boundary is cut from the text after this prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  const std::string part = "Content-Type: text/markdown; charset=utf-8\r\n\r\n";
  // The first delimiter opens the body directly, later ones follow a line break that ends the
  // previous part, and the last carries two more dashes. Each part repeats the file's own type.
  EXPECT_EQ(a.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\n" + part + "01\r\n--" + b +
                        "\r\nContent-Range: bytes 8-9/10\r\n" + part + "89\r\n--" + b + "--\r\n");
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
  // Each part states its own range inside the body, so the answer as a whole has none.
  EXPECT_FALSE(a.header.Has("Content-Range"));
}

// A client asking for a great many ranges gets the file once, never an answer
// many times its size; up to the bound, disjoint ranges are still parts.
TEST_F(ServeContentTest, ManyRangesAreAnsweredWithTheWholeFile) {
  std::string content(2000, 'x');
  // A repeating alphabet rather than one letter, so that bytes served from a wrong offset would
  // differ.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // Builds n one-byte ranges at even offsets: ranges(3) is "bytes=0-0,2-2,4-4". The skipped odd
  // bytes keep them from overlapping.
  auto ranges = [](size_t n) {
    std::string v = "bytes=";
    for (size_t i = 0; i < n; ++i) v += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return v;
  };
  // These 1000 ranges ask for 1000 of 2000 bytes and do not overlap, so only their number can be
  // why the whole file is sent.
  auto many = Serve(content, "GET", {{"Range", ranges(1000)}});
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(many.body, content);
  EXPECT_EQ(many.header.Get("Content-Length"), "2000");
  EXPECT_EQ(many.header.Get("Content-Type"), "text/markdown; charset=utf-8");

  auto bounded = Serve(content, "GET", {{"Range", ranges(16)}});
  ASSERT_EQ(bounded.status, 206);
  EXPECT_EQ(bounded.header.Get("Content-Length"), std::to_string(bounded.body.size()));
  // The sixteenth range has i = 15 and so covers byte 30.
  EXPECT_NE(bounded.body.find("Content-Range: bytes 30-30/2000\r\n"), std::string::npos);
  // One range more than the accepted 16 is already over the bound.
  EXPECT_EQ(Serve(content, "GET", {{"Range", ranges(17)}}).status, 200);
}

TEST_F(ServeContentTest, EmptyFileAndUnknownTime) {
  // A range on an empty file is answered with the (empty) file, not 416.
  auto empty = Serve("", "GET", {{"Range", "bytes=0-"}});
  // On the ten-byte file a range starting at the end gets 416, and here offset 0 is also the end;
  // the empty file is the exception.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header.Get("Content-Length"), "0");
  // Without a time, no Last-Modified and no date condition.
  auto untimed = Serve("abc", "GET", {{"If-Modified-Since", kModifiedText}}, 0);
  // With the default time the same header gives 304, so the 200 comes from the time being 0.
  EXPECT_EQ(untimed.status, 200);
  EXPECT_FALSE(untimed.header.Has("Last-Modified"));
}

// The asctime form names no zone and the RFC 850 form has a two-digit year, yet all three must
// give the same second.
TEST(ParseHTTPDate, ThreeForms) {
  for (const char* text :
       {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"}) {
    EXPECT_EQ(ParseHTTPDate(text), std::optional<std::time_t>(kModified)) << text;
  }
  // Refused are an empty text, a date without weekday and time, a valid date with text after it,
  // and a zone other than GMT.
  for (const char* text : {"", "14 Nov 2023", "Tue, 14 Nov 2023 22:13:20 GMT x", "Tue, 14 Nov 2023 22:13:20 CET"}) {
    EXPECT_FALSE(ParseHTTPDate(text)) << text;
  }
}

}  // namespace
}  // namespace gw::transport::serve_content_test

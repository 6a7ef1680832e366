// Single-file serving: types, conditional requests, ranges, HEAD and errors.

#include "transport/serve_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gw::transport {
namespace {

namespace fs = std::filesystem;

// SetUp stamps the test file with this time, which makes Last-Modified and the date conditions
// predictable.
constexpr std::time_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kModText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Serves a real file by path, so its type, size and time come from the file system rather than
// from arguments.
class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, so TearDown has to remove it.
    dir_ = fs::temp_directory_path() / ("serve_file_test_" + std::to_string(::getpid()));
    // Creates the parent as well. The directory is named like a Markdown file so that its name
    // alone cannot give it away.
    fs::create_directories(dir_ / "sub.md");
    file_ = (dir_ / "guide.md").string();
    // The stream closes at the end of this statement; a write flushed after utime would replace
    // the time set there.
    std::ofstream(file_, std::ios::binary) << "0123456789";
    utimbuf times{kModTime, kModTime};
    ASSERT_EQ(::utime(file_.c_str(), &times), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty path means the fixture's file, and an empty preset type leaves Content-Type for
  // ServeFile to choose.
  ResponseRecorder Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string path = {}, std::string preset_type = {}) {
    Request r;
    r.method = std::move(method);
    // The request path is independent of the file opened. It must not end in /index.html, which is
    // answered with a redirect.
    r.path = "/dashboard/docs/velmora/guide.md";
    for (auto& [k, v] : headers) r.header.Add(k, v);
    ResponseRecorder w;
    if (!preset_type.empty()) w.Header().Set("Content-Type", preset_type);
    ServeFile(w, r, path.empty() ? file_ : path);
    return w;
  }

  fs::path dir_;
  std::string file_;
};

// The GET presets a type and the HEAD does not, so the two cover both ways Content-Type is
// settled.
TEST_F(ServeFileTest, ServesWholeFileWithTypeAndLastModified) {
  auto w = Serve("GET", {}, {}, "text/markdown; charset=utf-8");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "0123456789");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/markdown; charset=utf-8");  // preset kept
  EXPECT_EQ(w.sent_header().Get("Last-Modified"), kModText);
  EXPECT_EQ(w.sent_header().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "10");

  auto head = Serve("HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.sent_header().Get("Content-Length"), "10");
  EXPECT_EQ(head.sent_header().Get("Content-Type"), "text/markdown; charset=utf-8");  // from the extension
}

// The tag that does not match is sent with a date that alone would give 304; the expected 200
// shows that the tag decides and the date is not consulted.
TEST_F(ServeFileTest, ConditionalRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"not modified since", {{"If-Modified-Since", kModText}}, 304},
      {"modified since an older date", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200},
      {"rfc 850 date", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"unparsable date is ignored", {{"If-Modified-Since", "yesterday"}}, 200},
      {"unmodified since an older date fails", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412},
      {"unmodified since now", {{"If-Unmodified-Since", kModText}}, 200},
      {"if-none-match star", {{"If-None-Match", "*"}}, 304},
      {"if-none-match other tag wins over date", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModText}}, 200},
      {"if-match without etag fails", {{"If-Match", "\"x\""}}, 412},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = Serve("GET", tc.headers);
    EXPECT_EQ(w.status(), tc.status);
    if (tc.status == 304) {
      EXPECT_EQ(w.body(), "");
      // A 304 describes no body, so the type worked out from the extension must not be sent.
      EXPECT_FALSE(w.sent_header().Has("Content-Type"));
    }
  }
}

TEST_F(ServeFileTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", "bytes */10"},
      {"items=0-1", 416, "invalid range\n", "bytes */10"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto w = Serve("GET", {{"Range", tc.range}});
    EXPECT_EQ(w.status(), tc.status);
    EXPECT_EQ(w.body(), tc.body);
    // An empty expectation stands for an answer without the header, as in the row with several
    // ranges.
    EXPECT_EQ(w.sent_header().Get("Content-Range"), tc.content_range);
  }
  // A stale If-Range turns the range request into a full answer.
  auto stale = Serve("GET", {{"Range", "bytes=0-3"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.status(), 200);
  // With If-Range equal to the file's time the same range is honoured, so the 200 above is due to
  // the older date.
  auto fresh = Serve("GET", {{"Range", "bytes=0-3"}, {"If-Range", kModText}});
  EXPECT_EQ(fresh.status(), 206);
}

TEST_F(ServeFileTest, MissingFilesAndDirectories) {
  auto missing = Serve("GET", {}, (dir_ / "nope.md").string());
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  // The directory exists, so the 404 comes from its being a directory.
  auto directory = Serve("GET", {}, (dir_ / "sub.md").string());
  EXPECT_EQ(directory.status(), 404);

  // A NUL would name the file before it: refused as an invalid name.
  auto nul = Serve("GET", {}, file_ + std::string("\0.txt", 5));
  // The suffix is built with an explicit length of 5, because a plain C string would end at the
  // NUL and the test would request the ordinary file.
  EXPECT_EQ(nul.status(), 500);
  EXPECT_EQ(nul.body(), "500 Internal Server Error\n");

  // The file served is guide.md and it exists, so the redirect follows from the request path
  // ending in /index.html. The relative Location leads to the directory of that path.
  Request r;
  r.method = "GET";
  r.path = "/docs/index.html";
  ResponseRecorder w;
  ServeFile(w, r, file_);
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.sent_header().Get("Location"), "./");
}

}  // namespace
}  // namespace gw::transport

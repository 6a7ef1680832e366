// The HTTP server over real loopback sockets: keep-alive, HEAD, header and body
// limits, whole-phase deadlines, blocked handlers and client disconnects.

#include "transport/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"
#include "transport/raw_client.hpp"
#include "transport/router.hpp"

namespace gw::transport::server_test {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::RawConn;

// 5 MiB, or 5242880 bytes: the most that /submit reads before it answers 413.
constexpr size_t kSubmitLimit = 5u << 20;

// Runs a real Server behind a Router on a loopback port. A test sets its switches, calls Start,
// talks through RawConn and uses the gates to know where a handler stands.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    // TearDown opens only gate_, so a handler held at one of these two would not be let go.
    handler_started_.Release();
    handler_finished_.Release();
  }

  // Registers the routes, then builds and starts the server. It overwrites the address, handler
  // and loop predicate in opt and keeps the other options. Whatever affects registration, such as
  // livez_on_loop_ or a test's own route, must be settled before the call.
  void Start(ServerOptions opt = {}) {
    Route(
        "/livez",
        [](ResponseWriter& w, const Request&) {
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(200);
          (void)w.Write("ok");
        },
        livez_on_loop_);
    // On the loop: an answer larger than a socket takes at once, and a throw.
    Route(
        "/loop-big", [](ResponseWriter& w, const Request&) { (void)w.Write(std::string(kBigAnswer, 'b')); }, true);
    Route(
        "/loop-throw", [](ResponseWriter&, const Request&) -> void { throw std::runtime_error("boom"); }, true);
    // Entering the gate both reports the arrival to the test and holds the thread until release,
    // so a test can count requests that are truly in progress.
    Route("/block", [this](ResponseWriter& w, const Request&) {
      gate_.Enter();
      (void)w.Write("released");
    });
    // Applies the submit body limit the way the submit middleware does.
    Route("/submit", [](ResponseWriter& w, const Request& r) {
      // Only exceeding the limit becomes 413. Any other failure, such as a body that does not
      // arrive in time, ends as 400.
      auto body = r.ReadBody(kSubmitLimit);
      if (!body) {
        if (body.error().Is(ErrBodyTooLarge())) return WriteError(w, "request body too large", 413);
        return WriteError(w, "failed to read body", 400);
      }
      (void)w.Write(std::to_string(body->size()));
    });
    Route("/wait-cancel", [this](ResponseWriter& w, const Request& r) {
      handler_started_.Enter();
      // The wait is bounded so that a cancellation that never comes fails the test instead of
      // hanging it.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!r.context.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      // Stored before the finished gate is entered, so a test that has waited at that gate reads
      // the final value.
      canceled_ = r.context.Err().Is(ErrContextCanceled());
      handler_finished_.Enter();
      (void)w.Write("late");
    });
    // Sleeps without looking at the request context, and so stands for a handler that outlives its
    // write deadline.
    Route("/sleep", [this](ResponseWriter& w, const Request&) {
      std::this_thread::sleep_for(sleep_for_);
      handler_finished_.Enter();
      (void)w.Write("slept");
    });
    Route("/throw", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
    Route("/inspect", [this](ResponseWriter& w, const Request& r) {
      std::lock_guard lock(mu_);
      // Keeps a copy, because the reference belongs to this call and the test looks at the request
      // after the answer.
      seen_ = r;
      seen_deadline_ = r.context.Deadline();
      (void)w.Write("seen");
    });
    Route("/hello", [](ResponseWriter& w, const Request&) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write("hello");
    });

    // Port 0 lets the system pick a free port, so tests can run in parallel; the real number is
    // read back once the server has started.
    opt.address = "127.0.0.1:0";
    opt.handler = router_.AsHandler();
    opt.runs_on_loop = router_.NeverBlocksFunc();
    // Two loops unless a test asks for its own number, so that connections are not all served by a
    // single loop thread.
    if (opt.loop_threads == 0) opt.loop_threads = 2;
    server_ = std::make_unique<Server>(std::move(opt));
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  // The gate opens first so that handlers still held after a failed test can run on when the
  // server closes. There is no server if the test never called Start.
  void TearDown() override {
    gate_.Release();
    if (server_) server_->Close();
  }

  // The never_blocks mark goes into the router, and the server learns of it through
  // NeverBlocksFunc. A failed ASSERT leaves only this helper, not the calling test.
  void Route(const std::string& pattern, HandlerFunc h, bool never_blocks = false) {
    ASSERT_TRUE(router_.Handle(pattern, std::move(h), {.never_blocks = never_blocks}));
  }

  void ManyClientsMixingKeepAlivePipeliningAndAbruptCloses();

  // One request on a fresh connection.
  std::optional<testing::RawResponse> Fetch(std::string_view request, bool head = false) {
    // The connection lives only for this call. A failed connect, send or read all come back as an
    // empty optional.
    RawConn c(port_);
    if (!c.OK() || !c.Send(request)) return std::nullopt;
    return c.Read(10s, head);
  }

  static constexpr size_t kBigAnswer = 8u << 20;

  // /livez is registered as never blocking (it runs on the event loop).
  bool livez_on_loop_ = false;
  Router router_;
  // Members are destroyed in reverse order, so the gates and the mutex below go before the server
  // does. That is why TearDown closes the server explicitly while handlers can still use them.
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  // Blocked handlers wait at gate_ until the test opens it.
  gw::testing::Gate gate_;
  // Open from the start: a handler passes them at once, and the test waits
  // until one has.
  gw::testing::Gate handler_started_;
  gw::testing::Gate handler_finished_;
  // Atomic because a server thread writes it and the test thread reads it.
  std::atomic<bool> canceled_{false};
  // Read by the handler without a lock, so a test must set it before sending the request.
  std::chrono::milliseconds sleep_for_{0};
  // Guards the two fields below, which /inspect writes on a server thread.
  std::mutex mu_;
  Request seen_;
  std::optional<gw::Context::Clock::time_point> seen_deadline_;
};

TEST_F(ServerTest, AnswerCarriesDateAndLength) {
  Start();
  auto r = Fetch(Get("/livez"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "ok");
  // The handler sets no length, so the server has counted the two bytes itself.
  EXPECT_EQ(r->header.Get("Content-Length"), "2");
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Only the shape of the date is checked, since its value depends on when the test runs.
  EXPECT_TRUE(std::regex_match(r->header.Get("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
      << r->header.Get("Date");

  // The router produces this answer rather than a route, and it must carry a Date as well.
  auto nf = Fetch(Get("/nowhere"));
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found\n");
  EXPECT_FALSE(nf->header.Get("Date").empty());
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.OK());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/livez")));
    auto r = c.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "ok");
    // Staying open is the default in HTTP/1.1, so it is not announced.
    EXPECT_FALSE(r->header.Has("Connection"));
  }
  // Two requests in one write are answered in order on the same connection.
  ASSERT_TRUE(c.Send(Get("/hello") + Get("/livez")));
  // The bodies differ, which makes a swapped order visible.
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(b->body, "ok");
}

// HTTP/1.1 stays open unless told otherwise, and HTTP/1.0 closes unless asked to stay. The server
// names its choice only where it departs from the default of the version.
TEST_F(ServerTest, ConnectionPersistenceRules) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    bool stays_open;
    std::string connection_header;
  };
  const std::vector<Case> cases = {
      {"http/1.1 default", Get("/livez"), true, ""},
      {"http/1.1 close", Get("/livez", "Connection: close\r\n"), false, "close"},
      {"http/1.0 default", "GET /livez HTTP/1.0\r\n\r\n", false, ""},
      {"http/1.0 keep-alive", "GET /livez HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->header.Get("Connection"), tc.connection_header);
    if (tc.stays_open) {
      // Staying open can only be watched for a while, so this waits 300 ms, whereas the close
      // below may take up to 5 s and usually returns sooner.
      EXPECT_FALSE(c.WaitClosed(300ms));
    } else {
      EXPECT_TRUE(c.WaitClosed(5s));
    }
  }
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(Get("/hello", "", "HEAD")));
  // Tells the client not to wait for the five bytes that Content-Length announces.
  auto r = c.Read(10s, /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "5");
  // No body bytes follow: the next answer on the connection starts right away.
  ASSERT_TRUE(c.Send(Get("/livez")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  // Had "hello" been sent after the HEAD answer, it would stand in front of this status line.
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "ok");
}

// A body of `size` bytes (byte i is i % 251) that gives up after `cut_at`.
class PatternStream final : public BodyStream {
 public:
  explicit PatternStream(uint64_t size, uint64_t cut_at = UINT64_MAX) : size_(size), cut_at_(cut_at) {}
  // Reports the full size even when the stream is set to stop earlier; this mismatch is what the
  // cut request relies on.
  uint64_t Size() const override { return size_; }
  // Continues from where the last call stopped and returns 0 both at the end and at the cut, so
  // the caller can tell them apart only by comparing with Size.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = 0;
    while (n < buf.size() && at_ < size_ && at_ < cut_at_) buf[n++] = static_cast<char>(at_++ % 251);
    return n;
  }
  // Must follow the same formula as Read. Since 251 does not divide a power of two, a block of
  // such a size that is lost or repeated shifts the pattern and is noticed.
  static std::string Expected(uint64_t size) {
    std::string s(size, '\0');
    for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }

 private:
  uint64_t size_, cut_at_, at_ = 0;
};

// A streamed body goes out after what was written, with the length of both,
// larger than a socket takes at once; the connection then serves the next
// request. HEAD sends the length and no body; a stream cut short closes the
// connection before the length is reached.
TEST_F(ServerTest, StreamedBodies) {
  // Static so that the handler can use it without a capture; make_unique binds it by reference,
  // which a local constant would not allow.
  static constexpr uint64_t kSize = 3u << 20;
  // Added before Start, which takes the handler from the router.
  Route("/stream", [](ResponseWriter& w, const Request& r) {
    (void)w.Write("head:");
    // The cut stream ends after 100000 of its 3145728 bytes.
    const bool cut = r.raw_query == "cut";
    (void)w.WriteStream(std::make_unique<PatternStream>(kSize, cut ? 100000 : UINT64_MAX));
  });
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(Get("/stream") + Get("/livez")));
  auto r = c.Read(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The five extra bytes are "head:", written before the stream: 3145728 + 5 = 3145733.
  EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(kSize + 5));
  // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than megabytes of body.
  EXPECT_TRUE(r->body == "head:" + PatternStream::Expected(kSize)) << r->body.size();
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");

  // The GET is already queued behind the HEAD, so any stream byte sent by mistake would spoil the
  // next answer.
  ASSERT_TRUE(c.Send(Get("/stream", "", "HEAD") + Get("/livez")));
  auto head = c.Read(10s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(kSize + 5));
  next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");

  RawConn cut(port_);
  ASSERT_TRUE(cut.Send(Get("/stream?cut")));
  EXPECT_FALSE(cut.Read(10s)) << "a cut body must not pass for a whole one";
}

TEST_F(ServerTest, OversizedHeaderIsRefusedWith431) {
  Start();
  // The value alone is 1 MiB, and the rest of the header takes it over the limit. Together with
  // the 512 KiB case below, this places the limit between the two.
  std::string big = Get("/livez", "X-Big: " + std::string(1u << 20, 'a') + "\r\n");
  auto r = Fetch(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(r->header.Get("Connection"), "close");

  // A large header under the limit is fine.
  auto ok = Fetch(Get("/livez", "X-Big: " + std::string(512u << 10, 'a') + "\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// Requests that no handler should see. Each gets its own connection because the server closes it
// after refusing, and the body is compared separately since it need not repeat the status line.
TEST_F(ServerTest, MalformedRequestsAreRefused) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http/1.1 without Host", "GET /livez HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {"two Host headers", "GET /livez HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers"},
      {"bad escape in path", Get("/a%zz"), "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"garbage request line", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"unknown transfer coding", Get("/submit", "Transfer-Encoding: gzip\r\n"), "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      {"http/2.0 over http/1", "GET /livez HTTP/2.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, tc.status_line);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  // HTTP/1.0 may leave Host out.
  auto r10 = Fetch("GET /livez HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->status, 200);
}

TEST_F(ServerTest, BodyOfExactlyTheLimitIsReadAndOneMoreIs413) {
  Start();
  RawConn c(port_);
  // Sends headers and body in one piece, with a Content-Length equal to the number of bytes that
  // follow.
  auto post = [&](size_t n) {
    return "POST /submit HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'x');
  };
  ASSERT_TRUE(c.Send(post(kSubmitLimit), 30s));
  auto exact = c.Read(30s);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body, std::to_string(kSubmitLimit));

  // Reuses the connection, so the full-size body before it must have been consumed to the last
  // byte.
  ASSERT_TRUE(c.Send(post(kSubmitLimit + 1), 30s));
  auto over = c.Read(30s);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");
  EXPECT_EQ(over->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(over->header.Get("X-Content-Type-Options"), "nosniff");

  // The whole body was read, so the connection is still usable.
  ASSERT_TRUE(c.Send(Get("/livez")));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
}

TEST_F(ServerTest, ChunkedBodiesFollowTheSameLimit) {
  Start();
  // Encodes n bytes as chunks of at most 1 MiB. The limit gives five chunks with the size line
  // "100000"; one byte more adds a sixth chunk with the size "1".
  auto chunked = [](size_t n) {
    std::string req = "POST /submit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const size_t piece = 1u << 20;
    for (size_t sent = 0; sent < n; sent += piece) {
      size_t len = std::min(piece, n - sent);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", len);
      req += size;
      req += std::string(len, 'y');
      req += "\r\n";
    }
    // The zero-size chunk and the empty line after it end the body, with no trailer fields.
    return req + "0\r\n\r\n";
  };
  auto exact = Fetch(chunked(kSubmitLimit));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, std::to_string(kSubmitLimit));
  auto over = Fetch(chunked(kSubmitLimit + 1));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST_F(ServerTest, ChunkLinesAndTrailersAreBounded) {
  Start();
  const std::string head = "POST /submit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk-size line of n bytes: "1;" and an extension filling the rest.
  auto line = [](size_t n) { return "1;e=" + std::string(n - 4, 'x'); };
  // The field takes 7 bytes more than n, for the name, colon, blank and line end.
  auto trailer = [](size_t n) { return "X-T: " + std::string(n, 't') + "\r\n"; };
  struct Case {
    std::string name;
    std::string body;
    std::string status_line;  // empty: read and answered by the handler
  };
  const std::vector<Case> cases = {
      {"line of 4 KiB", line(4096) + "\r\nz\r\n0\r\n\r\n", ""},
      {"line of 4 KiB and one byte", line(4097) + "\r\nz\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request: chunk line too long"},
      {"1 MiB extension", line(1u << 20) + "\r\nz\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request: chunk line too long"},
      {"1 MiB extension on the last chunk", "1\r\nz\r\n0;e=" + std::string(1u << 20, 'x') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request: chunk line too long"},
      {"trailer of 512 KiB", "1\r\nz\r\n0\r\n" + trailer(512u << 10) + "\r\n", ""},
      {"2 MiB trailer", "1\r\nz\r\n0\r\n" + trailer(2u << 20) + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"2 MiB trailer in many fields",
       "1\r\nz\r\n0\r\n" +
           [&] {
             // 64 fields of 32 KiB make 2 MiB. Each is far below the size accepted in one field
             // above, so the bound must apply to the trailer as a whole.
             std::string t;
             for (int i = 0; i < 64; ++i) t += trailer(32u << 10);
             return t;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(head));
    c.Send(tc.body);  // may stop early once the server has answered and closed
    // Rows within the bounds carry a single data byte, so the handler answers with the count "1";
    // extension and trailer bytes are not counted.
    auto r = c.Read();
    ASSERT_TRUE(r);
    if (tc.status_line.empty()) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "1");
      continue;
    }
    EXPECT_EQ(r->status_line, tc.status_line);
    // Skips the nine characters of "HTTP/1.1 ", since these refusals repeat the status text as the
    // body.
    EXPECT_EQ(r->body, tc.status_line.substr(9));
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
}

// The line never ends, so a server that waited for its end before checking the length would never
// answer.
TEST_F(ServerTest, EndlessChunkExtensionIsAnsweredBeforeItEnds) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /submit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;e="));
  // Up to 64 MiB of one extension, stopping once the server has answered.
  const std::string piece(64u << 10, 'x');
  size_t sent = 0;
  bool answered = false;
  // At most 1024 pieces of 64 KiB are sent, which keeps the test finite if the server goes on
  // reading.
  while (sent < (64u << 20)) {
    // A zero timeout only looks whether something has arrived and does not delay the next piece.
    pollfd p{c.FD(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      answered = true;
      break;
    }
    if (!c.Send(piece, 5s)) break;
    sent += piece.size();
  }
  EXPECT_TRUE(answered) << "nothing came back for " << sent << " bytes of extension";
  EXPECT_LT(sent, 64u << 20);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 400 Bad Request: chunk line too long");
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST_F(ServerTest, BodyOverTheServerCapIsTooLargeAndClosesTheConnection) {
  ServerOptions opt;
  // Far below the 5 MiB of /submit, so the announced 4096 bytes can only be refused by the
  // server's own cap.
  opt.max_body_bytes = 1024;
  Start(opt);
  for (bool expect_continue : {false, true}) {
    SCOPED_TRACE(expect_continue ? "with Expect: 100-continue" : "plain");
    RawConn c(port_);
    std::string head = "POST /submit HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n";
    if (expect_continue) head += "Expect: 100-continue\r\n";
    ASSERT_TRUE(c.Send(head + "\r\n"));
    // A client that sends Expect holds its body back until told to go on. If the server did tell
    // it, the first answer read below would be 100 and not 413.
    if (!expect_continue) {
      ASSERT_TRUE(c.Send(std::string(4096, 'z')));
    }
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);  // never "100 Continue" for a body that will not be read
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /submit HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer has to arrive before any body byte is sent; the handler's answer then
  // follows as a second one.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
}

// The header deadline covers the whole phase. Each slow client sends a byte in every round of
// about a second, so a deadline renewed by each byte would never close them.
TEST_F(ServerTest, SlowHeadersAreCutOffWhileOtherRoutesAnswer) {
  ServerOptions opt;
  opt.read_header_timeout = 1s;
  Start(opt);
  constexpr int kSlow = 200;
  std::vector<RawConn> slow;
  // Reserved so that adding clients does not move connections that are already open.
  slow.reserve(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(port_);
    ASSERT_TRUE(slow.back().OK()) << i;
  }
  const std::string request = Get("/livez");
  std::vector<bool> closed(kSlow, false);
  int closed_count = 0;
  int livez_ok = 0;
  // One byte a second from every slow client, for at most 8 rounds.
  for (size_t round = 0; round < 8 && closed_count < kSlow; ++round) {
    for (int i = 0; i < kSlow; ++i) {
      if (closed[i]) continue;
      // A close shows up either as an end of stream or as a failed send, and both count once.
      if (slow[i].PeerClosedNow() || !slow[i].Send(std::string_view(request).substr(round, 1), 1s)) {
        closed[i] = true;
        ++closed_count;
      }
    }
    // Asked in every round, while slow connections may still be open, to show that they do not
    // hold up others.
    auto live = Fetch(Get("/livez"));
    if (live && live->body == "ok") ++livez_ok;
    // Ten ticks of 100 ms make up the second between bytes, and leaving early spares the wait once
    // all are closed.
    for (int tick = 0; tick < 10 && closed_count < kSlow; ++tick) {
      std::this_thread::sleep_for(100ms);
      for (int i = 0; i < kSlow; ++i) {
        if (!closed[i] && slow[i].PeerClosedNow()) {
          closed[i] = true;
          ++closed_count;
        }
      }
    }
  }
  EXPECT_EQ(closed_count, kSlow);
  EXPECT_GE(livez_ok, 1);
  for (int i = 0; i < kSlow; ++i) EXPECT_TRUE(slow[i].Buffered().empty()) << "no answer is sent to a slow client";
  auto live = Fetch(Get("/livez"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body, "ok");
}

TEST_F(ServerTest, BlockedHandlersDoNotStopOtherRoutes) {
  ServerOptions opt;
  opt.worker_threads = 4;  // fewer than the blocked requests: the pool must grow
  Start(opt);
  constexpr int kBlocked = 16;
  std::vector<RawConn> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.emplace_back(port_);
    ASSERT_TRUE(blocked.back().Send(Get("/block")));
  }
  // Going on before all 16 are inside would prove little, as some workers could still be free.
  ASSERT_TRUE(gate_.WaitEntered(kBlocked, 10s));
  // /livez is not on the loop in this test, so each answer needs a worker besides the 16 that are
  // held.
  for (int i = 0; i < 3; ++i) {
    auto live = Fetch(Get("/livez"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->body, "ok");
  }
  gate_.Release();
  for (auto& c : blocked) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  Start();
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send(Get("/wait-cancel")));
    // The handler must be running before the connection goes away, or the close could be noticed
    // before there was a context to cancel.
    ASSERT_TRUE(handler_started_.WaitEntered(1, 10s));
  }  // closed while the handler runs
  // The handler gives up waiting after 10 s, uncanceled.
  ASSERT_TRUE(handler_finished_.WaitEntered(1, 20s));
  // The handler also finishes when its 10 s run out, so reaching the gate is not enough and the
  // reason has to be checked.
  EXPECT_TRUE(canceled_);
}

TEST_F(ServerTest, RequestFieldsAndAnswerDeadline) {
  ServerOptions opt;
  opt.write_timeout = 30s;
  Start(opt);
  // Taken before the request, so the deadline must lie about 30 s after it; the bounds of 25 s and
  // 35 s allow for a slow machine.
  const auto before = std::chrono::steady_clock::now();
  auto r = Fetch(Get("/inspect/../inspect?a=1&b=x%20y", "X-Trace: one\r\nx-trace: two\r\n"));
  ASSERT_TRUE(r);
  // The unclean path is redirected first.
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header.Get("Location"), "/inspect?a=1&b=x%20y");

  r = Fetch(Get("/inspect?a=1&b=x%20y", "X-Trace: one\r\nx-trace: two\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "seen");
  // The handler filled these fields under the same mutex on another thread.
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.method, "GET");
  EXPECT_EQ(seen_.target, "/inspect?a=1&b=x%20y");
  EXPECT_EQ(seen_.path, "/inspect");
  EXPECT_EQ(seen_.raw_query, "a=1&b=x%20y");
  // The target and raw query keep the escape as sent; only the parsed query decodes it.
  EXPECT_EQ(seen_.Query().Get("b"), "x y");
  EXPECT_EQ(seen_.host, "t");
  // Host is moved to its own field and is no longer found among the headers.
  EXPECT_FALSE(seen_.header.Has("Host"));
  // The two spellings of the name count as one header, with the values in the order of arrival.
  EXPECT_EQ(seen_.header.Values("X-Trace"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen_.version, 11);
  EXPECT_TRUE(seen_.remote_addr.starts_with("127.0.0.1:")) << seen_.remote_addr;
  ASSERT_TRUE(seen_deadline_);
  EXPECT_GT(*seen_deadline_, before + 25s);
  EXPECT_LT(*seen_deadline_, before + 35s);
}

TEST_F(ServerTest, AnswerLateBeyondWriteTimeoutClosesTheConnection) {
  ServerOptions opt;
  opt.write_timeout = 300ms;
  Start(opt);
  // Five times the write timeout, so the deadline passes long before the handler has anything to
  // write.
  sleep_for_ = 1500ms;
  RawConn c(port_);
  ASSERT_TRUE(c.Send(Get("/sleep")));
  EXPECT_TRUE(c.WaitClosed(10s));
  // The connection ends without a byte, so the client cannot take a late or partial answer for a
  // real one.
  EXPECT_TRUE(c.Buffered().empty());
  // The handler ran on and the server still answers.
  EXPECT_TRUE(handler_finished_.WaitEntered(1, 10s));
  auto live = Fetch(Get("/livez"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body, "ok");
}

// Closed by its idle deadline, not by a later one of the server (the other
// deadlines here are 30 s): whether the answer was written by a worker on its
// own, which the loop learns of only from its sweeper, or by the loop.
void ExpectIdleConnectionClosed(uint16_t port) {
  RawConn c(port);
  ASSERT_TRUE(c.Send(Get("/livez")));
  // Reading the answer first ensures that the connection is idle and not still waiting for its
  // response.
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed(10s));
}

ServerOptions ShortIdleOptions() {
  ServerOptions opt;
  opt.idle_timeout = 300ms;
  // Long enough that none of them can explain a close within the 10 s the check waits.
  opt.read_header_timeout = opt.read_timeout = opt.write_timeout = 30s;
  return opt;
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  Start(ShortIdleOptions());
  ExpectIdleConnectionClosed(port_);
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosedAfterAnAnswerOnTheLoop) {
  // Must precede Start, which passes the flag on when it registers /livez.
  livez_on_loop_ = true;
  Start(ShortIdleOptions());
  ExpectIdleConnectionClosed(port_);
}

// Only 10 of the 100 announced bytes are sent. The read fails at the deadline, the handler turns
// that into its 400, and the connection closes because the rest of the body is still owed.
TEST_F(ServerTest, BodyNotFinishedWithinReadTimeoutFailsTheRead) {
  ServerOptions opt;
  opt.read_timeout = 500ms;
  Start(opt);
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /submit HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "failed to read body\n");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST_F(ServerTest, HandlerExceptionDropsOnlyItsConnection) {
  Start();
  // One handler throws on a worker and the other on the event loop, where an escaping exception
  // would affect every connection of that loop.
  for (const char* path : {"/throw", "/loop-throw"}) {
    SCOPED_TRACE(path);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(Get(path)));
    EXPECT_TRUE(c.WaitClosed(10s));
    EXPECT_TRUE(c.Buffered().empty());
    auto live = Fetch(Get("/livez"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->body, "ok");
  }
}

TEST_F(ServerTest, NeverBlockingRoutesAnswerOnTheLoop) {
  livez_on_loop_ = true;
  ServerOptions opt;
  opt.worker_threads = 1;
  // Keeps the pool from growing, which would otherwise provide a free worker and hide a request
  // that had left the loop.
  opt.max_worker_threads = 1;
  Start(opt);
  // The only worker is held: what still answers never left the loop.
  RawConn blocked(port_);
  ASSERT_TRUE(blocked.Send(Get("/block")));
  // From here on a request that needs a worker would have to wait until the gate opens.
  ASSERT_TRUE(gate_.WaitEntered(1, 10s));
  {
    RawConn c(port_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send(Get("/livez")));
      auto r = c.Read();
      ASSERT_TRUE(r) << "request " << i;
      EXPECT_EQ(r->body, "ok");
    }
    ASSERT_TRUE(c.Send(Get("/livez", "", "HEAD")));
    auto head = c.Read(10s, /*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header.Get("Content-Length"), "2");
    ASSERT_TRUE(c.Send(Get("/nowhere") + Get("/a/../livez")));  // the router's own answers
    auto nf = c.Read();
    auto moved = c.Read();
    ASSERT_TRUE(nf && moved);
    EXPECT_EQ(nf->status, 404);
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->header.Get("Location"), "/livez");
  }
  gate_.Release();
  auto released = blocked.Read();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");

  // Pipelined requests alternating between the loop and the workers keep their order.
  RawConn c(port_);
  // The 8 MiB answer in the middle cannot be written at once, so the /hello after it shows that a
  // worker's answer waits until the loop has finished sending.
  ASSERT_TRUE(c.Send(Get("/livez") + Get("/hello") + Get("/livez") + Get("/loop-big") + Get("/hello")));
  for (const std::string& want : {std::string("ok"), std::string("hello"), std::string("ok"),
                                  std::string(kBigAnswer, 'b'), std::string("hello")}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    // Comparing the sizes first gives a readable failure; the content check below prints nothing
    // of the body.
    EXPECT_EQ(r->body.size(), want.size());
    EXPECT_TRUE(r->body == want);
  }
  // The last answer of a connection still closes it.
  ASSERT_TRUE(c.Send(Get("/livez", "Connection: close\r\n")));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST_F(ServerTest, ManyClientsMixingKeepAlivePipeliningAndAbruptCloses) {
  ManyClientsMixingKeepAlivePipeliningAndAbruptCloses();
}

TEST_F(ServerTest, ManyClientsWithLivezOnTheLoop) {
  // The same load again, now with /livez answered by the loop while /hello still goes to workers,
  // so pipelined requests cross between the two.
  livez_on_loop_ = true;
  ManyClientsMixingKeepAlivePipeliningAndAbruptCloses();
}

// Eight clients open a new connection per round and rotate through four behaviours. Failures are
// only counted in the threads and judged after all have been joined.
void ServerTest::ManyClientsMixingKeepAlivePipeliningAndAbruptCloses() {
  Start();
  constexpr int kClients = 8;
  constexpr int kRounds = 60;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      for (int round = 0; round < kRounds; ++round) {
        RawConn c(port_);
        if (!c.OK()) {
          ++wrong;
          continue;
        }
        // Shifting by the client's number makes the clients do different things at the same time.
        // Over 60 rounds each client does every kind 15 times.
        const int kind = (id + round) % 4;
        if (kind == 0) {  // sequential keep-alive
          for (int i = 0; i < 3; ++i) {
            if (!c.Send(Get("/livez"))) break;
            auto r = c.Read();
            if (r && r->body == "ok")
              ++answered;
            else
              ++wrong;
          }
        } else if (kind == 1) {  // pipelined
          // A failed send is not counted as wrong, but it leaves the total of answers short and so
          // still fails the test.
          if (!c.Send(Get("/hello") + Get("/livez") + Get("/hello"))) continue;
          for (const char* want : {"hello", "ok", "hello"}) {
            auto r = c.Read();
            if (r && r->body == want)
              ++answered;
            else
              ++wrong;
          }
        } else if (kind == 2) {  // gone before the answer
          (void)c.Send(Get("/livez"));
          // Nothing is counted here, as no answer can be expected; the server only has to survive
          // writing to a closed peer.
          c.Close();
        } else {  // half-closed after the request: the answer still comes
          if (!c.Send(Get("/livez", "Connection: close\r\n"))) continue;
          // The end of input must not be taken for a client that has gone away, because its
          // reading side is still open.
          c.ShutdownWrite();
          auto r = c.Read();
          if (r && r->body == "ok")
            ++answered;
          else
            ++wrong;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  // Each kind runs 480 / 4 = 120 times and yields 3, 3, 0 and 1 answers, so 120 * 7 = 840 are due.
  EXPECT_EQ(answered, kClients * kRounds / 4 * 7);
  auto live = Fetch(Get("/livez"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body, "ok");
}

TEST_F(ServerTest, ListenFailureIsReported) {
  Start();
  ServerOptions opt;
  // The port is held by the fixture's running server, so binding it again must fail.
  opt.address = "127.0.0.1:" + std::to_string(port_);
  opt.handler = [](ResponseWriter&, const Request&) {};
  Server second(std::move(opt));
  auto st = second.Listen();
  ASSERT_FALSE(st);
  // Worded as the platform words it, lower case.
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(ServerTest, ServeReturnsServerClosedAfterClose) {
  Start();
  ServerOptions opt;
  opt.address = "127.0.0.1:0";
  opt.handler = [](ResponseWriter&, const Request&) {};
  Server other(std::move(opt));
  ASSERT_TRUE(other.Listen());
  Status served;
  // Serve blocks until the server is closed, so it needs a thread of its own.
  std::thread t([&] { served = other.Serve(); });
  // Counts only a complete answer as live, since a connection could be accepted by the system
  // before Serve handles it.
  auto live = [&] {
    RawConn c(other.Port());
    return c.Send(Get("/x")) && c.Read().has_value();
  };
  // Closing before Serve is running would test a different case, so this retries up to 200 times,
  // 10 ms apart.
  for (int i = 0; i < 200 && !live(); ++i) std::this_thread::sleep_for(10ms);
  other.Close();
  // The result is written by the other thread and may be read only after the join.
  t.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed()));
}

}  // namespace
}  // namespace gw::transport::server_test

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/github_failure.hpp"
#include "github/client.hpp"

namespace gw::github {
namespace {

// A keep-alive HTTP server on loopback that resets its first connection when
// the second request arrives on it: having read only that request's head (as a
// server that closed the connection while it sat idle in the client's cache), or
// having read it whole (as a server that acted on it and was then cut off, by a
// reset or by an orderly close; or closed, after which it takes no connection).
class ResettingServer {
 public:
  enum class Reset { kAfterHead, kAfterWholeRequest, kCloseAfterWholeRequest, kCloseAndStopListening, kNever };
  explicit ResettingServer(Reset reset = Reset::kAfterHead) : reset_(reset) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ResettingServer() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int Connections() const { return connections_; }
  // Requests read whole, head and body: the ones the server could act on.
  int CompleteRequests() const { return complete_; }
  // Each request read whole, head and body, as it came.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool Readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Run() {
    while (Readable(listen_fd_)) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      Serve(fd, connections_ == 1);
      if (reset_ == Reset::kCloseAndStopListening) {
        ::close(listen_fd_);  // a new connection is refused
        listen_fd_ = -1;
        return;
      }
    }
  }

  void Serve(int fd, bool reset_second) {
    std::string in;
    char buf[65536];
    for (int n = 1;; ++n) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!Readable(fd)) return Close(fd, false);
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return Close(fd, false);
        in.append(buf, size_t(got));
      }
      if (reset_second && n == 2 && reset_ == Reset::kAfterHead) return Close(fd, true);
      if (reset_ == Reset::kNever) reset_second = false;
      size_t body = 0;
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
        body = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
      while (in.size() < head_end + 4 + body) {
        if (!Readable(fd)) return Close(fd, false);
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return Close(fd, false);
        in.append(buf, size_t(got));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(in.substr(0, head_end + 4 + body));
      }
      in.erase(0, head_end + 4 + body);
      ++complete_;
      if (reset_second && n == 2) return Close(fd, reset_ == Reset::kAfterWholeRequest);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size())) return Close(fd, false);
    }
  }

  static void Close(int fd, bool reset) {
    if (reset) {
      linger l{1, 0};  // an RST, not a FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }

  Reset reset_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> complete_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// A request on a cached connection that the server drops goes again on a new
// connection only when a repeat is harmless: a GET, or a write marked
// repeatable. Any other write of which a byte went out is handed back as an
// exchange whose answer was lost, never sent a second time (curl would resend it
// on its own); so is a repeatable one whose second try cannot connect.
TEST(HttpTransportTest, OnlyARepeatableRequestGoesAgainOnADroppedCachedConnection) {
  using Reset = ResettingServer::Reset;
  struct Case {
    const char* name;
    std::string method;
    size_t body_size;  // 0: no body
    bool produced;     // made while sent, so a resend must start it over
    bool repeatable;
    Reset reset;
    bool resent;
  } cases[] = {
      {"GET dropped after its head", "GET", 0, false, false, Reset::kAfterHead, true},
      {"GET dropped after it was read", "GET", 0, false, false, Reset::kAfterWholeRequest, true},
      {"POST cut while sending", "POST", 8 << 20, false, false, Reset::kAfterHead, false},
      {"produced POST cut while sending", "POST", 8 << 20, true, false, Reset::kAfterHead, false},
      {"POST dropped after it was read", "POST", 100, false, false, Reset::kAfterWholeRequest, false},
      {"produced POST dropped after it was read", "POST", 100, true, false, Reset::kAfterWholeRequest, false},
      {"PATCH dropped after it was read", "PATCH", 30, false, false, Reset::kAfterWholeRequest, false},
      {"POST closed after it was read", "POST", 100, false, false, Reset::kCloseAfterWholeRequest, false},
      {"produced POST closed after it was read", "POST", 100, true, false, Reset::kCloseAfterWholeRequest, false},
      {"GET closed after it was read", "GET", 0, false, false, Reset::kCloseAfterWholeRequest, true},
      {"repeatable POST dropped after it was read", "POST", 100, false, true, Reset::kAfterWholeRequest, true},
      {"repeatable POST closed after it was read", "POST", 100, false, true, Reset::kCloseAfterWholeRequest, true},
      {"repeatable produced POST closed after it was read", "POST", 100, true, true, Reset::kCloseAfterWholeRequest,
       true},
      {"repeatable large produced POST cut while sending", "POST", 8 << 20, true, true, Reset::kAfterHead, true},
      {"repeatable PATCH closed after it was read", "PATCH", 30, false, true, Reset::kCloseAfterWholeRequest, true},
      {"repeatable POST closed, no new connection", "POST", 100, false, true, Reset::kCloseAndStopListening, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResettingServer server(c.reset);
    HttpRequest req;
    req.method = c.method;
    req.repeatable = c.repeatable;
    req.url = server.URL();
    if (c.body_size != 0 && !c.produced) req.body = std::string(c.body_size, 'x');
    if (c.produced) {
      req.body_producer = BodyProducer{c.body_size, [](uint64_t, std::span<char> out) {
                                         std::fill(out.begin(), out.end(), 'x');
                                         return out.size();
                                       }};
    }
    CallLimits limits;
    ASSERT_TRUE(Send(Context::Background(), req, limits, "first").has_value());
    auto second = Send(Context::Background(), req, limits, "second");
    const int read_whole = c.reset == Reset::kAfterHead ? 0 : 1;
    if (c.resent) {
      ASSERT_TRUE(second.has_value()) << second.error().Message();
      EXPECT_EQ(second->status, 200);
      EXPECT_EQ(server.Connections(), 2);
      EXPECT_EQ(server.CompleteRequests(), 2 + read_whole);
      continue;
    }
    ASSERT_FALSE(second.has_value());
    const auto* t = second.error().As<TransportError>();
    ASSERT_NE(t, nullptr) << second.error().Message();
    EXPECT_EQ(t->How(), core::GitHubTransport::kAnswerLost) << second.error().Message();
    EXPECT_EQ(server.CompleteRequests(), 1 + read_whole) << "the write went out a second time";
  }
}

// One thread's exchanges share a transfer handle: nothing of one (its method,
// body, headers, redirects) may reach the next.
TEST(HttpTransportTest, ExchangesOnOneThreadCarryNothingOfTheLast) {
  ResettingServer server(ResettingServer::Reset::kNever);
  auto produced = [](size_t size) {
    return BodyProducer{size, [](uint64_t, std::span<char> out) {
                          std::fill(out.begin(), out.end(), 'p');
                          return out.size();
                        }};
  };
  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::optional<size_t> produced;  // a produced body of this size
    bool probe_header;
    std::string want_body;
  } cases[] = {
      {"POST", std::string("first"), std::nullopt, true, "first"},
      {"GET", std::nullopt, std::nullopt, false, ""},
      {"PATCH", std::nullopt, size_t(100 << 10), true, std::string(100 << 10, 'p')},  // streamed
      {"DELETE", std::nullopt, std::nullopt, false, ""},
      {"PUT", std::nullopt, size_t(10), false, std::string(10, 'p')},  // made whole
      {"GET", std::nullopt, std::nullopt, false, ""},
      {"POST", std::nullopt, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server.URL();
    req.body = c.body;
    if (c.produced) req.body_producer = produced(*c.produced);
    if (c.probe_header) req.headers.emplace_back("X-Probe", "1");
    auto resp = Send(Context::Background(), req, CallLimits{}, "probe");
    ASSERT_TRUE(resp.has_value()) << c.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("exchange {} ({})", i, c.method));
    const std::string& r = requests[i];
    const size_t head_end = r.find("\r\n\r\n");
    const std::string head = r.substr(0, head_end + 2);
    EXPECT_TRUE(head.starts_with(std::string(c.method) + " /x HTTP/1.1\r\n")) << head;
    EXPECT_EQ(r.substr(head_end + 4), c.want_body);
    EXPECT_EQ(head.find("X-Probe: 1\r\n") != std::string::npos, c.probe_header) << head;
    const bool has_body = c.body || c.produced || std::string_view(c.method) == "POST";
    const std::string length = "Content-Length: " + std::to_string(c.want_body.size()) + "\r\n";
    EXPECT_EQ(head.find("Content-Length") != std::string::npos, has_body) << head;
    if (has_body) {
      EXPECT_NE(head.find(length), std::string::npos) << head;
    }
  }
  EXPECT_EQ(server.Connections(), 1);
}

// A producer that stops short fails the call instead of sending a cut body,
// whether the body is small enough to be made before sending or is streamed.
TEST(HttpTransportTest, ShortProducedBodyFailsTheCall) {
  for (size_t size : {size_t(100), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    ResettingServer server;
    HttpRequest req;
    req.method = "POST";
    req.url = server.URL();
    req.body_producer = BodyProducer{size, [size](uint64_t offset, std::span<char> out) -> size_t {
                                       if (offset >= size / 2) return 0;
                                       size_t n = std::min<size_t>(out.size(), size / 2 - size_t(offset));
                                       std::fill_n(out.begin(), n, 'x');
                                       return n;
                                     }};
    auto resp = Send(Context::Background(), req, CallLimits{}, "short");
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(server.CompleteRequests(), 0);
  }
}

}  // namespace
}  // namespace gw::github

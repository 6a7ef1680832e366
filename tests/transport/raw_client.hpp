#pragma once
// A blocking loopback HTTP/1.1 client over raw sockets, for server tests that
// need exact bytes, slow senders and half-closed connections. Every wait is
// bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/header.hpp"

namespace gw::transport::testing {

struct RawResponse {
  int status = 0;
  std::string status_line;
  gw::transport::Header header;
  std::string body;
};

class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  RawConn& operator=(RawConn&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    return *this;
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { Close(); }

  bool OK() const { return fd_ >= 0; }
  int FD() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Sends all of data (bounded by timeout); false on error.
  bool Send(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT, until)) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Reads one response. For a HEAD request pass head = true (no body follows).
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10), bool head = false) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(until)) return std::nullopt;
    }
    RawResponse r;
    std::string_view head_text(buf_.data(), end);
    size_t line_end = head_text.find("\r\n");
    r.status_line = std::string(head_text.substr(0, line_end));
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        r.header.Add(line.substr(0, colon), v);
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    buf_.erase(0, end + 4);
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (const std::string* cl = r.header.Find("Content-Length")) {
      size_t n = std::stoul(*cl);
      while (buf_.size() < n) {
        if (!Fill(until)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    // No length: the body runs to the end of the connection.
    while (Fill(until)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // True once the peer has closed the connection (EOF or reset) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!Wait(POLLIN, until)) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
      if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Non-blocking check: has the peer closed (EOF or reset) already?
  bool PeerClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    buf_.append(tmp, static_cast<size_t>(n));
    return false;
  }

  const std::string& Buffered() const { return buf_; }

 private:
  bool Wait(short events, std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
      return false;
    }
  }

  // Appends what arrives; false on EOF, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point until) {
    if (!Wait(POLLIN, until)) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;
  }

  int fd_ = -1;
  std::string buf_;
};

// "GET <target> HTTP/1.1\r\nHost: t\r\n<extra>\r\n"
inline std::string Get(std::string_view target, std::string_view extra = {}, std::string_view method = "GET") {
  std::string r(method);
  r += " ";
  r += target;
  r += " HTTP/1.1\r\nHost: t\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

}  // namespace gw::transport::testing

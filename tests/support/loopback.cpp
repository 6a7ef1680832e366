/*
 * Gets free loopback ports from the kernel, and builds a listener whose one-place accept queue is
 * taken by a connection of its own. A bind to port 0 makes the kernel choose, and getsockname
 * reads the choice back. The constructor goes from listener to filler to a poll that confirms the
 * filler is queued; both descriptors then stay open until Close.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace gw::testing {

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

UnacceptedListener::UnacceptedListener() {
  // The message is built before Close, whose calls may overwrite errno. Close has to run here
  // because a constructor that throws gets no destructor call.
  auto fail = [this](const char* what) {
    std::string err = std::string("unaccepted listener: ") + what + ": " + std::strerror(errno);
    Close();
    throw std::runtime_error(err);
  };
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 leaves room for one connection.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("listen");
  }
  port_ = ntohs(addr.sin_port);
  filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  // The listener turns readable once the filler sits in its queue, full from then on.
  pollfd queued{.fd = listener_, .events = POLLIN, .revents = 0};
  // poll returns 0 after ten seconds without a queued connection, which also ends in the throw.
  if (::poll(&queued, 1, 10'000) != 1) fail("the first connection never reached the queue");
}

UnacceptedListener::~UnacceptedListener() { Close(); }

void UnacceptedListener::Close() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
  // Back to -1, so a second Close closes nothing.
  filler_ = listener_ = -1;
}

}  // namespace gw::testing

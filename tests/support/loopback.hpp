#pragma once
// Ports for the servers a test starts, and a port no server answers on.

#include <cstdint>

namespace gw::testing {

// A loopback port that was free a moment ago (the configuration refuses port 0);
// 0 when none could be had.
uint16_t FreeLoopbackPort();

// A loopback listener that never accepts, its accept queue already full: the
// kernel drops every further SYN, so a connection to Port() stays unfinished
// until the caller's own limit ends it. Throws when it cannot be set up.
class UnacceptedListener {
 public:
  UnacceptedListener();
  ~UnacceptedListener();
  UnacceptedListener(const UnacceptedListener&) = delete;
  UnacceptedListener& operator=(const UnacceptedListener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void Close();

  int listener_ = -1;
  int filler_ = -1;  // the connection that fills the queue
  uint16_t port_ = 0;
};

}  // namespace gw::testing

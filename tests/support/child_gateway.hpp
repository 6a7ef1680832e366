#pragma once
// The gateway in a process of its own (gateway_test_child, built from
// tests/support/gateway_child_main.cpp), pointed at a fake GitHub that runs in
// the calling process, so that a test or benchmark can kill it and start it again
// on the same data directory.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_github.hpp"

namespace gw::fakes {

// The path of the gateway_test_child executable in a build directory.
std::string ChildGatewayExecutable(const std::string& build_dir);

class ChildGateway {
 public:
  struct Options {
    std::string executable;        // ChildGatewayExecutable(...)
    std::string data_dir;          // state.db lives in data_dir + "/data"
    std::string app_key_pem_file;  // the App's private key, as the fake knows it
    std::string pepper;
    std::string allowed_repos;
    std::vector<std::string> extra_env;  // "NAME=value"
    bool discard_stderr = false;         // its request log lines, for one
  };

  // Starts the child on a free loopback port (a few attempts); Port() is 0 when
  // it did not start within 15 s.
  ChildGateway(const Options& options, const FakeGitHub& fake);
  ~ChildGateway();
  ChildGateway(const ChildGateway&) = delete;
  ChildGateway& operator=(const ChildGateway&) = delete;

  uint16_t Port() const { return port_; }
  pid_t PID() const { return pid_; }

  // SIGKILL, and waits for it.
  void Kill();
  // Ends its standard input: it closes its server and store and exits.
  void Stop();

 private:
  void Start(const Options& options, const FakeGitHub& fake, uint16_t port);
  void Reap();

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  uint16_t port_ = 0;
};

}  // namespace gw::fakes

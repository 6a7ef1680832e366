/*
 * Runs the gateway executable as a child process joined to the caller by two pipes: one whose
 * closing asks the child to end, one that carries its ready line back. The constructor repeats
 * Start until port_ is set. Kill and Stop both finish in Reap, which waits for the process and
 * resets the descriptors, so pid_ above 0 means a child that still has to be waited for.
 */
#include "support/child_gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "support/loopback.hpp"

namespace gw::fakes {

std::string ChildGatewayExecutable(const std::string& build_dir) { return build_dir + "/gateway_test_child"; }

ChildGateway::ChildGateway(const Options& options, const FakeGitHub& fake) {
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) Start(options, fake, testing::FreeLoopbackPort());
}

ChildGateway::~ChildGateway() { Stop(); }

void ChildGateway::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap();
}

void ChildGateway::Stop() {
  // Reap sets pid_ to -1, so the destructor does nothing more after an earlier Kill or Stop.
  if (pid_ <= 0) return;
  ::close(stdin_);
  // Forgotten at once so that Reap does not close the same number a second time.
  stdin_ = -1;
  Reap();
}

void ChildGateway::Start(const Options& options, const FakeGitHub& fake, uint16_t port) {
  std::vector<std::string> env = {
      "CORVANE_PREVIEW_MODE=1",
      "CORVANE_HTTP_ADDR=127.0.0.1:" + std::to_string(port),
      "CORVANE_STATE_DB_PATH=" + options.data_dir + "/data/state.db",
      "CORVANECTL_SECRET_PEPPER=" + options.pepper,
      "CORVANE_ALLOWED_REPOS=" + options.allowed_repos,
      "GW_TEST_GITHUB_URL=" + fake.BaseURL(),
      "GW_TEST_GITHUB_APP_ID=" + std::to_string(fake.AppID()),
      "GW_TEST_GITHUB_KEY_FILE=" + options.app_key_pem_file,
  };
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // envp only points into the strings of env, so env must not change from here to execve. This
  // list is the child's whole environment; nothing is inherited from the caller's.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = options.executable;
  char* argv[] = {arg0.data(), nullptr};
  pid_ = ::fork();
  // The child has to drop its copy of the input pipe's write end, or closing stdin_ in Stop would
  // never reach it as end of input.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    if (options.discard_stderr) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
    }
    ::execve(arg0.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  // "ready <port>" on its standard output.
  std::string line;
  pollfd p{stdout_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polling in slices of 100 ms lets the deadline be tested between them, and a line that arrives
  // in pieces is gathered until its newline. A read of 0 means the child closed its output, which
  // ends the wait early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("ready ", 0) == 0) {
    // With "ready 8080\n", substr(6) leaves "8080\n" and stoi stops at the newline.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
  } else {
    Kill();  // the port was taken meanwhile, or it failed: the caller tries again
  }
}

void ChildGateway::Reap() {
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  stdin_ = stdout_ = -1;
}

}  // namespace gw::fakes

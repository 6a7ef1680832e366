// Peak memory of the documents route: the gateway (its own process, preview mode,
// wired as start-up wires it) serves a 200 MiB Markdown document whole, then in
// ranges, to a client that reads slowly enough that the socket, not the file,
// sets the pace. The child's peak resident memory (VmHWM) when idle and after the
// downloads is printed; the goal is a peak within a few MiB of the idle one, that
// is, the file is streamed and never held.
//
// With BENCH_DOCS_COMPARE set to another gateway_test_child (built from the
// revision before, say), each round runs both, in alternating order, on the same
// file, each in a fresh process.
//
// Environment: BENCH_DOCS_MIB (file size, default 200), BENCH_DOCS_ROUNDS
// (default 3), BENCH_DOCS_COMPARE. Flags of Google Benchmark (as bench/run.sh
// passes them) are ignored.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/child_gateway.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace gw;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "docs_route_bench: %s\n", what.c_str());
  std::exit(1);
}

long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// One GET (or HEAD) on a fresh connection; the status and the body's byte count,
// read in small pieces and dropped.
struct Fetched {
  int status = 0;
  uint64_t body_bytes = 0;
};
std::optional<Fetched> Fetch(uint16_t port, const std::string& method, const std::string& path,
                             const std::string& extra = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  // A small receive buffer: the server meets a slow reader, not a sink.
  int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}\r\n", method, path, extra);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return std::nullopt;
  std::string head;
  Fetched out;
  std::vector<char> buf(16 << 10);
  bool in_body = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      out.body_bytes += static_cast<uint64_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      out.body_bytes = head.size() - end - 4;
      if (head.size() > 12) out.status = std::atoi(head.c_str() + 9);
    }
  }
  ::close(fd);
  return out;
}

struct Run {
  long idle_hwm_kib = 0;
  long peak_hwm_kib = 0;
};

Run Measure(const std::string& executable, const std::string& dir, const fakes::FakeGitHub& fake, uint64_t size) {
  fakes::ChildGateway::Options options;
  options.executable = executable;
  options.data_dir = dir;
  options.app_key_pem_file = dir + "/app.pem";
  options.pepper = "docs-bench-pepper";
  options.allowed_repos = "acme/widgets";
  options.extra_env = {"CORVANE_DASHBOARD_DOCS_DIR=" + dir + "/docs"};
  options.discard_stderr = true;
  fakes::ChildGateway gw(options, fake);
  if (gw.Port() == 0) Die("the gateway did not start: " + executable);
  // Once through the route with a small file, so that idle means warm.
  auto small = Fetch(gw.Port(), "GET", "/dashboard/docs/velmora/small.md");
  if (!small || small->status != 200) Die("small document not served");
  Run run;
  run.idle_hwm_kib = StatusKiB(gw.PID(), "VmHWM:");

  auto whole = Fetch(gw.Port(), "GET", "/dashboard/docs/velmora/big.md");
  if (!whole || whole->status != 200 || whole->body_bytes != size) {
    Die(fmt::format("whole document: status {} and {} of {} bytes", whole ? whole->status : 0,
                    whole ? whole->body_bytes : 0, size));
  }
  const std::string half = fmt::format("Range: bytes={}-\r\n", size / 2);
  auto ranged = Fetch(gw.Port(), "GET", "/dashboard/docs/velmora/big.md", half);
  if (!ranged || (ranged->status != 206 && ranged->status != 200)) Die("ranged document not served");
  auto head = Fetch(gw.Port(), "HEAD", "/dashboard/docs/velmora/big.md");
  if (!head || head->status != 200) Die("HEAD not answered");
  run.peak_hwm_kib = StatusKiB(gw.PID(), "VmHWM:");
  gw.Stop();
  return run;
}

}  // namespace

int main(int, char**) {
  const char* mib_env = std::getenv("BENCH_DOCS_MIB");
  const uint64_t mib = mib_env != nullptr && std::atol(mib_env) > 0 ? static_cast<uint64_t>(std::atol(mib_env)) : 200;
  const char* rounds_env = std::getenv("BENCH_DOCS_ROUNDS");
  const int rounds = rounds_env != nullptr && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 3;
  const char* compare = std::getenv("BENCH_DOCS_COMPARE");

  fakes::FakeGitHub fake;
  fake.Install("acme/widgets");
  char tmpl[] = "/tmp/gw-docs-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/docs");
  { std::ofstream(dir + "/app.pem") << fakes::SharedTestKeys().private_pkcs1_pem; }
  { std::ofstream(dir + "/docs/small.md") << "# small\n"; }
  const uint64_t size = mib << 20;
  {
    // Real bytes, not a sparse file, written once: the page cache holds them for the rounds.
    std::ofstream big(dir + "/docs/big.md", std::ios::binary);
    std::string block(1 << 20, 'm');
    for (uint64_t i = 0; i < mib; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!big) Die("cannot write the document");
  }

  struct Subject {
    std::string name, executable;
  };
  std::vector<Subject> subjects = {{"this build", fakes::ChildGatewayExecutable(GATEWAY_BINARY_DIR)}};
  if (compare != nullptr && *compare != '\0') subjects.push_back({"compared", compare});
  std::printf("docs_route_bench: a %lu MiB document served whole, from its middle and to HEAD; %d rounds\n",
              static_cast<unsigned long>(mib), rounds);
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < subjects.size(); ++k) {
      const Subject& s = subjects[(round % 2 == 0) ? k : subjects.size() - 1 - k];
      Run r = Measure(s.executable, dir, fake, size);
      const double growth = static_cast<double>(r.peak_hwm_kib - r.idle_hwm_kib) / 1024.0;
      std::printf(
          "docs_route_bench: round %d %-10s peak memory idle %.1f MiB, after the downloads %.1f MiB: growth %.1f "
          "MiB (goal: under 8 MiB: %s)\n",
          round + 1, s.name.c_str(), r.idle_hwm_kib / 1024.0, r.peak_hwm_kib / 1024.0, growth,
          growth < 8.0 ? "met" : "MISSED");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}

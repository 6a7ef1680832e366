// Soak: the gateway (as its own process, wired as start-up wires it) under mixed
// traffic against the fake GitHub for a set time, a minute by default:
// - agents on keep-alive connections: admitted writes, replays of them under
//   their keys ("Reused"), writes the repository policy refuses, new and
//   replayed, and submissions with a wrong runner key;
// - slow clients that trickle each request out in small pieces;
// - idle clients that open connections and send nothing.
// At every interval it prints the requests per second, the p99 latency of the
// agents' requests and the gateway's resident memory (VmRSS). At the end it
// compares the memory after the warm-up (the first third of the run, while the
// allocator's arenas and SQLite's page caches fill) with the
// highest seen later, and the other figures of the first third of the intervals
// after the warm-up with the last third; each goal is flat within 10%. Any answer
// the traffic did not ask for is counted and fails the run.
//
// Environment: BENCH_SOAK_SECONDS (default 60), BENCH_SOAK_INTERVAL (seconds,
// default 5). Flags of Google Benchmark (as bench/run.sh passes them) are ignored.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "gateway/runner_keys.hpp"
#include "stats.hpp"
#include "store/store.hpp"
#include "support/child_gateway.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace {

using gw::bench::Median;

using namespace gw;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRepo = "acme/widgets";
constexpr std::string_view kPepper = "soak-pepper";
constexpr int kAgents = 6;
constexpr int kSlowClients = 2;
constexpr int kIdleClients = 32;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "soak_bench: %s\n", what.c_str());
  std::exit(1);
}

double EnvSeconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atof(v) > 0 ? std::atof(v) : fallback;
}

long RSSKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The process's user and system CPU time, in seconds.
double CPUSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How a figure moved from the first third of the intervals after warm-up to
// the last third (the median of each, so that one interval the machine slowed
// does not decide it), and whether it stayed within 10 % on the side where it
// would show the gateway degrading (fewer requests, a higher p99, more CPU per
// request).
void PrintDrift(const char* what, const std::vector<double>& figures, bool higher_is_worse) {
  if (figures.empty()) {
    std::printf("soak_bench: %s: no interval after warm-up (goal within 10%%: MISSED)\n", what);
    return;
  }
  const size_t k = std::max<size_t>(1, figures.size() / 3);
  const double first = Median({figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(k)});
  const double last = Median({figures.end() - static_cast<std::ptrdiff_t>(k), figures.end()});
  const double change = first > 0 ? 100.0 * (last - first) / first : 0;
  const bool met = first > 0 && (higher_is_worse ? change <= 10.0 : change >= -10.0);
  std::printf(
      "soak_bench: %s first after warm-up %.2f, last %.2f (medians of %zu intervals each), %+.1f%% (goal within "
      "10%%: %s)\n",
      what, first, last, k, change, met ? "met" : "MISSED");
}

std::string Intent(const std::string& head, const std::string& path, const std::string& payload) {
  return fmt::format(R"({{"operation":"write","target_repo":"{}","target_branch":"main","snapshot_hash":"{}",)"
                     R"("file_path":"{}","source_state":"absent","payload":"{}"}})",
                     kRepo, head, path, gocompat::EncodeBase64Std(payload));
}

// What the run counts, shared by every client thread.
struct Tally {
  std::mutex mu;
  std::vector<double> latencies_ms;  // agents' requests of the current interval
  long requests = 0;                 // every answered request of the interval, slow ones included
  long admitted = 0, reused = 0, refused = 0, unauthorized = 0, slow = 0;
  long unexpected = 0;
  std::vector<std::string> samples;  // the first unexpected answers

  void Unexpected(std::string what) {
    std::lock_guard lock(mu);
    ++unexpected;
    if (samples.size() < 5) samples.push_back(std::move(what));
  }
};

// One agent: a keep-alive connection and a fixed mix of kinds, in turn.
void Agent(int id, uint16_t port, const std::string& token, const std::string& head, const std::atomic<bool>& stop,
           Tally& tally) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_read_timeout(60, 0);
  std::vector<std::string> admitted_paths;
  std::vector<std::string> refused_paths;
  for (long i = 0; !stop.load(); ++i) {
    const int kind = static_cast<int>(i % 20);
    std::string path, key, auth = "Bearer " + token;
    int want_status = 200;
    std::string want_decision;
    if (kind < 8) {  // a new admitted write
      path = fmt::format("docs/soak-{}-{}.md", id, i);
      want_decision = "Admitted";
    } else if (kind < 12 && !admitted_paths.empty()) {  // its replay
      path = admitted_paths[static_cast<size_t>(i) % admitted_paths.size()];
      want_decision = "Reused";
    } else if (kind < 15 || refused_paths.empty()) {  // refused by the policy
      path = fmt::format("src/soak-{}-{}.go", id, i);
      want_status = 403;
      want_decision = "Blocked";
    } else if (kind < 17) {  // a refusal replayed
      path = refused_paths[static_cast<size_t>(i) % refused_paths.size()];
      want_status = 403;
      want_decision = "Blocked";
    } else {  // a wrong key
      path = fmt::format("docs/soak-{}-{}.md", id, i);
      auth = "Bearer cvn_live_0000000000000000_" + std::string(64, '0');
      want_status = 401;
    }
    key = "soak-" + core::SHA256Hex(path).substr(0, 24);
    httplib::Headers h{{"Authorization", auth}, {"X-Idempotency-Key", key}};
    const auto t0 = Clock::now();
    auto res = c.Post("/api/v1/submit", h, Intent(head, path, "soak " + path + "\n"), "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!res) {
      if (!stop.load()) tally.Unexpected("agent request failed: " + httplib::to_string(res.error()));
      continue;
    }
    const bool decision_ok =
        want_decision.empty() || res->body.find("\"decision\":\"" + want_decision + "\"") != std::string::npos;
    if (res->status != want_status || !decision_ok) {
      tally.Unexpected(
          fmt::format("wanted {} {}, got {}: {:.200}", want_status, want_decision, res->status, res->body));
      continue;
    }
    if (kind < 8) admitted_paths.push_back(path);
    if (want_status == 403 && kind < 15) refused_paths.push_back(path);
    // Replays pick from a window of recent ones, so the lists stay small.
    if (admitted_paths.size() > 64) admitted_paths.erase(admitted_paths.begin());
    if (refused_paths.size() > 64) refused_paths.erase(refused_paths.begin());
    std::lock_guard lock(tally.mu);
    tally.latencies_ms.push_back(ms);
    ++tally.requests;
    if (want_decision == "Admitted") ++tally.admitted;
    if (want_decision == "Reused") ++tally.reused;
    if (want_decision == "Blocked") ++tally.refused;
    if (want_status == 401) ++tally.unauthorized;
  }
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sends each request in 64-byte pieces, 20 ms apart, then reads
// the whole answer; every request is a write the policy refuses.
void SlowClient(int id, uint16_t port, const std::string& token, const std::string& head, const std::atomic<bool>& stop,
                Tally& tally) {
  for (long i = 0; !stop.load(); ++i) {
    const std::string body = Intent(head, fmt::format("src/slow-{}-{}.go", id, i), "slow\n");
    const std::string request = fmt::format(
        "POST /api/v1/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        token, body.size(), body);
    int fd = Connect(port);
    if (fd < 0) {
      tally.Unexpected("slow client could not connect");
      std::this_thread::sleep_for(100ms);
      continue;
    }
    bool sent = true;
    for (size_t off = 0; off < request.size() && !stop.load(); off += 64) {
      const size_t n = std::min<size_t>(64, request.size() - off);
      if (::send(fd, request.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
        sent = false;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while (sent && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (stop.load()) break;
    if (answer.rfind("HTTP/1.1 403", 0) != 0) {
      tally.Unexpected(fmt::format("slow client got: {:.200}", answer));
      continue;
    }
    std::lock_guard lock(tally.mu);
    ++tally.requests;
    ++tally.slow;
  }
}

// Connections that never send a byte; each one the server closes is opened again.
void IdleClients(uint16_t port, const std::atomic<bool>& stop) {
  std::vector<int> fds(kIdleClients, -1);
  while (!stop.load()) {
    for (int& fd : fds) {
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd < 0) fd = Connect(port);
    }
    std::this_thread::sleep_for(200ms);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  const double seconds = EnvSeconds("BENCH_SOAK_SECONDS", 60);
  const double interval = EnvSeconds("BENCH_SOAK_INTERVAL", 5);

  fakes::FakeGitHub fake;
  fake.Install(kRepo);
  const std::string head =
      fake.SeedBranch(kRepo, "main", {{".github/corvane.yaml", "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n"}});

  char tmpl[] = "/tmp/gw-soak-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl;
  { std::ofstream(dir + "/app.pem") << fakes::SharedTestKeys().private_pkcs1_pem; }
  std::string token;
  {
    auto s = store::NewSQLiteStore(dir + "/data/state.db");
    if (!s) Die("store: " + s.error().Message());
    auto t = gateway::CreateScopedSubmitAPIKey(Context::Background(), gateway::ApiKeyStateStoreFor(*s).get(), kPepper,
                                               kRepo, {"main"}, "soak");
    if (!t) Die("issue key: " + t.error().Message());
    token = *t;
    (*s)->Close();
  }

  fakes::ChildGateway::Options options;
  options.executable = fakes::ChildGatewayExecutable(GATEWAY_BINARY_DIR);
  options.data_dir = dir;
  options.app_key_pem_file = dir + "/app.pem";
  options.pepper = std::string(kPepper);
  options.allowed_repos = std::string(kRepo);
  options.discard_stderr = true;
  auto gw = std::make_unique<fakes::ChildGateway>(options, fake);
  if (gw->Port() == 0) Die("the gateway did not start");
  const pid_t pid = gw->PID();
  const uint16_t port = gw->Port();

  std::printf("soak_bench: %.0f s of mixed traffic: %d agents, %d slow clients, %d idle connections\n", seconds,
              kAgents, kSlowClients, kIdleClients);
  std::fflush(stdout);

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) threads.emplace_back(Agent, i, port, token, head, std::cref(stop), std::ref(tally));
  for (int i = 0; i < kSlowClients; ++i) {
    threads.emplace_back(SlowClient, i, port, token, head, std::cref(stop), std::ref(tally));
  }
  threads.emplace_back(IdleClients, port, std::cref(stop));

  const auto start = Clock::now();
  const double warm_up = seconds / 3;
  long baseline_kib = -1, highest_kib = 0;
  long total_requests = 0;
  // Every interval after warm-up: requests/s, p99, CPU per request.
  std::vector<double> after_warm_up[3];
  double cpu_before = CPUSeconds(pid);
  double prev_t = 0;
  auto next = start;
  while (true) {
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    const bool last = std::chrono::duration<double>(next - start).count() >= seconds - 1e-9;
    std::this_thread::sleep_until(
        last ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) : next);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> lat;
    long requests, admitted, reused, refused, unauthorized, slow;
    {
      std::lock_guard lock(tally.mu);
      lat.swap(tally.latencies_ms);
      requests = tally.requests;
      admitted = tally.admitted;
      reused = tally.reused;
      refused = tally.refused;
      unauthorized = tally.unauthorized;
      slow = tally.slow;
      tally.requests = tally.admitted = tally.reused = tally.refused = tally.unauthorized = tally.slow = 0;
    }
    std::sort(lat.begin(), lat.end());
    const double p99 = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    const long rss = RSSKiB(pid);
    const double cpu_now = CPUSeconds(pid);
    const double cpu_ms = requests > 0 ? 1000.0 * (cpu_now - cpu_before) / static_cast<double>(requests) : 0;
    cpu_before = cpu_now;
    total_requests += requests;
    // The last interval may be shorter than the others.
    const double rate = static_cast<double>(requests) / std::max(t - prev_t, 1e-3);
    prev_t = t;
    if (t >= warm_up) {
      if (baseline_kib < 0) baseline_kib = rss;
      highest_kib = std::max(highest_kib, rss);
      const double figures[3] = {rate, p99, cpu_ms};
      for (int i = 0; i < 3; ++i) after_warm_up[i].push_back(figures[i]);
    }
    std::printf(
        "soak_bench: t=%5.1fs  %7.1f requests/s  p99 %7.2f ms  gateway CPU %5.2f ms/request  RSS %7.1f MiB  "
        "(admitted %ld, reused %ld, refused %ld, unauthorized %ld, slow %ld)\n",
        t, rate, p99, cpu_ms, rss / 1024.0, admitted, reused, refused, unauthorized, slow);
    std::fflush(stdout);
    fake.ClearCalls();  // the fake's call log is this process's memory, not the gateway's
    if (last) break;
  }
  stop = true;
  gw->Stop();  // ends the clients' connections too
  for (auto& th : threads) th.join();
  gw.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double growth = baseline_kib > 0 ? 100.0 * static_cast<double>(highest_kib - baseline_kib) / baseline_kib : 0;
  std::printf(
      "soak_bench: %ld requests answered; memory after warm-up %.1f MiB, highest later %.1f MiB, %+.1f%% (goal "
      "within 10%%: %s)\n",
      total_requests, baseline_kib / 1024.0, highest_kib / 1024.0, growth,
      baseline_kib > 0 && growth <= 10.0 ? "met" : "MISSED");
  PrintDrift("requests/s", after_warm_up[0], false);
  PrintDrift("p99 ms", after_warm_up[1], true);
  PrintDrift("gateway CPU ms/request", after_warm_up[2], true);
  std::printf("soak_bench: answers the traffic did not ask for: %ld (goal 0: %s)\n", tally.unexpected,
              tally.unexpected == 0 ? "met" : "MISSED");
  for (const auto& s : tally.samples) std::printf("soak_bench:   %s\n", s.c_str());
  return tally.unexpected == 0 ? 0 : 1;
}

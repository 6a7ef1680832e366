// Admitted single writes over HTTP through the whole gateway, wired as start-up
// wires it, against the fake GitHub on loopback.
//
// Prints submissions per second with 8 concurrent clients, the gateway's own CPU
// time per submission (in total, and beyond the CPU its GitHub calls cost it),
// and the peak resident memory (VmHWM) while 8 clients send writes whose bodies
// are just under the 5 MiB limit.
//
// How the gateway's CPU is told apart:
// - The fake GitHub runs in a child process forked before any thread exists, so
//   none of its work is in this process's CPU clock. It answers a small line
//   protocol on a pipe with its call counts.
// - The clients run in this process; each measures its own thread CPU clock
//   (CLOCK_THREAD_CPUTIME_ID) over its loop. The gateway's CPU is the process CPU
//   clock (CLOCK_PROCESS_CPUTIME_ID, every thread, exited ones included) over the
//   phase minus the clients' share.
// - The GitHub calls run synchronously on the request's thread, so the adapter
//   swapped into the gateway is wrapped in a decorator that adds up the thread
//   CPU clock spent inside each of its operations (JWT signing, token exchange,
//   HTTP client, answer parsing). The rest of the gateway's CPU is its own work
//   beyond the GitHub calls: HTTP server, authorization, parsing, hashing,
//   policy, SQLite, evidence rendering, logging.
//
// Flags of Google Benchmark (as bench/run.sh passes them) are accepted and
// ignored; BENCH_WRITE_SECONDS sets the length of the throughput phase (default 2).

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "gateway/server.hpp"
#include "github/adapter.hpp"
#include "store/store.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace gw;

constexpr std::string_view kRepo = "acme/widgets";
constexpr int kClients = 8;
constexpr size_t kBodyLimit = 5 << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "write_bench: %s\n", what.c_str());
  std::exit(1);
}

double CPUSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Thread CPU spent inside GitHub operations, in nanoseconds, over all threads.
std::atomic<int64_t> g_github_cpu_ns{0};

int64_t ThreadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Forwards every operation to the App adapter and counts the thread CPU it took.
class TimedGitHubAdapter final : public ports::GatewayGitHubAdapter {
 public:
  explicit TimedGitHubAdapter(std::shared_ptr<ports::GatewayGitHubAdapter> inner) : inner_(std::move(inner)) {}

  template <class F>
  static auto Timed(F f) {
    const int64_t t0 = ThreadCPUNanos();
    auto result = f();
    g_github_cpu_ns += ThreadCPUNanos() - t0;
    return result;
  }

  Status CheckAppAuthentication(const Context& ctx) override {
    return Timed([&] { return inner_->CheckAppAuthentication(ctx); });
  }
  Status CheckHealth(const Context& ctx) override {
    return Timed([&] { return inner_->CheckHealth(ctx); });
  }
  Status CheckRepositoryInstallation(const Context& ctx, std::string_view repo) override {
    return Timed([&] { return inner_->CheckRepositoryInstallation(ctx, repo); });
  }
  Result<std::string> FetchSnapshot(const Context& ctx, std::string_view repo, std::string_view branch) override {
    return Timed([&] { return inner_->FetchSnapshot(ctx, repo, branch); });
  }
  Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view repo, std::string_view branch,
                                  std::string_view snapshot) override {
    return Timed([&] { return inner_->LoadPolicy(ctx, repo, branch, snapshot); });
  }
  Result<core::MaterializationRef> MaterializeChange(const Context& ctx, const core::AdmittedChange& c) override {
    return Timed([&] { return inner_->MaterializeChange(ctx, c); });
  }
  core::FollowUpWriteSetMaterialization MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& r) override {
    return Timed([&] { return inner_->MaterializeFollowUpWriteSet(ctx, r); });
  }
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& r) override {
    return Timed([&] { return inner_->MaterializeWriteSet(ctx, r); });
  }
  Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent, const core::EvidenceResult& ev,
                        std::string_view intent_hash) override {
    return Timed([&] { return inner_->PublishVerdict(ctx, intent, ev, intent_hash); });
  }
  Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view repo, std::string_view ref,
                                              std::string_view path) override {
    return Timed([&] { return inner_->ReadPathState(ctx, repo, ref, path); });
  }
  Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                       const core::FollowUpPullRequestBodyUpdateRequest& r) override {
    return Timed([&] { return inner_->UpdateFollowUpPullRequestBody(ctx, r); });
  }
  core::ParentPullRequestValidation ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& r) override {
    return Timed([&] { return inner_->ValidateParentPullRequest(ctx, r); });
  }
  core::MaterializationVerification VerifyMaterialization(const Context& ctx,
                                                          const core::MaterializationVerificationRequest& r) override {
    return Timed([&] { return inner_->VerifyMaterialization(ctx, r); });
  }

 private:
  std::shared_ptr<ports::GatewayGitHubAdapter> inner_;
};

// VmHWM of this process in KiB.
long PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- the fake GitHub in a child process ----

struct FakeCounts {
  long total = 0;
  long jwt = 0;    // calls authenticated by an App JWT
  long token = 0;  // calls authenticated by an installation token
};

class FakeProcess {
 public:
  // Must run before this process starts any thread.
  void Start() {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) Die("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      RunChild(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_ = ::fdopen(to_child[1], "w");
    in_ = ::fdopen(from_child[0], "r");
    base_url_ = ReadLine();
    head_ = ReadLine();
    if (base_url_.empty() || head_.empty()) Die("the fake GitHub did not start");
  }

  // Counts since the last call, and the log cleared.
  FakeCounts TakeCounts() {
    std::fputs("counts\n", out_);
    std::fflush(out_);
    FakeCounts c;
    if (std::sscanf(ReadLine().c_str(), "%ld %ld %ld", &c.total, &c.jwt, &c.token) != 3) Die("bad counts");
    return c;
  }

  void Stop() {
    if (pid_ <= 0) return;
    std::fclose(out_);  // EOF ends the child
    std::fclose(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Head() const { return head_; }

 private:
  std::string ReadLine() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, in_) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  [[noreturn]] static void RunChild(int in_fd, int out_fd) {
    std::FILE* in = ::fdopen(in_fd, "r");
    std::FILE* out = ::fdopen(out_fd, "w");
    {
      fakes::FakeGitHub fake;
      fake.Install(kRepo);
      std::string head = fake.SeedBranch(
          kRepo, "main",
          {{".github/corvane.yaml", "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n"}, {"README.md", "hello\n"}});
      std::fprintf(out, "%s\n%s\n", fake.BaseURL().c_str(), head.c_str());
      std::fflush(out);
      char buf[64];
      while (std::fgets(buf, sizeof buf, in) != nullptr) {
        FakeCounts c;
        for (const auto& call : fake.Calls()) {
          ++c.total;
          if (call.auth == fakes::AuthKind::AppJWT) ++c.jwt;
          if (call.auth == fakes::AuthKind::InstallationToken) ++c.token;
        }
        fake.ClearCalls();
        std::fprintf(out, "%ld %ld %ld\n", c.total, c.jwt, c.token);
        std::fflush(out);
      }
    }
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* in_ = nullptr;
  std::string base_url_;
  std::string head_;
};

// ---- the gateway ----

struct Gateway {
  std::string dir;
  std::unique_ptr<gateway::PreparedServer> p;
  std::string token;
  uint16_t port = 0;
};

uint16_t FreeLoopbackPort() {
  // Bind to port 0 through the transport server itself and read the choice back.
  transport::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.handler = [](transport::ResponseWriter&, const transport::Request&) {};
  transport::Server s(std::move(o));
  if (!s.Listen()) return 0;
  return s.Port();
}

void StartGateway(Gateway& g, const FakeProcess& fake) {
  char tmpl[] = "/tmp/gw-write-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  g.dir = tmpl;
  for (int attempt = 0; attempt < 5 && !g.p; ++attempt) {
    uint16_t port = FreeLoopbackPort();
    auto p = gateway::PrepareServer(Context::Background(),
                                    gateway::Env::FromMap({{"CORVANE_PREVIEW_MODE", "1"},
                                                           {"CORVANE_STATE_DB_PATH", g.dir + "/data/state.db"},
                                                           {"CORVANECTL_SECRET_PEPPER_FILE", g.dir + "/data/pepper"},
                                                           {"CORVANE_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                           {"CORVANE_ALLOWED_REPOS", std::string(kRepo)}}));
    if (!p) Die("PrepareServer: " + p.error().Message());
    if (!p->server->Start()) {
      p->store->Close();
      continue;
    }
    g.port = p->server->Port();
    g.p = std::make_unique<gateway::PreparedServer>(std::move(*p));
  }
  if (!g.p) Die("no free port");

  github::ClientOptions o;
  o.api_base = fake.BaseURL();
  auto app = github::NewGitHubAppAdapter(4242, fakes::SharedTestKeys().private_pkcs1_pem, o);
  if (!app) Die("adapter: " + app.error().Message());

  g.p->github->Set(std::make_shared<TimedGitHubAdapter>(*app));

  auto token = gateway::CreateScopedSubmitAPIKey(Context::Background(), gateway::ApiKeyStateStoreFor(g.p->store).get(),
                                                 g.p->authorizer->Pepper(), kRepo, {"main"}, "bench");
  if (!token) Die("issue key: " + token.error().Message());
  g.token = *token;
  if (!g.p->authorizer->Reload(Context::Background())) Die("reload authorizer");
}

void StopGateway(Gateway& g) {
  g.p->server->Close();
  g.p->store->Close();
  g.p.reset();
  std::error_code ec;
  std::filesystem::remove_all(g.dir, ec);
}

std::string IntentPrefix(const std::string& head, const std::string& path) {
  return fmt::format(R"({{"operation":"write","target_repo":"{}","target_branch":"main","snapshot_hash":"{}",)"
                     R"("file_path":"{}","source_state":"absent","agent_message":"bench write","payload":")",
                     kRepo, head, path);
}

// One submission; returns the HTTP status (0 when the request failed).
int Submit(httplib::Client& c, const std::string& token, const std::string& prefix, const std::string& b64) {
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  const std::string suffix = "\"}";
  size_t total = prefix.size() + b64.size() + suffix.size();
  // Streamed from the shared payload, so the clients hold no copy of their own.
  auto provider = [&](size_t offset, size_t length, httplib::DataSink& sink) {
    size_t end = offset + length;
    while (offset < end) {
      std::string_view part;
      if (offset < prefix.size()) {
        part = std::string_view(prefix).substr(offset, end - offset);
      } else if (offset < prefix.size() + b64.size()) {
        part = std::string_view(b64).substr(offset - prefix.size(), end - offset);
      } else {
        part = std::string_view(suffix).substr(offset - prefix.size() - b64.size(), end - offset);
      }
      part = part.substr(0, std::min<size_t>(part.size(), 256 << 10));
      if (!sink.write(part.data(), part.size())) return false;
      offset += part.size();
    }
    return true;
  };
  auto res = c.Post("/api/v1/submit", h, total, provider, "application/json");
  if (!res) return 0;
  if (res->status != 200 || res->body.find(R"("decision":"Admitted")") == std::string::npos) {
    std::fprintf(stderr, "write_bench: unexpected answer %d: %.300s\n", res->status, res->body.c_str());
    return res->status == 200 ? -1 : res->status;
  }
  return 200;
}

struct PhaseResult {
  long submissions = 0;
  long failures = 0;
  double wall = 0;
  double gateway_cpu = 0;  // this process minus the clients
  double github_cpu = 0;   // of which inside GitHub operations
};

// kClients clients, each sending distinct paths until the deadline (or `per_client` writes).
PhaseResult RunClients(const Gateway& g, const std::string& head, const std::string& tag, const std::string& b64,
                       double seconds, long per_client) {
  std::atomic<long> ok{0}, failed{0};
  std::vector<double> client_cpu(kClients, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  const double cpu0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const int64_t github0 = g_github_cpu_ns.load();
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      const double t0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
      httplib::Client c("127.0.0.1", g.port);
      c.set_read_timeout(120, 0);
      c.set_write_timeout(120, 0);
      for (long i = 0; (per_client == 0 || i < per_client) && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string path = fmt::format("docs/{}-{}-{}.md", tag, k, i);
        (Submit(c, g.token, IntentPrefix(head, path), b64) == 200 ? ok : failed)++;
      }
      client_cpu[k] = CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    });
  }
  for (auto& t : threads) t.join();
  PhaseResult r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double process_cpu = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  for (double c : client_cpu) process_cpu -= c;
  r.gateway_cpu = process_cpu;
  r.github_cpu = static_cast<double>(g_github_cpu_ns.load() - github0) / 1e9;
  r.submissions = ok.load();
  r.failures = failed.load();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  double seconds = 2.0;
  if (const char* s = std::getenv("BENCH_WRITE_SECONDS"); s != nullptr && std::atof(s) > 0) seconds = std::atof(s);

  // The App's key pair, made once and shared with the child by the fork.
  (void)fakes::SharedTestKeys();
  FakeProcess fake;
  fake.Start();

  Gateway g;
  StartGateway(g, fake);

  // The submit log line goes to standard error for every request: it is part
  // of the gateway's work, but its text is not wanted here.
  std::fflush(stderr);
  int saved_stderr = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  ::close(devnull);

  const std::string small = gocompat::EncodeBase64Std("# A page\n\nwritten by the write benchmark\n");
  // Warm-up: connections, SQLite pages, code paths.
  RunClients(g, fake.Head(), "warm", small, 10, 2);
  fake.TakeCounts();

  // Throughput and CPU.
  PhaseResult run = RunClients(g, fake.Head(), "run", small, seconds, 0);
  FakeCounts counts = fake.TakeCounts();

  // Peak memory with 8 concurrent writes just under the body limit: the payload's
  // Base64 leaves 1 KiB for the rest of the intent.
  std::string big_payload;
  const size_t b64_len = kBodyLimit - 1024;
  big_payload.reserve(b64_len / 4 * 3);
  while (big_payload.size() + 64 <= b64_len / 4 * 3)
    big_payload += "lorem ipsum dolor sit amet, consectetur adipiscing elit 0123456\n";
  std::string big = gocompat::EncodeBase64Std(big_payload);
  big_payload.clear();
  big_payload.shrink_to_fit();
  long peak_before = PeakRSSKiB();
  PhaseResult mem = RunClients(g, fake.Head(), "big", big, 60, 1);
  long peak = PeakRSSKiB();

  std::fflush(stderr);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);

  StopGateway(g);
  fake.Stop();

  if (run.submissions == 0 || run.failures != 0 || mem.failures != 0 || mem.submissions != kClients) {
    Die(fmt::format("failed submissions: {} of {} (throughput), {} of {} (large)", run.failures,
                    run.submissions + run.failures, mem.failures, kClients));
  }
  const double n = static_cast<double>(run.submissions);
  const double cpu_ms = run.gateway_cpu / n * 1e3;
  const double github_ms = run.github_cpu / n * 1e3;
  std::printf("write_bench: %ld admitted writes, %d concurrent clients, %.2f s\n", run.submissions, kClients, run.wall);
  std::printf("write_bench: submissions per second: %.1f\n", n / run.wall);
  std::printf("write_bench: GitHub calls per submission: %.1f (%.1f with an App JWT, %.1f with a token)\n",
              static_cast<double>(counts.total) / n, static_cast<double>(counts.jwt) / n,
              static_cast<double>(counts.token) / n);
  std::printf(
      "write_bench: gateway CPU per submission: %.3f ms total, %.3f ms inside its GitHub calls, "
      "%.3f ms beyond them (goal < 2 ms)\n",
      cpu_ms, github_ms, cpu_ms - github_ms);
  std::printf(
      "write_bench: peak memory (VmHWM): %.1f MiB before, %.1f MiB after %d concurrent writes of %.2f MiB "
      "bodies (goal < 200 MiB); large writes took %.2f s\n",
      peak_before / 1024.0, peak / 1024.0, kClients, static_cast<double>(big.size() + 200) / (1 << 20), mem.wall);
  return 0;
}

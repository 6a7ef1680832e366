// Admitted single writes over HTTP through the whole gateway, wired as start-up
// wires it, against the fake GitHub on loopback.
//
// Prints, each beside its goal:
// - with 8 concurrent clients, over plain HTTP: submissions per second, GitHub
//   calls per submission, and the gateway's own CPU time per submission (in
//   total, and beyond the CPU its GitHub calls cost it; each the median over
//   the first such phase and those of the 256-client rounds below);
// - the same over HTTPS (a certificate made at start-up, verified against its
//   CA): TCP connections the fake GitHub accepted per submission, and CPU;
// - one client writing in sequence over HTTPS with a simulated round trip of
//   20 ms per request and two per new connection (TCP and TLS 1.3 set-up):
//   wall time per submission against the sum of its calls' own round trips;
// - the peak resident memory (VmHWM) while 8 clients send writes whose bodies
//   are just under the 5 MiB limit;
// - the gateway's CPU per MiB of body for writes of about 1 and 5 MiB;
// - 64 clients over HTTPS and 256 over plain HTTP, each in rounds by turns with
//   8 clients over the same scheme: connections per write, and the median over
//   the rounds of the CPU per write against the 8-client figure of the round;
// - a burst of 256 writes with GitHub slow to answer: the threads and the
//   resident memory after the workers' idle time, against the idle figures;
// - without a goal, what one exchange of the GitHub client costs on this
//   machine against a loopback server that answers at once, and a bare send
//   and receive on a socket beside it, on one thread and on 8 at once: the
//   floor under the CPU inside the calls.
//
// The fake GitHub keeps connections alive, as GitHub does, so the gateway's
// connection caches decide how many connections a write opens.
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
// ignored; BENCH_WRITE_SECONDS sets the length of each throughput phase (default
// 2), BENCH_SEQUENTIAL_WRITES the writes of the sequential phase (default 5),
// BENCH_WRITE_ROUNDS the rounds of each many-client comparison (default 3).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "gateway/server.hpp"
#include "github/adapter.hpp"
#include "github/client.hpp"
#include "stats.hpp"
#include "store/store.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace {

using gw::bench::Median;

using namespace gw;

constexpr std::string_view kRepo = "acme/widgets";
constexpr int kClients = 8;
// The phases with many clients at once: over HTTPS, and over plain HTTP (the
// burst too).
constexpr int kManyTLSClients = 64;
constexpr int kMostClients = 256;
// The bursts over HTTPS: this many slow single writes at once, so many times.
constexpr int kBurstClients = 400;
constexpr int kBursts = 5;
// A burst small enough for the minimum workers: on workers that have let their
// GitHub client go, then at once on the same workers again.
constexpr int kSmallBurst = 48;
constexpr size_t kBodyLimit = 5 << 20;
// Debian's CA bundle, curl's default.
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// Where errors go while standard error is silenced.
int g_error_fd = 2;

[[noreturn]] void Die(const std::string& what) {
  dprintf(g_error_fd, "write_bench: %s\n", what.c_str());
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
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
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
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& r) override {
    return Timed([&] { return inner_->ValidateParentPullRequest(ctx, r); });
  }
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& r) override {
    return Timed([&] { return inner_->VerifyMaterialization(ctx, r); });
  }

 private:
  std::shared_ptr<ports::GatewayGitHubAdapter> inner_;
};

// A number of /proc/self/status ("VmHWM:" and "VmRSS:" in KiB, "Threads:").
long StatusField(std::string_view name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(name)) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

// VmHWM of this process in KiB.
long PeakRSSKiB() { return StatusField("VmHWM:"); }

// ---- the fake GitHub in a child process ----

struct FakeCounts {
  long total = 0;
  long jwt = 0;          // calls authenticated by an App JWT
  long token = 0;        // calls authenticated by an installation token
  long connections = 0;  // TCP connections accepted
};

// The child serves three fakes seeded alike: plain HTTP and HTTPS keeping
// connections alive, and HTTPS closing every connection after its answer.
enum FakeIndex { kPlain = 0, kTLS = 1, kTLSClosing = 2, kFakes = 3 };

// One GitHub call of a write as the fake saw and answered it: what the floor
// sends and answers again.
struct ScriptedCall {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // the ones the gateway sets
  std::string body;
  int status = 200;
  std::string answer;
};
using Script = std::vector<ScriptedCall>;

class FakeProcess {
 public:
  // Must run before this process starts any thread. The HTTPS fake's CA
  // certificate is written to ca_file.
  void Start(const std::string& ca_file) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) Die("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      // Its threads inherit the name, which tells them apart in a profile.
      ::prctl(PR_SET_NAME, "fake_github");
      ::close(to_child[1]);
      ::close(from_child[0]);
      RunChild(to_child[0], from_child[1], ca_file);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_ = ::fdopen(to_child[1], "w");
    in_ = ::fdopen(from_child[0], "r");
    for (int i = 0; i < kFakes; ++i) {
      char url[256], head[64];
      if (std::sscanf(ReadLine().c_str(), "%255s %63s", url, head) != 2) Die("the fake GitHub did not start");
      base_url_[i] = url;
      head_[i] = head;
    }
  }

  // Counts since the last call, and the log cleared.
  FakeCounts TakeCounts(FakeIndex i) {
    Command(fmt::format("counts {}", int(i)));
    FakeCounts c;
    if (std::sscanf(ReadLine().c_str(), "%ld %ld %ld %ld", &c.total, &c.jwt, &c.token, &c.connections) != 4)
      Die("bad counts");
    return c;
  }

  // The calls since the last count, and the log cleared.
  Script TakeScript(FakeIndex i) {
    Command(fmt::format("script {}", int(i)));
    const long n = std::strtol(ReadLine().c_str(), nullptr, 10);
    Script out;
    for (long k = 0; k < n; ++k) {
      const auto j = nlohmann::json::parse(ReadLine());
      ScriptedCall c{j.at("method"), j.at("target"), {}, j.at("body"), j.at("status"), j.at("answer")};
      for (const auto& [name, value] : j.at("headers").items()) c.headers.emplace_back(name, value);
      out.push_back(std::move(c));
    }
    return out;
  }

  void SetLatency(FakeIndex i, std::chrono::milliseconds per_connection, std::chrono::milliseconds per_request) {
    Command(fmt::format("latency {} {} {}", int(i), per_connection.count(), per_request.count()));
    if (ReadLine() != "ok") Die("latency not set");
  }

  void Stop() {
    if (pid_ <= 0) return;
    std::fclose(out_);  // EOF ends the child
    std::fclose(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& BaseURL(FakeIndex i) const { return base_url_[i]; }
  const std::string& Head(FakeIndex i) const { return head_[i]; }

 private:
  void Command(const std::string& line) {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }

  std::string ReadLine() { return ReadLineFrom(in_); }

  static std::string ReadLineFrom(std::FILE* f) {
    std::string s;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
      s += buf;
      if (s.back() == '\n') break;
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  [[noreturn]] static void RunChild(int in_fd, int out_fd, const std::string& ca_file) {
    std::FILE* in = ::fdopen(in_fd, "r");
    std::FILE* out = ::fdopen(out_fd, "w");
    {
      std::unique_ptr<fakes::FakeGitHub> fakes[kFakes];
      size_t accepted[kFakes] = {};
      // The system's CA bundle as well, so that a new connection loads as many
      // certificates as it does against GitHub.
      std::ofstream ca(ca_file);
      if (std::ifstream system_bundle(kSystemCABundle); system_bundle) ca << system_bundle.rdbuf();
      for (int i = 0; i < kFakes; ++i) {
        fakes::FakeGitHub::Options o;
        o.keep_alive = i != kTLSClosing;
        o.tls = i != kPlain;
        // Every connection the gateway keeps open holds a thread of the fake:
        // as many as the most clients of a phase, and some.
        o.threads = std::max(kMostClients, kBurstClients) + 64;
        fakes[i] = std::make_unique<fakes::FakeGitHub>(o);
        fakes::FakeGitHub& fake = *fakes[i];
        fake.Install(kRepo);
        std::string head = fake.SeedBranch(
            kRepo, "main",
            {{".github/corvane.yaml", "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n"}, {"README.md", "hello\n"}});
        ca << fake.CACertificatePEM();
        std::fprintf(out, "%s %s\n", fake.BaseURL().c_str(), head.c_str());
      }
      ca.close();
      std::fflush(out);
      while (true) {
        std::string line = ReadLineFrom(in);
        if (line.empty()) break;
        int i = 0;
        long connect_ms = 0, request_ms = 0;
        if (std::sscanf(line.c_str(), "latency %d %ld %ld", &i, &connect_ms, &request_ms) == 3 && i >= 0 &&
            i < kFakes) {
          fakes[i]->SetLatency(std::chrono::milliseconds(connect_ms), std::chrono::milliseconds(request_ms));
          std::fprintf(out, "ok\n");
        } else if (std::sscanf(line.c_str(), "counts %d", &i) == 1 && i >= 0 && i < kFakes) {
          fakes::FakeGitHub& fake = *fakes[i];
          FakeCounts c;
          for (const auto& call : fake.Calls()) {
            ++c.total;
            if (call.auth == fakes::AuthKind::AppJWT) ++c.jwt;
            if (call.auth == fakes::AuthKind::InstallationToken) ++c.token;
          }
          fake.ClearCalls();
          const size_t now = fake.AcceptedConnections();
          c.connections = long(now - accepted[i]);
          accepted[i] = now;
          std::fprintf(out, "%ld %ld %ld %ld\n", c.total, c.jwt, c.token, c.connections);
        } else if (std::sscanf(line.c_str(), "script %d", &i) == 1 && i >= 0 && i < kFakes) {
          const auto calls = fakes[i]->Calls();
          fakes[i]->ClearCalls();
          std::fprintf(out, "%zu\n", calls.size());
          for (const auto& call : calls) {
            nlohmann::json headers = nlohmann::json::object();
            for (const char* name : {"accept", "authorization", "content-type", "user-agent", "x-github-api-version"}) {
              if (auto it = call.headers.find(name); it != call.headers.end()) headers[name] = it->second;
            }
            const nlohmann::json j = {{"method", call.method}, {"target", call.target}, {"headers", headers},
                                      {"body", call.body},     {"status", call.status}, {"answer", call.answer}};
            std::fprintf(out, "%s\n", j.dump().c_str());
          }
        } else {
          std::fprintf(out, "?\n");
        }
        std::fflush(out);
      }
    }
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* in_ = nullptr;
  std::string base_url_[kFakes];
  std::string head_[kFakes];
};

// ---- the gateway ----

struct Gateway {
  std::string dir;
  std::unique_ptr<gateway::PreparedServer> p;
  std::shared_ptr<ports::GatewayGitHubAdapter> adapters[kFakes];
  std::string token;
  uint16_t port = 0;

  // Points the gateway's GitHub side at one of the fakes.
  void Use(FakeIndex i) { p->github->Set(adapters[i]); }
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

std::string MakeTempDir() {
  char tmpl[] = "/tmp/gw-write-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  return tmpl;
}

std::string CAFile(const std::string& dir) { return dir + "/fake-github-ca.pem"; }

void StartGateway(Gateway& g, const FakeProcess& fake) {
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

  for (int i = 0; i < kFakes; ++i) {
    github::ClientOptions o;
    o.api_base = fake.BaseURL(FakeIndex(i));
    if (i != kPlain) o.ca_file = CAFile(g.dir);
    auto app = github::NewGitHubAppAdapter(4242, fakes::SharedTestKeys().private_pkcs1_pem, o);
    if (!app) Die("adapter: " + app.error().Message());
    g.adapters[i] = std::make_shared<TimedGitHubAdapter>(*app);
  }
  g.Use(kPlain);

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

// The whole answer the floor's server sends for a call.
std::string RawAnswer(const ScriptedCall& c) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                     c.status, c.answer.size(), c.answer);
}

// One GET with a small answer: the floor of a single exchange.
Script OneGet() {
  return {{"GET",
           "/repos/acme/widgets/installation",
           {{"Accept", "application/vnd.github+json"}, {"Authorization", "Bearer floor"}},
           "",
           200,
           R"({"id":1001})"}};
}

// A loopback server that answers every request at once, or after `delay`, with
// the script's answer to it (by its request line: the first call of the script
// with that method and target), on kept connections, a thread each: the
// cheapest GitHub there can be.
class InstantServer {
 public:
  explicit InstantServer(const Script& script, std::chrono::milliseconds delay = {}) : delay_(delay) {
    for (const ScriptedCall& c : script) answers_.try_emplace(c.method + " " + c.target, RawAnswer(c));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      Die("instant server: cannot listen");
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  InstantServer(const InstantServer&) = delete;
  InstantServer& operator=(const InstantServer&) = delete;
  ~InstantServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends the blocked accept
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // ends the blocked reads, a kept connection's too
    }
    for (auto& t : serving_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  int Port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      serving_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) const {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string in;
    char buf[16 << 10];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) return;
      in.append(buf, size_t(n));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        size_t body = 0;
        const std::string_view head(in.data(), end);
        for (std::string_view name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
          if (auto at = head.find(name); at != std::string_view::npos)
            body = std::strtoul(in.c_str() + at + name.size(), nullptr, 10);
        }
        if (in.size() < end + 4 + body) break;  // the rest of the body is on its way
        const std::string line = in.substr(0, in.find(" HTTP/1.1"));
        in.erase(0, end + 4 + body);
        auto it = answers_.find(line);
        if (it == answers_.end()) it = answers_.begin();
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        if (::send(fd, it->second.data(), it->second.size(), MSG_NOSIGNAL) != ssize_t(it->second.size())) return;
      }
    }
  }

  std::map<std::string, std::string> answers_;  // request line: the whole answer
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> serving_;
};

struct ExchangeFloor {
  double client_us = 0;  // the GitHub client's Send
  double bare_us = 0;    // send and receive on a socket
};

// The CPU per exchange of each of `threads` threads at once, averaged, with an
// InstantServer answering after `delay`, after a warm-up; the exchanges are the
// script's calls in turn. Each thread has its own connection, as each of the
// gateway's workers has.
ExchangeFloor MeasureExchangeFloor(const Script& script, std::chrono::milliseconds delay = {}, int exchanges = 3000,
                                   int threads = 1) {
  InstantServer server(script, delay);
  // Every thread runs the client's loop, then every thread the bare one.
  std::barrier in_step(threads);
  auto per_exchange = [&](auto&& exchange) {
    in_step.arrive_and_wait();
    for (int i = 0; i < exchanges / 10; ++i) exchange();
    const int64_t t0 = ThreadCPUNanos();
    for (int i = 0; i < exchanges; ++i) exchange();
    return static_cast<double>(ThreadCPUNanos() - t0) / 1e3 / exchanges;
  };
  auto measure = [&] {
    ExchangeFloor f;
    std::vector<github::HttpRequest> requests;
    for (const ScriptedCall& c : script) {
      github::HttpRequest& req = requests.emplace_back();
      req.method = c.method;
      req.url = fmt::format("http://127.0.0.1:{}{}", server.Port(), c.target);
      req.headers = c.headers;
      if (c.method != "GET") req.body = c.body;
      req.repeatable = true;
    }
    const github::CallLimits limits;
    const Context ctx = Context::Background();
    size_t next = 0;
    f.client_us = per_exchange([&] {
      const size_t k = next++ % script.size();
      auto res = github::Send(ctx, requests[k], limits, "floor");
      if (!res || res->status != script[k].status) Die("floor: the GitHub client's exchange failed");
    });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(server.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Die("floor: cannot connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<std::pair<std::string, size_t>> raw;  // each request, and its answer's size
    for (const ScriptedCall& c : script) {
      std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", c.method, c.target, server.Port());
      for (const auto& [k, v] : c.headers) head += k + ": " + v + "\r\n";
      if (c.method != "GET") head += fmt::format("Content-Length: {}\r\n", c.body.size());
      head += "\r\n";
      if (c.method != "GET") head += c.body;
      raw.emplace_back(std::move(head), RawAnswer(c).size());
    }
    next = 0;
    f.bare_us = per_exchange([&] {
      const auto& [head, answer_size] = raw[next++ % raw.size()];
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) Die("floor: send failed");
      char buf[16 << 10];
      for (size_t got = 0; got < answer_size;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) Die("floor: receive failed");
        got += size_t(n);
      }
    });
    ::close(fd);
    return f;
  };
  std::vector<ExchangeFloor> each(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  for (int k = 1; k < threads; ++k) running.emplace_back([&, k] { each[size_t(k)] = measure(); });
  each[0] = measure();
  for (auto& t : running) t.join();
  ExchangeFloor mean;
  for (const ExchangeFloor& f : each) {
    mean.client_us += f.client_us / threads;
    mean.bare_us += f.bare_us / threads;
  }
  return mean;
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
    dprintf(g_error_fd, "write_bench: unexpected answer %d: %.800s\n", res->status, res->body.c_str());
    return res->status == 200 ? -1 : res->status;
  }
  return 200;
}

// Voluntary context switches, that is times a thread went to sleep: of every
// thread of this process (exited ones included), or of the calling one.
long Sleeps(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_nvcsw;
}

struct PhaseResult {
  long gateway_sleeps = 0;  // this process minus the clients
  long submissions = 0;
  long failures = 0;
  double wall = 0;
  double gateway_cpu = 0;  // this process minus the clients
  double github_cpu = 0;   // of which inside GitHub operations
};

// `clients` clients, each sending distinct paths until the deadline (or `per_client` writes).
PhaseResult RunClients(const Gateway& g, const std::string& head, const std::string& tag, const std::string& b64,
                       double seconds, long per_client, int clients = kClients) {
  std::atomic<long> ok{0}, failed{0};
  std::vector<double> client_cpu(size_t(clients), 0);
  std::vector<long> client_sleeps(size_t(clients), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  const double cpu0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const long sleeps0 = Sleeps(RUSAGE_SELF);
  const int64_t github0 = g_github_cpu_ns.load();
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      const double t0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
      const long s0 = Sleeps(RUSAGE_THREAD);
      httplib::Client c("127.0.0.1", g.port);
      c.set_read_timeout(120, 0);
      c.set_write_timeout(120, 0);
      for (long i = 0; (per_client == 0 || i < per_client) && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string path = fmt::format("docs/{}-{}-{}.md", tag, k, i);
        (Submit(c, g.token, IntentPrefix(head, path), b64) == 200 ? ok : failed)++;
      }
      client_cpu[k] = CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
      client_sleeps[k] = Sleeps(RUSAGE_THREAD) - s0;
    });
  }
  for (auto& t : threads) t.join();
  PhaseResult r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double process_cpu = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  for (double c : client_cpu) process_cpu -= c;
  r.gateway_cpu = process_cpu;
  r.gateway_sleeps = Sleeps(RUSAGE_SELF) - sleeps0;  // this thread's join: one
  for (long c : client_sleeps) r.gateway_sleeps -= c;
  r.github_cpu = static_cast<double>(g_github_cpu_ns.load() - github0) / 1e9;
  r.submissions = ok.load();
  r.failures = failed.load();
  return r;
}

// One figure on its own line, with its goal and whether this run met it.
void Figure(const std::string& name, double value, int precision, const char* unit, const char* op, double goal) {
  bool met = false;
  std::string_view o(op);
  if (o == "<") met = value < goal;
  if (o == "<=") met = value <= goal;
  if (o == "=") met = std::abs(value - goal) < 1e-9;
  std::printf("write_bench: %s: %.*f%s (goal %s %g%s: %s)\n", name.c_str(), precision, value, unit, op, goal, unit,
              met ? "met" : "MISSED");
}

double PerWrite(double total, const PhaseResult& r) { return total / static_cast<double>(r.submissions); }

void RequireAllAdmitted(const PhaseResult& r, const char* phase, long expected = 0) {
  if (r.submissions == 0 || r.failures != 0 || (expected != 0 && r.submissions != expected)) {
    Die(fmt::format("failed submissions in the {} phase: {} of {}", phase, r.failures, r.submissions + r.failures));
  }
}

// "a, b, c" with `precision` digits.
std::string Joined(const std::vector<double>& v, int precision) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.{}f}", out.empty() ? "" : ", ", x, precision);
  return out;
}

// Phases of 8 clients and of `many`, in alternating rounds (8 first in even
// rounds): a ratio of two figures taken seconds apart, so that the machine's
// drift over the minutes between phases stays out of it.
struct Rounds {
  std::vector<PhaseResult> few, many;
  long many_connections = 0;          // the fake's new connections over every many-client phase
  std::vector<ExchangeFloor> floors;  // beside each 8-client phase, when asked for
};

// Beside an 8-client phase: the floor of its writes, the calls of one write
// made by the bare client on as many threads, a few hundred writes each.
ExchangeFloor WriteFloor(const Script& script) {
  return MeasureExchangeFloor(script, {}, int(script.size()) * 40, kClients);
}

Rounds AlternateRounds(const Gateway& g, FakeProcess& fake, FakeIndex fi, const std::string& tag,
                       const std::string& b64, double seconds, int rounds, int many,
                       const Script* floor_script = nullptr) {
  Rounds out;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool many_now = (side == 1) == (i % 2 == 0);
      fake.TakeCounts(fi);
      PhaseResult r = RunClients(g, fake.Head(fi), fmt::format("{}-{}-{}", tag, i, many_now ? many : kClients), b64,
                                 seconds, 0, many_now ? many : kClients);
      const FakeCounts counts = fake.TakeCounts(fi);
      if (many_now) {
        out.many.push_back(r);
        out.many_connections += counts.connections;
      } else {
        out.few.push_back(r);
        if (floor_script != nullptr) out.floors.push_back(WriteFloor(*floor_script));
      }
    }
  }
  return out;
}

double CPUPerWriteMs(const PhaseResult& r) { return PerWrite(r.gateway_cpu, r) * 1e3; }

// Sockets this process holds open.
long OpenSockets() {
  long n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    const ssize_t len = ::readlinkat(::dirfd(d), e->d_name, target, sizeof(target) - 1);
    if (len > 0 && std::string_view(target, size_t(len)).starts_with("socket:")) ++n;
  }
  ::closedir(d);
  return n;
}

struct Snapshot {
  long threads = 0, rss_kib = 0, sockets = 0;
};
Snapshot Snap() { return {StatusField("Threads:"), StatusField("VmRSS:"), OpenSockets()}; }

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  using std::chrono::milliseconds;
  double seconds = 2.0;
  if (const char* s = std::getenv("BENCH_WRITE_SECONDS"); s != nullptr && std::atof(s) > 0) seconds = std::atof(s);
  long sequential = 5;
  if (const char* s = std::getenv("BENCH_SEQUENTIAL_WRITES"); s != nullptr && std::atol(s) > 0)
    sequential = std::atol(s);
  int rounds = 3;
  if (const char* s = std::getenv("BENCH_WRITE_ROUNDS"); s != nullptr && std::atoi(s) > 0) rounds = std::atoi(s);
  // The simulated network of the sequential phase.
  constexpr milliseconds kRoundTrip{20};
  constexpr milliseconds kConnectionSetUp = 2 * kRoundTrip;  // TCP, then TLS 1.3

  // The App's key pair, made once and shared with the child by the fork.
  (void)fakes::SharedTestKeys();
  Gateway g;
  g.dir = MakeTempDir();
  FakeProcess fake;
  fake.Start(CAFile(g.dir));
  StartGateway(g, fake);

  // The submit log line goes to standard error for every request: it is part
  // of the gateway's work, but its text is not wanted here.
  std::fflush(stderr);
  int saved_stderr = ::dup(2);
  g_error_fd = saved_stderr;
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  ::close(devnull);

  const std::string small = gocompat::EncodeBase64Std("# A page\n\nwritten by the write benchmark\n");

  // Plain HTTP: throughput and CPU. The warm-up fills connections, SQLite pages, code paths.
  RunClients(g, fake.Head(kPlain), "warm", small, 10, 2);
  fake.TakeCounts(kPlain);
  // One write's calls as the fake answered them: what the floor replays.
  RunClients(g, fake.Head(kPlain), "script", small, 10, 1, 1);
  const Script script = fake.TakeScript(kPlain);
  const ExchangeFloor first_floor = WriteFloor(script);
  PhaseResult run = RunClients(g, fake.Head(kPlain), "run", small, seconds, 0);
  FakeCounts counts = fake.TakeCounts(kPlain);

  // Plain HTTP again, the fake pausing before each answer: the gateway's CPU
  // per write must not grow with the time GitHub takes to answer.
  constexpr milliseconds kAnswerDelay{20};
  fake.SetLatency(kPlain, milliseconds(0), kAnswerDelay);
  // As many clients as above, for twice as long: a write takes over half a second here.
  PhaseResult delayed = RunClients(g, fake.Head(kPlain), "delayed", small, 2 * seconds, 0);
  FakeCounts delayed_counts = fake.TakeCounts(kPlain);
  fake.SetLatency(kPlain, milliseconds(0), milliseconds(0));

  // HTTPS: connections and CPU.
  g.Use(kTLS);
  RunClients(g, fake.Head(kTLS), "warm-tls", small, 10, 2);
  fake.TakeCounts(kTLS);
  PhaseResult tls = RunClients(g, fake.Head(kTLS), "run-tls", small, seconds, 0);
  FakeCounts tls_counts = fake.TakeCounts(kTLS);

  // HTTPS to a server that closes every connection: what a new one costs.
  g.Use(kTLSClosing);
  RunClients(g, fake.Head(kTLSClosing), "warm-closing", small, 10, 1);
  fake.TakeCounts(kTLSClosing);
  PhaseResult closing = RunClients(g, fake.Head(kTLSClosing), "run-closing", small, seconds, 0);
  FakeCounts closing_counts = fake.TakeCounts(kTLSClosing);
  g.Use(kTLS);

  // HTTPS with latency, one write at a time (the first one not counted).
  fake.SetLatency(kTLS, kConnectionSetUp, kRoundTrip);
  RunClients(g, fake.Head(kTLS), "warm-seq", small, 60, 1, 1);
  fake.TakeCounts(kTLS);
  PhaseResult seq = RunClients(g, fake.Head(kTLS), "seq", small, 600, sequential, 1);
  FakeCounts seq_counts = fake.TakeCounts(kTLS);
  fake.SetLatency(kTLS, milliseconds(0), milliseconds(0));
  g.Use(kPlain);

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
  PhaseResult mem = RunClients(g, fake.Head(kPlain), "big", big, 60, 1);
  long peak = PeakRSSKiB();

  // Large writes, about 1 MiB and 5 MiB of body: the gateway's CPU per MiB.
  std::string mib1;
  {
    std::string raw;
    while (raw.size() + 64 <= (size_t(1) << 20) / 4 * 3)
      raw += "lorem ipsum dolor sit amet, consectetur adipiscing elit 0123456\n";
    mib1 = gocompat::EncodeBase64Std(raw);
  }
  RunClients(g, fake.Head(kPlain), "warm-mib1", mib1, 60, 1);
  PhaseResult one_mib = RunClients(g, fake.Head(kPlain), "mib1", mib1, seconds, 0);
  PhaseResult five_mib = RunClients(g, fake.Head(kPlain), "mib5", big, seconds, 0);

  // Many clients at once, past any small bound of the connection cache, by
  // turns with 8 clients over the same scheme.
  g.Use(kTLS);
  RunClients(g, fake.Head(kTLS), "warm-tls-many", small, 60, 1, kManyTLSClients);
  const Rounds tls_rounds = AlternateRounds(g, fake, kTLS, "tls-many", small, seconds, rounds, kManyTLSClients);
  g.Use(kPlain);
  RunClients(g, fake.Head(kPlain), "warm-most", small, 60, 1, kMostClients);
  const Rounds most_rounds = AlternateRounds(g, fake, kPlain, "most", small, seconds, rounds, kMostClients, &script);

  // Bursts over HTTPS: as many clients as it takes to start hundreds of new
  // workers, GitHub slow to answer, so that every request holds a worker;
  // after the workers' idle time, the threads, resident memory and sockets
  // must be back near the idle figures taken before the first. Every write of
  // every burst must be admitted: new workers set up their first TLS
  // connections all at once. The server's default worker idle time
  // (ServerOptions::worker_idle_timeout), written out so that the benchmark
  // builds against revisions without one.
  constexpr std::chrono::seconds kWorkerIdle{10};
  const auto rest = kWorkerIdle + std::chrono::seconds(3);
  g.Use(kTLS);
  std::this_thread::sleep_for(rest);
  const Snapshot idle = Snap();
  constexpr milliseconds kBurstDelay{100};
  fake.SetLatency(kTLS, milliseconds(0), kBurstDelay);
  std::vector<PhaseResult> bursts;
  std::vector<Snapshot> burst_end, burst_after;
  for (int i = 0; i < kBursts; ++i) {
    bursts.push_back(RunClients(g, fake.Head(kTLS), fmt::format("burst-{}", i), small, 120, 1, kBurstClients));
    burst_end.push_back(Snap());
    std::this_thread::sleep_for(rest);
    burst_after.push_back(Snap());
  }
  // A small burst on workers idle past their limit, then the same at once on
  // the same workers, warm.
  PhaseResult cold = RunClients(g, fake.Head(kTLS), "cold", small, 120, 1, kSmallBurst);
  PhaseResult warm = RunClients(g, fake.Head(kTLS), "warm-again", small, 120, 1, kSmallBurst);
  fake.SetLatency(kTLS, milliseconds(0), milliseconds(0));
  g.Use(kPlain);

  std::fflush(stderr);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  g_error_fd = 2;

  StopGateway(g);
  fake.Stop();
  const ExchangeFloor floor = MeasureExchangeFloor(OneGet());
  // The same on as many threads at once as the gateway has clients, as its
  // calls are made.
  const ExchangeFloor crowded_floor = MeasureExchangeFloor(OneGet(), {}, 3000, kClients);
  // The same with the answer delay of the delayed phase: what the machine
  // itself charges an exchange whose answer comes late.
  const ExchangeFloor late_floor = MeasureExchangeFloor(OneGet(), kAnswerDelay, 100);

  RequireAllAdmitted(run, "plain HTTP");
  RequireAllAdmitted(delayed, "delayed answers");
  RequireAllAdmitted(tls, "HTTPS");
  RequireAllAdmitted(closing, "HTTPS without kept connections");
  RequireAllAdmitted(seq, "sequential", sequential);
  RequireAllAdmitted(mem, "large", kClients);
  RequireAllAdmitted(one_mib, "1 MiB");
  RequireAllAdmitted(five_mib, "5 MiB");
  for (const Rounds* rs : {&tls_rounds, &most_rounds}) {
    for (const auto* side : {&rs->few, &rs->many}) {
      for (const PhaseResult& r : *side) RequireAllAdmitted(r, rs == &tls_rounds ? "HTTPS rounds" : "plain rounds");
    }
  }
  RequireAllAdmitted(cold, "small burst on idle workers", kSmallBurst);
  RequireAllAdmitted(warm, "small burst on warm workers", kSmallBurst);

  std::printf("write_bench: plain HTTP: %ld admitted writes, %d concurrent clients, %.2f s\n", run.submissions,
              kClients, run.wall);
  std::printf("write_bench: submissions per second: %.1f\n", double(run.submissions) / run.wall);
  const double calls = PerWrite(double(counts.total), run);
  Figure(fmt::format("GitHub calls per submission ({:.1f} with an App JWT, {:.1f} with a token)",
                     PerWrite(double(counts.jwt), run), PerWrite(double(counts.token), run)),
         calls, 1, "", "=", 26);
  // The 8-client phases over plain HTTP: the first one and those of the rounds.
  std::vector<const PhaseResult*> eight{&run};
  for (const PhaseResult& r : most_rounds.few) eight.push_back(&r);
  std::vector<double> cpu_runs, inside_runs, beyond_runs;
  for (const PhaseResult* r : eight) {
    cpu_runs.push_back(CPUPerWriteMs(*r));
    inside_runs.push_back(PerWrite(r->github_cpu, *r) * 1e3);
    beyond_runs.push_back(cpu_runs.back() - inside_runs.back());
  }
  // The delayed phase is read against the phase just before it.
  const double cpu_ms = CPUPerWriteMs(run);
  std::printf(
      "write_bench: gateway CPU per submission, 8 clients over plain HTTP, phase by phase: %s ms; beyond its GitHub "
      "calls: %s ms (each figure below is their median)\n",
      Joined(cpu_runs, 3).c_str(), Joined(beyond_runs, 3).c_str());
  std::printf("write_bench: gateway CPU per submission inside its GitHub calls: %.3f ms\n", Median(inside_runs));
  {
    // Each 8-client phase over its own floor, measured right after it: the
    // write's calls made by the bare client on 8 threads against a server
    // answering at once with the fake's answers.
    std::vector<const ExchangeFloor*> floors{&first_floor};
    for (const ExchangeFloor& f : most_rounds.floors) floors.push_back(&f);
    std::vector<double> floor_ms, over_floor;
    for (size_t i = 0; i < eight.size() && i < floors.size(); ++i) {
      floor_ms.push_back(floors[i]->client_us * double(script.size()) / 1e3);
      over_floor.push_back(cpu_runs[i] / floor_ms.back());
    }
    size_t answer_bytes = 0;
    for (const ScriptedCall& c : script) answer_bytes += c.answer.size();
    std::printf(
        "write_bench: the floor of a write, its %zu calls (%zu bytes of answers) by the bare client on %d threads, "
        "beside each 8-client phase: %s ms (a bare send and receive: %s us each)\n",
        script.size(), answer_bytes, kClients, Joined(floor_ms, 3).c_str(),
        [&] {
          std::vector<double> bare;
          for (const ExchangeFloor* f : floors) bare.push_back(f->bare_us);
          return Joined(bare, 1);
        }()
            .c_str());
    std::printf("write_bench: gateway CPU per submission over its floor, phase by phase: %s\n",
                Joined(over_floor, 2).c_str());
    Figure("gateway CPU per submission over its floor", Median(over_floor), 2, "x", "<=", 1.5);
  }
  Figure("gateway CPU per submission beyond its GitHub calls", Median(beyond_runs), 3, " ms", "<", 1);
  Figure("gateway CPU per submission", Median(cpu_runs), 3, " ms", "<", 2.5);
  {
    const double delayed_ms = PerWrite(delayed.gateway_cpu, delayed) * 1e3;
    std::printf(
        "write_bench: gateway CPU per submission with a %lld ms answer delay: %.3f ms, %.3f ms inside its GitHub "
        "calls (%ld writes, %d clients)\n",
        static_cast<long long>(kAnswerDelay.count()), delayed_ms, PerWrite(delayed.github_cpu, delayed) * 1e3,
        delayed.submissions, kClients);
    std::printf("write_bench: gateway CPU per submission, delayed answers over prompt ones: %.2fx\n",
                delayed_ms / cpu_ms);
    // On a virtual machine the same work costs several times the CPU when it
    // comes tens of milliseconds after the thread's last (the GitHub client
    // alone, on one thread; a bare socket too). So the goal is the gateway's
    // extra CPU against the extra of the bare client's exchanges of one write,
    // measured in the same run; and how often the gateway sleeps and wakes per
    // call must not grow with the delay.
    const double floor_extra_ms = calls * (late_floor.client_us - floor.client_us) / 1e3;
    Figure(fmt::format("gateway's extra CPU per submission with {} ms answers (the bare client's {:.0f} exchanges: "
                       "{:.3f} ms more)",
                       kAnswerDelay.count(), calls, floor_extra_ms),
           delayed_ms - cpu_ms, 3, " ms", "<=", 1.1 * std::max(floor_extra_ms, 0.0));
    std::printf(
        "write_bench: one exchange of the GitHub client alone with a loopback server answering after %lld ms: "
        "%.1f us of CPU against %.1f us at once, %.2f ms more for %.0f of them (a bare send and receive: %.1f us "
        "against %.1f us)\n",
        static_cast<long long>(kAnswerDelay.count()), late_floor.client_us, floor.client_us,
        calls * (late_floor.client_us - floor.client_us) / 1e3, calls, late_floor.bare_us, floor.bare_us);
    const double sleeps = double(run.gateway_sleeps) / double(counts.total);
    const double delayed_sleeps = double(delayed.gateway_sleeps) / double(delayed_counts.total);
    Figure(fmt::format("gateway sleeps per GitHub call, delayed answers over prompt ones ({:.2f} against {:.2f})",
                       delayed_sleeps, sleeps),
           delayed_sleeps / sleeps, 2, "x", "<=", 1.1);
  }
  std::printf(
      "write_bench: one exchange of the GitHub client with a loopback server that answers at once: %.1f us of CPU, "
      "%.2f ms for %.0f of them (a bare send and receive on a socket: %.1f us); on %d threads at once: %.1f us, "
      "%.2f ms for %.0f (a bare one: %.1f us)\n",
      floor.client_us, floor.client_us * calls / 1e3, calls, floor.bare_us, kClients, crowded_floor.client_us,
      crowded_floor.client_us * calls / 1e3, calls, crowded_floor.bare_us);

  std::printf("write_bench: HTTPS: %ld admitted writes, %d concurrent clients, %.2f s, %.1f per second\n",
              tls.submissions, kClients, tls.wall, double(tls.submissions) / tls.wall);
  Figure("connections to GitHub per submission over HTTPS", PerWrite(double(tls_counts.connections), tls), 2, "", "<",
         1);
  Figure(fmt::format("gateway CPU per submission over HTTPS ({:.3f} ms inside its GitHub calls)",
                     PerWrite(tls.github_cpu, tls) * 1e3),
         PerWrite(tls.gateway_cpu, tls) * 1e3, 3, " ms", "<", 20);

  {
    const double conns = PerWrite(double(closing_counts.connections), closing);
    const double cpu_ms = PerWrite(closing.gateway_cpu, closing) * 1e3;
    const double extra = conns - PerWrite(double(tls_counts.connections), tls);
    std::printf(
        "write_bench: HTTPS to a server closing every connection: %.1f connections and %.3f ms of gateway CPU per "
        "submission, about %.2f ms per new connection\n",
        conns, cpu_ms, extra > 0 ? (cpu_ms - PerWrite(tls.gateway_cpu, tls) * 1e3) / extra : 0.0);
  }

  // The calls' own round trips: one per GitHub call.
  const double calls_per_write = PerWrite(double(seq_counts.total), seq);
  const double own_ms = calls_per_write * double(kRoundTrip.count());
  const double seq_ms = PerWrite(seq.wall, seq) * 1e3;
  std::printf(
      "write_bench: sequential over HTTPS, %lld ms per round trip, %lld ms per connection set-up: %ld writes, "
      "%.1f ms each, %.2f connections each; its %.1f calls' own round trips: %.0f ms\n",
      static_cast<long long>(kRoundTrip.count()), static_cast<long long>(kConnectionSetUp.count()), seq.submissions,
      seq_ms, PerWrite(double(seq_counts.connections), seq), calls_per_write, own_ms);
  Figure("sequential wall time per submission / its calls' round trips", seq_ms / own_ms, 2, "x", "<=", 1.3);

  std::printf(
      "write_bench: peak memory (VmHWM): %.1f MiB before, %.1f MiB after %d concurrent writes of %.2f MiB "
      "bodies; large writes took %.2f s\n",
      double(peak_before) / 1024.0, double(peak) / 1024.0, kClients, double(big.size() + 200) / (1 << 20), mem.wall);
  Figure("peak memory growth over idle for 8 large writes", double(peak - peak_before) / 1024.0, 1, " MiB", "<=", 100);

  for (const auto& [label, r, b64_size] :
       {std::tuple{"1 MiB", &one_mib, mib1.size()}, std::tuple{"5 MiB", &five_mib, big.size()}}) {
    const double mib = double(b64_size + 200) / (1 << 20);
    std::printf("write_bench: gateway CPU per MiB of a %s write: %.2f ms (%ld writes of %.2f MiB, %.2f s)\n", label,
                PerWrite(r->gateway_cpu, *r) * 1e3 / mib, r->submissions, mib, r->wall);
  }

  // Each many-client figure against the 8-client one of its own round.
  for (const auto& [rs, many, over] :
       {std::tuple{&tls_rounds, kManyTLSClients, " over HTTPS"}, std::tuple{&most_rounds, kMostClients, ""}}) {
    std::vector<double> few_ms, many_ms, ratios;
    long writes = 0;
    double wall = 0;
    for (size_t i = 0; i < rs->many.size(); ++i) {
      few_ms.push_back(CPUPerWriteMs(rs->few[i]));
      many_ms.push_back(CPUPerWriteMs(rs->many[i]));
      ratios.push_back(many_ms.back() / few_ms.back());
      writes += rs->many[i].submissions;
      wall += rs->many[i].wall;
    }
    std::printf("write_bench: %s, %d clients: %ld admitted writes in %zu phases, %.2f s, %.1f per second\n",
                over[0] != '\0' ? "HTTPS" : "plain HTTP", many, writes, rs->many.size(), wall, double(writes) / wall);
    Figure(fmt::format("connections to GitHub per submission at {} clients{}", many, over),
           double(rs->many_connections) / double(writes), 2, "", "<", 1);
    std::printf("write_bench: gateway CPU per submission at %d clients%s: %.3f ms\n", many, over, Median(many_ms));
    Figure(fmt::format("gateway CPU per submission at {} clients{} over {} clients, median of {} rounds ({} against {} "
                       "ms; ratios {})",
                       many, over, kClients, ratios.size(), Joined(many_ms, 3), Joined(few_ms, 3), Joined(ratios, 2)),
           Median(ratios), 2, "x", "<=", 1.3);
  }

  const long idle_s = std::chrono::duration_cast<std::chrono::seconds>(rest).count();
  long admitted = 0;
  std::vector<double> admitted_each;
  Snapshot most;  // the most after any burst's rest
  for (size_t i = 0; i < bursts.size(); ++i) {
    admitted += bursts[i].submissions;
    admitted_each.push_back(double(bursts[i].submissions));
    const Snapshot& e = burst_end[i];
    const Snapshot& a = burst_after[i];
    std::printf(
        "write_bench: burst %zu of %d writes over HTTPS, GitHub answering in %lld ms: %ld admitted in %.1f s, %.2f ms "
        "of CPU each; at its end %ld threads, %.1f MiB resident, %ld sockets; %ld s later %ld, %.1f MiB, %ld\n",
        i + 1, kBurstClients, static_cast<long long>(kBurstDelay.count()), bursts[i].submissions, bursts[i].wall,
        CPUPerWriteMs(bursts[i]), e.threads, double(e.rss_kib) / 1024.0, e.sockets, idle_s, a.threads,
        double(a.rss_kib) / 1024.0, a.sockets);
    most = {std::max(most.threads, a.threads), std::max(most.rss_kib, a.rss_kib), std::max(most.sockets, a.sockets)};
  }
  std::printf("write_bench: idle before the bursts: %ld threads, %.1f MiB resident, %ld sockets\n", idle.threads,
              double(idle.rss_kib) / 1024.0, idle.sockets);
  Figure(fmt::format("writes admitted in {} bursts of {} over HTTPS, by burst {}", kBursts, kBurstClients,
                     Joined(admitted_each, 0)),
         double(admitted), 0, "", "=", double(kBursts * kBurstClients));
  std::printf("write_bench: threads %ld s after the burst: %ld\n", idle_s, most.threads);
  std::printf("write_bench: resident memory %ld s after the burst: %.1f MiB\n", idle_s, double(most.rss_kib) / 1024.0);
  std::printf("write_bench: sockets %ld s after the burst: %ld\n", idle_s, most.sockets);
  Figure(fmt::format("threads {} s after the bursts over idle", idle_s), double(most.threads) / double(idle.threads), 2,
         "x", "<=", 1.1);
  // Within 30 MiB of idle, or 1.5 times idle where that is more.
  const double idle_mib = double(idle.rss_kib) / 1024.0;
  Figure(fmt::format("resident memory {} s after the bursts over idle ({:.2f}x)", idle_s,
                     double(most.rss_kib) / double(idle.rss_kib)),
         double(most.rss_kib - idle.rss_kib) / 1024.0, 1, " MiB", "<=", std::max(30.0, idle_mib / 2));
  Figure(fmt::format("sockets {} s after the bursts beyond idle", idle_s), double(most.sockets - idle.sockets), 0, "",
         "<=", 0);
  std::printf(
      "write_bench: a burst of %d writes over HTTPS on workers idle past their limit: %.2f ms of CPU each; the same "
      "burst right after: %.2f ms\n",
      kSmallBurst, CPUPerWriteMs(cold), CPUPerWriteMs(warm));
  Figure("gateway CPU per submission of a burst on idle workers over warm ones",
         CPUPerWriteMs(cold) / CPUPerWriteMs(warm), 2, "x", "<=", 1.5);

  return 0;
}

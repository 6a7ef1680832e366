#pragma once
// The fake GitHub's own parts: its git model, the checks of App and installation
// credentials, and the routes; only tests/support/fake_github*.cpp include this.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_github.hpp"

namespace gw::fakes {

namespace detail {

using nlohmann::json;
using SysClock = std::chrono::system_clock;

// ---- text helpers ----

std::string Lower(std::string_view s);
int HexVal(char c);
std::string PercentDecode(std::string_view s, bool plus_is_space);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, size_t from, std::string_view sep);
bool IsHexSHA(std::string_view s);
std::string Sha1Hex(std::string_view data);
std::string Base64URLDecode(std::string_view in, bool& ok);
// GitHub's transfer form of file contents: Base64 in lines of 60 with a line feed after each.
std::string WrappedBase64(std::string_view bytes);
// git check-ref-format, as far as branch names go.
bool ValidRefName(std::string_view ref);

// ---- git model ----

struct TreeEnt {
  std::string name;
  std::string mode;  // as the API shows it: "100644", "100755", "040000", "160000", "120000"
  std::string type;  // "blob", "tree", "commit"
  std::string sha;
};

struct Object {
  std::string type;  // "blob", "tree", "commit"
  std::string blob;
  std::vector<TreeEnt> tree;
  CommitInfo commit;
};

struct PullState {
  PullInfo info;
  std::string head_owner;
};

struct Repo {
  std::string full_name;
  std::string owner;
  std::string name;
  int64_t id = 0;  // GitHub's repository id: /repositories/{id} names it too
  int64_t installation_id = 0;
  std::map<std::string, Object> objects;
  std::map<std::string, std::string> refs;  // "refs/heads/x" -> sha
  std::vector<PullState> pulls;
  std::unordered_map<std::string, std::vector<size_t>> pulls_by_head;  // head branch -> positions in pulls
  std::vector<CheckRunInfo> checks;
};

struct Token {
  std::string value;
  int64_t installation_id = 0;
  SysClock::time_point expires;
  bool revoked = false;
  // Set for a personal read token: the one repository (lower case) it may read.
  std::string read_repo;
  // Set for an installation token asked for some repositories: their lower-case full names.
  std::vector<std::string> repos;
};

struct FaultEntry {
  Route route;
  size_t nth;
  Fault fault;
  bool used = false;
};

struct Answer {
  int status = 200;
  json body;
  std::string raw;  // sent instead of body when set
};

Answer Err(int status, std::string_view message);
Answer NotFound();
Answer ValidationFailed(json errors);
// Adds GitHub's `documentation_url` and string `status` to an error answer.
void ShapeErrorBody(Answer& answer, Route route);

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A server certificate for 127.0.0.1 and localhost and the CA that signed it,
// made fresh (EC P-256) so no key is ever committed.
struct TestCertificate {
  X509Ptr cert;
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  std::string ca_pem;
};
TestCertificate MakeTestCertificate();

}  // namespace detail

struct FakeGitHub::State {
  Options opts;
  std::unique_ptr<EVP_PKEY, detail::PKeyFree> public_key;

  mutable std::mutex mu;
  std::map<std::string, detail::Repo> repos;  // lower-case full name
  std::deque<detail::Token> tokens;
  std::unordered_map<std::string, size_t> token_index;  // value -> position in tokens
  std::map<std::string, nlohmann::json> manifests;
  std::vector<RecordedCall> calls;
  std::map<Route, size_t> counts;
  std::vector<detail::FaultEntry> faults;
  size_t tree_limit = 0;
  int64_t next_installation = 1001;
  int64_t next_repo_id = 5001;
  int64_t next_check = 1;
  int64_t commit_clock = 0;  // the least date the next commit may have
  std::mt19937_64 rng{std::random_device{}()};

  detail::TestCertificate tls;  // with opts.tls only
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::atomic<int64_t> connect_delay_ms{0};
  std::atomic<int64_t> request_delay_ms{0};
  std::atomic<size_t> accepted{0};
  std::mutex conn_mu;
  std::map<int, size_t> requests_by_port;  // with close_after_requests: per client port

  // With close_after_requests: true when the request's connection has carried
  // its share, after closing it.
  bool CloseSpentConnection(const httplib::Request& req);
  // Shuts down the server's end of the connection from this client port.
  void CloseConnectionFrom(int remote_port) const;

  detail::SysClock::time_point Now() const { return opts.now ? opts.now() : detail::SysClock::now(); }
  std::string Base() const { return (opts.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port); }
  // Waits that long, or until the fake stops.
  void Pause(std::chrono::milliseconds d);

  // All below run with mu held.
  detail::Repo& RepoRef(std::string_view full_name);
  detail::Repo* FindRepo(std::string_view owner, std::string_view name);
  const detail::Repo* FindRepoConst(std::string_view full_name) const;

  static std::string PutBlob(detail::Repo& r, std::string_view content);

  static std::string PutTree(detail::Repo& r, std::vector<detail::TreeEnt> entries);

  std::string PutCommit(detail::Repo& r, const std::string& tree, const std::vector<std::string>& parents,
                        const std::string& message);

  static const detail::Object* Obj(const detail::Repo& r, std::string_view sha, std::string_view type);

  // Leaf entries (blobs and submodules) of a tree by full path.
  static void Flatten(const detail::Repo& r, const std::string& tree_sha, const std::string& prefix,
                      std::map<std::string, detail::TreeEnt>& out);

  // Builds the trees of a flat path map; returns the root tree's SHA.
  static std::string BuildTree(detail::Repo& r, const std::map<std::string, detail::TreeEnt>& flat);

  std::string CommitFlat(detail::Repo& r, const std::map<std::string, detail::TreeEnt>& flat,
                         const std::vector<std::string>& parents, std::string_view message);

  bool IsAncestor(const detail::Repo& r, const std::string& ancestor, const std::string& of) const;
  // The newest commit of head's first-parent line that base holds (the merge base,
  // for these histories); the root of that line when none is.
  std::string MergeBase(const detail::Repo& r, const std::string& head, const std::string& base) const;

  // The commit a contents ref names: a SHA, a branch, or the default branch when empty.
  std::optional<std::string> ResolveRef(const detail::Repo& r, const std::string& ref) const;

  std::string HeadSHA(const detail::Repo& r, const detail::PullState& p) const;

  nlohmann::json PullJSON(const detail::Repo& r, detail::PullState& p);

  int64_t AddPull(detail::Repo& r, const std::string& head, const std::string& base, const std::string& title,
                  const std::string& body, bool mcm);

  // ---- auth ----

  std::string NewToken();

  // Empty when the JWT is acceptable, else why not. Reads no state, so it runs
  // before mu is taken (see Prepare).
  std::string CheckJWT(const std::string& jwt) const;

  // Through the index: the cost of a call does not grow with the tokens issued.
  const detail::Token* FindToken(const std::string& value) const;
  void AddToken(const detail::Token& t);

  // ---- routing ----

  static Route Classify(const std::string& method, const std::vector<std::string>& seg);

  // What a call needs that reads no state: its JSON body, its credential and,
  // for one shaped like a JWT, the verdict on it. Worked out before the lock is
  // taken, so calls at once do not queue behind a signature check or a parse.
  struct Prepared {
    nlohmann::json body;
    bool body_ok = true;
    std::string credential;
    std::string jwt_problem;
  };
  Prepared Prepare(const RecordedCall& call) const;
  detail::Answer Serve(RecordedCall& call, const Prepared& pre);
  detail::Answer ServeRepo(RecordedCall& call, detail::Repo& r, const nlohmann::json& body);

  void Handle(const httplib::Request& req, httplib::Response& res);
};

}  // namespace gw::fakes

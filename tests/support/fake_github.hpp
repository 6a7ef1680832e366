#pragma once
// A fake GitHub REST API on 127.0.0.1 for tests of the GitHub side.
//
// It keeps a real git object model per repository (blobs, trees, commits with
// git's SHA-1 ids, branch refs), App installations, pull requests and check runs,
// checks App JWTs (RS256 signature, iat, exp, iss) and installation tokens the
// way GitHub does, and answers with GitHub's own error bodies. Every HTTP call is
// recorded; a status, a body or a delay can be injected on the n-th call of a
// route.
//
// Seeding and reading back go straight to the model (no HTTP, not recorded).
// Repository names are "owner/repo", matched without regard to case like GitHub.
// All members are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gw::fakes {

// The endpoints the fake serves.
enum class Route {
  GetApp,                   // GET  /app
  GetInstallation,          // GET  /repos/{o}/{r}/installation
  CreateInstallationToken,  // POST /app/installations/{id}/access_tokens
  ManifestConversion,       // POST /app-manifests/{code}/conversions
  GetRef,                   // GET  /repos/{o}/{r}/git/ref/{ref...}
  CreateRef,                // POST /repos/{o}/{r}/git/refs
  UpdateRef,                // PATCH /repos/{o}/{r}/git/refs/{ref...}
  GetCommit,                // GET  /repos/{o}/{r}/git/commits/{sha}
  CreateCommit,             // POST /repos/{o}/{r}/git/commits
  GetTree,                  // GET  /repos/{o}/{r}/git/trees/{sha}
  CreateTree,               // POST /repos/{o}/{r}/git/trees
  CreateBlob,               // POST /repos/{o}/{r}/git/blobs
  GetContents,              // GET  /repos/{o}/{r}/contents/{path...}
  ListPulls,                // GET  /repos/{o}/{r}/pulls
  CreatePull,               // POST /repos/{o}/{r}/pulls
  GetPull,                  // GET  /repos/{o}/{r}/pulls/{n}
  UpdatePull,               // PATCH /repos/{o}/{r}/pulls/{n}
  ListPullFiles,            // GET  /repos/{o}/{r}/pulls/{n}/files
  Compare,                  // GET  /repos/{o}/{r}/compare/{base}...{head}
  CreateCheckRun,           // POST /repos/{o}/{r}/check-runs
  Unknown,                  // anything else: 404 {"message":"Not Found"}
};
std::string_view RouteName(Route route);

// How a call was authenticated, as the fake judged it.
enum class AuthKind { None, AppJWT, InstallationToken, ReadToken, Invalid };

struct RecordedCall {
  Route route = Route::Unknown;
  std::string method;
  std::string target;                          // request target exactly as sent (still percent-encoded)
  std::string path;                            // target's path, per segment percent-decoded
  std::vector<std::string> segments;           // decoded path segments
  std::string query;                           // raw query text (no "?")
  std::map<std::string, std::string> params;   // decoded query (first value wins)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  AuthKind auth = AuthKind::None;
  std::string auth_problem;  // why the credentials were refused, when they were
  int status = 0;            // the status answered
  std::string answer;        // the answer's body as sent
  int client_port = 0;       // the caller's port: calls on one connection share it

  // A header's value by case-insensitive name ("" when absent).
  std::string Header(std::string_view name) const;
  // A decoded query parameter ("" when absent).
  std::string Param(std::string_view name) const;
};

// What to do on an injected call. With status 0 the call is answered normally
// after the delay; otherwise `body` is sent as is with that status after the
// delay (by default GitHub's error body with the message "injected failure"). A delay sends nothing until it ends
// (or the fake stops), so it also serves as a stalled server.
//
// With `after_effect` the call is first served for real (a write is kept, as when
// GitHub acted but its answer was lost), then the delay, status or drop applies to
// the answer. With `drop` the answer's head is sent and the connection closed
// before its body: the caller cannot read an answer.
struct Fault {
  int status = 0;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool after_effect = false;
  bool drop = false;
  // With `close` the connection is closed with no byte of an answer (with
  // `after_effect`, once the call was served): on a kept-alive connection the
  // caller cannot tell it from one the server had ended before the request.
  bool close = false;
  // Runs on the fake's thread once the call is served (with `after_effect`) or
  // received, before the delay: a test can make its client go away right there.
  std::function<void()> before_answer;
  // Header fields sent with the answer (with `status`, or on the real answer):
  // GitHub's Retry-After and X-RateLimit-* on a limit, a Location on a redirect.
  std::vector<std::pair<std::string, std::string>> headers;
  // With `status`: no body at all (a limit's answer whose body was lost).
  bool empty_body = false;
  // The answer's head at once, then its body one byte per `drip`: always some
  // progress, never a whole answer in time.
  std::chrono::milliseconds drip{0};
};

// GitHub's own answers for the failures it gives no verdict on, or that a
// client must follow, with the bodies and headers GitHub sends.
namespace github_answers {
// 403, the older wording of a secondary rate limit.
Fault AbuseDetected();
// 403 of a secondary rate limit, with Retry-After when retry_after > 0.
Fault SecondaryRateLimit(int retry_after);
// 429 with Retry-After.
Fault TooManyRequests(int retry_after);
// A spent primary limit: 403, X-RateLimit-Remaining 0 and the reset (epoch
// seconds), and no body.
Fault PrimaryLimitWithoutBody(int64_t reset_epoch);
// 422 at pull-request creation while GitHub does not see the new head yet.
Fault PullRequestHeadInvalid();
Fault NoCommitsBetween(std::string_view base, std::string_view head);
// A redirect (301, 302, 307, 308) to `location`.
Fault Redirect(int status, std::string location);
// The write is applied, and GitHub answers `status` with `body` (`{}`, a bare
// string, an object without the field the caller reads).
Fault AppliedButUnreadable(int status, std::string body);
}  // namespace github_answers

struct CommitInfo {
  std::string sha;
  std::string tree_sha;
  std::vector<std::string> parents;
  std::string message;
  int64_t committed_at = 0;  // the committer date, Unix seconds
};

struct PullInfo {
  int64_t number = 0;
  std::string title;
  std::string body;
  std::string state;  // "open" or "closed"
  std::string head_ref;
  std::string head_sha;  // the head branch's current commit (or the last one seen)
  std::string base_ref;
  bool maintainer_can_modify = false;
  std::string html_url;
};

struct CheckRunInfo {
  int64_t id = 0;
  std::string name;
  std::string head_sha;
  std::string external_id;
  std::string status;
  std::string conclusion;
  std::string completed_at;
  std::string output_title;
  std::string output_summary;
  nlohmann::json request;  // the whole request body
};

class FakeGitHub {
 public:
  struct Options {
    int64_t app_id = 4242;
    std::string app_slug = "velmora-test";
    // PEM public key (SubjectPublicKeyInfo) that App JWTs must verify with;
    // empty: the public half of SharedTestKeys().
    std::string app_public_key_pem;
    // Clock for JWT and token expiry; system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // Keep a client's connection open across its calls, as GitHub does. Off by
    // default: the server's shutdown waits up to a second for an idle one.
    bool keep_alive = false;
    // With keep_alive: a connection that has carried this many requests is
    // closed under the next one, which is neither served nor recorded and gets
    // no byte of an answer, as when a server ends a kept-alive connection (its
    // idle or request limit) just as the client sends on it. 0: never.
    size_t close_after_requests = 0;
    // Serve HTTPS with a certificate for 127.0.0.1 and localhost made at start-up
    // and signed by a CA of its own (CACertificatePEM); BaseURL says "https://".
    bool tls = false;
    // Threads serving connections (0: the library's default, about one per core).
    // A kept-alive connection holds one while it waits for its next request.
    size_t threads = 0;
  };

  FakeGitHub();
  explicit FakeGitHub(Options options);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // "http://127.0.0.1:PORT" ("https://" with tls), the API base to give the client.
  std::string BaseURL() const;
  int64_t AppID() const;
  // The PEM of the CA to trust for the HTTPS certificate ("" without tls).
  std::string CACertificatePEM() const;

  // ---- network ----
  // Simulated latency: a pause before serving each new connection (standing for
  // its TCP and TLS set-up) and before answering each request. None by default.
  void SetLatency(std::chrono::milliseconds per_connection, std::chrono::milliseconds per_request);
  // Connections accepted since construction.
  size_t AcceptedConnections() const;

  // ---- repositories and installations ----
  void AddRepository(std::string_view full_name);  // idempotent; not installed
  // Installs the App on the repository (adding it when missing); id 0 picks one.
  int64_t Install(std::string_view full_name, int64_t installation_id = 0);
  void Uninstall(std::string_view full_name);
  // GitHub's id of the repository (made with it), by which /repositories/{id} names it.
  int64_t RepositoryID(std::string_view full_name);
  // Makes every installation token issued so far invalid (401 "Bad credentials").
  void RevokeTokens();
  // Tokens issued by POST .../access_tokens, oldest first.
  std::vector<std::string> IssuedTokens() const;
  // A fine-grained personal token that may only read this one repository, as
  // an agent's read token: GET calls are served, writes answer 403, other
  // repositories 404. It never expires; RevokeTokens revokes it too.
  std::string IssueReadToken(std::string_view full_name);

  // ---- git model ----
  using Files = std::map<std::string, std::string>;                       // path -> bytes
  using FileChanges = std::map<std::string, std::optional<std::string>>;  // nullopt deletes
  // A root commit holding exactly `files`; the branch points at it. Returns its SHA.
  std::string SeedBranch(std::string_view repo, std::string_view branch, const Files& files,
                         std::string_view message = "seed");
  // A commit on top of the branch head (a root commit when the branch is missing)
  // applying `changes`; the branch moves to it. Returns its SHA.
  std::string CommitFiles(std::string_view repo, std::string_view branch, const FileChanges& changes,
                          std::string_view message = "change");
  // Like CommitFiles with one entry of a given git mode at path: for "100644",
  // "100755" and "120000" a blob of `content` (a symlink's content is its target),
  // for "160000" a submodule entry naming the commit `content`.
  std::string CommitEntry(std::string_view repo, std::string_view branch, std::string_view path, std::string_view mode,
                          std::string_view content, std::string_view message = "change");
  // Points the branch at a commit (creating it), or deletes it.
  void SetBranch(std::string_view repo, std::string_view branch, std::string_view sha);
  void DeleteBranch(std::string_view repo, std::string_view branch);
  std::optional<std::string> BranchHead(std::string_view repo, std::string_view branch) const;
  std::vector<std::string> Branches(std::string_view repo) const;
  std::optional<CommitInfo> Commit(std::string_view repo, std::string_view sha) const;
  // The commits on a branch above `base` along first parents, newest first (at
  // most ten): what a write made on top of a head it was given.
  std::vector<std::string> CommitsAbove(std::string_view repo, std::string_view branch, std::string_view base) const;
  // Every file (blob) of a commit, by full path.
  Files FilesAt(std::string_view repo, std::string_view commit_sha) const;
  std::optional<std::string> FileAt(std::string_view repo, std::string_view commit_sha, std::string_view path) const;
  // The SHA of the tree entry at path in a commit ("" when absent).
  std::string EntrySHAAt(std::string_view repo, std::string_view commit_sha, std::string_view path) const;
  // The git mode of the tree entry at path in a commit ("" when absent).
  std::string EntryModeAt(std::string_view repo, std::string_view commit_sha, std::string_view path) const;
  // git's blob id of these bytes.
  static std::string BlobSHA(std::string_view content);
  // Tree listings with more entries than this are cut and flagged "truncated"
  // (0, the default: never).
  void SetTreeListingLimit(size_t max_entries);

  // ---- pull requests and check runs ----
  std::vector<PullInfo> Pulls(std::string_view repo) const;  // by number
  std::optional<PullInfo> Pull(std::string_view repo, int64_t number) const;
  // A pull request made directly in the model (head branch must exist). Returns its number.
  int64_t OpenPull(std::string_view repo, std::string_view head_branch, std::string_view base_branch,
                   std::string_view title, std::string_view body);
  void SetPullState(std::string_view repo, int64_t number, std::string_view state);
  void SetPullBody(std::string_view repo, int64_t number, std::string_view body);
  std::vector<CheckRunInfo> CheckRuns(std::string_view repo) const;

  // ---- manifest conversions ----
  // The 201 answer of POST /app-manifests/{code}/conversions for this code;
  // unknown codes get 404.
  void SetManifestConversion(std::string_view code, nlohmann::json answer);

  // ---- call log and faults ----
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsTo(Route route) const;
  size_t CallCount(Route route) const;
  size_t TotalCalls() const;
  // Forgets the log and restarts every route's call count (faults stay).
  void ClearCalls();
  // Applies `fault` to the route's nth call, counted from 1 as CallCount counts
  // (since construction or the last ClearCalls); nth 0 applies it to every call.
  void InjectFault(Route route, size_t nth, Fault fault);
  // Applies `fault` to the route's next call.
  void InjectFaultNext(Route route, Fault fault);
  void ClearFaults();

  struct State;

  // CommitFiles with a git mode per path (nullopt content deletes), in one commit.
  std::string CommitEntries(std::string_view repo, std::string_view branch,
                            const std::map<std::string, std::pair<std::string, std::optional<std::string>>>& changes,
                            std::string_view message = "change");

 private:
  std::unique_ptr<State> state_;
};

}  // namespace gw::fakes

#pragma once
// The GitHub REST client of the gateway: HTTPS over libcurl, App JSON Web Tokens
// (RS256) for app-level calls, installation access tokens for repository calls.
//
// Every call is bounded: a connect limit, a no-progress limit, a limit on the
// whole call, and the caller's context (deadline and cancellation). Every value
// placed in a URL is percent-encoded, so no caller text can change which
// endpoint is reached.
//
// Error texts may reach agents: they name the call (method and path), GitHub's
// status and GitHub's `message`, never a header, a JWT or a token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/github_failure_fwd.hpp"

namespace gw::github {

// GitHub's public REST API base; the only base production code can reach.
inline constexpr std::string_view kPublicAPIBase = "https://api.github.com";
inline constexpr std::string_view kAPIVersion = "2022-11-28";
inline constexpr std::string_view kUserAgent = "corvane-gateway";

// Bounds of one HTTP call, on top of the caller's context.
struct CallLimits {
  std::chrono::milliseconds connect_timeout{10'000};  // TCP + TLS handshake
  std::chrono::milliseconds stall_timeout{30'000};    // no byte moved either way
  // The whole call, however its bytes trickle (redirects and a second send
  // included): cut there, its answer is lost.
  std::chrono::milliseconds call_timeout{60'000};
  // 0: unlimited. Otherwise the body is cut at this size and marked truncated.
  size_t max_response_bytes = 0;
  // The same for an answer outside 200-299 (its body is mostly thrown away);
  // 0: max_response_bytes applies.
  size_t max_error_response_bytes = 0;
};

// GitHub answered with a status outside 200-299.
class GitHubError final : public ErrorNode {
 public:
  GitHubError(std::string method, std::string path, int status, std::string message, std::vector<std::string> details)
      : method_(std::move(method)),
        path_(std::move(path)),
        status_(status),
        message_(std::move(message)),
        details_(std::move(details)) {}

  int GitHubStatus() const { return status_; }
  // GitHub's `message` (empty when the body had none).
  const std::string& GitHubMessage() const { return message_; }
  // The `message` (or resource/field/code) of each entry of GitHub's `errors`.
  const std::vector<std::string>& Details() const { return details_; }
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }

  // "GET /repos/o/r/git/ref/heads/main: 404 Not Found", details in brackets.
  std::string Message() const override;

 private:
  std::string method_;
  std::string path_;
  int status_;
  std::string message_;
  std::vector<std::string> details_;
};

// The GitHub answer in err's chain, or null.
const GitHubError* AsGitHubError(const Error& err);

// An HTTP exchange that ended without a whole answer, and how far it got: whether
// any of the request may have reached the server decides whether a write may have
// been applied.
class TransportError final : public ErrorNode {
 public:
  TransportError(std::string message, core::GitHubTransport how, int status, Error cause)
      : message_(std::move(message)), how_(how), status_(status), cause_(std::move(cause)) {}
  core::GitHubTransport How() const { return how_; }
  int Status() const { return status_; }  // the answer's status when its head arrived, else 0
  std::string Message() const override { return message_; }
  std::vector<std::shared_ptr<const ErrorNode>> Causes() const override;

 private:
  std::string message_;
  core::GitHubTransport how_;
  int status_;
  Error cause_;  // the context's error, when it ended the call
};

// The installation access token could not be obtained. GitHub's status is kept
// here, not as a GitHubError in the chain: a 404 of the token exchange must never
// read as "the requested object is absent" to the caller of a repository call.
class InstallationTokenError final : public ErrorNode {
 public:
  InstallationTokenError(std::string message, int status, Error cause)
      : message_(std::move(message)), status_(status), cause_(std::move(cause)) {}
  int GitHubStatus() const { return status_; }  // 0 when GitHub gave no answer
  std::string Message() const override { return message_; }
  std::vector<std::shared_ptr<const ErrorNode>> Causes() const override;

 private:
  std::string message_;
  int status_;
  Error cause_;  // kept only when it is not a GitHub answer (context, transport)
};

// "could not parse private key" (detail follows): the PEM is not an RSA private key.
const Error& ErrInvalidPrivateKey();
// "invalid URL value" (detail follows): an owner, repository, branch, path, ref or
// SHA that cannot be placed in a URL safely.
const Error& ErrInvalidURLValue();

// ---- URL building ----------------------------------------------------------

// Percent-encodes every byte except ALPHA, DIGIT, "-", ".", "_" and "~".
std::string EscapeSegment(std::string_view segment);
// A query value, encoded the same way.
std::string EscapeQueryValue(std::string_view value);
// One URL path segment from caller text: refused when empty, "." or "..", or
// when it holds "/" (dot segments would be folded by the HTTP stack).
Result<std::string> SafeSegment(std::string_view what, std::string_view value);
// A "/"-separated path (file path, branch name): each segment as SafeSegment.
Result<std::string> SafePath(std::string_view what, std::string_view value);
// A git object id: exactly 40 hexadecimal digits.
Result<std::string> SafeSHA(std::string_view what, std::string_view value);

// ---- Raw HTTP --------------------------------------------------------------

// A request body made while it is sent, for one too large to hold as text
// beside the bytes it is made from (a blob of several MiB). `read` copies the
// body's bytes from `offset` into `out`, as many as fit and remain, and returns
// how many it copied. It may be asked again from any offset: a resend starts
// over from 0.
struct BodyProducer {
  uint64_t size = 0;
  std::function<size_t(uint64_t offset, std::span<char> out)> read;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;            // nullopt: no body (and no Content-Type)
  std::optional<BodyProducer> body_producer;  // sent instead of body when set
  // A PEM file of the CAs to trust instead of the system store, honoured for
  // loopback servers alone (the fake GitHub of the tests and benchmarks).
  std::string ca_file;
  // Safe to send a second time: a repeat does nothing the first did not, or
  // its answer says so (a name it finds taken). A GET always is.
  bool repeatable = false;
  // When the call this exchange belongs to ends (CallLimits::call_timeout from
  // its first send); unset: from this send.
  std::optional<std::chrono::steady_clock::time_point> call_deadline;
};

// The few headers of an answer the client reads, as sent ("" when absent): the
// waits GitHub names and where a redirect points.
struct AnswerHeaders {
  std::string retry_after;           // Retry-After
  std::string rate_limit_remaining;  // X-RateLimit-Remaining
  std::string rate_limit_reset;      // X-RateLimit-Reset
  std::string location;              // Location
  bool operator==(const AnswerHeaders&) const = default;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  bool truncated = false;  // cut at CallLimits::max_response_bytes
  AnswerHeaders headers;   // a redirect is not followed: its Location is here
};

// One HTTP exchange bounded by limits (the whole call by call_timeout) and ctx.
// Proxies come from the usual environment variables; certificates and host
// names are verified. Redirects are not followed. A non-2xx
// answer is a response, not an error; a failed exchange is a TransportError.
// A request goes a second time (on a new connection) only when the cached
// connection it went out on died before any byte of an answer, and it either
// provably never reached the server (nothing of it was written) or is repeatable:
// any other write that may have been applied is handed back, never re-sent. Error
// texts name `label`, never the headers.
Result<HttpResponse> Send(const Context& ctx, const HttpRequest& request, const CallLimits& limits,
                          std::string_view label);

// Parses the system's CA bundle for every later connection of the process, so
// that no call pays it (start-up calls it). False when the bundle cannot be
// read: calls over TLS then fail as they would have.
bool LoadTrustStore();

// Closes the calling thread's kept connections and frees its transfer handles:
// a worker idle past its limit holds nothing for a call that may never come.
// Its next call sets them up again (a new connection, the same CA store).
void ReleaseThreadClient();

// ---- Options ---------------------------------------------------------------

struct ClientOptions {
  std::string api_base = std::string(kPublicAPIBase);
  CallLimits limits;
  std::string user_agent = std::string(kUserAgent);
  // Clock of the JWT claims; system_clock::now when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Clock of the waits GitHub names; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // The CA file of a loopback HTTPS server (see HttpRequest::ca_file).
  std::string ca_file;
};

// ---- Records read from GitHub's answers ----------------------------------
// A field that decides is checked before a record is made (an answer without
// it is unreadable); any other absent field is empty or 0.

struct GitRef {
  std::string ref;
  std::string object_sha;
};

struct GitCommit {
  std::string sha;
  std::string tree_sha;
  std::vector<std::string> parent_shas;
  std::string message;
  std::string committer_date;  // as GitHub wrote it (RFC 3339)
};

struct GitTreeEntry {
  std::string path;
  std::string mode;
  std::string type;
  std::string sha;
};

struct GitTree {
  std::string sha;
  std::vector<GitTreeEntry> entries;
  bool truncated = false;  // GitHub cut the listing
};

struct RepositoryContent {
  bool is_directory = false;  // GitHub answered with a listing
  std::string type;
  std::string encoding;
  std::string content;  // as sent (Base64 with line feeds when encoding is "base64")
  std::string sha;
  std::string name;
  std::string path;
};
// The file bytes of a "file" entry: "base64" is decoded (line feeds skipped),
// "" gives the content as is, anything else ("none" for large files) fails.
Result<std::string> DecodeContent(const RepositoryContent& content);

struct PullRequest {
  int64_t number = 0;
  std::string html_url;
  std::string url;
  std::string state;
  std::string head_ref;
  std::string head_sha;
  std::string base_ref;
  std::string body;  // null reads as ""
  // html_url, else url.
  std::string DisplayURL() const { return html_url.empty() ? url : html_url; }
};

struct NewTreeEntry {
  std::string path;
  std::string mode = "100644";
  std::string type = "blob";
  std::string sha;
};

struct NewPullRequest {
  std::string title;
  std::string head;
  std::string base;
  std::string body;
  bool maintainer_can_modify = true;
};

struct NewCheckRun {
  std::string name;
  std::string head_sha;
  std::string external_id;
  std::string status;
  std::string conclusion;
  std::string completed_at;  // RFC 3339
  std::string output_title;
  std::string output_summary;
};

// A wait GitHub named that the App still keeps: no call for the installation
// (0: the App's own calls) before `until`.
struct GitHubWait {
  int64_t installation_id = 0;
  std::chrono::system_clock::time_point until;
  bool operator==(const GitHubWait&) const = default;
};

// ---- Clients ---------------------------------------------------------------

struct InstallationToken {
  std::string token;
  // GitHub's id of the one repository the token was asked for; 0 when not named.
  int64_t repository_id = 0;
};

class InstallationClient;
namespace detail {
struct AppCore;
struct Answer;
}  // namespace detail

// Acts as the App: every call carries the App's JWT (see SignJWT). Thread-safe.
class AppClient {
 public:
  // GitHub's public API unless the options name another base (tests use a fake
  // server on loopback), limits or clock. Fails with ErrInvalidPrivateKey when the
  // PEM is not an RSA private key (PKCS#1 or PKCS#8); never touches the network.
  static Result<std::shared_ptr<const AppClient>> New(int64_t app_id, std::string_view private_key_pem,
                                                      ClientOptions options = {});

  int64_t AppID() const;

  // The JWT the App's calls send now (header, claims, RS256 signature): the
  // last one signed while more than a minute of its validity remains.
  std::string SignJWT() const;

  // GET /app.
  Status GetApp(const Context& ctx) const;
  // GET /repos/{owner}/{repo}/installation: the installation id (0 when absent).
  Result<int64_t> GetRepositoryInstallationID(const Context& ctx, std::string_view owner, std::string_view repo) const;
  // POST /app/installations/{id}/access_tokens: a new installation token, for
  // the one repository (its name, without the owner) when one is named.
  Result<InstallationToken> CreateInstallationToken(const Context& ctx, int64_t installation_id,
                                                    std::string_view repository = "") const;

  // A client acting as that installation, its token for `repository` alone when
  // named (else for every repository of the installation). No network call: its
  // token is exchanged by its first request and kept for that client's life only.
  std::unique_ptr<InstallationClient> NewInstallationClient(int64_t installation_id,
                                                            std::string_view repository = "") const;

  // The longest wait GitHub named that still holds calls of this App or one of
  // its installations, shared by every client made from it.
  std::optional<GitHubWait> LongestWait() const;

  explicit AppClient(std::shared_ptr<const detail::AppCore> core) : core_(std::move(core)) {}

 private:
  friend class InstallationClient;
  std::shared_ptr<const detail::AppCore> core_;
};

// Acts as one installation for one repository operation. Safe to share between
// threads, though an operation normally uses it from one.
class InstallationClient {
 public:
  InstallationClient(std::shared_ptr<const detail::AppCore> core, int64_t installation_id, std::string repository = "");
  ~InstallationClient();
  InstallationClient(const InstallationClient&) = delete;
  InstallationClient& operator=(const InstallationClient&) = delete;

  int64_t InstallationID() const { return installation_id_; }

  // GET git/ref/heads/{branch}
  Result<GitRef> GetBranchRef(const Context& ctx, std::string_view owner, std::string_view repo,
                              std::string_view branch);
  // GET git/commits/{sha}
  Result<GitCommit> GetCommit(const Context& ctx, std::string_view owner, std::string_view repo, std::string_view sha);
  // GET git/trees/{sha} (not recursive)
  Result<GitTree> GetTree(const Context& ctx, std::string_view owner, std::string_view repo, std::string_view sha);
  // GET contents/{path}?ref={ref}
  Result<RepositoryContent> GetContents(const Context& ctx, std::string_view owner, std::string_view repo,
                                        std::string_view path, std::string_view ref);
  // POST git/blobs with the content's bytes (sent as Base64): the blob SHA.
  Result<std::string> CreateBlob(const Context& ctx, std::string_view owner, std::string_view repo,
                                 std::string_view content);
  // POST git/trees: the tree SHA.
  Result<std::string> CreateTree(const Context& ctx, std::string_view owner, std::string_view repo,
                                 std::string_view base_tree, const std::vector<NewTreeEntry>& entries);
  // POST git/commits: the commit SHA.
  Result<std::string> CreateCommit(const Context& ctx, std::string_view owner, std::string_view repo,
                                   std::string_view message, std::string_view tree,
                                   const std::vector<std::string>& parents);
  // POST git/refs with ref "refs/heads/{branch}".
  Status CreateBranchRef(const Context& ctx, std::string_view owner, std::string_view repo, std::string_view branch,
                         std::string_view sha);
  // PATCH git/refs/heads/{branch}
  Status UpdateBranchRef(const Context& ctx, std::string_view owner, std::string_view repo, std::string_view branch,
                         std::string_view sha, bool force);
  // GET pulls?state=&head=&base= (first page only; empty filters are left out).
  Result<std::vector<PullRequest>> ListPullRequests(const Context& ctx, std::string_view owner, std::string_view repo,
                                                    std::string_view state, std::string_view head,
                                                    std::string_view base);
  // POST pulls
  Result<PullRequest> CreatePullRequest(const Context& ctx, std::string_view owner, std::string_view repo,
                                        const NewPullRequest& pr);
  // GET pulls/{number}
  Result<PullRequest> GetPullRequest(const Context& ctx, std::string_view owner, std::string_view repo, int64_t number);
  // PATCH pulls/{number} with a new body.
  Result<PullRequest> EditPullRequestBody(const Context& ctx, std::string_view owner, std::string_view repo,
                                          int64_t number, std::string_view body);
  // POST check-runs
  Status CreateCheckRun(const Context& ctx, std::string_view owner, std::string_view repo, const NewCheckRun& run);

 private:
  // One call under this installation's token; path and query already encoded.
  Result<detail::Answer> Call(const Context& ctx, core::GitHubStep step, std::string_view method,
                              const std::string& path, const std::string& query,
                              const std::optional<nlohmann::json>& body, bool may_repeat = true);
  // A failure before the call went out (a done context, no token): nothing reached GitHub.
  static Error NotSent(core::GitHubStep step, Error cause);
  Result<std::string> Token(const Context& ctx);
  int64_t RepositoryID();
  // The token for one call of `step`, once the call may be made (context live,
  // installation not held).
  Result<std::string> TokenFor(const Context& ctx, core::GitHubStep step, std::string_view label);

  std::shared_ptr<const detail::AppCore> core_;
  int64_t installation_id_;
  std::string repository_;  // the token's one repository; "" for the whole installation
  std::mutex mu_;
  std::string token_;
  int64_t repository_id_ = 0;  // from the token's answer
};

// POST /app-manifests/{code}/conversions, without authorization. A non-2xx answer
// is returned as a response for the caller to judge.
Result<HttpResponse> SendManifestConversion(const Context& ctx, std::string_view code,
                                            const ClientOptions& options = {});

}  // namespace gw::github

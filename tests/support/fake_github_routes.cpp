/*
 * Answers the HTTP requests sent to the fake GitHub. Handle parses and records a request, applies
 * a matching injected fault, and otherwise lets Prepare, Serve and ServeRepo produce the answer:
 * Classify names the route, Serve checks the credentials, and ServeRepo works on the one
 * repository they admit. The mutex mu guards repositories, tokens, faults and the call list; Serve
 * and ServeRepo run with it held, while delays, JWT checks and body parsing happen outside it.
 * ShapeErrorBody gives error answers their common fields just before they are turned into text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "core/gocompat.hpp"
#include "support/fake_github_internal.hpp"

namespace gw::fakes {

namespace detail {

Answer Err(int status, std::string_view message) { return {status, json{{"message", std::string(message)}}, {}}; }
Answer NotFound() { return Err(404, "Not Found"); }
Answer ValidationFailed(json errors) {
  return {422, json{{"message", "Validation Failed"}, {"errors", std::move(errors)}}, {}};
}

namespace {

// Unix seconds as GitHub writes a time: 2026-12-18T07:14:19Z.
std::string RFC3339(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // UTC is required because the format ends in a literal Z; gmtime_r writes to the caller's
  // struct, so server threads share no buffer.
  gmtime_r(&t, &tm);
  char out[32];
  // strftime returns the number of characters written, which sets the string's length; a
  // four-digit year takes 20 of the 32 bytes.
  return std::string(out, std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

// The page GitHub's error bodies point to for each endpoint.
std::string_view DocumentationURL(Route route, int status) {
  // Failed authentication points to the general page whatever the route, so this test has to come
  // before the switch.
  if (status == 401) return "https://docs.github.com/rest";
  switch (route) {
    case Route::GetApp:
      return "https://docs.github.com/rest/apps/apps#get-the-authenticated-app";
    case Route::GetInstallation:
      return "https://docs.github.com/rest/apps/apps#get-a-repository-installation-for-the-authenticated-app";
    case Route::CreateInstallationToken:
      return "https://docs.github.com/rest/apps/apps#create-an-installation-access-token-for-an-app";
    case Route::ManifestConversion:
      return "https://docs.github.com/rest/apps/apps#create-a-github-app-from-a-manifest";
    case Route::GetRef:
      return "https://docs.github.com/rest/git/refs#get-a-reference";
    case Route::CreateRef:
      return "https://docs.github.com/rest/git/refs#create-a-reference";
    case Route::UpdateRef:
      return "https://docs.github.com/rest/git/refs#update-a-reference";
    case Route::GetCommit:
      return "https://docs.github.com/rest/git/commits#get-a-commit-object";
    case Route::CreateCommit:
      return "https://docs.github.com/rest/git/commits#create-a-commit";
    case Route::GetTree:
      return "https://docs.github.com/rest/git/trees#get-a-tree";
    case Route::CreateTree:
      return "https://docs.github.com/rest/git/trees#create-a-tree";
    case Route::CreateBlob:
      return "https://docs.github.com/rest/git/blobs#create-a-blob";
    case Route::GetContents:
      return "https://docs.github.com/rest/repos/contents#get-repository-content";
    case Route::ListPulls:
      return "https://docs.github.com/rest/pulls/pulls#list-pull-requests";
    case Route::CreatePull:
      return "https://docs.github.com/rest/pulls/pulls#create-a-pull-request";
    case Route::GetPull:
      return "https://docs.github.com/rest/pulls/pulls#get-a-pull-request";
    case Route::UpdatePull:
      return "https://docs.github.com/rest/pulls/pulls#update-a-pull-request";
    case Route::ListPullFiles:
      return "https://docs.github.com/rest/pulls/pulls#list-pull-requests-files";
    case Route::Compare:
      return "https://docs.github.com/rest/commits/commits#compare-two-commits";
    case Route::CreateCheckRun:
      return "https://docs.github.com/rest/checks/runs#create-a-check-run";
    case Route::Unknown:
      break;
  }
  return "https://docs.github.com/rest";
}

// The index into pulls of the pull request a path segment numbers, or none.
std::optional<size_t> PullIndex(const std::string& segment, size_t pulls) {
  int64_t n = 0;
  try {
    n = std::stoll(segment);
  } catch (...) {
    return std::nullopt;
  }
  if (n <= 0 || size_t(n) > pulls) return std::nullopt;
  return size_t(n - 1);
}

}  // namespace

// GitHub's error body: `message`, the endpoint's `documentation_url` and the
// status as a string, with `errors` kept when a validation failure has them.
void ShapeErrorBody(Answer& answer, Route route) {
  // Successful answers, raw text from a fault and bodies that are not objects pass through
  // unchanged, so a fault can send an empty or malformed body exactly as configured.
  if (answer.status < 400 || !answer.raw.empty() || !answer.body.is_object()) return;
  answer.body["documentation_url"] = std::string(DocumentationURL(route, answer.status));
  answer.body["status"] = std::to_string(answer.status);
}

}  // namespace detail

using namespace detail;

// ---- routing ----

Route FakeGitHub::State::Classify(const std::string& method, const std::vector<std::string>& seg) {
  size_t n = seg.size();
  if (n == 1 && seg[0] == "app" && method == "GET") return Route::GetApp;
  if (n == 4 && seg[0] == "app" && seg[1] == "installations" && seg[3] == "access_tokens" && method == "POST")
    return Route::CreateInstallationToken;
  if (n == 3 && seg[0] == "app-manifests" && seg[2] == "conversions" && method == "POST")
    return Route::ManifestConversion;
  if (n < 4 || seg[0] != "repos") return Route::Unknown;
  const std::string& a = seg[3];
  if (n == 4 && a == "installation" && method == "GET") return Route::GetInstallation;
  if (a == "git" && n >= 5) {
    const std::string& b = seg[4];
    // Ref names may contain slashes and so span several segments, hence the open upper bound here;
    // the handler joins them again from segment 5.
    if (b == "ref" && n >= 6 && method == "GET") return Route::GetRef;
    if (b == "refs" && n == 5 && method == "POST") return Route::CreateRef;
    if (b == "refs" && n >= 6 && method == "PATCH") return Route::UpdateRef;
    if (b == "commits" && n == 6 && method == "GET") return Route::GetCommit;
    if (b == "commits" && n == 5 && method == "POST") return Route::CreateCommit;
    if (b == "trees" && n == 6 && method == "GET") return Route::GetTree;
    if (b == "trees" && n == 5 && method == "POST") return Route::CreateTree;
    if (b == "blobs" && n == 5 && method == "POST") return Route::CreateBlob;
    return Route::Unknown;
  }
  // At least one path segment is required after "contents", so listing the root directory has no
  // route here.
  if (a == "contents" && n >= 5 && method == "GET") return Route::GetContents;
  if (a == "pulls" && n == 4 && method == "GET") return Route::ListPulls;
  if (a == "pulls" && n == 4 && method == "POST") return Route::CreatePull;
  if (a == "pulls" && n == 5 && method == "GET") return Route::GetPull;
  if (a == "pulls" && n == 5 && method == "PATCH") return Route::UpdatePull;
  if (a == "pulls" && n == 6 && seg[5] == "files" && method == "GET") return Route::ListPullFiles;
  if (a == "check-runs" && n == 4 && method == "POST") return Route::CreateCheckRun;
  if (a == "compare" && n == 5 && method == "GET") return Route::Compare;
  return Route::Unknown;
}

// ---- request handling ------------------------------------------------------------------

bool FakeGitHub::State::CloseSpentConnection(const httplib::Request& req) {
  if (!opts.keep_alive || opts.close_after_requests == 0) return false;
  {
    std::lock_guard lock(conn_mu);
    size_t& served = requests_by_port[req.remote_port];
    if (++served <= opts.close_after_requests) return false;
    // The entry is dropped because the system may give the same port to a later connection, which
    // must start from zero.
    requests_by_port.erase(req.remote_port);
  }
  // The scan over descriptors runs after conn_mu is released, so other connections are not held up
  // by it.
  CloseConnectionFrom(req.remote_port);
  return true;
}

// Finds the server's end of a connection by trying descriptors, since the handler gets only the
// client's port. The local port must be the server's and the peer port the client's; a client
// socket in the same process has them the other way round and does not match.
void FakeGitHub::State::CloseConnectionFrom(int remote_port) const {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || local.sin_family != AF_INET) continue;
    // Listening sockets and descriptors without a peer fail here and are skipped.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (ntohs(local.sin_port) == port && ntohs(peer.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      // The descriptor is shut down and not closed, as the HTTP library still owns it; closing it
      // here could let its number be reused under the library.
      return;
    }
  }
}

// Runs one request from start to finish: parse, record, choose a fault, serve, store the outcome,
// send. The call is recorded before it is served, so a request that is later dropped or delayed is
// still in the list.
void FakeGitHub::State::Handle(const httplib::Request& req, httplib::Response& res) {
  // A request that arrives on a spent connection ends here, before it is recorded or counted
  // towards a fault.
  if (CloseSpentConnection(req)) return;
  Pause(std::chrono::milliseconds(request_delay_ms.load()));
  RecordedCall call;
  call.method = req.method;
  call.target = req.target;
  call.client_port = req.remote_port;
  std::string raw_path = req.target;
  if (auto q = raw_path.find('?'); q != std::string::npos) {
    call.query = raw_path.substr(q + 1);
    raw_path.resize(q);
  }
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.erase(0, 1);
  // Splitting comes before decoding so that an encoded slash stays inside its segment:
  // "compare/main...a%2Fb" gives two segments, the second being "main...a/b". The other order
  // would break the segment counts that Classify relies on.
  for (const auto& s : Split(raw_path, '/')) call.segments.push_back(PercentDecode(s, false));
  // GitHub's other name of a repository, /repositories/{id}/..., serves it as /repos/{owner}/{name}/....
  if (call.segments.size() >= 2 && call.segments[0] == "repositories") {
    std::lock_guard lock(mu);
    for (const auto& [key, r] : repos) {
      // For a repository with id 7, /repositories/7/pulls becomes the segments repos, owner, name,
      // pulls. An id that matches nothing leaves the segments alone, and Classify then finds no
      // route for them.
      if (std::to_string(r.id) != call.segments[1]) continue;
      call.segments[0] = "repos";
      call.segments[1] = r.owner;
      call.segments.insert(call.segments.begin() + 2, r.name);
      break;
    }
  }
  // The stored path is the decoded and rewritten one, while target keeps the request as it was
  // sent.
  call.path = "/" + Join(call.segments, 0, "/");
  if (!call.query.empty()) {
    for (const auto& kv : Split(call.query, '&')) {
      auto eq = kv.find('=');
      // When there is no equals sign eq is npos, so substr takes the whole piece as the key and
      // the value is empty.
      std::string k = PercentDecode(kv.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : PercentDecode(kv.substr(eq + 1), true);
      call.params.emplace(k, v);  // first value wins
    }
  }
  // Header names are case-insensitive in HTTP; lowercase keys let Prepare look up "authorization"
  // however the client wrote it.
  for (const auto& [k, v] : req.headers) call.headers.emplace(Lower(k), v);
  call.body = req.body;
  call.route = Classify(call.method, call.segments);

  size_t index;
  std::optional<Fault> fault;
  RecordedCall recorded = call;  // copied before the lock: a body may be megabytes
  {
    std::lock_guard lock(mu);
    // The count is raised before faults are compared, so nth starts at 1: a fault with nth 2 hits
    // the second call of its route.
    size_t count = ++counts[call.route];
    for (auto& f : faults) {
      if (f.route != call.route || f.used) continue;
      // With nth 0 a fault applies to every call of the route and is never used up; any other is
      // spent after one hit. The first match in the list wins.
      if (f.nth == 0 || f.nth == count) {
        fault = f.fault;
        if (f.nth != 0) f.used = true;
        break;
      }
    }
    // The position is remembered because the status and answer are filled in later under a second
    // lock, after other requests may have added calls of their own.
    index = calls.size();
    calls.push_back(std::move(recorded));
  }

  // Prepare runs before the lock is taken, so checking a token or parsing a large body does not
  // block other requests. Any standard exception becomes a 500 answer that names its cause.
  auto serve = [&]() -> Answer {
    try {
      const Prepared pre = Prepare(call);
      std::lock_guard lock(mu);
      return Serve(call, pre);
    } catch (const std::exception& e) {
      return Err(500, std::string("fake github: ") + e.what());
    }
  };
  Answer answer;
  // An after_effect fault serves the request first, so its changes to the repository stand even
  // though the client then sees a failure or a lost connection. This lets a test check retries of
  // work that has in fact been done.
  if (fault && fault->after_effect) answer = serve();
  if (fault && fault->before_answer) fault->before_answer();
  if (fault && fault->delay.count() > 0) {
    // The pause happens with no lock held; otherwise one delayed answer would stall all requests.
    Pause(fault->delay);
  }
  if (fault && fault->status != 0) {
    // An injected status replaces whatever was served. The body is then empty, a default message
    // or the fault's own text; the last goes to raw so that it need not be valid JSON.
    answer = Answer{};
    answer.status = fault->status;
    if (fault->empty_body) {
      answer.body = json();
    } else if (fault->body.empty()) {
      answer.body = json{{"message", "injected failure"}};
    } else {
      answer.raw = fault->body;
    }
  } else if (!fault || !fault->after_effect) {
    // Reached only without an injected status. A fault that merely delays, drips or adds headers
    // still gets the real answer; drop and close skip serving, so the request has no effect on the
    // repository.
    if (!fault || (!fault->drop && !fault->close)) answer = serve();
  }
  ShapeErrorBody(answer, call.route);
  // Raw text takes precedence over the JSON body, and a null body becomes an empty string instead
  // of the text "null".
  std::string text = answer.raw.empty() ? (answer.body.is_null() ? std::string() : answer.body.dump()) : answer.raw;
  {
    std::lock_guard lock(mu);
    // The bounds check covers a call list that has become shorter while the lock was free.
    if (index < calls.size()) {
      calls[index].status = answer.status;
      calls[index].answer = text;
      // Serve writes the authentication result to the local call and not to the copy recorded
      // earlier, so it is carried over here.
      calls[index].auth = call.auth;
      calls[index].auth_problem = call.auth_problem;
    }
  }
  // The connection is cut only after the outcome is stored, so the recorded call shows what was
  // served even though the client receives nothing.
  if (fault && fault->close) {
    CloseConnectionFrom(req.remote_port);
    return;
  }
  if (fault && fault->drop) {
    // The head promises a body that never comes: the connection closes first.
    res.status = answer.status != 0 ? answer.status : 200;
    res.set_content_provider(1024, "application/json; charset=utf-8",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.status = answer.status;
  if (fault) {
    // Extra headers are added to real answers and injected ones alike, but not to dropped or
    // closed connections, which have returned by now.
    for (const auto& [name, value] : fault->headers) res.set_header(name, value);
  }
  // Sends one byte per interval to imitate a slow server: a body of 300 bytes with a drip of 10 ms
  // takes about three seconds. The lambda keeps its own copy of the text because it runs after
  // this function has returned.
  if (fault && fault->drip.count() > 0 && !text.empty()) {
    res.set_content_provider(text.size(), "application/json; charset=utf-8",
                             [text, drip = fault->drip](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(drip);
                               return sink.is_writable() && sink.write(text.data() + offset, 1);
                             });
    return;
  }
  if (!text.empty()) res.set_content(text, "application/json; charset=utf-8");
}

// Does the part of a request that needs no repository state, so that it can run without mu. It
// accepts both the "Bearer " and "token " prefixes; under any other scheme the credential stays
// empty, which Serve treats as none given.
FakeGitHub::State::Prepared FakeGitHub::State::Prepare(const RecordedCall& call) const {
  Prepared pre;
  std::string authz;
  if (auto it = call.headers.find("authorization"); it != call.headers.end()) authz = it->second;
  if (authz.rfind("Bearer ", 0) == 0)
    pre.credential = authz.substr(7);
  else if (authz.rfind("token ", 0) == 0)
    pre.credential = authz.substr(6);
  // Every credential is tested as a JWT, installation tokens included. The problem is only kept at
  // this point, and matters just for the routes that demand a JWT.
  if (!pre.credential.empty()) pre.jwt_problem = CheckJWT(pre.credential);
  if (!call.body.empty()) {
    // The false argument turns off exceptions: a malformed body yields a discarded value, which
    // body_ok passes on to Serve for its 400 answer.
    pre.body = json::parse(call.body, nullptr, false);
    pre.body_ok = !pre.body.is_discarded();
  }
  return pre;
}

// Sorts routes by the credential they need. App routes are answered in the switch, the manifest
// conversion needs none, and all others continue below it to the token check. The caller must hold
// mu, because pointers to tokens and repositories are used throughout.
Answer FakeGitHub::State::Serve(RecordedCall& call, const Prepared& pre) {
  const auto& seg = call.segments;
  const std::string& credential = pre.credential;
  if (!pre.body_ok) return Err(400, "Problems parsing JSON");
  const json& body = pre.body;

  // Returns an answer when the request must be refused and nothing when it may go on. Both
  // outcomes are noted in the call, so a test can see why a request was turned away.
  auto require_jwt = [&]() -> std::optional<Answer> {
    if (credential.empty()) {
      call.auth = AuthKind::None;
      call.auth_problem = "no credentials";
      return Err(401, "A JSON web token could not be decoded");
    }
    const std::string& problem = pre.jwt_problem;
    if (!problem.empty()) {
      call.auth = AuthKind::Invalid;
      call.auth_problem = problem;
      return Err(401, problem);
    }
    call.auth = AuthKind::AppJWT;
    return std::nullopt;
  };

  switch (call.route) {
    case Route::GetApp: {
      if (auto a = require_jwt()) return *a;
      return {200, json{{"id", opts.app_id}, {"slug", opts.app_slug}, {"name", opts.app_slug}}, {}};
    }
    case Route::GetInstallation: {
      if (auto a = require_jwt()) return *a;
      Repo* r = FindRepo(seg[1], seg[2]);
      // An installation id of 0 means the app is not installed on the repository, which looks the
      // same to the client as a repository that does not exist.
      if (!r || r->installation_id == 0) return NotFound();
      return {200,
              json{{"id", r->installation_id},
                   {"app_id", opts.app_id},
                   {"app_slug", opts.app_slug},
                   {"account", {{"login", r->owner}}},
                   {"repository_selection", "selected"}},
              {}};
    }
    case Route::CreateInstallationToken: {
      if (auto a = require_jwt()) return *a;
      int64_t id = 0;
      try {
        id = std::stoll(seg[2]);
      } catch (...) {
        return NotFound();
      }
      bool known = false;
      // The test for 0 keeps a request for installation 0 from matching the repositories that have
      // no installation.
      for (const auto& [k, r] : repos) known = known || (r.installation_id == id && id != 0);
      if (!known) return NotFound();
      // The new token lives for one hour by the fake's own clock, so a test that moves Now()
      // forward can make it expire.
      Token t{NewToken(), id, Now() + std::chrono::hours(1), false};
      // Asked for some repositories of the installation (by name): the token reaches those alone.
      json scoped = json::array();
      if (body.is_object() && body.contains("repositories")) {
        if (!body["repositories"].is_array()) return Err(422, "Invalid request");
        for (const auto& name : body["repositories"]) {
          const Repo* found = nullptr;
          for (const auto& [k, r] : repos) {
            // Names are compared without regard to case and only within this installation. One
            // unknown name refuses the whole request, before any token is stored.
            if (name.is_string() && r.installation_id == id && Lower(r.name) == Lower(name.get<std::string>())) {
              found = &r;
            }
          }
          if (!found) return Err(422, "There is at least one repository that does not exist or is not accessible");
          t.repos.push_back(Lower(found->full_name));
          scoped.push_back({{"id", found->id}, {"name", found->name}, {"full_name", found->full_name}});
        }
      }
      // The token is added only after all names have been resolved. An empty repos list means no
      // restriction, so it reaches every repository of the installation.
      AddToken(t);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.expires.time_since_epoch()).count();
      json answer{{"token", t.value},
                  {"expires_at", std::to_string(secs)},
                  {"permissions",
                   {{"contents", "write"}, {"pull_requests", "write"}, {"checks", "write"}, {"metadata", "read"}}},
                  {"repository_selection", "selected"}};
      if (!t.repos.empty()) answer["repositories"] = std::move(scoped);
      return {201, std::move(answer), {}};
    }
    case Route::ManifestConversion: {
      auto it = manifests.find(seg[1]);
      if (it == manifests.end()) return NotFound();
      return {201, it->second, {}};
    }
    case Route::Unknown:
      return NotFound();
    default:
      break;
  }

  // Repository routes: an installation token of the repository's installation.
  const Token* token = credential.empty() ? nullptr : FindToken(credential);
  // A token is already dead in the very second it expires. The client gets the same 401 for
  // unknown, revoked and expired tokens; the recorded call separates only a missing credential
  // from a bad one.
  if (!token || token->revoked || token->expires <= Now()) {
    call.auth = credential.empty() ? AuthKind::None : AuthKind::Invalid;
    call.auth_problem = credential.empty() ? "no credentials" : "not a live installation token";
    return Err(401, "Bad credentials");
  }
  Repo* r = FindRepo(seg[1], seg[2]);
  // A token with read_repo set is bound to that one repository and may only use GET. It is
  // compared with a lowercase name, so read_repo must be stored in lowercase.
  if (!token->read_repo.empty()) {
    call.auth = AuthKind::ReadToken;
    if (!r || Lower(r->full_name) != token->read_repo) {
      // Another repository is reported as not found and not as forbidden, which keeps its
      // existence hidden, as GitHub does.
      call.auth_problem = "token is not for this repository";
      return NotFound();
    }
    if (call.method != "GET") return Err(403, "Resource not accessible by personal access token");
    return ServeRepo(call, *r, body);
  }
  call.auth = AuthKind::InstallationToken;
  // The repository must belong to the token's installation and, if the token was issued for chosen
  // repositories, be one of them. The missing repository is tested first because the rest of the
  // condition uses the pointer.
  if (!r || r->installation_id != token->installation_id ||
      (!token->repos.empty() &&
       std::find(token->repos.begin(), token->repos.end(), Lower(r->full_name)) == token->repos.end())) {
    call.auth_problem = "token is not for this repository";
    return NotFound();
  }
  return ServeRepo(call, *r, body);
}

// Carries out a repository route once Serve has granted access. Handlers check their input in a
// fixed order, so a request with several mistakes gets the error of the first. The lock held by
// the caller keeps the pointers from Obj and FindRepo usable throughout.
Answer FakeGitHub::State::ServeRepo(RecordedCall& call, Repo& r, const json& body) {
  const auto& seg = call.segments;
  // Reads a string field and returns an empty string when the body is no object or the field is
  // missing or of another type. Handlers therefore cannot tell a missing field from an empty one,
  // and treat both alike.
  auto str = [&](const char* key) -> std::string {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
    return body[key].get<std::string>();
  };
  const std::string api = Base() + "/repos/" + r.full_name;

  switch (call.route) {
    case Route::GetRef: {
      // Segments 0 to 4 are repos, owner, name, git and ref, so a request for
      // .../git/ref/heads/main looks up "refs/heads/main".
      std::string ref = "refs/" + Join(seg, 5, "/");
      auto it = r.refs.find(ref);
      if (it == r.refs.end()) return NotFound();
      return {200,
              json{{"ref", ref},
                   {"url", api + "/git/" + ref},
                   {"object", {{"sha", it->second}, {"type", "commit"}, {"url", api + "/git/commits/" + it->second}}}},
              {}};
    }
    case Route::CreateRef: {
      std::string ref = str("ref");
      std::string sha = Lower(str("sha"));
      // Two slashes are required so that a ref has a category and a name: "refs/heads/x" passes
      // and "refs/heads" does not. The prefix is tested first, which makes substr(5) valid.
      if (ref.rfind("refs/", 0) != 0 || std::count(ref.begin(), ref.end(), '/') < 2 || !ValidRefName(ref.substr(5)))
        return Err(422, "Reference name is not valid");
      if (r.refs.count(ref)) return Err(422, "Reference already exists");
      if (!Obj(r, sha, "commit")) return Err(422, "Object does not exist");
      r.refs[ref] = sha;
      return {201, json{{"ref", ref}, {"object", {{"sha", sha}, {"type", "commit"}}}}, {}};
    }
    case Route::UpdateRef: {
      std::string ref = "refs/" + Join(seg, 5, "/");
      std::string sha = Lower(str("sha"));
      bool force =
          body.is_object() && body.contains("force") && body["force"].is_boolean() && body["force"].get<bool>();
      auto it = r.refs.find(ref);
      if (it == r.refs.end()) return Err(422, "Reference does not exist");
      if (!Obj(r, sha, "commit")) return Err(422, "Object does not exist");
      // The current commit must be an ancestor of the new one unless force is given. From A-B,
      // moving the ref from A to B is allowed and from B to A is refused. Setting the same commit
      // again passes.
      if (!force && !IsAncestor(r, it->second, sha)) return Err(422, "Update is not a fast forward");
      it->second = sha;
      return {200, json{{"ref", ref}, {"object", {{"sha", sha}, {"type", "commit"}}}}, {}};
    }
    case Route::GetCommit: {
      const Object* c = Obj(r, seg[5], "commit");
      if (!c) return NotFound();
      json parents = json::array();
      for (const auto& p : c->commit.parents) parents.push_back({{"sha", p}, {"url", api + "/git/commits/" + p}});
      return {
          200,
          json{{"sha", c->commit.sha},
               {"message", c->commit.message},
               {"tree", {{"sha", c->commit.tree_sha}, {"url", api + "/git/trees/" + c->commit.tree_sha}}},
               {"parents", parents},
               {"author", {{"name", "Fake Author"}, {"email", "fake@example.com"}}},
               {"committer",
                {{"name", "Fake Author"}, {"email", "fake@example.com"}, {"date", RFC3339(c->commit.committed_at)}}}},
          {}};
    }
    // Only stores a commit object; no branch moves until CreateRef or UpdateRef points at it. The
    // tree and all parents must already exist, and without parents the result is a root commit.
    case Route::CreateCommit: {
      std::string message = str("message");
      std::string tree = Lower(str("tree"));
      if (message.empty())
        return ValidationFailed(
            json::array({{{"resource", "Commit"}, {"field", "message"}, {"code", "missing_field"}}}));
      if (!Obj(r, tree, "tree")) return Err(422, "Tree SHA does not exist");
      std::vector<std::string> parents;
      if (body.contains("parents") && body["parents"].is_array()) {
        for (const auto& p : body["parents"]) {
          std::string ps = p.is_string() ? Lower(p.get<std::string>()) : "";
          if (!Obj(r, ps, "commit")) return Err(422, "Parent SHA does not exist or is not a commit object");
          parents.push_back(ps);
        }
      }
      std::string sha = PutCommit(r, tree, parents, message);
      json pj = json::array();
      for (const auto& p : parents) pj.push_back({{"sha", p}});
      return {201, json{{"sha", sha}, {"message", message}, {"tree", {{"sha", tree}}}, {"parents", pj}}, {}};
    }
    case Route::GetTree: {
      const Object* t = Obj(r, seg[5], "tree");
      if (!t) return NotFound();
      std::vector<TreeEnt> list;
      // The mere presence of the parameter asks for the whole tree, whatever its value is, so
      // "recursive=0" counts too.
      if (call.params.count("recursive")) {
        std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& sha,
                                                                               const std::string& prefix) {
          const Object* o = Obj(r, sha, "tree");
          if (!o) return;
          for (const auto& e : o->tree) {
            TreeEnt x = e;
            x.name = prefix.empty() ? e.name : prefix + "/" + e.name;
            // A directory is listed before its contents, and directories appear as entries of
            // their own, unlike in Flatten, which keeps just the leaves.
            list.push_back(x);
            if (e.type == "tree") walk(e.sha, x.name);
          }
        };
        walk(Lower(seg[5]), "");
      } else {
        list = t->tree;
      }
      bool truncated = false;
      // A limit of 0 means none. Otherwise the list is cut and marked as truncated: five entries
      // under a limit of 3 leave the first three, which lets a test see how a client handles
      // partial trees.
      if (tree_limit != 0 && list.size() > tree_limit) {
        list.resize(tree_limit);
        truncated = true;
      }
      json entries = json::array();
      for (const auto& e : list) {
        json j = {{"path", e.name}, {"mode", e.mode}, {"type", e.type}, {"sha", e.sha}};
        if (e.type == "blob") {
          const Object* b = Obj(r, e.sha, "blob");
          j["size"] = b ? b->blob.size() : 0;
          j["url"] = api + "/git/blobs/" + e.sha;
        } else if (e.type == "tree") {
          j["url"] = api + "/git/trees/" + e.sha;
        }
        entries.push_back(j);
      }
      return {200,
              json{{"sha", Lower(seg[5])},
                   {"url", api + "/git/trees/" + Lower(seg[5])},
                   {"tree", entries},
                   {"truncated", truncated}},
              {}};
    }
    case Route::CreateTree: {
      if (!body.is_object() || !body.contains("tree") || !body["tree"].is_array())
        return Err(422, "Invalid request.\n\n\"tree\" wasn't supplied.");
      // Edits are made on a flat map of full paths to leaves, starting from base_tree if there is
      // one and from nothing otherwise. Entries apply in order, so a later one overrides an
      // earlier one. A refused request stores no new tree, since the map is local.
      std::map<std::string, TreeEnt> flat;
      std::string base = Lower(str("base_tree"));
      if (!base.empty()) {
        if (!Obj(r, base, "tree")) return Err(422, "base_tree is not a valid tree");
        Flatten(r, base, "", flat);
      }
      static const std::set<std::string> kModes = {"100644", "100755", "040000", "160000", "120000"};
      for (const auto& e : body["tree"]) {
        std::string path = e.value("path", "");
        std::string mode = e.value("mode", "");
        std::string type = e.value("type", "");
        if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos)
          return Err(422, "tree.path contains a malformed path component");
        for (const auto& comp : Split(path, '/')) {
          // These components are refused because a checkout could not hold them as ordinary names
          // or would write into the repository's own data.
          if (comp == "." || comp == ".." || comp == ".git")
            return Err(422, "tree.path contains a malformed path component");
        }
        if (!kModes.count(mode)) return Err(422, "tree.mode contains a malformed mode");
        bool has_sha_key = e.contains("sha");
        // An explicit null SHA deletes the path, while a missing key means the entry brings its
        // content inline. That is why the presence of the key and its value are looked at
        // separately.
        bool delete_entry = has_sha_key && e["sha"].is_null();
        std::string sha = has_sha_key && e["sha"].is_string() ? Lower(e["sha"].get<std::string>()) : "";
        // Drop whatever lived at or under this path first.
        for (auto it = flat.begin(); it != flat.end();) {
          // The slash keeps the match to whole components: replacing "a" also removes "a/b" but
          // leaves "ab" alone.
          if (it->first == path || it->first.rfind(path + "/", 0) == 0)
            it = flat.erase(it);
          else
            ++it;
        }
        // A file replacing a directory prefix of it, e.g. "a" where "a/b" was, is handled above;
        // a file below a path that is a file replaces that file.
        {
          std::string prefix;
          for (const auto& comp : Split(path, '/')) {
            // For "a/b/c" this removes a file at "a" and one at "a/b". The full path is never
            // erased here because prefix reaches it only after the last test.
            if (!prefix.empty()) flat.erase(prefix);
            prefix = prefix.empty() ? comp : prefix + "/" + comp;
          }
        }
        // Deletion has to wait until the loops above have removed the path; nothing is then put
        // back. Deleting a path that is not there is no error.
        if (delete_entry) continue;
        // Inline content is stored as a blob at once, and the type is set to blob whatever the
        // entry said.
        if (!has_sha_key && e.contains("content") && e["content"].is_string()) {
          sha = PutBlob(r, e["content"].get<std::string>());
          type = "blob";
        }
        if (type == "tree") {
          if (!Obj(r, sha, "tree")) return Err(422, "tree.sha " + sha + " is not a valid tree");
          std::map<std::string, TreeEnt> sub;
          Flatten(r, sha, path, sub);
          // The subtree's leaves are expanded under path, so later entries can still change single
          // files in it. No keys collide, because everything under path was removed above.
          flat.insert(sub.begin(), sub.end());
          continue;
        }
        if (type == "blob" && !Obj(r, sha, "blob")) return Err(422, "tree.sha " + sha + " is not a valid blob");
        if (type != "blob" && type != "commit") return Err(422, "tree.type must be blob, tree or commit");
        // An entry of type commit, git's form for a submodule, is accepted without looking up its
        // SHA, as that commit belongs to another repository.
        flat[path] = TreeEnt{path, mode, type, sha};
      }
      std::string sha = BuildTree(r, flat);
      return {201, json{{"sha", sha}, {"url", api + "/git/trees/" + sha}, {"truncated", false}}, {}};
    }
    case Route::CreateBlob: {
      if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
        return Err(422, "Invalid request.\n\n\"content\" wasn't supplied.");
      std::string encoding = str("encoding");
      std::string content = body["content"].get<std::string>();
      if (encoding == "base64") {
        auto decoded = gocompat::DecodeBase64Strict(content);
        if (!decoded) return Err(422, "Invalid request.\n\ncontent is not valid Base64");
        // The SHA is taken over the decoded bytes, so a file sent as Base64 and the same file sent
        // as UTF-8 become one blob.
        content = *decoded;
      } else if (!encoding.empty() && encoding != "utf-8") {
        return Err(422, "Invalid request.\n\nencoding must be utf-8 or base64");
      }
      std::string sha = PutBlob(r, content);
      return {201, json{{"sha", sha}, {"url", api + "/git/blobs/" + sha}}, {}};
    }
    case Route::GetContents: {
      std::string ref = call.params.count("ref") ? call.params["ref"] : "";
      auto commit = ResolveRef(r, ref);
      if (!commit) return Err(404, "No commit found for the ref " + ref);
      // The commit is used without a check, so each ref must name a stored commit; CreateRef and
      // UpdateRef both verify this before they write one.
      const Object* c = Obj(r, *commit, "commit");
      std::string tree_sha = c->commit.tree_sha;
      std::string path = Join(seg, 4, "/");
      std::vector<std::string> comps(seg.begin() + 4, seg.end());
      // The walk starts at a made-up entry for the root tree and goes down one component at a
      // time. A component below a file ends in 404, just like a name that is not there.
      TreeEnt cur{"", "040000", "tree", tree_sha};
      for (const auto& comp : comps) {
        if (cur.type != "tree") return NotFound();
        const Object* t = Obj(r, cur.sha, "tree");
        auto it = std::find_if(t->tree.begin(), t->tree.end(), [&](const TreeEnt& e) { return e.name == comp; });
        if (it == t->tree.end()) return NotFound();
        cur = *it;
      }
      // A directory is answered with an array and a file with an object, so clients must look at
      // the shape of the result.
      if (cur.type == "tree") {
        json list = json::array();
        const Object* t = Obj(r, cur.sha, "tree");
        for (const auto& e : t->tree) {
          list.push_back({{"type", e.type == "tree" ? "dir" : "file"},
                          {"name", e.name},
                          {"path", path + "/" + e.name},
                          {"sha", e.sha}});
        }
        return {200, list, {}};
      }
      // What remains is neither tree nor blob, such as a submodule entry, which has no contents to
      // return.
      if (cur.type != "blob") return NotFound();
      const Object* b = Obj(r, cur.sha, "blob");
      return {200,
              json{{"type", "file"},
                   {"encoding", "base64"},
                   {"size", b->blob.size()},
                   {"name", comps.back()},
                   {"path", path},
                   {"content", WrappedBase64(b->blob)},
                   {"sha", cur.sha},
                   {"url", api + "/contents/" + path}},
              {}};
    }
    case Route::ListPulls: {
      std::string state = call.params.count("state") ? call.params["state"] : "open";
      std::string head = call.params.count("head") ? call.params["head"] : "";
      std::string base = call.params.count("base") ? call.params["base"] : "";
      size_t per_page = 30, page = 1;
      try {
        // The size is held between 1 and 100: 500 becomes 100 and 0 becomes 1. A lower bound of 1
        // means a page always has room for an entry.
        if (call.params.count("per_page")) per_page = std::clamp<size_t>(std::stoul(call.params["per_page"]), 1, 100);
        if (call.params.count("page")) page = std::max<size_t>(1, std::stoul(call.params["page"]));
      } catch (...) {  // NOLINT(bugprone-empty-catch): a malformed number leaves the default
      }
      // A head filter has the form owner:branch. Without a colon the whole text is the branch name
      // and the owner is the repository's own.
      std::string head_owner = r.owner, head_ref = head;
      if (auto colon = head.find(':'); colon != std::string::npos) {
        head_owner = head.substr(0, colon);
        head_ref = head.substr(colon + 1);
      }
      // Newest first; a head filter goes through the index.
      std::vector<PullState*> matched;
      // Applies all filters to one pull request. The collected pointers stay valid because nothing
      // is added to r.pulls before the answer is built.
      auto consider = [&](PullState& p) {
        if (state != "all" && p.info.state != state) return;
        if (!head.empty() && (Lower(p.head_owner) != Lower(head_owner) || p.info.head_ref != head_ref)) return;
        if (!base.empty() && p.info.base_ref != base) return;
        matched.push_back(&p);
      };
      if (head.empty()) {
        // Pull requests are appended as they are created, so going backwards gives the newest
        // first; the index lists below grow in the same order.
        for (auto it = r.pulls.rbegin(); it != r.pulls.rend(); ++it) consider(*it);
      } else if (auto at = r.pulls_by_head.find(head_ref); at != r.pulls_by_head.end()) {
        for (auto it = at->second.rbegin(); it != at->second.rend(); ++it) consider(r.pulls[*it]);
      }
      json list = json::array();
      // Page 2 with 30 per page covers the positions 30 to 59. A page past the end gives an empty
      // list and not an error, which is how a client knows to stop.
      for (size_t i = (page - 1) * per_page; i < matched.size() && i < page * per_page; ++i) {
        // Each listed pull request has its head SHA refreshed by PullJSON, so a push to the branch
        // shows up without any update of the pull request.
        list.push_back(PullJSON(r, *matched[i]));
      }
      return {200, list, {}};
    }
    case Route::CreatePull: {
      std::string title = str("title"), head = str("head"), base = str("base"), pbody = str("body");
      bool mcm = body.is_object() && body.contains("maintainer_can_modify") &&
                 body["maintainer_can_modify"].is_boolean() && body["maintainer_can_modify"].get<bool>();
      if (title.empty())
        return ValidationFailed(
            json::array({{{"resource", "PullRequest"}, {"field", "title"}, {"code", "missing_field"}}}));
      std::string head_ref = head;
      if (auto colon = head.find(':'); colon != std::string::npos) {
        // A head in another owner's repository is refused as invalid: the branch is looked up in
        // this repository alone, so forks are not modelled.
        if (Lower(head.substr(0, colon)) != Lower(r.owner)) {
          return ValidationFailed(json::array({{{"resource", "PullRequest"}, {"field", "head"}, {"code", "invalid"}}}));
        }
        head_ref = head.substr(colon + 1);
      }
      auto head_it = r.refs.find("refs/heads/" + head_ref);
      if (head_ref.empty() || head_it == r.refs.end())
        return ValidationFailed(json::array({{{"resource", "PullRequest"}, {"field", "head"}, {"code", "invalid"}}}));
      auto base_it = r.refs.find("refs/heads/" + base);
      if (base.empty() || base_it == r.refs.end())
        return ValidationFailed(json::array({{{"resource", "PullRequest"}, {"field", "base"}, {"code", "invalid"}}}));
      const auto same_head = r.pulls_by_head.find(head_ref);
      for (size_t at : same_head == r.pulls_by_head.end() ? std::vector<size_t>() : same_head->second) {
        const PullState& p = r.pulls[at];
        // Only an open pull request with the same head and base blocks a new one. Closing it, or
        // choosing another base, makes the head usable again.
        if (p.info.state == "open" && p.info.base_ref == base) {
          return ValidationFailed(
              json::array({{{"resource", "PullRequest"},
                            {"code", "custom"},
                            {"message", "A pull request already exists for " + r.owner + ":" + head_ref + "."}}}));
        }
      }
      // If the base already reaches the head commit there is nothing to merge. This includes a
      // branch just created from the base, where both refs name the same commit.
      if (IsAncestor(r, head_it->second, base_it->second)) {
        return ValidationFailed(json::array({{{"resource", "PullRequest"},
                                              {"code", "custom"},
                                              {"message", "No commits between " + base + " and " + head_ref}}}));
      }
      int64_t n = AddPull(r, head_ref, base, title, pbody, mcm);
      // AddPull returns the number, which is one more than the position.
      return {201, PullJSON(r, r.pulls[size_t(n - 1)]), {}};
    }
    case Route::GetPull:
    case Route::UpdatePull: {
      const auto at = PullIndex(seg[4], r.pulls.size());
      if (!at) return NotFound();
      PullState& p = r.pulls[*at];
      // Reading and updating share this branch since both end with the same JSON. Fields that are
      // missing from the body keep their values.
      if (call.route == Route::UpdatePull && body.is_object()) {
        if (body.contains("title") && body["title"].is_string()) p.info.title = body["title"].get<std::string>();
        // A null body clears the text, and PullJSON then writes the empty text as null again.
        if (body.contains("body")) p.info.body = body["body"].is_string() ? body["body"].get<std::string>() : "";
        if (body.contains("state") && body["state"].is_string()) {
          std::string s = body["state"].get<std::string>();
          if (s != "open" && s != "closed")
            return ValidationFailed(
                json::array({{{"resource", "PullRequest"}, {"field", "state"}, {"code", "invalid"}}}));
          p.info.state = s;
        }
        if (body.contains("base") && body["base"].is_string()) {
          std::string b = body["base"].get<std::string>();
          if (!r.refs.count("refs/heads/" + b))
            return ValidationFailed(
                json::array({{{"resource", "PullRequest"}, {"field", "base"}, {"code", "invalid"}}}));
          p.info.base_ref = b;
        }
      }
      return {200, PullJSON(r, p), {}};
    }
    case Route::ListPullFiles: {
      // The files the head changed since the newest commit of its first-parent
      // line that the base branch holds (the merge base, for these histories).
      const auto at = PullIndex(seg[4], r.pulls.size());
      if (!at) return NotFound();
      const PullState& p = r.pulls[*at];
      // HeadSHA is used so that the list follows the branch as it is now and not as it was when
      // the pull request was opened.
      std::string head = HeadSHA(r, p), base_head;
      if (auto it = r.refs.find("refs/heads/" + p.info.base_ref); it != r.refs.end()) base_head = it->second;
      const std::string merge_base = MergeBase(r, head, base_head);
      std::map<std::string, TreeEnt> before, after;
      // If the commit is not found, the map stays empty and every file of the head counts as
      // added.
      if (const Object* c = Obj(r, merge_base, "commit")) Flatten(r, c->commit.tree_sha, "", before);
      if (const Object* c = Obj(r, head, "commit")) Flatten(r, c->commit.tree_sha, "", after);
      json files = json::array();
      for (const auto& [path, e] : after) {
        auto was = before.find(path);
        // Equal blob SHAs mean equal content, so no bytes need comparing.
        if (was != before.end() && was->second.sha == e.sha) continue;
        files.push_back({{"filename", path}, {"status", was == before.end() ? "added" : "modified"}, {"sha", e.sha}});
      }
      for (const auto& [path, e] : before) {
        // Removed files come after all the others. A renamed file shows up twice, as added under
        // its new path and as removed under its old one.
        if (!after.count(path)) files.push_back({{"filename", path}, {"status", "removed"}, {"sha", e.sha}});
      }
      return {200, files, {}};
    }
    case Route::Compare: {
      // Only what a merge base needs: the two commits and the base they share.
      const std::string& range = seg[4];
      const size_t dots = range.find("...");
      if (dots == std::string::npos) return NotFound();
      // A branch name is tried before a SHA. The result is empty when neither matches, which the
      // caller turns into 404.
      auto commit_of = [&](std::string name) -> std::string {
        if (auto it = r.refs.find("refs/heads/" + name); it != r.refs.end()) return it->second;
        name = Lower(name);
        return Obj(r, name, "commit") ? name : "";
      };
      // The separator is three characters long: in "main...dev" it sits at 4, so the base is
      // "main" and the head starts at 7.
      const std::string base = commit_of(range.substr(0, dots)), head = commit_of(range.substr(dots + 3));
      if (base.empty() || head.empty()) return NotFound();
      const std::string merge_base = MergeBase(r, head, base);
      // MergeBase may stop at a root commit that the base does not contain. This test turns
      // unrelated histories into 404 instead of reporting a base they do not share.
      if (!IsAncestor(r, merge_base, base)) return NotFound();
      // The order matters: when both commits are equal the merge base equals each of them, so
      // "identical" must be tested first. If the merge base is the base itself, the head only adds
      // commits and is "ahead".
      const char* status = base == head         ? "identical"
                           : merge_base == base ? "ahead"
                           : merge_base == head ? "behind"
                                                : "diverged";
      return {200, json{{"status", status}, {"merge_base_commit", {{"sha", merge_base}}}}, {}};
    }
    case Route::CreateCheckRun: {
      std::string name = str("name"), head_sha = Lower(str("head_sha"));
      if (name.empty())
        return ValidationFailed(
            json::array({{{"resource", "CheckRun"}, {"field", "name"}, {"code", "missing_field"}}}));
      // The lookup uses the lowercase SHA, but the message repeats the text the client sent.
      if (!Obj(r, head_sha, "commit")) return Err(422, "No commit found for SHA: " + str("head_sha"));
      std::string status = str("status"), conclusion = str("conclusion");
      // A finished run must say how it ended, so "completed" without a conclusion is refused.
      if (status == "completed" && conclusion.empty())
        return Err(422, "Invalid request.\n\n\"conclusion\" wasn't supplied.");
      CheckRunInfo c;
      c.id = next_check++;
      c.name = name;
      c.head_sha = head_sha;
      c.external_id = str("external_id");
      // Without a status the conclusion decides: if one is given the run counts as completed,
      // otherwise as queued.
      c.status = status.empty() ? (conclusion.empty() ? "queued" : "completed") : status;
      c.conclusion = conclusion;
      c.completed_at = str("completed_at");
      if (body.contains("output") && body["output"].is_object()) {
        c.output_title = body["output"].value("title", "");
        c.output_summary = body["output"].value("summary", "");
      }
      // The whole request is kept beside the parsed fields, so a test can look at parts of it that
      // have no field here.
      c.request = body;
      // Each request appends a new run, even when the name and commit match an earlier one.
      r.checks.push_back(c);
      return {201,
              json{{"id", c.id},
                   {"name", c.name},
                   {"head_sha", c.head_sha},
                   {"external_id", c.external_id},
                   {"status", c.status},
                   {"conclusion", c.conclusion.empty() ? json(nullptr) : json(c.conclusion)},
                   {"output", {{"title", c.output_title}, {"summary", c.output_summary}}},
                   {"html_url", "https://github.com/" + r.full_name + "/runs/" + std::to_string(c.id)}},
              {}};
    }
    default:
      return NotFound();
  }
}

}  // namespace gw::fakes

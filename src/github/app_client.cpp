#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "github/client.hpp"
#include "github/internal/app_core.hpp"

namespace gw::github {

using detail::IntField;
using detail::StrField;

// ---- App core --------------------------------------------------------------------

namespace detail {

std::string AppCore::JWT() const {
  auto now = options.now ? options.now() : std::chrono::system_clock::now();
  std::lock_guard lock(jwt_mu_);
  // A clock that stepped back re-signs, so "iat" never lies ahead of now.
  if (!jwt_.empty() && now >= jwt_at_ && jwt_exp_ - now > kJWTReuseMargin) return jwt_;
  // Signing under the lock keeps concurrent callers from each signing one.
  jwt_ = SignJWT(now, &jwt_exp_);
  jwt_at_ = now;
  return jwt_;
}

std::string AppCore::SignJWT(std::chrono::system_clock::time_point now,
                             std::chrono::system_clock::time_point* exp_at) const {
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 30;
  int64_t exp = iat + 120;
  *exp_at = std::chrono::system_clock::time_point(std::chrono::seconds(exp));
  std::string header = R"({"alg":"RS256","typ":"JWT"})";
  std::string claims = fmt::format(R"({{"iss":"{}","exp":{},"iat":{}}})", app_id, exp, iat);
  std::string signing_input = gocompat::EncodeBase64RawURL(header) + "." + gocompat::EncodeBase64RawURL(claims);

  std::string sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                           signing_input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok) {
    sig.clear();   // GitHub will refuse it; the call's error says so
    *exp_at = {};  // and the next call tries again
  }
  return signing_input + "." + gocompat::EncodeBase64RawURL(sig);
}

namespace {

constexpr int kMaxRedirects = 3;

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Where a redirect of the call to `url` leads when it names the same resource:
// the same scheme, host and port, and the same path and query byte for byte, or
// the same under GitHub's other name of the repository, /repositories/{id}. The
// id must be the repository's own; where the caller does not know it yet (the
// installation lookup, a read) any id passes, since a read changes nothing and
// its answer is read for that repository alone. nullopt for anywhere else: a
// redirect to another reference or pull request would act on it.
std::optional<std::string> SameResourceTarget(std::string_view url, std::string_view location, int64_t repository_id,
                                              bool any_id) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || location.empty()) return std::nullopt;
  const std::string_view origin = url.substr(0, url.find('/', scheme + 3));
  std::string target;
  if (location.starts_with("//")) return std::nullopt;  // another host, this scheme
  if (location.front() == '/') {
    target = std::string(origin).append(location);
  } else if (location.size() > origin.size() && location.starts_with(origin) && location[origin.size()] == '/') {
    target = std::string(location);
  } else {
    return std::nullopt;
  }
  if (target == url) return target;
  // /repos/{owner}/{repo}{rest} against /repositories/{id}{rest}.
  const std::string_view asked = url.substr(origin.size());
  const std::string_view told = std::string_view(target).substr(origin.size());
  constexpr std::string_view kRepos = "/repos/";
  constexpr std::string_view kById = "/repositories/";
  if (!asked.starts_with(kRepos) || !told.starts_with(kById)) return std::nullopt;
  const size_t owner_end = asked.find('/', kRepos.size());
  if (owner_end == std::string_view::npos) return std::nullopt;
  const size_t repo_end = asked.find_first_of("/?", owner_end + 1);
  const std::string_view rest = repo_end == std::string_view::npos ? "" : asked.substr(repo_end);
  if (!told.ends_with(rest) || told.size() < kById.size() + rest.size()) return std::nullopt;
  const std::string_view id = told.substr(kById.size(), told.size() - kById.size() - rest.size());
  if (!AllDigits(id)) return std::nullopt;
  if (!any_id && id != std::to_string(repository_id)) return std::nullopt;
  return target;
}

bool HasText(const json::Value& j, std::string_view key) { return !gocompat::TrimSpace(StrField(j, key)).empty(); }

bool IsKind(const json::Value& j, std::string_view key, json::Kind kind) { return ObjField(j, key).kind == kind; }

// Each entry is a name and a kind: a listing missing either could hide the
// entry asked about. The SHA of the entry a caller takes is checked there.
bool UsableTree(const json::Value& j) {
  if (!HasText(j, "sha") || !IsKind(j, "tree", json::Kind::Array)) return false;
  const json::Value& truncated = ObjField(j, "truncated");
  if (truncated.kind != json::Kind::Null && truncated.kind != json::Kind::Bool) return false;
  const auto& entries = ObjField(j, "tree").items;
  return std::all_of(entries.begin(), entries.end(), [](const json::Value& e) {
    return e.kind == json::Kind::Object && HasText(e, "path") && HasText(e, "type");
  });
}

bool UsableCommit(const json::Value& j) {
  if (!IsKind(j, "tree", json::Kind::Object) || !IsKind(j, "parents", json::Kind::Array)) return false;
  const auto& parents = ObjField(j, "parents").items;
  return std::all_of(parents.begin(), parents.end(), [](const json::Value& p) { return HasText(p, "sha"); });
}

// A single entry names its type, and a file its blob and inline content (the
// policy is read from it); a listing is a directory.
bool UsableContents(const json::Value& j) {
  if (j.kind == json::Kind::Array) return true;
  if (j.kind != json::Kind::Object || !HasText(j, "type")) return false;
  if (StrField(j, "type") != "file") return true;
  return HasText(j, "sha") && IsKind(j, "content", json::Kind::String) && IsKind(j, "encoding", json::Kind::String);
}

// The head decides whose pull request it is, the base where it goes.
bool UsablePull(const json::Value& j) {
  const json::Value& head = ObjField(j, "head");
  return IntField(j, "number") > 0 && HasText(j, "state") && HasText(head, "ref") && HasText(head, "sha") &&
         HasText(ObjField(j, "base"), "ref");
}

bool UsablePullList(const json::Value& j) {
  return j.kind == json::Kind::Array && std::all_of(j.items.begin(), j.items.end(), UsablePull);
}

bool IsObject(const json::Value& j) { return j.kind == json::Kind::Object; }
bool Anything(const json::Value&) { return true; }

// What a 2xx answer of each step must hold, and how its absence is named. A
// switch with no default: a new step does not compile until it has its row.
struct AnswerNeeds {
  std::string_view lacks;
  bool (*usable)(const json::Value&);
};
constexpr AnswerNeeds NeedsOf(core::GitHubStep step) {
  using S = core::GitHubStep;
  switch (step) {
    // The installation id, the reference's object SHA, the commit's tree SHA and a
    // made object's SHA or number are checked by the caller in its own words
    // (an unreadable answer all the same); the shape around them is checked here.
    case S::kGetInstallation:
      return {"installation object", IsObject};
    case S::kCreateInstallationToken:
      return {"token", [](const json::Value& j) { return HasText(j, "token"); }};
    case S::kGetRef:
      return {"reference object", [](const json::Value& j) { return IsKind(j, "object", json::Kind::Object); }};
    case S::kGetCommit:
      return {"tree and parents", UsableCommit};
    case S::kGetTree:
      return {"tree SHA and entries with path and type", UsableTree};
    case S::kGetContents:
      return {"content type, blob SHA and content", UsableContents};
    case S::kListPulls:
      return {"list of pull requests with number, state, head and base", UsablePullList};
    case S::kGetPull:
    case S::kUpdatePull:
      return {"pull request number, state, head and base", UsablePull};
    case S::kCreateBlob:
    case S::kCreateTree:
    case S::kCreateCommit:
    case S::kCreatePull:
    // Nothing of these answers is read.
    case S::kGetApp:
    case S::kCreateRef:
    case S::kUpdateRef:
    case S::kCreateCheckRun:
    case S::kManifestConversion:
      return {"", Anything};
  }
  return {"", Anything};
}

}  // namespace

std::string_view AnswerLacks(core::GitHubStep step, const json::Value& answer) {
  const AnswerNeeds needs = NeedsOf(step);
  return needs.usable(answer) ? "" : needs.lacks;
}

Result<Answer> AppCore::Call(const Context& ctx, core::GitHubStep step, std::string_view method,
                             const std::string& path, const std::string& query, const std::string& authorization,
                             const std::optional<nlohmann::json>& body, bool may_repeat, int64_t repository_id) const {
  std::optional<std::string> encoded;
  if (body) encoded = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return CallEncoded(ctx, step, method, path, query, authorization, std::move(encoded), std::nullopt, may_repeat,
                     repository_id);
}

Result<Answer> AppCore::AppCall(const Context& ctx, core::GitHubStep step, std::string_view method,
                                const std::string& path, std::initializer_list<int64_t> held_by,
                                const std::optional<nlohmann::json>& body) const {
  if (auto held = hold.Refuse(step, fmt::format("{} {}", method, path), held_by)) return Fail(*held);
  auto r = Call(ctx, step, method, path, "", "Bearer " + JWT(), body);
  if (!r) hold.Keep(CallHold::kApp, r.error());
  return r;
}

Result<Answer> AppCore::CallEncoded(const Context& ctx, core::GitHubStep step, std::string_view method,
                                    const std::string& path, const std::string& query, const std::string& authorization,
                                    std::optional<std::string> body, std::optional<BodyProducer> producer,
                                    bool may_repeat, int64_t repository_id) const {
  std::string label = fmt::format("{} {}", method, path);
  HttpRequest req;
  req.method = std::string(method);
  req.repeatable = may_repeat && core::IsRepeatable(step);
  req.url.reserve(base.size() + path.size() + 1 + query.size());
  req.url.append(base).append(path);
  if (!query.empty()) req.url.append("?").append(query);
  req.ca_file = options.ca_file;
  req.headers.reserve(5);
  req.headers.emplace_back("Accept", "application/vnd.github+json");
  req.headers.emplace_back("X-GitHub-Api-Version", kAPIVersion);
  req.headers.emplace_back("User-Agent", options.user_agent);
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  if (body || producer) {
    req.body = std::move(body);
    req.body_producer = std::move(producer);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Redirects followed belong to the call: they share its bound.
  req.call_deadline = std::chrono::steady_clock::now() + options.limits.call_timeout;
  auto resp = Send(ctx, req, options.limits, label);
  // GitHub answers a call on a renamed or moved repository with a redirect to the
  // same resource and asks for the same request, verbatim, there (it did not act
  // on this one). A redirect anywhere else is not followed.
  const bool is_read = core::IsRead(step);
  const bool any_id = is_read && repository_id <= 0;
  for (int hops = 0; resp && IsRedirect(resp->status) && hops < kMaxRedirects; ++hops) {
    std::optional<std::string> next = SameResourceTarget(req.url, resp->headers.location, repository_id, any_id);
    if (!next) break;
    req.url = std::move(*next);
    resp = Send(ctx, req, options.limits, label);
  }
  const AnswerHeaders no_headers;
  const AnswerHeaders& heard = resp ? resp->headers : no_headers;
  // The one place a failed call is classified: by its step, how the exchange
  // went, and GitHub's status, message and rate-limit headers.
  auto classified = [this, step, &heard](Error cause, core::GitHubTransport how, int status, std::string message = "",
                                         std::vector<std::string> details = {}) {
    core::GitHubCallFacts facts{.step = step,
                                .transport = how,
                                .status = status,
                                .message = message,
                                .details = std::move(details),
                                .retry_after = heard.retry_after,
                                .rate_limit_remaining = heard.rate_limit_remaining,
                                .rate_limit_reset = heard.rate_limit_reset,
                                .now = options.now ? options.now() : std::chrono::system_clock::now()};
    core::GitHubFailureClass c = core::ClassifyGitHubCall(facts);
    return Fail(
        core::NewGitHubFailure({c.effect, c.kind, step, status, std::move(message), c.retry_after}, std::move(cause)));
  };
  if (!resp) {
    const auto* t = resp.error().As<TransportError>();
    return classified(resp.error(), t ? t->How() : core::GitHubTransport::kAnswerLost, t ? t->Status() : 0);
  }
  // A read sent elsewhere got no answer of the resource asked about: whatever is
  // there (another host's 404) is not GitHub's word on it. A write's redirect
  // not followed stands as GitHub's verdict, for the operator.
  if (is_read && IsRedirect(resp->status)) {
    return classified(
        Error::New(fmt::format("{}: GitHub redirected the read elsewhere than the resource asked for", label)),
        core::GitHubTransport::kUnreadable, 0);
  }

  // The project's own reader: strings and numbers stay views of the body, so
  // an answer costs one pass and a tree of views, not a copy of every field.
  auto kept = std::make_unique<const std::string>(std::move(resp->body));
  std::string_view text = *kept;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a BOM was always skipped
  Result<json::Value> parsed = kept->empty() ? Result<json::Value>(json::Value()) : json::Parse(text);
  if (resp->status < 200 || resp->status > 299) {
    std::string message;
    std::vector<std::string> details;
    if (parsed && parsed->kind == json::Kind::Object) {
      message = StrField(*parsed, "message");
      const json::Value& errs = ObjField(*parsed, "errors");
      if (errs.kind == json::Kind::Array) {
        for (const auto& e : errs.items) {
          if (e.kind == json::Kind::String) {
            details.emplace_back(e.Text());
            continue;
          }
          std::string m = StrField(e, "message");
          if (m.empty()) {
            for (const char* k : {"resource", "field", "code"}) {
              std::string v = StrField(e, k);
              if (v.empty()) continue;
              if (!m.empty()) m += " ";
              m += v;
            }
          }
          if (!m.empty()) details.push_back(std::move(m));
        }
      }
    }
    Error answer(std::make_shared<GitHubError>(std::string(method), path, resp->status, message, details));
    return classified(std::move(answer), core::GitHubTransport::kAnswered, resp->status, std::move(message),
                      std::move(details));
  }
  if (!parsed) {
    return classified(Error::New(fmt::format("{}: GitHub's answer is not valid JSON", label)),
                      core::GitHubTransport::kUnreadable, resp->status);
  }
  // A success whose answer lacks what the step reads is no answer: GitHub may
  // have acted, and nothing says what it made.
  if (std::string_view lacks = AnswerLacks(step, *parsed); !lacks.empty()) {
    return classified(Error::New(fmt::format("{}: GitHub's answer has no {}", label, lacks)),
                      core::GitHubTransport::kUnreadable, resp->status);
  }
  return Answer{std::move(kept), std::move(*parsed)};
}

}  // namespace detail

// ---- AppClient ----------------------------------------------------------------------

Result<std::shared_ptr<const AppClient>> AppClient::New(int64_t app_id, std::string_view private_key_pem,
                                                        ClientOptions options) {
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), int(private_key_pem.size()));
  if (!bio) return Fail(Error::Detail(ErrInvalidPrivateKey(), "out of memory"));
  // A passphrase callback that declines, so an encrypted key fails instead of prompting.
  auto no_pass = [](char*, int, int, void*) -> int { return 0; };
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, no_pass, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!raw) {
    return Fail(Error::Detail(ErrInvalidPrivateKey(), "key must be a PEM encoded PKCS1 or PKCS8 key"));
  }
  std::shared_ptr<EVP_PKEY> key(raw, detail::PKeyDeleter{});
  if (EVP_PKEY_is_a(raw, "RSA") != 1) {
    return Fail(Error::Detail(ErrInvalidPrivateKey(), "key is not a valid RSA private key"));
  }
  auto core = std::make_shared<detail::AppCore>();
  core->app_id = app_id;
  core->key = std::move(key);
  core->base = options.api_base;
  while (!core->base.empty() && core->base.back() == '/') core->base.pop_back();
  core->options = std::move(options);
  core->hold.SetClock(core->options.steady_now);
  return std::make_shared<const AppClient>(std::move(core));
}

int64_t AppClient::AppID() const { return core_->app_id; }

std::string AppClient::SignJWT() const { return core_->JWT(); }

Status AppClient::GetApp(const Context& ctx) const {
  auto r = core_->AppCall(ctx, core::GitHubStep::kGetApp, "GET", "/app", {detail::CallHold::kApp});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> AppClient::GetRepositoryInstallationID(const Context& ctx, std::string_view owner,
                                                       std::string_view repo) const {
  auto o = SafeSegment("repository owner", owner);
  if (!o) return Fail(o.error());
  auto n = SafeSegment("repository name", repo);
  if (!n) return Fail(n.error());
  const std::string repository = fmt::format("{}/{}", *o, *n);
  // A lookup made for a held installation is one of its calls.
  auto r =
      core_->AppCall(ctx, core::GitHubStep::kGetInstallation, "GET", fmt::format("/repos/{}/installation", repository),
                     {detail::CallHold::kApp, core_->hold.InstallationOf(repository)});
  if (!r) return Fail(r.error());
  const int64_t id = IntField(*r, "id");
  core_->hold.NoteRepository(repository, id);
  return id;
}

Result<InstallationToken> AppClient::CreateInstallationToken(const Context& ctx, int64_t installation_id,
                                                             std::string_view repository) const {
  std::string step = fmt::format("create installation access token for installation {}", installation_id);
  if (installation_id <= 0) return Fail(Error::New(step + ": installation id must be positive"));
  std::optional<nlohmann::json> body;
  if (!repository.empty()) body = nlohmann::json{{"repositories", {std::string(repository)}}};
  auto r = core_->AppCall(ctx, core::GitHubStep::kCreateInstallationToken, "POST",
                          fmt::format("/app/installations/{}/access_tokens", installation_id),
                          {detail::CallHold::kApp, installation_id}, body);
  if (!r) {
    const GitHubError* g = AsGitHubError(r.error());
    std::string msg = step + ": " + r.error().Message();
    Error err(std::make_shared<InstallationTokenError>(msg, g ? g->GitHubStatus() : 0, g ? Error() : r.error()));
    // The exchange's classification stays on the chain: whether GitHub gave a verdict
    // on it decides the answer of the call that needed the token.
    if (const core::GitHubFailure* f = core::AsGitHubFailure(r.error())) {
      err = core::NewGitHubFailure(f->AllFields(), err);
    }
    return Fail(err);
  }
  InstallationToken out;
  out.token = StrField(*r, "token");
  if (out.token.empty()) {
    return Fail(Error(std::make_shared<InstallationTokenError>(step + ": GitHub's answer had no token", 0, Error())));
  }
  // The one repository asked for, as GitHub names it by id.
  const json::Value& repos = detail::ObjField(*r, "repositories");
  if (!repository.empty() && repos.kind == json::Kind::Array && repos.items.size() == 1) {
    out.repository_id = std::max<int64_t>(0, IntField(repos.items[0], "id"));
  }
  return out;
}

std::unique_ptr<InstallationClient> AppClient::NewInstallationClient(int64_t installation_id,
                                                                     std::string_view repository) const {
  return std::make_unique<InstallationClient>(core_, installation_id, std::string(repository));
}

std::optional<GitHubWait> AppClient::LongestWait() const { return core_->hold.Longest(); }

Result<HttpResponse> SendManifestConversion(const Context& ctx, std::string_view code, const ClientOptions& options) {
  std::string base = options.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = "/app-manifests/" + EscapeSegment(code) + "/conversions";
  HttpRequest req;
  req.method = "POST";
  req.url = base + path;
  req.ca_file = options.ca_file;
  req.headers = {
      {"Accept", "application/vnd.github+json"},
      {"X-GitHub-Api-Version", std::string(kAPIVersion)},
      {"User-Agent", options.user_agent},
  };
  return Send(ctx, req, options.limits, "POST /app-manifests/{code}/conversions");
}

}  // namespace gw::github

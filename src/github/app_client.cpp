#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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

constexpr int kMaxWriteRedirects = 3;

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

// Where a redirect leads when it stays on the API's own scheme, host and port:
// an absolute address there, or a path on it; nullopt for anywhere else.
std::optional<std::string> SameOriginTarget(std::string_view base, std::string_view location) {
  const size_t scheme = base.find("://");
  if (scheme == std::string_view::npos || location.empty()) return std::nullopt;
  const std::string_view origin = base.substr(0, base.find('/', scheme + 3));
  if (location.front() == '/') {
    if (location.starts_with("//")) return std::nullopt;  // another host, this scheme
    return std::string(origin).append(location);
  }
  if (location.size() > origin.size() && location.starts_with(origin) && location[origin.size()] == '/') {
    return std::string(location);
  }
  return std::nullopt;
}

bool HasText(const json::Value& j, std::string_view key) { return !gocompat::TrimSpace(StrField(j, key)).empty(); }

bool UsablePull(const json::Value& j) { return IntField(j, "number") > 0 && HasText(j, "state"); }

}  // namespace

std::string_view AnswerLacks(core::GitHubStep step, const json::Value& answer) {
  switch (step) {
    case core::GitHubStep::kCreateInstallationToken:
      return HasText(answer, "token") ? "" : "token";
    case core::GitHubStep::kGetContents:
      return answer.kind == json::Kind::Object || answer.kind == json::Kind::Array ? "" : "content";
    case core::GitHubStep::kListPulls:
      if (answer.kind != json::Kind::Array) return "list of pull requests";
      for (const auto& pr : answer.items) {
        if (!UsablePull(pr)) return "pull request number and state";
      }
      return "";
    case core::GitHubStep::kGetPull:
    case core::GitHubStep::kUpdatePull:
      return UsablePull(answer) ? "" : "pull request number and state";
    // The callers of these read the SHA, id or number themselves and say what
    // is missing in their own words (an unreadable answer all the same).
    case core::GitHubStep::kGetInstallation:
    case core::GitHubStep::kGetRef:
    case core::GitHubStep::kGetCommit:
    case core::GitHubStep::kGetTree:
    case core::GitHubStep::kCreateBlob:
    case core::GitHubStep::kCreateTree:
    case core::GitHubStep::kCreateCommit:
    case core::GitHubStep::kCreatePull:
    // Nothing of these answers is read.
    case core::GitHubStep::kGetApp:
    case core::GitHubStep::kCreateRef:
    case core::GitHubStep::kUpdateRef:
    case core::GitHubStep::kCreateCheckRun:
    case core::GitHubStep::kManifestConversion:
      return "";
  }
  return "";
}

Result<Answer> AppCore::Call(const Context& ctx, core::GitHubStep step, std::string_view method,
                             const std::string& path, const std::string& query, const std::string& authorization,
                             const std::optional<nlohmann::json>& body, bool may_repeat) const {
  std::optional<std::string> encoded;
  if (body) encoded = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return CallEncoded(ctx, step, method, path, query, authorization, std::move(encoded), std::nullopt, may_repeat);
}

Result<Answer> AppCore::CallEncoded(const Context& ctx, core::GitHubStep step, std::string_view method,
                                    const std::string& path, const std::string& query, const std::string& authorization,
                                    std::optional<std::string> body, std::optional<BodyProducer> producer,
                                    bool may_repeat) const {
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
  auto resp = Send(ctx, req, options.limits, label);
  // GitHub answers a write to a renamed or moved repository with a redirect and
  // asks for the same request, verbatim, at the new address (it did not act on
  // this one). curl follows a read's redirects itself.
  for (int hops = 0; resp && req.method != "GET" && IsRedirect(resp->status) && hops < kMaxWriteRedirects; ++hops) {
    std::optional<std::string> next = SameOriginTarget(base, resp->headers.location);
    if (!next) break;  // another host: answered as GitHub's verdict, for the operator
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
  constexpr auto kStep = core::GitHubStep::kGetApp;
  if (auto held = core_->hold.Refuse(kStep, "GET /app", {detail::CallHold::kApp})) return Fail(*held);
  auto r = core_->Call(ctx, kStep, "GET", "/app", "", "Bearer " + core_->JWT(), std::nullopt);
  if (!r) {
    core_->hold.Keep(detail::CallHold::kApp, r.error());
    return Fail(r.error());
  }
  return {};
}

Result<int64_t> AppClient::GetRepositoryInstallationID(const Context& ctx, std::string_view owner,
                                                       std::string_view repo) const {
  auto o = SafeSegment("repository owner", owner);
  if (!o) return Fail(o.error());
  auto n = SafeSegment("repository name", repo);
  if (!n) return Fail(n.error());
  constexpr auto kStep = core::GitHubStep::kGetInstallation;
  const std::string repository = fmt::format("{}/{}", *o, *n);
  const std::string path = fmt::format("/repos/{}/installation", repository);
  // A lookup made for a held installation is one of its calls.
  if (auto held =
          core_->hold.Refuse(kStep, "GET " + path, {detail::CallHold::kApp, core_->hold.InstallationOf(repository)})) {
    return Fail(*held);
  }
  auto r = core_->Call(ctx, kStep, "GET", path, "", "Bearer " + core_->JWT(), std::nullopt);
  if (!r) {
    core_->hold.Keep(detail::CallHold::kApp, r.error());
    return Fail(r.error());
  }
  const int64_t id = IntField(*r, "id");
  core_->hold.NoteRepository(repository, id);
  return id;
}

Result<std::string> AppClient::CreateInstallationToken(const Context& ctx, int64_t installation_id) const {
  std::string step = fmt::format("create installation access token for installation {}", installation_id);
  if (installation_id <= 0) return Fail(Error::New(step + ": installation id must be positive"));
  constexpr auto kStep = core::GitHubStep::kCreateInstallationToken;
  const std::string path = fmt::format("/app/installations/{}/access_tokens", installation_id);
  std::optional<Error> held = core_->hold.Refuse(kStep, "POST " + path, {detail::CallHold::kApp, installation_id});
  auto r = held ? Result<detail::Answer>(Fail(*held))
                : core_->Call(ctx, kStep, "POST", path, "", "Bearer " + core_->JWT(), std::nullopt);
  if (!r && !held) core_->hold.Keep(detail::CallHold::kApp, r.error());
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
  std::string token = StrField(*r, "token");
  if (token.empty()) {
    return Fail(Error(std::make_shared<InstallationTokenError>(step + ": GitHub's answer had no token", 0, Error())));
  }
  return token;
}

std::unique_ptr<InstallationClient> AppClient::NewInstallationClient(int64_t installation_id) const {
  return std::make_unique<InstallationClient>(core_, installation_id);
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

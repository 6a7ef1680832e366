#include "github/client.hpp"

#include "core/gocompat.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

namespace gw::github {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ---- small text helpers ----------------------------------------------------

std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Standard Base64 as GitHub sends file contents: padded, CR and LF skipped.
Result<std::string> DecodeBase64Lines(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r') clean += c;
  }
  if (clean.size() % 4 != 0) return Fail(Error::New("illegal base64 data: length is not a multiple of 4"));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        if (i + 4 != clean.size() || k < 2)
          return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i + k)));
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i + k)));
      v[k] = val(c);
      if (v[k] < 0) return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i + k)));
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string StrField(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t IntField(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
  }
  return 0;
}

bool BoolField(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

const nlohmann::json& ObjField(const nlohmann::json& j, std::string_view key) {
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// ---- libcurl -----------------------------------------------------------------

void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h) curl_easy_cleanup(h);
  }
};
struct CurlMulti {
  CURLM* h = curl_multi_init();
  ~CurlMulti() {
    if (h) curl_multi_cleanup(h);
  }
};
struct CurlHeaders {
  curl_slist* list = nullptr;
  void Add(const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n) list = n;
  }
  ~CurlHeaders() {
    if (list) curl_slist_free_all(list);
  }
};

struct Transfer {
  std::string body;
  size_t max_bytes = 0;
  bool truncated = false;
  uint64_t moved = 0;  // body and header bytes received
};

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  t->moved += n;
  if (t->max_bytes != 0 && t->body.size() + n > t->max_bytes) {
    t->body.append(ptr, t->max_bytes - t->body.size());
    t->truncated = true;
    return CURL_WRITEFUNC_ERROR;  // stop reading; reported as a cut body
  }
  t->body.append(ptr, n);
  return n;
}

size_t OnHeader(char*, size_t size, size_t nmemb, void* userdata) {
  static_cast<Transfer*>(userdata)->moved += size * nmemb;
  return size * nmemb;
}

bool IsLoopbackHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view hostport = rest.substr(0, end);
  std::string_view host = hostport;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// ---- errors ------------------------------------------------------------------

std::string GitHubError::Message() const {
  std::string msg = message_.empty() ? ReasonPhrase(status_) : message_;
  std::string out = fmt::format("{} {}: {}", method_, path_, status_);
  if (!msg.empty()) out += " " + msg;
  if (!details_.empty()) {
    out += " [";
    for (size_t i = 0; i < details_.size(); ++i) {
      if (i) out += "; ";
      out += details_[i];
    }
    out += "]";
  }
  return out;
}

const GitHubError* AsGitHubError(const Error& err) { return err.As<GitHubError>(); }

bool IsGitHubStatus(const Error& err, int status) {
  const GitHubError* g = AsGitHubError(err);
  return g != nullptr && g->github_status() == status;
}

std::vector<std::shared_ptr<const ErrorNode>> InstallationTokenError::Causes() const {
  if (cause_) return {cause_.node()};
  return {};
}

const Error& ErrInvalidPrivateKey() {
  static const Error e = Error::New("could not parse private key");
  return e;
}

const Error& ErrInvalidURLValue() {
  static const Error e = Error::New("invalid URL value");
  return e;
}

// ---- URL building --------------------------------------------------------------

std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (IsUnreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapeQueryValue(std::string_view value) { return EscapeSegment(value); }

Result<std::string> SafeSegment(std::string_view what, std::string_view value) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos) {
    return Fail(Error::Detail(ErrInvalidURLValue(), fmt::format("{} has an unusable path segment", what)));
  }
  return EscapeSegment(value);
}

Result<std::string> SafePath(std::string_view what, std::string_view value) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = value.find('/', start);
    std::string_view seg =
        value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto enc = SafeSegment(what, seg);
    if (!enc) return Fail(enc.error());
    if (!out.empty()) out += '/';
    out += *enc;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<std::string> SafeSHA(std::string_view what, std::string_view value) {
  bool ok =
      value.size() == 40 && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!ok) return Fail(Error::Detail(ErrInvalidURLValue(), fmt::format("{} is not a 40-digit hexadecimal SHA", what)));
  return std::string(value);
}

// ---- raw HTTP ------------------------------------------------------------------

Result<HttpResponse> Send(const Context& ctx, const HttpRequest& request, const CallLimits& limits,
                          std::string_view label) {
  if (Error e = ctx.Err()) return Fail(Error::Wrap(label, e));
  EnsureCurlInit();

  CurlEasy easy;
  CurlMulti multi;
  if (!easy.h || !multi.h) return Fail(Error::New(fmt::format("{}: cannot start an HTTP client", label)));
  CURL* h = easy.h;

  Transfer transfer;
  transfer.max_bytes = limits.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const bool loopback = IsLoopbackHost(request.url);
  const char* protocols = loopback ? "http,https" : "https";

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(1, limits.connect_timeout.count())));
  // A proxy from the environment cannot reach our own loopback (test servers only).
  if (loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");

  const bool is_get = request.method == "GET";
  if (is_get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST" || request.method == "PATCH" || request.method == "PUT") {
      // The request outlives the transfer, so curl reads the body in place (a blob
      // body is several MiB: no copy).
      const char* data = request.body ? request.body->data() : "";
      size_t size = request.body ? request.body->size() : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
  }

  CurlHeaders headers;
  for (const auto& [k, v] : request.headers) headers.Add(k + ": " + v);
  // curl's defaults would add a form Content-Type and a 100-continue round trip.
  if (!request.body) headers.Add("Content-Type:");
  headers.Add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  curl_multi_add_handle(multi.h, h);

  auto last_progress = SteadyClock::now();
  uint64_t last_moved = 0;
  curl_off_t last_up = 0;
  Error failure;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.h, &running);
    if (mc != CURLM_OK) {
      failure = Error::New(fmt::format("{}: {}", label, curl_multi_strerror(mc)));
      break;
    }
    if (running == 0) break;
    if (Error e = ctx.Err()) {
      failure = Error::Wrap(label, e);
      break;
    }
    auto now = SteadyClock::now();
    curl_off_t up = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    if (transfer.moved != last_moved || up != last_up) {
      last_moved = transfer.moved;
      last_up = up;
      last_progress = now;
    } else if (now - last_progress >= limits.stall_timeout) {
      failure = Error::New(fmt::format("{}: no progress for {}", label, FormatDuration(limits.stall_timeout)));
      break;
    }
    // Poll briefly: cancellation of ctx has no file descriptor to wake us.
    auto wait = std::chrono::milliseconds(25);
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - now) + std::chrono::milliseconds(1);
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    int numfds = 0;
    curl_multi_poll(multi.h, nullptr, 0, int(wait.count()), &numfds);
  }

  CURLcode code = CURLE_OK;
  if (!failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.h, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.h, h);
  if (failure) return Fail(failure);

  HttpResponse resp;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = int(status);
  resp.truncated = transfer.truncated;
  resp.body = std::move(transfer.body);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && resp.truncated)) {
    if (Error e = ctx.Err()) return Fail(Error::Wrap(label, e));
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Fail(Error::New(fmt::format("{}: {}", label, detail)));
  }
  return resp;
}

// ---- App core --------------------------------------------------------------------

namespace detail {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct AppCore {
  int64_t app_id = 0;
  std::shared_ptr<EVP_PKEY> key;
  ClientOptions options;
  std::string base;  // api_base without a trailing "/"

  std::string JWT() const;
  // One JSON call: non-2xx becomes a GitHubError; path and query already encoded.
  Result<nlohmann::json> Call(const Context& ctx, std::string_view method, const std::string& path,
                              const std::string& query, const std::string& authorization,
                              const std::optional<nlohmann::json>& body) const;
  // The same with the body already encoded as JSON text.
  Result<nlohmann::json> CallEncoded(const Context& ctx, std::string_view method, const std::string& path,
                                     const std::string& query, const std::string& authorization,
                                     std::optional<std::string> body) const;
};

std::string AppCore::JWT() const {
  auto now = options.now ? options.now() : std::chrono::system_clock::now();
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 30;
  int64_t exp = iat + 120;
  std::string header = R"({"alg":"RS256","typ":"JWT"})";
  std::string claims = fmt::format(R"({{"iss":"{}","exp":{},"iat":{}}})", app_id, exp, iat);
  std::string signing_input = Base64URL(header) + "." + Base64URL(claims);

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
  if (!ok) sig.clear();  // GitHub will refuse it; the call's error says so
  return signing_input + "." + Base64URL(sig);
}

Result<nlohmann::json> AppCore::Call(const Context& ctx, std::string_view method, const std::string& path,
                                     const std::string& query, const std::string& authorization,
                                     const std::optional<nlohmann::json>& body) const {
  std::optional<std::string> encoded;
  if (body) encoded = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return CallEncoded(ctx, method, path, query, authorization, std::move(encoded));
}

Result<nlohmann::json> AppCore::CallEncoded(const Context& ctx, std::string_view method, const std::string& path,
                                            const std::string& query, const std::string& authorization,
                                            std::optional<std::string> body) const {
  std::string label = fmt::format("{} {}", method, path);
  HttpRequest req;
  req.method = std::string(method);
  req.url = base + path + (query.empty() ? "" : "?" + query);
  req.headers = {
      {"Accept", "application/vnd.github+json"},
      {"X-GitHub-Api-Version", std::string(kAPIVersion)},
      {"User-Agent", options.user_agent},
  };
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  if (body) {
    req.body = std::move(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = Send(ctx, req, options.limits, label);
  if (!resp) return Fail(resp.error());

  nlohmann::json parsed = nlohmann::json::parse(resp->body, nullptr, false);
  if (resp->status < 200 || resp->status > 299) {
    std::string message;
    std::vector<std::string> details;
    if (parsed.is_object()) {
      message = StrField(parsed, "message");
      const auto& errs = ObjField(parsed, "errors");
      if (errs.is_array()) {
        for (const auto& e : errs) {
          if (e.is_string()) {
            details.push_back(e.get<std::string>());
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
    return Fail(Error(std::make_shared<GitHubError>(std::string(method), path, resp->status, std::move(message),
                                                    std::move(details))));
  }
  if (resp->body.empty()) return nlohmann::json();
  if (parsed.is_discarded()) {
    return Fail(Error::New(fmt::format("{}: GitHub's answer is not valid JSON", label)));
  }
  return parsed;
}

}  // namespace detail

// ---- AppClient ----------------------------------------------------------------------

namespace internal {

Result<std::shared_ptr<const AppClient>> NewAppClientWithOptions(int64_t app_id, std::string_view private_key_pem,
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
  return std::make_shared<const AppClient>(std::move(core));
}

}  // namespace internal

Result<std::shared_ptr<const AppClient>> AppClient::New(int64_t app_id, std::string_view private_key_pem) {
  return internal::NewAppClientWithOptions(app_id, private_key_pem, ClientOptions{});
}

int64_t AppClient::app_id() const { return core_->app_id; }

std::string AppClient::SignJWT() const { return core_->JWT(); }

Status AppClient::GetApp(const Context& ctx) const {
  auto r = core_->Call(ctx, "GET", "/app", "", "Bearer " + core_->JWT(), std::nullopt);
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> AppClient::GetRepositoryInstallationID(const Context& ctx, std::string_view owner,
                                                       std::string_view repo) const {
  auto o = SafeSegment("repository owner", owner);
  if (!o) return Fail(o.error());
  auto n = SafeSegment("repository name", repo);
  if (!n) return Fail(n.error());
  auto r = core_->Call(ctx, "GET", fmt::format("/repos/{}/{}/installation", *o, *n), "", "Bearer " + core_->JWT(),
                       std::nullopt);
  if (!r) return Fail(r.error());
  return IntField(*r, "id");
}

Result<std::string> AppClient::CreateInstallationToken(const Context& ctx, int64_t installation_id) const {
  std::string step = fmt::format("create installation access token for installation {}", installation_id);
  if (installation_id <= 0) return Fail(Error::New(step + ": installation id must be positive"));
  auto r = core_->Call(ctx, "POST", fmt::format("/app/installations/{}/access_tokens", installation_id), "",
                       "Bearer " + core_->JWT(), std::nullopt);
  if (!r) {
    const GitHubError* g = AsGitHubError(r.error());
    std::string msg = step + ": " + r.error().Message();
    return Fail(
        Error(std::make_shared<InstallationTokenError>(msg, g ? g->github_status() : 0, g ? Error() : r.error())));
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

Result<HttpResponse> SendManifestConversion(const Context& ctx, std::string_view code, const ClientOptions& options) {
  std::string base = options.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = "/app-manifests/" + EscapeSegment(code) + "/conversions";
  HttpRequest req;
  req.method = "POST";
  req.url = base + path;
  req.headers = {
      {"Accept", "application/vnd.github+json"},
      {"X-GitHub-Api-Version", std::string(kAPIVersion)},
      {"User-Agent", options.user_agent},
  };
  return Send(ctx, req, options.limits, "POST /app-manifests/{code}/conversions");
}

// ---- InstallationClient ------------------------------------------------------------

InstallationClient::InstallationClient(std::shared_ptr<const detail::AppCore> core, int64_t installation_id)
    : core_(std::move(core)), installation_id_(installation_id) {}

InstallationClient::~InstallationClient() = default;

Result<std::string> InstallationClient::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!token_.empty()) return token_;
  AppClient app(core_);
  auto t = app.CreateInstallationToken(ctx, installation_id_);
  if (!t) return Fail(t.error());
  token_ = *t;
  return token_;
}

Result<nlohmann::json> InstallationClient::Call(const Context& ctx, std::string_view method, std::string path,
                                                std::string query, const std::optional<nlohmann::json>& body) {
  if (Error e = ctx.Err()) return Fail(Error::Wrap(fmt::format("{} {}", method, path), e));
  auto token = Token(ctx);
  if (!token) return Fail(token.error());
  return core_->Call(ctx, method, path, query, "Bearer " + *token, body);
}

namespace {

Result<std::string> RepoPrefix(std::string_view owner, std::string_view repo) {
  auto o = SafeSegment("repository owner", owner);
  if (!o) return Fail(o.error());
  auto n = SafeSegment("repository name", repo);
  if (!n) return Fail(n.error());
  return fmt::format("/repos/{}/{}", *o, *n);
}

PullRequest ReadPull(const nlohmann::json& j) {
  PullRequest pr;
  pr.number = IntField(j, "number");
  pr.html_url = StrField(j, "html_url");
  pr.url = StrField(j, "url");
  pr.state = StrField(j, "state");
  pr.head_ref = StrField(ObjField(j, "head"), "ref");
  pr.head_sha = StrField(ObjField(j, "head"), "sha");
  pr.base_ref = StrField(ObjField(j, "base"), "ref");
  pr.body = StrField(j, "body");
  return pr;
}

}  // namespace

Result<GitRef> InstallationClient::GetBranchRef(const Context& ctx, std::string_view owner, std::string_view repo,
                                                std::string_view branch) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto b = SafePath("branch name", branch);
  if (!b) return Fail(b.error());
  auto r = Call(ctx, "GET", *prefix + "/git/ref/heads/" + *b, "", std::nullopt);
  if (!r) return Fail(r.error());
  return GitRef{StrField(*r, "ref"), StrField(ObjField(*r, "object"), "sha")};
}

Result<GitCommit> InstallationClient::GetCommit(const Context& ctx, std::string_view owner, std::string_view repo,
                                                std::string_view sha) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto s = SafeSHA("commit", sha);
  if (!s) return Fail(s.error());
  auto r = Call(ctx, "GET", *prefix + "/git/commits/" + *s, "", std::nullopt);
  if (!r) return Fail(r.error());
  GitCommit c;
  c.sha = StrField(*r, "sha");
  c.tree_sha = StrField(ObjField(*r, "tree"), "sha");
  const auto& parents = ObjField(*r, "parents");
  if (parents.is_array()) {
    for (const auto& p : parents) c.parent_shas.push_back(StrField(p, "sha"));
  }
  return c;
}

Result<GitTree> InstallationClient::GetTree(const Context& ctx, std::string_view owner, std::string_view repo,
                                            std::string_view sha) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto s = SafeSHA("tree", sha);
  if (!s) return Fail(s.error());
  auto r = Call(ctx, "GET", *prefix + "/git/trees/" + *s, "", std::nullopt);
  if (!r) return Fail(r.error());
  GitTree t;
  t.sha = StrField(*r, "sha");
  t.truncated = BoolField(*r, "truncated");
  const auto& entries = ObjField(*r, "tree");
  if (entries.is_array()) {
    for (const auto& e : entries) {
      t.entries.push_back({StrField(e, "path"), StrField(e, "mode"), StrField(e, "type"), StrField(e, "sha")});
    }
  }
  return t;
}

Result<RepositoryContent> InstallationClient::GetContents(const Context& ctx, std::string_view owner,
                                                          std::string_view repo, std::string_view path,
                                                          std::string_view ref) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto p = SafePath("file path", path);
  if (!p) return Fail(p.error());
  std::string query = ref.empty() ? "" : "ref=" + EscapeQueryValue(ref);
  auto r = Call(ctx, "GET", *prefix + "/contents/" + *p, query, std::nullopt);
  if (!r) return Fail(r.error());
  RepositoryContent c;
  if (r->is_array()) {
    c.is_directory = true;
    return c;
  }
  c.type = StrField(*r, "type");
  c.encoding = StrField(*r, "encoding");
  c.content = StrField(*r, "content");
  c.sha = StrField(*r, "sha");
  c.name = StrField(*r, "name");
  c.path = StrField(*r, "path");
  return c;
}

Result<std::string> DecodeContent(const RepositoryContent& content) {
  if (content.encoding == "base64") return DecodeBase64Lines(content.content);
  if (content.encoding.empty()) return content.content;
  if (content.encoding == "none") {
    return Fail(Error::New("unsupported content encoding: none (GitHub sends no inline content for large files)"));
  }
  return Fail(Error::New("unsupported content encoding: " + content.encoding));
}

Result<std::string> InstallationClient::CreateBlob(const Context& ctx, std::string_view owner, std::string_view repo,
                                                   std::string_view content) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  // The body is written directly: Base64 needs no JSON escaping, and a JSON value
  // would hold two more copies of a payload of several MiB.
  std::string body;
  body.reserve((content.size() + 2) / 3 * 4 + 40);
  body.append(R"({"content":")");
  gocompat::AppendBase64Std(body, content);
  body.append(R"(","encoding":"base64"})");
  if (Error e = ctx.Err()) return Fail(Error::Wrap(fmt::format("POST {}/git/blobs", *prefix), e));
  auto token = Token(ctx);
  if (!token) return Fail(token.error());
  auto r = core_->CallEncoded(ctx, "POST", *prefix + "/git/blobs", "", "Bearer " + *token, std::move(body));
  if (!r) return Fail(r.error());
  return StrField(*r, "sha");
}

Result<std::string> InstallationClient::CreateTree(const Context& ctx, std::string_view owner, std::string_view repo,
                                                   std::string_view base_tree,
                                                   const std::vector<NewTreeEntry>& entries) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& e : entries) {
    tree.push_back({{"path", e.path}, {"mode", e.mode}, {"type", e.type}, {"sha", e.sha}});
  }
  nlohmann::json body = nlohmann::json::object();
  if (!base_tree.empty()) body["base_tree"] = std::string(base_tree);
  body["tree"] = std::move(tree);
  auto r = Call(ctx, "POST", *prefix + "/git/trees", "", body);
  if (!r) return Fail(r.error());
  return StrField(*r, "sha");
}

Result<std::string> InstallationClient::CreateCommit(const Context& ctx, std::string_view owner, std::string_view repo,
                                                     std::string_view message, std::string_view tree,
                                                     const std::vector<std::string>& parents) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  nlohmann::json body = {{"message", std::string(message)}, {"tree", std::string(tree)}, {"parents", parents}};
  auto r = Call(ctx, "POST", *prefix + "/git/commits", "", body);
  if (!r) return Fail(r.error());
  return StrField(*r, "sha");
}

Status InstallationClient::CreateBranchRef(const Context& ctx, std::string_view owner, std::string_view repo,
                                           std::string_view branch, std::string_view sha) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto b = SafePath("branch name", branch);  // the same rule as for URLs, though it goes in the body
  if (!b) return Fail(b.error());
  nlohmann::json body = {{"ref", "refs/heads/" + std::string(branch)}, {"sha", std::string(sha)}};
  auto r = Call(ctx, "POST", *prefix + "/git/refs", "", body);
  if (!r) return Fail(r.error());
  return {};
}

Status InstallationClient::UpdateBranchRef(const Context& ctx, std::string_view owner, std::string_view repo,
                                           std::string_view branch, std::string_view sha, bool force) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto b = SafePath("branch name", branch);
  if (!b) return Fail(b.error());
  nlohmann::json body = {{"sha", std::string(sha)}, {"force", force}};
  auto r = Call(ctx, "PATCH", *prefix + "/git/refs/heads/" + *b, "", body);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<PullRequest>> InstallationClient::ListPullRequests(const Context& ctx, std::string_view owner,
                                                                      std::string_view repo, std::string_view state,
                                                                      std::string_view head, std::string_view base) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  std::string query;
  auto add = [&](std::string_view k, std::string_view v) {
    if (v.empty()) return;
    if (!query.empty()) query += '&';
    query += std::string(k) + "=" + EscapeQueryValue(v);
  };
  add("state", state);
  add("head", head);
  add("base", base);
  auto r = Call(ctx, "GET", *prefix + "/pulls", query, std::nullopt);
  if (!r) return Fail(r.error());
  std::vector<PullRequest> out;
  if (r->is_array()) {
    for (const auto& p : *r) out.push_back(ReadPull(p));
  }
  return out;
}

Result<PullRequest> InstallationClient::CreatePullRequest(const Context& ctx, std::string_view owner,
                                                          std::string_view repo, const NewPullRequest& pr) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  nlohmann::json body = {{"title", pr.title},
                         {"head", pr.head},
                         {"base", pr.base},
                         {"body", pr.body},
                         {"maintainer_can_modify", pr.maintainer_can_modify}};
  auto r = Call(ctx, "POST", *prefix + "/pulls", "", body);
  if (!r) return Fail(r.error());
  return ReadPull(*r);
}

Result<PullRequest> InstallationClient::GetPullRequest(const Context& ctx, std::string_view owner,
                                                       std::string_view repo, int64_t number) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  if (number <= 0) return Fail(Error::Detail(ErrInvalidURLValue(), "pull request number must be positive"));
  auto r = Call(ctx, "GET", fmt::format("{}/pulls/{}", *prefix, number), "", std::nullopt);
  if (!r) return Fail(r.error());
  return ReadPull(*r);
}

Result<PullRequest> InstallationClient::EditPullRequestBody(const Context& ctx, std::string_view owner,
                                                            std::string_view repo, int64_t number,
                                                            std::string_view body) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  if (number <= 0) return Fail(Error::Detail(ErrInvalidURLValue(), "pull request number must be positive"));
  nlohmann::json req = {{"body", std::string(body)}};
  auto r = Call(ctx, "PATCH", fmt::format("{}/pulls/{}", *prefix, number), "", req);
  if (!r) return Fail(r.error());
  return ReadPull(*r);
}

Status InstallationClient::CreateCheckRun(const Context& ctx, std::string_view owner, std::string_view repo,
                                          const NewCheckRun& run) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  nlohmann::json body = {{"name", run.name}, {"head_sha", run.head_sha}};
  if (!run.external_id.empty()) body["external_id"] = run.external_id;
  if (!run.status.empty()) body["status"] = run.status;
  if (!run.conclusion.empty()) body["conclusion"] = run.conclusion;
  if (!run.completed_at.empty()) body["completed_at"] = run.completed_at;
  body["output"] = {{"title", run.output_title}, {"summary", run.output_summary}};
  auto r = Call(ctx, "POST", *prefix + "/check-runs", "", body);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace gw::github

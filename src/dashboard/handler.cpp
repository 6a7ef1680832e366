/*
 * Serves the dashboard over HTTP: the page, its JSON endpoints and the form posts behind it.
 * ServeHTTP sets the security headers, checks the host if configured, and hands the request to the
 * matching entry of the route table. Rendering a page issues one-time nonces for the enabled
 * forms, and a later post must spend its nonce before it takes effect. A key creation that reaches
 * that point successfully stores its result under a random token and redirects to the page, which
 * takes the result out once. The four token maps share one mutex, and each issue or take first
 * sweeps out expired entries.
 */
#include "dashboard/handler.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "core/gocompat.hpp"
#include "core/repo_name.hpp"
#include "core/text.hpp"
#include "dashboard/internal/api.hpp"
#include "dashboard/internal/form.hpp"
#include "dashboard/internal/handler_parts.hpp"
#include "dashboard/manifest.hpp"
#include "dashboard/safe_text.hpp"
#include "transport/mediatype.hpp"
#include "transport/url.hpp"

namespace gw::dashboard {

namespace {

using core::Trimmed;

// Pages get the plain text and API routes the JSON body; the route's json_refusal flag decides
// which.
constexpr std::string_view kPlainMethodNotAllowed = "method not allowed";
constexpr std::string_view kJSONMethodNotAllowed = R"({"error":"method not allowed"})";

// 16 bytes from the secure source. The source is not expected to fail; if it
// does, the process stops rather than hand out a guessable token.
std::string RandomBytes16() {
  std::string bytes(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) std::abort();
  return bytes;
}

// Takes off repeated and unpaired brackets too, so "[::1]" and "::1]" both give "::1".
std::string_view StripBrackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

// 4 for an IPv4 literal, 6 for IPv6, 0 otherwise; the address bytes go to out.
int ParseIP(std::string_view text, unsigned char out[16]) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy. IPv4 fills
  // only the first 4 bytes of out, IPv6 all 16.
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) return 6;
  return 0;
}

// The scheme (lowered) and host[:port] of an absolute origin URL.
struct OriginURL {
  std::string scheme;
  // Keeps the port when one was written, but not user information.
  std::string host;
};

std::optional<OriginURL> ParseOrigin(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    // No scheme: a relative reference ("null" included) parses but has no scheme.
    return OriginURL{};
  }
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return OriginURL{};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return OriginURL{};
  }
  OriginURL out{gocompat::ToLower(scheme), {}};
  std::string_view rest = text.substr(colon + 1);
  // Text such as "mailto:x" has a scheme but no authority, so its host stays empty.
  if (rest.substr(0, 2) != "//") return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host starts after the last '@', so an '@' inside the user information does not end up in
  // it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) return std::nullopt;  // control characters and blanks do not parse
  }
  // An opened IPv6 bracket must be closed somewhere in the authority.
  if (!authority.empty() && authority.front() == '[' && authority.find(']') == std::string_view::npos) {
    return std::nullopt;
  }
  out.host = std::string(authority);
  return out;
}

// Whether method (compared exactly) is one of the names in allow ("GET, HEAD").
bool AllowsMethod(std::string_view allow, std::string_view method) {
  // With "GET, HEAD" the first separator is at 3, so "GET" is compared; start then moves to 5. No
  // further separator is found, min turns npos into the length 9, and "HEAD" is compared last.
  // Comparing whole names keeps "GE" from matching.
  for (size_t start = 0;;) {
    const size_t end = std::min(allow.find(", ", start), allow.size());
    if (allow.substr(start, end - start) == method) return true;
    if (end == allow.size()) return false;
    start = end + 2;
  }
}

void MethodNotAllowed(transport::ResponseWriter& w, std::string_view allow, bool json) {
  // Has to be set before either branch writes the response.
  w.Header().Set("Allow", allow);
  if (json) {
    WriteDashboardJSON(w, 405, kJSONMethodNotAllowed);
  } else {
    transport::WriteError(w, kPlainMethodNotAllowed, 405);
  }
}

}  // namespace

// ---- helpers ----

FormParse ParseDashboardForm(const transport::Request& r) {
  // Starts with ok false, so each early return below reports a failed form. Only a body over the
  // size limit also sets too_large.
  FormParse out;
  auto body = r.ReadBody(kMaxDashboardFormBytes);
  if (!body) {
    out.too_large = body.error().Is(transport::ErrBodyTooLarge());
    return out;
  }
  // A query string that does not parse fails the form as well, although its values are not merged
  // into the body's.
  if (auto q = transport::ParseQuery(r.raw_query); q.error) return out;
  // As the platform's form parser: no Content-Type is an opaque body, one that
  // does not parse fails the form.
  std::string content_type = r.header.Get("Content-Type");
  if (content_type.empty()) content_type = "application/octet-stream";
  auto media = transport::ParseMediaType(content_type);
  if (!media) return out;
  // Another media type still counts as parsed, but with no fields, so the caller sees every value
  // as empty and answers with its own refusal.
  if (media->type == "application/x-www-form-urlencoded") {
    auto parsed = transport::ParseQuery(*body);
    if (parsed.error) return out;
    out.body = std::move(parsed.values);
  }
  out.ok = true;
  return out;
}

// Call it before the response is written, since it works by setting a header. Other parse failures
// leave the connection header alone.
void CloseAfterOverlongForm(transport::ResponseWriter& w, const FormParse& form) {
  if (form.too_large) w.Header().Set("Connection", "close");
}

void SetDashboardSecurityHeaders(transport::ResponseWriter& w, std::string_view nonce) {
  auto& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  // Everything is denied unless listed. A script runs only if its tag carries this nonce, so the
  // page must be rendered with the same value. kGitHubWebOrigin is in form-action because the
  // browser would otherwise block a form that posts to GitHub.
  std::string csp = "default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-";
  csp += nonce;
  csp += "'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self' ";
  csp += kGitHubWebOrigin;
  h.Set("Content-Security-Policy", csp);
}

// Both encodings turn 16 bytes into 22 characters without padding. The flow token uses the URL
// alphabet because it travels in query strings, where '+' and '/' would need escaping.
std::string DashboardNonce() { return gocompat::EncodeBase64RawStd(RandomBytes16()); }
std::string DashboardFlowToken() { return gocompat::EncodeBase64RawURL(RandomBytes16()); }

// An empty value on either side never matches, so an unset token cannot be met by a blank field.
bool DashboardSetupTokenMatches(std::string_view expected, std::string_view given) {
  std::string_view a = gocompat::TrimSpace(expected);
  std::string_view b = gocompat::TrimSpace(given);
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  unsigned char acc = 0;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not tell how much of the token was right. "ab" against "ac" leaves 1 in acc and fails.
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

// Splits a host into name and port, taking the port from the scheme when none is written:
// "localhost" under http gives "localhost" and "80". Two empty strings mean it could not be read.
// A blank input can still yield an empty host with a port, so callers check both.
std::pair<std::string, std::string> DashboardHostPort(std::string_view host_port, std::string_view scheme) {
  std::string_view s = gocompat::TrimSpace(host_port);
  if (auto split = gocompat::SplitHostPort(s)) return {std::string(StripBrackets(split->host)), split->port};
  std::string default_port;
  if (scheme == "http") {
    default_port = "80";
  } else if (scheme == "https") {
    default_port = "443";
  } else {
    // Without a written port, only http and https supply a default.
    return {};
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
    return {std::string(s.substr(1, s.size() - 2)), default_port};
  // A colon that did not split off a port is accepted only in a bare IPv6 address such as "::1";
  // "a:b:c" gives the empty pair.
  if (s.find(':') != std::string_view::npos) {
    unsigned char buf[16];
    if (ParseIP(s, buf) == 0) return {};
    return {std::string(s), default_port};
  }
  return {std::string(s), default_port};
}

bool DashboardIsLoopbackHost(std::string_view host) {
  std::string_view h = gocompat::TrimSpace(StripBrackets(host));
  if (gocompat::EqualFold(h, "localhost")) return true;
  unsigned char buf[16];
  switch (ParseIP(h, buf)) {
    case 4:
      return buf[0] == 127;
    case 6: {
      static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(buf, buf + 16, kLoopback)) return true;
      return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
    }
    default:
      return false;
  }
}

bool DashboardSameLoopbackOrigin(std::string_view origin_scheme, std::string_view origin_host,
                                 std::string_view request_host) {
  auto [oh, op] = DashboardHostPort(origin_host, origin_scheme);
  auto [rh, rp] = DashboardHostPort(request_host, origin_scheme);
  if (oh.empty() || op.empty() || rh.empty() || rp.empty() || op != rp) return false;
  return DashboardIsLoopbackHost(oh) && DashboardIsLoopbackHost(rh);
}

bool DashboardSameOriginRequest(const transport::Request& r) {
  const std::string* origin_header = r.header.Find("Origin");
  // A missing or blank Origin counts as the same origin; only a header that names one is compared.
  if (origin_header == nullptr) return true;
  std::string_view origin = gocompat::TrimSpace(*origin_header);
  if (origin.empty()) return true;
  auto url = ParseOrigin(origin);
  if (!url) return false;
  // This also refuses the literal "null", which ParseOrigin returns with an empty scheme.
  if (url->scheme != "http" && url->scheme != "https") return false;
  // Compares host and port as written, ignoring case, before the loopback spellings are tried.
  if (gocompat::EqualFold(url->host, r.host)) return true;
  return DashboardSameLoopbackOrigin(url->scheme, url->host, r.host);
}

// Accepts localhost and any IP literal, not just loopback ones. Other DNS names are refused, since
// a name's owner can point it at any address.
bool DashboardLocalHostAllowed(std::string_view host) {
  std::string whole(gocompat::TrimSpace(host));
  // The split result lives only inside this if, so its host is moved into whole, which the view h
  // below refers to.
  if (auto split = gocompat::SplitHostPort(whole)) whole = std::move(split->host);
  std::string_view h = StripBrackets(whole);
  if (h.empty()) return false;
  if (gocompat::EqualFold(h, "localhost")) return true;
  unsigned char buf[16];
  return ParseIP(h, buf) != 0;
}

void WriteDashboardJSON(transport::ResponseWriter& w, int status, std::string_view json) {
  // Headers have to be in place before WriteHeader sends them.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string body(json);
  body.push_back('\n');
  (void)w.Write(body);
}

// ---- token maps ----

template <class V>
void DashboardHandler::TokenMap<V>::Put(std::string token, V value, core::UTCTime expires_at) {
  // Makes room from the front of order_, which is keyed by the rising issue number, so the map
  // stays within kMaxDashboardFlowTokens after the insertion.
  while (entries_.size() >= kMaxDashboardFlowTokens && !order_.empty()) {
    // The token is read from order_ here, so this erase must come before the one that removes it
    // there.
    entries_.erase(order_.begin()->second);
    order_.erase(order_.begin());
  }
  uint64_t seq = next_seq_++;
  // Copies the token, because the next line moves it away.
  order_.emplace(seq, token);
  entries_.insert_or_assign(std::move(token), Entry{std::move(value), expires_at, seq});
}

template <class V>
auto DashboardHandler::TokenMap<V>::Take(const std::string& token) -> std::optional<Entry> {
  // Removes the entry from both containers, which is what makes a token work once. It does not
  // look at the expiry time; callers do.
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  order_.erase(e.seq);
  entries_.erase(it);
  return e;
}

template <class V>
void DashboardHandler::TokenMap<V>::Sweep(core::UTCTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry whose time equals now is already expired.
    if (it->second.expires_at > now) {
      ++it;
      continue;
    }
    order_.erase(it->second.seq);
    it = entries_.erase(it);
  }
}

// The caller must hold mu_. Sweeping happens on each issue and take, so no timer is needed.
void DashboardHandler::CleanupDashboardFlowLocked(core::UTCTime now) {
  runner_key_form_nonces_.Sweep(now);
  runner_key_flashes_.Sweep(now);
  github_app_manifest_states_.Sweep(now);
  github_app_manifest_reset_nonces_.Sweep(now);
}

std::string DashboardHandler::IssueToken(TokenMap<Empty>& map, core::UTCTime now, std::chrono::minutes lifetime) {
  std::string token = DashboardFlowToken();
  std::lock_guard lock(mu_);
  // Sweeping before Put removes expired entries first, so fewer live ones are pushed out by the
  // size limit.
  CleanupDashboardFlowLocked(now);
  map.Put(token, Empty{}, now + lifetime);
  return token;
}

// Succeeds at most once per token; blank, unknown, used and expired tokens all give false.
bool DashboardHandler::ConsumeToken(TokenMap<Empty>& map, std::string_view token, core::UTCTime now) {
  std::string t = Trimmed(token);
  if (t.empty()) return false;
  std::lock_guard lock(mu_);
  CleanupDashboardFlowLocked(now);
  // Taking deletes a found entry; after the sweep only live entries remain.
  auto entry = map.Take(t);
  return entry && now < entry->expires_at;
}

// Each kind of token has its own map, so one issued for a form is not accepted for a reset or a
// manifest state.
std::string DashboardHandler::IssueRunnerKeyFormNonce(core::UTCTime now) {
  return IssueToken(runner_key_form_nonces_, now, kRunnerKeyFormNonceLifetime);
}
bool DashboardHandler::ConsumeRunnerKeyFormNonce(std::string_view token, core::UTCTime now) {
  return ConsumeToken(runner_key_form_nonces_, token, now);
}
std::string DashboardHandler::IssueGitHubAppManifestResetNonce(core::UTCTime now) {
  return IssueToken(github_app_manifest_reset_nonces_, now, kGitHubAppManifestResetNonceLifetime);
}
bool DashboardHandler::ConsumeGitHubAppManifestResetNonce(std::string_view token, core::UTCTime now) {
  return ConsumeToken(github_app_manifest_reset_nonces_, token, now);
}
std::string DashboardHandler::IssueGitHubAppManifestState(core::UTCTime now) {
  return IssueToken(github_app_manifest_states_, now, kGitHubAppManifestStateLifetime);
}
bool DashboardHandler::ConsumeGitHubAppManifestState(std::string_view token, core::UTCTime now) {
  return ConsumeToken(github_app_manifest_states_, token, now);
}

std::string DashboardHandler::StoreRunnerKeyFlash(core::UTCTime now, DashboardRunnerKeyFormView form) {
  std::string token = DashboardFlowToken();
  // The nonce is not stored with the result; Render puts a fresh one into the form when the flash
  // is shown.
  form.create_nonce.clear();
  std::lock_guard lock(mu_);
  CleanupDashboardFlowLocked(now);
  runner_key_flashes_.Put(token, Flash{std::move(form)}, now + kRunnerKeyFlashLifetime);
  return token;
}

// Taking the form deletes it, so loading the same address again shows the page without the result.
std::optional<DashboardRunnerKeyFormView> DashboardHandler::PopRunnerKeyFlash(std::string_view token,
                                                                              core::UTCTime now) {
  std::string t = Trimmed(token);
  if (t.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  CleanupDashboardFlowLocked(now);
  auto entry = runner_key_flashes_.Take(t);
  if (!entry || now > entry->expires_at) return std::nullopt;
  return std::move(entry->value.form);
}

// Does not sweep, so expired entries count until the next issue or take removes them.
size_t DashboardHandler::FlowTokenCount() {
  std::lock_guard lock(mu_);
  return runner_key_form_nonces_.Size() + runner_key_flashes_.Size() + github_app_manifest_states_.Size() +
         github_app_manifest_reset_nonces_.Size();
}

// ---- handler ----

DashboardHandler::DashboardHandler(DashboardHandlerConfig config)
    : provider_(std::move(config.provider)),
      runner_key_creator_(std::move(config.runner_key_creator)),
      github_app_manifest_flow_(std::move(config.github_app_manifest_flow)),
      setup_token_(Trimmed(config.setup_token)),
      allow_runner_key_creation_without_setup_token_(config.allow_runner_key_creation_without_setup_token),
      allow_github_app_manifest_flow_(config.allow_github_app_manifest_flow),
      manifest_default_org_(Trimmed(config.manifest_default_org)),
      agent_gateway_url_(Trimmed(config.agent_gateway_url)),
      docs_available_(config.docs_available),
      agents_env_available_(config.agents_env_available),
      require_local_host_(config.require_local_host),
      now_(std::move(config.now)) {
  std::shared_ptr<DashboardEventsProvider> events = std::move(config.events);
  if (!provider_) {
    auto fixed = std::make_shared<StaticDashboardStatusProvider>(DefaultDashboardStatus());
    // The fixed status provider also serves as the events source, unless the config brought one.
    // It is shared here before the next line moves it away.
    if (!events) events = fixed;
    provider_ = std::move(fixed);
  }
  // The clock callback holds a pointer to this handler, which also owns api_, so the handler must
  // stay at one address while api_ exists.
  api_ = std::make_unique<const DashboardAPI>(provider_, std::move(events), [this] { return Now(); });
}

// Defined here, where DashboardAPI is a complete type, as deleting it through api_ requires.
DashboardHandler::~DashboardHandler() = default;

core::UTCTime DashboardHandler::Now() const {
  return now_ ? now_() : core::UTCTime(std::chrono::system_clock::now().time_since_epoch());
}

// With a creator but neither a setup token nor the explicit waiver, creation is off altogether
// instead of open to everyone.
bool DashboardHandler::RunnerKeyCreationEnabled() const {
  return runner_key_creator_ && (allow_runner_key_creation_without_setup_token_ || !setup_token_.empty());
}
// The waiver wins: when it is set, a configured setup token is not asked for.
bool DashboardHandler::RunnerKeySetupTokenRequired() const {
  return runner_key_creator_ && !allow_runner_key_creation_without_setup_token_ && !setup_token_.empty();
}
bool DashboardHandler::GitHubAppManifestFlowEnabled() const {
  return github_app_manifest_flow_ && allow_github_app_manifest_flow_;
}

std::span<const DashboardHandler::Route> DashboardHandler::Routes() {
  using W = transport::ResponseWriter;
  using R = transport::Request;
  // The lambdas capture nothing, so they fit a constant table, and each gets the handler as an
  // argument. The boolean selects a JSON refusal for a wrong method.
  static constexpr Route kRoutes[] = {
      {"/dashboard", "GET, HEAD", false,
       [](DashboardHandler& h, W& w, const R& r, std::string_view nonce) { h.ServePage(w, r, nonce); }},
      {"/dashboard/api/status", "GET", true,
       [](DashboardHandler& h, W& w, const R& r, std::string_view) { h.api_->ServeStatus(w, r); }},
      {"/dashboard/api/events", "GET", true,
       [](DashboardHandler& h, W& w, const R& r, std::string_view) { h.api_->ServeEvents(w, r); }},
      {"/dashboard/runner-key", "POST", false,
       [](DashboardHandler& h, W& w, const R& r, std::string_view nonce) { h.HandleCreateRunnerKey(w, r, nonce); }},
      {"/dashboard/github-app/manifest/start", "POST", false,
       [](DashboardHandler& h, W& w, const R& r, std::string_view nonce) {
         h.HandleGitHubAppManifestStart(w, r, nonce);
       }},
      {"/dashboard/github-app/manifest/callback", "GET", false,
       [](DashboardHandler& h, W& w, const R& r, std::string_view nonce) {
         h.HandleGitHubAppManifestCallback(w, r, nonce);
       }},
      {"/dashboard/github-app/manifest/reset", "POST", false,
       [](DashboardHandler& h, W& w, const R& r, std::string_view nonce) {
         h.HandleGitHubAppManifestReset(w, r, nonce);
       }},
  };
  return kRoutes;
}

void DashboardHandler::ServeHTTP(transport::ResponseWriter& w, const transport::Request& r) {
  std::string nonce = DashboardNonce();
  // Set before any check, so that refusals and not-found answers carry these headers as well.
  SetDashboardSecurityHeaders(w, nonce);
  if (require_local_host_ && !DashboardLocalHostAllowed(r.host)) {
    transport::WriteError(w, kDashboardHostRefused, 403);
    return;
  }
  for (const Route& route : Routes()) {
    // Paths must match exactly, so "/dashboard/" ends in not found. The method is checked only
    // after the path matched, which gives 405 instead of 404.
    if (r.path != route.path) continue;
    if (!AllowsMethod(route.allow, r.method)) return MethodNotAllowed(w, route.allow, route.json_refusal);
    return route.serve(*this, w, r, nonce);
  }
  transport::NotFound(w, r);
}

void DashboardHandler::ServePage(transport::ResponseWriter& w, const transport::Request& r, std::string_view nonce) {
  DashboardRunnerKeyFormView runner_key_form;
  DashboardGitHubAppManifestFormView manifest_form;
  // A HEAD request must not pop the flash: it would use up the one-time result without showing it.
  if (r.method == "GET") {
    auto query = r.Query();
    if (auto flash = PopRunnerKeyFlash(query.Get("runner_key_result"), Now())) runner_key_form = std::move(*flash);
    std::string manifest = query.Get("github_app_manifest");
    // The query value only picks one of two fixed messages and is not itself put on the page;
    // other values are ignored.
    if (manifest == "created") {
      manifest_form.success =
          "GitHub App created and stored locally. Next: install this GitHub App only on your test repository.";
    } else if (manifest == "reset") {
      manifest_form.success =
          "Local GitHub App setup was reset. Create a new GitHub App from template or use manual setup.";
    }
  }
  Render(w, r, nonce, 200, std::move(runner_key_form), std::move(manifest_form));
}

void DashboardHandler::Render(transport::ResponseWriter& w, const transport::Request& r, std::string_view nonce,
                              int status, DashboardRunnerKeyFormView runner_key_form,
                              DashboardGitHubAppManifestFormView manifest_form) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Returns before any nonce is issued, so HEAD requests do not fill the token maps.
  if (r.method == "HEAD") {
    w.WriteHeader(status);
    return;
  }
  DashboardPageData data;
  core::UTCTime now = Now();
  // Replaces whatever nonce the form held, so error pages also come with a usable one. It must
  // happen before the form is moved into data below.
  if (RunnerKeyCreationEnabled()) runner_key_form.create_nonce = IssueRunnerKeyFormNonce(now);
  if (GitHubAppManifestFlowEnabled()) data.github_app_manifest_reset_nonce = IssueGitHubAppManifestResetNonce(now);
  data.status = provider_->Status(r.context);
  data.runner_key_form = std::move(runner_key_form);
  data.github_app_manifest_form = std::move(manifest_form);
  data.runner_key_enabled = RunnerKeyCreationEnabled();
  data.runner_key_setup_token_required = RunnerKeySetupTokenRequired();
  data.github_app_manifest_enabled = GitHubAppManifestFlowEnabled();
  data.github_app_manifest_default_org = manifest_default_org_;
  // An empty setting leaves the default of DashboardPageData in place.
  if (!agent_gateway_url_.empty()) data.agent_gateway_url = agent_gateway_url_;
  data.docs_available = docs_available_;
  data.agents_env_available = agents_env_available_;
  data.rendered_at = now;
  // The same nonce ServeHTTP put into the Content-Security-Policy header; with a different one the
  // browser would refuse the page's script.
  data.nonce = std::string(nonce);
  std::string page = RenderDashboardPage(data);
  w.WriteHeader(status);
  (void)w.Write(page);
}

// The checks run from the request as a whole to its fields, and the nonce is spent only after they
// all passed. A refused form thus does not use up its nonce.
void DashboardHandler::HandleCreateRunnerKey(transport::ResponseWriter& w, const transport::Request& r,
                                             std::string_view nonce) {
  auto render_error = [&](int status, DashboardRunnerKeyFormView form, std::string error) {
    form.error = std::move(error);
    Render(w, r, nonce, status, std::move(form), {});
  };
  if (!DashboardSameOriginRequest(r)) {
    return render_error(403, {}, "Runner Key request could not be created from this origin.");
  }
  FormParse form = ParseDashboardForm(r);
  if (!form.ok) {
    CloseAfterOverlongForm(w, form);
    return render_error(400, {}, "Runner Key request could not be parsed.");
  }
  DashboardRunnerKeyFormView view;
  // The view keeps the entered values so an error page can show them again. The setup token is
  // deliberately compared straight from the body and not copied into it.
  view.repo = Trimmed(form.body.Get("repo"));
  view.branches = Trimmed(form.body.Get("branches"));
  view.label = Trimmed(form.body.Get("label"));
  view.write_agents_env = form.body.Get("write_agents_env") == "1";
  if (!RunnerKeyCreationEnabled()) {
    return render_error(403, std::move(view), "Dashboard Runner Key creation is not enabled.");
  }
  if (RunnerKeySetupTokenRequired() && !DashboardSetupTokenMatches(setup_token_, form.body.Get("setup_token"))) {
    // The text does not say that the setup token was the wrong value.
    return render_error(403, std::move(view), "Runner Key could not be created. Check form values.");
  }
  if (view.repo.empty() || view.branches.empty()) {
    return render_error(400, std::move(view), "Repository and branch/base scope are required.");
  }
  // Said here, before the nonce is spent, since the creator's own refusal
  // reaches the page only as "could not be created".
  if (!core::NormalizeGitHubRepoName(view.repo)) {
    return render_error(400, std::move(view), std::string(kRunnerKeyRepoRefused));
  }
  // From here on a repeated post of the same form cannot create a second key. An expired or
  // unknown nonce ends in the same message as a used one.
  if (!ConsumeRunnerKeyFormNonce(form.body.Get("runner_key_create_nonce"), Now())) {
    view.error = "This Runner Key creation request was already used. Create a new request from the dashboard.";
    return RedirectDashboardWithRunnerKeyFlash(w, r, "runner_key_error=used", std::move(view));
  }
  // Copies the fields, because view is still needed for the error page or the flash.
  DashboardRunnerKeyCreateRequest request{view.repo, view.branches, view.label, view.write_agents_env};
  auto created = runner_key_creator_->CreateRunnerKey(r.context, request);
  if (!created) {
    return render_error(400, std::move(view),
                        "Runner Key could not be created. Check repository, branch scope, and server configuration.");
  }
  // The result stays on the server in the flash; the redirect address carries only its token.
  view.result = std::move(*created);
  RedirectDashboardWithRunnerKeyFlash(w, r, "runner_key_created=1", std::move(view));
}

// Answers a post with a redirect, so reloading the page does not send the form again. With
// "runner_key_created=1" the location is "/dashboard?runner_key_created=1&runner_key_result=",
// then the token and the fragment.
void DashboardHandler::RedirectDashboardWithRunnerKeyFlash(transport::ResponseWriter& w, const transport::Request& r,
                                                           std::string_view extra_query,
                                                           DashboardRunnerKeyFormView form) {
  std::string token = StoreRunnerKeyFlash(Now(), std::move(form));
  std::string location = "/dashboard?";
  if (auto extra = Trimmed(extra_query); !extra.empty()) location += extra + "&";
  // URL-safe Base64 needs no query escaping.
  location += "runner_key_result=" + token + "#runner-key-result";
  // Status 303 makes the browser fetch the location with GET, the method for which ServePage pops
  // the flash.
  transport::Redirect(w, r, location, 303);
}

std::shared_ptr<DashboardHandler> NewDashboardHandlerWithConfig(DashboardHandlerConfig config) {
  return std::make_shared<DashboardHandler>(std::move(config));
}

transport::HandlerFunc DashboardHandlerFunc(std::shared_ptr<DashboardHandler> h) {
  // The returned function shares ownership, so the handler lives at least as long as the function
  // does.
  return [h = std::move(h)](transport::ResponseWriter& w, const transport::Request& r) { h->ServeHTTP(w, r); };
}

}  // namespace gw::dashboard

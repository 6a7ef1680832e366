#pragma once
// The dashboard's HTTP front door: one handler for the page, the two JSON
// APIs, the runner-key form and the GitHub App manifest routes. It sets the
// security headers and a fresh script nonce on every answer, routes by exact
// path and method, and keeps the single-use form tokens in memory. There is no
// login and no cookie: a form post is trusted when it passes the origin test
// and carries a live token (and the setup token where one is required).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dashboard/page.hpp"
#include "dashboard/status.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::dashboard {

struct DashboardRunnerKeyCreateRequest {
  std::string repo;
  std::string branches;
  std::string label;
  bool write_agents_env = false;
};

// Issues and stores a key and makes it usable at once; soft problems come back
// in the result's warning.
class DashboardRunnerKeyCreator {
 public:
  virtual ~DashboardRunnerKeyCreator() = default;
  virtual Result<DashboardRunnerKeyCreateResult> CreateRunnerKey(const Context& ctx,
                                                                 const DashboardRunnerKeyCreateRequest& request) = 0;
};

// The App created through GitHub's manifest flow, as the dashboard learns of it.
struct DashboardGitHubAppManifestResult {
  int64_t app_id = 0;
  std::string app_name;
  std::string app_slug;
};

// An App the gateway already acts as, which a new manifest App must not be
// created over: one stored in the data directory (even a broken one, until it
// is reset) or a usable one in the environment (which wins over any stored).
enum class DashboardConfiguredGitHubApp { kNone, kStored, kEnvironment };

// The half of the manifest flow that talks to GitHub and stores the App.
class DashboardGitHubAppManifestFlow {
 public:
  virtual ~DashboardGitHubAppManifestFlow() = default;
  virtual DashboardConfiguredGitHubApp ConfiguredGitHubApp(const Context& ctx) = 0;
  virtual Result<DashboardGitHubAppManifestResult> CompleteGitHubAppManifest(const Context& ctx,
                                                                             std::string_view code) = 0;
  virtual Status ResetGitHubAppManifest(const Context& ctx) = 0;
};

// A reset stopped by something other than a file (a directory) where a stored
// App file belongs: trying again cannot help, so the page names the path for
// the operator to remove. The message is the wrapped text, unchanged.
class DashboardGitHubAppResetBlockedError final : public ErrorNode {
 public:
  DashboardGitHubAppResetBlockedError(std::string path, Error error)
      : path_(std::move(path)), error_(std::move(error)) {}
  std::string Message() const override { return error_.Message(); }
  std::vector<std::shared_ptr<const ErrorNode>> Causes() const override { return {error_.Node()}; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  Error error_;
};

struct DashboardHandlerConfig {
  std::shared_ptr<DashboardStatusProvider> provider;  // absent: the default status and its activity
  // One page of activity; absent: the provider's recent activity, filtered.
  std::shared_ptr<DashboardEventsProvider> events;
  std::shared_ptr<DashboardRunnerKeyCreator> runner_key_creator;
  std::string setup_token;
  bool allow_runner_key_creation_without_setup_token = false;
  std::shared_ptr<DashboardGitHubAppManifestFlow> github_app_manifest_flow;
  bool allow_github_app_manifest_flow = false;
  std::string manifest_default_org;
  // The gateway address of the sample agent settings on the page.
  std::string agent_gateway_url = std::string(kDefaultAgentGatewayURL);
  // The Docs panel's readers load (the docs route is served) and the
  // runner-key creator writes data/agents.env: else the page offers neither.
  bool docs_available = true;
  bool agents_env_available = true;
  // Answer only requests whose Host is an IP literal or "localhost" (preview
  // mode, where keys are made without a setup token: a rebinding site name
  // would otherwise pass the origin test).
  bool require_local_host = false;
  // Absent: the wall clock.
  std::function<core::UTCTime()> now;
};

inline constexpr std::chrono::minutes kRunnerKeyFormNonceLifetime{30};
inline constexpr std::chrono::minutes kRunnerKeyFlashLifetime{5};
inline constexpr std::chrono::minutes kGitHubAppManifestStateLifetime{60};
inline constexpr std::chrono::minutes kGitHubAppManifestResetNonceLifetime{30};
// Entries per token map; beyond it the oldest goes, so page loads cannot grow
// memory without bound.
inline constexpr size_t kMaxDashboardFlowTokens = 4096;
inline constexpr size_t kMaxDashboardFormBytes = 8192;
// The runner-key form's answer to a repository GitHub could not hold.
inline constexpr std::string_view kRunnerKeyRepoRefused =
    "Repository must be written as owner/repo with the characters GitHub allows: letters, digits and single hyphens "
    "in the owner (at most 39), letters, digits, '.', '-' and '_' in the name (at most 100).";
// The 403 text for a request whose Host is refused in preview mode.
inline constexpr std::string_view kDashboardHostRefused = "this dashboard answers only on localhost or an IP address";

class DashboardAPI;  // dashboard/internal/api.hpp

class DashboardHandler {
 public:
  explicit DashboardHandler(DashboardHandlerConfig config);
  ~DashboardHandler();

  void ServeHTTP(transport::ResponseWriter& w, const transport::Request& r);

  // One dashboard route: an exact path, the methods it serves, and what serves it.
  struct Route {
    std::string_view path;
    std::string_view allow;  // the methods served, as the Allow header of a 405 names them
    bool json_refusal;       // a 405 is the APIs' JSON error rather than plain text
    void (*serve)(DashboardHandler& h, transport::ResponseWriter& w, const transport::Request& r,
                  std::string_view nonce);
  };
  // Every dashboard route, in the order start-up registers them. ServeHTTP
  // dispatches on this table and start-up registers its paths, so a new route
  // is one row here.
  static std::span<const Route> Routes();

  bool RunnerKeyCreationEnabled() const;
  bool RunnerKeySetupTokenRequired() const;
  bool GitHubAppManifestFlowEnabled() const;

  // Renders the page with status; the form views are shown as given.
  void Render(transport::ResponseWriter& w, const transport::Request& r, std::string_view nonce, int status,
              DashboardRunnerKeyFormView runner_key_form, DashboardGitHubAppManifestFormView manifest_form);

  // Single-use tokens; each operation sweeps expired entries first.
  std::string IssueRunnerKeyFormNonce(core::UTCTime now);
  bool ConsumeRunnerKeyFormNonce(std::string_view token, core::UTCTime now);
  std::string IssueGitHubAppManifestResetNonce(core::UTCTime now);
  bool ConsumeGitHubAppManifestResetNonce(std::string_view token, core::UTCTime now);
  std::string IssueGitHubAppManifestState(core::UTCTime now);
  // Deletes the token whether or not it was found.
  bool ConsumeGitHubAppManifestState(std::string_view token, core::UTCTime now);
  std::string StoreRunnerKeyFlash(core::UTCTime now, DashboardRunnerKeyFormView form);
  std::optional<DashboardRunnerKeyFormView> PopRunnerKeyFlash(std::string_view token, core::UTCTime now);
  // Reaches the token maps (dashboard/internal/handler_parts.hpp).
  struct Internal;

 private:
  // Entries held in all four maps.
  size_t FlowTokenCount();

  template <class V>
  class TokenMap {
   public:
    struct Entry {
      V value;
      core::UTCTime expires_at;
      uint64_t seq;
    };
    void Put(std::string token, V value, core::UTCTime expires_at);
    std::optional<Entry> Take(const std::string& token);
    void Sweep(core::UTCTime now);
    size_t Size() const { return entries_.size(); }

   private:
    std::unordered_map<std::string, Entry> entries_;
    std::map<uint64_t, std::string> order_;  // oldest first
    uint64_t next_seq_ = 0;
  };
  struct Flash {
    DashboardRunnerKeyFormView form;
  };
  struct Empty {};

  core::UTCTime Now() const;
  void CleanupDashboardFlowLocked(core::UTCTime now);
  std::string IssueToken(TokenMap<Empty>& map, core::UTCTime now, std::chrono::minutes lifetime);
  bool ConsumeToken(TokenMap<Empty>& map, std::string_view token, core::UTCTime now);

  void ServePage(transport::ResponseWriter& w, const transport::Request& r, std::string_view nonce);
  void HandleCreateRunnerKey(transport::ResponseWriter& w, const transport::Request& r, std::string_view nonce);
  void RedirectDashboardWithRunnerKeyFlash(transport::ResponseWriter& w, const transport::Request& r,
                                           std::string_view extra_query, DashboardRunnerKeyFormView form);
  void HandleGitHubAppManifestStart(transport::ResponseWriter& w, const transport::Request& r, std::string_view nonce);
  void HandleGitHubAppManifestCallback(transport::ResponseWriter& w, const transport::Request& r,
                                       std::string_view nonce);
  void HandleGitHubAppManifestReset(transport::ResponseWriter& w, const transport::Request& r, std::string_view nonce);

  std::shared_ptr<DashboardStatusProvider> provider_;
  std::shared_ptr<DashboardRunnerKeyCreator> runner_key_creator_;
  std::shared_ptr<DashboardGitHubAppManifestFlow> github_app_manifest_flow_;
  std::string setup_token_;
  bool allow_runner_key_creation_without_setup_token_;
  bool allow_github_app_manifest_flow_;
  std::string manifest_default_org_;
  std::string agent_gateway_url_;
  bool docs_available_;
  bool agents_env_available_;
  bool require_local_host_;
  std::function<core::UTCTime()> now_;
  std::unique_ptr<const DashboardAPI> api_;  // the JSON APIs

  std::mutex mu_;
  TokenMap<Empty> runner_key_form_nonces_;
  TokenMap<Flash> runner_key_flashes_;
  TokenMap<Empty> github_app_manifest_states_;
  TokenMap<Empty> github_app_manifest_reset_nonces_;
};

std::shared_ptr<DashboardHandler> NewDashboardHandlerWithConfig(DashboardHandlerConfig config);
// A router handler that keeps h alive.
transport::HandlerFunc DashboardHandlerFunc(std::shared_ptr<DashboardHandler> h);

// Host names a browser cannot be tricked into sending from another site: an IP
// address literal or "localhost", with any port.
bool DashboardLocalHostAllowed(std::string_view host);
// RFC 3339 in UTC with whole seconds ("2026-01-31T09:05:00Z").
std::string DashboardRFC3339(core::UTCTime t);

}  // namespace gw::dashboard

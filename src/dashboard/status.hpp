#pragma once
// The operator dashboard's readiness snapshot: GitHub App configuration and
// key, authentication, installation on the target repository, runner keys,
// the overall verdict, the next action and recent activity. Computed afresh on
// every request; only the two checks that call GitHub are cached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/apikey.hpp"
#include "core/activity_cursor.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "dashboard/activity_view.hpp"

namespace gw::dashboard {

enum class ItemState { kOK, kWarn, kError, kUnknown };
// "ok", "warn", "error", "unknown".
std::string_view ItemStateText(ItemState state);
// The state of that exact word; any other text is kUnknown.
ItemState ParseItemState(std::string_view text);

struct DashboardStatusItem {
  ItemState state = ItemState::kUnknown;
  std::string label;
  std::string message;
  // When the GitHub check behind the item was made (a cached one keeps its
  // time); zero for what is worked out afresh on every request.
  core::UTCTime checked_at{};
  bool operator==(const DashboardStatusItem&) const = default;
};

// An item with label and message trimmed; a state word outside the four becomes "unknown".
DashboardStatusItem DashboardItem(std::string_view state, std::string_view label, std::string_view message);
DashboardStatusItem DashboardItem(ItemState state, std::string_view label, std::string_view message);

struct DashboardStatus {
  DashboardStatusItem gateway;
  DashboardStatusItem github_app_id;
  DashboardStatusItem github_app_private_key;
  DashboardStatusItem github_app_credentials;  // both of the above; not among Items()
  DashboardStatusItem github_app_auth;
  DashboardStatusItem repository_install;
  DashboardStatusItem runner_key;
  DashboardStatusItem write_readiness;
  DashboardStatusItem next_action;
  std::string target_repo;
  bool runner_key_available = false;
  bool github_app_manifest_present = false;
  bool github_app_manifest_invalid = false;
  std::vector<DashboardActivityView> recent_activity;  // newest first
  DashboardStatusItem activity_status;

  // The eight items the dashboard shows, in display order.
  std::vector<DashboardStatusItem> Items() const;
};

// The status shown before any check.
DashboardStatus DefaultDashboardStatus();

// What the App configuration looks like now (environment and data directory).
struct DashboardGitHubAppConfigStatus {
  bool id_configured = false;
  bool private_key_configured = false;
  bool manifest_present = false;
  bool manifest_invalid = false;
};

// The collaborators of the readiness provider, bound by the command; any may be
// absent (an empty function).
struct DashboardGitHubAppChecker {
  std::function<Status(const Context& ctx)> check_app_authentication;
  // Offline: the private key is usable.
  std::function<Status(const Context& ctx)> check_health;
  std::function<Status(const Context& ctx, std::string_view target_repo)> check_repository_installation;

  // All three bound: a checker missing one is no checker.
  explicit operator bool() const { return check_app_authentication && check_health && check_repository_installation; }
};

class DashboardGitHubAppConfigStatusProvider {
 public:
  virtual ~DashboardGitHubAppConfigStatusProvider() = default;
  virtual DashboardGitHubAppConfigStatus GitHubAppConfigStatus(const Context& ctx) = 0;
};

// A wait GitHub named that the gateway still keeps: no call for the installation
// (0: the App's own calls) before `until`.
struct DashboardGitHubWait {
  int64_t installation_id = 0;
  core::UTCTime until{};
};
using DashboardGitHubWaitLoader = std::function<std::optional<DashboardGitHubWait>()>;

using DashboardAPIKeyLoader = std::function<Result<std::vector<auth::APIKeyRecord>>(const Context& ctx)>;

using DashboardActivityLoader = std::function<Result<std::vector<core::GatewayActivity>>(
    const Context& ctx, const core::GatewayActivityQuery& query)>;

// The last GitHub call of a submission that GitHub gave no verdict on (a 5xx,
// a rate limit, a refused credential, no answer).
struct DashboardGitHubRefusal {
  core::UTCTime at{};
  int status = 0;  // GitHub's status; 0 when it did not answer
};
using DashboardGitHubRefusalLoader = std::function<std::optional<DashboardGitHubRefusal>()>;

// A context that asks the readiness provider to run its GitHub checks again
// instead of answering from its cache (the status API's refresh request).
Context WithDashboardStatusRefresh(const Context& ctx);
bool DashboardStatusRefreshRequested(const Context& ctx);

// A page of activity views and the item that says how loading it went.
struct DashboardEventsResult {
  std::vector<DashboardActivityView> events;
  DashboardStatusItem activity_status;
};

class DashboardStatusProvider {
 public:
  virtual ~DashboardStatusProvider() = default;
  // Never fails: every failure of a collaborator becomes an item state.
  virtual DashboardStatus Status(const Context& ctx) = 0;
};

// Optional second interface of a status provider: one page of activity.
class DashboardEventsProvider {
 public:
  virtual ~DashboardEventsProvider() = default;
  virtual DashboardEventsResult DashboardEvents(const Context& ctx, const core::GatewayActivityQuery& query) = 0;
};

using Clock = std::function<core::UTCTime()>;

// What NewDashboardStatusProvider takes, in the order the command passes it.
struct DashboardStatusProviderConfig {
  DashboardGitHubAppChecker github_app;
  std::shared_ptr<DashboardGitHubAppConfigStatusProvider> github_app_config;
  DashboardAPIKeyLoader api_keys;
  DashboardActivityLoader activity;
  // Absent: the cached checks alone speak for GitHub.
  DashboardGitHubRefusalLoader last_github_refusal;
  // The longest wait GitHub named that still holds calls; absent: none is kept.
  DashboardGitHubWaitLoader github_wait;
  std::string target_repo;
  bool allowlist_placeholder = false;
  bool github_app_config_known = false;
  bool github_app_id_configured = false;
  bool github_app_private_key_configured = false;
  std::chrono::nanoseconds cache_ttl{0};      // below 1 ns: 60 s
  std::chrono::nanoseconds check_timeout{0};  // below 1 ns: 3 s
  Clock now;                                  // absent: the wall clock
};

// The live provider. One instance serves every dashboard request at once; its
// mutex guards only the cached GitHub checks and is never held across a call.
class ReadinessDashboardStatusProvider final : public DashboardStatusProvider, public DashboardEventsProvider {
 public:
  explicit ReadinessDashboardStatusProvider(DashboardStatusProviderConfig config);

  DashboardStatus Status(const Context& ctx) override;
  DashboardEventsResult DashboardEvents(const Context& ctx, const core::GatewayActivityQuery& query) override;

 private:
  struct RemoteStatus {
    DashboardStatusItem github_app_auth;
    DashboardStatusItem repository_install;
    bool cached = false;
  };
  RemoteStatus LoadRemoteStatus(const Context& ctx);
  DashboardEventsResult LoadActivity(const Context& ctx, const core::GatewayActivityQuery& query);
  core::UTCTime Now() const;

  DashboardGitHubAppChecker github_app_;
  std::shared_ptr<DashboardGitHubAppConfigStatusProvider> github_app_config_;
  DashboardAPIKeyLoader api_keys_;
  DashboardActivityLoader activity_;
  DashboardGitHubRefusalLoader last_github_refusal_;
  DashboardGitHubWaitLoader github_wait_;
  std::string target_repo_;
  bool allowlist_placeholder_;
  bool github_app_config_known_;
  bool github_app_id_configured_;
  bool github_app_private_key_configured_;
  std::chrono::nanoseconds cache_ttl_;
  std::chrono::nanoseconds check_timeout_;
  Clock now_;

  std::mutex mu_;
  RemoteStatus cached_remote_;
  core::UTCTime cached_at_{};  // zero until the first remote check
};

std::shared_ptr<ReadinessDashboardStatusProvider> NewDashboardStatusProvider(DashboardStatusProviderConfig config);

// Stands in when no live provider is given: a fixed status and its activity.
class StaticDashboardStatusProvider final : public DashboardStatusProvider, public DashboardEventsProvider {
 public:
  StaticDashboardStatusProvider() = default;
  explicit StaticDashboardStatusProvider(DashboardStatus status) : status_value(std::move(status)) {}

  // status_value, or the default status when its gateway item has no label.
  DashboardStatus Status(const Context& ctx) override;
  DashboardEventsResult DashboardEvents(const Context& ctx, const core::GatewayActivityQuery& query) override;

  DashboardStatus status_value;
};

// True when some key has an id and a digest and is neither revoked nor expired at now.
bool HasActiveAPIKey(const std::vector<auth::APIKeyRecord>& keys, core::UTCTime now);

}  // namespace gw::dashboard

/*
 * Works out the readiness rows of the dashboard from local configuration, runner keys, GitHub
 * checks and recent activity. A status request fills the local rows first, asks GitHub only when
 * both local credentials are in order, and then derives the overall verdict and the next action
 * from the rows above. Results of the GitHub checks are kept under a mutex for a limited time, and
 * a flag carried in the request context forces a new check. A second provider serves a fixed
 * status instead, through the same two entry points.
 */
#include "dashboard/status.hpp"

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "dashboard/handler.hpp"

namespace gw::dashboard {

namespace {

using namespace std::chrono_literals;

// These messages are each set from more than one place, so an edit here changes every row or path
// that reports the same state.
constexpr std::string_view kInvalidSetup =
    "Local GitHub App setup is invalid. Reset local GitHub App setup or fix the local files.";
constexpr std::string_view kAuthNotChecked = "GitHub App authentication has not been checked.";
constexpr std::string_view kInstallAfterAuth =
    "Repository installation is checked after GitHub App authentication is verified.";
constexpr std::string_view kCreateRunnerKey = "Create a Runner Key for the agent to submit intents.";

// The first limit stands in for a missing or non-positive one, the second caps what a caller may
// ask for; both providers apply them the same way.
constexpr int64_t kStatusActivityLimit = 100;
constexpr int64_t kMaxActivityLimit = 200;

// The private key of the refresh flag: only the two functions below use it.
struct RefreshFlag {
  // The context value is looked up by this type, so code outside this source file cannot set or
  // read the flag except through the two functions.
  bool on = false;
};

// The tick of system_clock differs between standard libraries, so the time is cast to nanoseconds
// explicitly.
core::UTCTime WallClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool IsOK(const DashboardStatusItem& item) { return item.state == ItemState::kOK; }

constexpr std::string_view kAuthLabel = "GitHub App authentication";

// What a submission met at GitHub after the last check, in the check's place.
std::string RefusalText(const DashboardGitHubRefusal& r, core::UTCTime checked_at) {
  // A status of 0 stands for a submission that got no answer, so there is no code to print and the
  // wording changes.
  std::string met = r.status != 0
                        ? fmt::format("GitHub refused a submission at {}: {}", DashboardRFC3339(r.at), r.status)
                        : fmt::format("GitHub did not answer a submission at {}", DashboardRFC3339(r.at));
  return fmt::format("{}; last full check at {}.", met, DashboardRFC3339(checked_at));
}

// Overall verdict and next action: the first row that applies wins.
void SetWriteReadinessAndNextAction(DashboardStatus& s, bool allowlist_placeholder) {
  // Without a target repository the installation and runner key rows have no say in the verdict;
  // the last two branches below ask for an allowlist entry instead.
  const bool target = !gocompat::TrimSpace(s.target_repo).empty();
  // An invalid manifest counts only while the App ID or private key row is not OK; once both are,
  // the leftover manifest is ignored.
  const bool invalid_setup =
      s.github_app_manifest_invalid && (!IsOK(s.github_app_id) || !IsOK(s.github_app_private_key));
  // Both rows get the same state, so the verdict and the next action cannot disagree in colour.
  auto set = [&](ItemState state, std::string_view readiness, std::string_view next) {
    s.write_readiness = DashboardItem(state, "Write readiness", readiness);
    s.next_action = DashboardItem(state, "Next action", next);
  };
  // The order follows the dependencies: each branch can take the earlier rows as OK. With ID, key
  // and authentication OK, a target set and the installation in error, the result is an error
  // asking to install the App, even if the runner key is missing too.
  if (!IsOK(s.github_app_id)) {
    set(ItemState::kError, "Add GitHub App configuration before guarded writes.", "Add GitHub App configuration.");
  } else if (!IsOK(s.github_app_private_key)) {
    set(ItemState::kError, "Create or configure the GitHub App private key before guarded writes.",
        "Create GitHub App from template or use manual PEM setup.");
  } else if (!IsOK(s.github_app_auth)) {
    set(ItemState::kError, "Verify GitHub App authentication before guarded PR submission.",
        "Verify GitHub App authentication.");
  } else if (target && !IsOK(s.repository_install)) {
    set(ItemState::kError, "Verify repository installation before trying guarded writes.",
        "Install this GitHub App on your test repository.");
  } else if (target && IsOK(s.runner_key)) {
    set(ItemState::kOK, "Ready for guarded PR submission.", "Run demo.");
  } else if (target) {
    set(ItemState::kWarn, "Create a Runner Key for the agent.", "Create Runner Key.");
  } else if (allowlist_placeholder) {
    set(ItemState::kWarn, "Edit .env and set CORVANE_ALLOWED_REPOS before running the demo.",
        "Edit .env and set CORVANE_ALLOWED_REPOS, then restart the Gateway.");
  } else {
    set(ItemState::kWarn, "Write checks are partial. Configure exactly one allowlisted repository, then run the demo.",
        "Configure exactly one allowlisted repository.");
  }
  // A broken local setup keeps the verdict of the row above but asks for a reset.
  if (invalid_setup) {
    // Only the next action is replaced, and it is forced to the error state; this has to come
    // after the chain, which would otherwise overwrite it.
    s.next_action =
        DashboardItem(ItemState::kError, "Next action", "Reset local GitHub App setup or use manual PEM setup.");
  }
}

}  // namespace

// kUnknown leaves the switch, so it shares the final return with any value outside the
// enumeration.
std::string_view ItemStateText(ItemState state) {
  switch (state) {
    case ItemState::kOK:
      return "ok";
    case ItemState::kWarn:
      return "warn";
    case ItemState::kError:
      return "error";
    case ItemState::kUnknown:
      break;
  }
  return "unknown";
}

// Goes through ItemStateText so the two directions cannot drift apart. The match is exact and
// case-sensitive: "warn" gives kWarn, while "Warn" or an empty text gives kUnknown.
ItemState ParseItemState(std::string_view text) {
  for (ItemState s : {ItemState::kOK, ItemState::kWarn, ItemState::kError, ItemState::kUnknown}) {
    if (text == ItemStateText(s)) return s;
  }
  return ItemState::kUnknown;
}

// Builds a new item with trimmed texts and leaves its other fields at their defaults. A caller
// that replaces a row therefore has to carry checked_at over itself.
DashboardStatusItem DashboardItem(ItemState state, std::string_view label, std::string_view message) {
  return {state, std::string(gocompat::TrimSpace(label)), std::string(gocompat::TrimSpace(message))};
}

DashboardStatusItem DashboardItem(std::string_view state, std::string_view label, std::string_view message) {
  return DashboardItem(ParseItemState(state), label, message);
}

// The list order is the order callers receive. The combined credentials row and the activity
// status are not part of it and must be read from their own fields.
std::vector<DashboardStatusItem> DashboardStatus::Items() const {
  return {gateway,         github_app_id, github_app_private_key, github_app_auth, repository_install, runner_key,
          write_readiness, next_action};
}

// Gives a status in which nothing but the gateway has been judged. StaticDashboardStatusProvider
// falls back to it when it holds no filled status.
DashboardStatus DefaultDashboardStatus() {
  DashboardStatus s;
  s.gateway = DashboardItem(ItemState::kOK, "Gateway", "Running locally.");
  s.github_app_id = DashboardItem(ItemState::kUnknown, "GitHub App ID", "GitHub App ID has not been checked.");
  s.github_app_private_key =
      DashboardItem(ItemState::kUnknown, "GitHub App private key", "GitHub App private key has not been checked.");
  s.github_app_auth = DashboardItem(ItemState::kUnknown, "GitHub App authentication", kAuthNotChecked);
  s.repository_install =
      DashboardItem(ItemState::kUnknown, "Repository installation", "Repository installation has not been checked.");
  s.runner_key = DashboardItem(ItemState::kWarn, "Runner Key", kCreateRunnerKey);
  s.write_readiness = DashboardItem(ItemState::kWarn, "Write readiness", "Readiness checks have not been completed.");
  s.next_action = DashboardItem(ItemState::kWarn, "Next action", "Add GitHub App configuration.");
  s.activity_status = DashboardItem(ItemState::kUnknown, "Gateway activity", "Gateway activity has not been checked.");
  return s;
}

Context WithDashboardStatusRefresh(const Context& ctx) { return ctx.WithValue(RefreshFlag{true}); }

// A context without the flag yields a null pointer and counts as no refresh requested.
bool DashboardStatusRefreshRequested(const Context& ctx) {
  const RefreshFlag* flag = ctx.Value<RefreshFlag>();
  return flag != nullptr && flag->on;
}

// One usable key is enough. Records with a blank ID or digest are passed over, and a default time
// means the key is not revoked or does not expire.
bool HasActiveAPIKey(const std::vector<auth::APIKeyRecord>& keys, core::UTCTime now) {
  for (const auto& k : keys) {
    if (gocompat::TrimSpace(k.key_id).empty() || gocompat::TrimSpace(k.secret_digest).empty()) continue;
    // The bounds are exclusive: a key whose revocation or expiry time equals now is already
    // inactive, and one revoked at a future time still counts until then.
    if (k.revoked_at != core::UTCTime{} && !(now < k.revoked_at)) continue;
    if (k.expires_at != core::UTCTime{} && !(now < k.expires_at)) continue;
    return true;
  }
  return false;
}

// Zero or negative durations are replaced, by 60 seconds for the cache and 3 seconds for the
// checks, and a missing clock by the wall clock. The target repository is stored trimmed, so later
// code can test it with a plain empty().
ReadinessDashboardStatusProvider::ReadinessDashboardStatusProvider(DashboardStatusProviderConfig config)
    : github_app_(std::move(config.github_app)),
      github_app_config_(std::move(config.github_app_config)),
      api_keys_(std::move(config.api_keys)),
      activity_(std::move(config.activity)),
      last_github_refusal_(std::move(config.last_github_refusal)),
      github_wait_(std::move(config.github_wait)),
      target_repo_(std::string(gocompat::TrimSpace(config.target_repo))),
      allowlist_placeholder_(config.allowlist_placeholder),
      github_app_config_known_(config.github_app_config_known),
      github_app_id_configured_(config.github_app_id_configured),
      github_app_private_key_configured_(config.github_app_private_key_configured),
      cache_ttl_(config.cache_ttl < 1ns ? std::chrono::nanoseconds(60s) : config.cache_ttl),
      check_timeout_(config.check_timeout < 1ns ? std::chrono::nanoseconds(3s) : config.check_timeout),
      now_(config.now ? std::move(config.now) : Clock(WallClock)) {}

std::shared_ptr<ReadinessDashboardStatusProvider> NewDashboardStatusProvider(DashboardStatusProviderConfig config) {
  return std::make_shared<ReadinessDashboardStatusProvider>(std::move(config));
}

core::UTCTime ReadinessDashboardStatusProvider::Now() const { return now_(); }

// The steps depend on their order: local rows decide whether GitHub is asked, the refusal may
// downgrade authentication, the verdict reads the result, and the wait notice is laid on top last.
DashboardStatus ReadinessDashboardStatusProvider::Status(const Context& ctx) {
  DashboardStatus s;
  s.gateway = DashboardItem(ItemState::kOK, "Gateway", "Running locally.");
  s.target_repo = target_repo_;

  // The fixed values from construction are a fallback; a configuration reader, when set, replaces
  // all of them on each call, so a setup changed at run time shows up without a restart.
  DashboardGitHubAppConfigStatus config{github_app_id_configured_, github_app_private_key_configured_, false, false};
  if (github_app_config_) config = github_app_config_->GitHubAppConfigStatus(ctx);
  const bool invalid_setup = config.manifest_invalid && (!config.id_configured || !config.private_key_configured);

  // A broken local setup comes first. After that the configured flag decides if the configuration
  // is known; otherwise the mere presence of a GitHub App client counts as a configured ID.
  if (invalid_setup) {
    s.github_app_id = DashboardItem(ItemState::kError, "GitHub App ID", kInvalidSetup);
  } else if (github_app_config_known_ ? config.id_configured : static_cast<bool>(github_app_)) {
    s.github_app_id = DashboardItem(ItemState::kOK, "GitHub App ID", "GitHub App ID is configured.");
  } else {
    s.github_app_id = DashboardItem(ItemState::kError, "GitHub App ID", "Set GITHUB_APP_ID for this local Gateway.");
  }

  constexpr std::string_view kKeyLabel = "GitHub App private key";
  // Runs from the cheapest finding to the dearest: broken setup, key known to be missing, no
  // client, and only then the health check. The null test must stay ahead of check_health, which
  // is called through the client.
  if (invalid_setup) {
    s.github_app_private_key = DashboardItem(ItemState::kError, kKeyLabel, kInvalidSetup);
  } else if (github_app_config_known_ && !config.private_key_configured) {
    s.github_app_private_key = DashboardItem(ItemState::kError, kKeyLabel,
                                             "Create a GitHub App from template or place github-app.pem in secrets/.");
  } else if (!github_app_) {
    s.github_app_private_key =
        DashboardItem(ItemState::kError, kKeyLabel, "GitHub App private key is missing or invalid.");
  } else if (!github_app_.check_health(ctx)) {
    s.github_app_private_key =
        DashboardItem(ItemState::kError, kKeyLabel, "GitHub App private key found but not usable.");
  } else {
    s.github_app_private_key = DashboardItem(ItemState::kOK, kKeyLabel, "GitHub App private key is configured.");
  }

  if (IsOK(s.github_app_id) && IsOK(s.github_app_private_key)) {
    s.github_app_credentials =
        DashboardItem(ItemState::kOK, "GitHub App credentials", "GitHub App credentials are configured.");
  } else {
    s.github_app_credentials =
        DashboardItem(ItemState::kError, "GitHub App credentials", "GitHub App credentials are missing or invalid.");
  }

  constexpr std::string_view kRunnerLabel = "Runner Key";
  // Without a key reader a default result fills the variable, so the test below has to look at
  // api_keys_ as well and not take that result for an empty key list.
  auto keys = api_keys_ ? api_keys_(ctx) : Result<std::vector<auth::APIKeyRecord>>();
  if (!api_keys_ || !keys) {
    s.runner_key = DashboardItem(ItemState::kWarn, kRunnerLabel,
                                 "Runner Key validation against local Gateway state could not be completed.");
  } else if (HasActiveAPIKey(*keys, Now())) {
    // Any active key gives OK. A non-empty list without one means the keys are revoked, expired or
    // incomplete, and the user is told to make a new one.
    s.runner_key = DashboardItem(ItemState::kOK, kRunnerLabel, "Runner Key is valid in the local Gateway state.");
  } else if (!keys->empty()) {
    s.runner_key = DashboardItem(ItemState::kWarn, kRunnerLabel, "Runner Key found but not valid. Create a new one.");
  } else {
    s.runner_key = DashboardItem(ItemState::kWarn, kRunnerLabel, kCreateRunnerKey);
  }
  s.runner_key_available = IsOK(s.runner_key);
  s.github_app_manifest_present = config.manifest_present;
  s.github_app_manifest_invalid = config.manifest_invalid;

  // Both rows being OK implies that github_app_ is set and passed its health check, because the
  // key row cannot become OK otherwise.
  if (IsOK(s.github_app_id) && IsOK(s.github_app_private_key)) {
    RemoteStatus remote = LoadRemoteStatus(ctx);
    s.github_app_auth = std::move(remote.github_app_auth);
    s.repository_install = std::move(remote.repository_install);
  } else {
    s.github_app_auth =
        DashboardItem(ItemState::kUnknown, kAuthLabel,
                      "Configure the GitHub App ID and private key before authentication can be checked.");
    s.repository_install = DashboardItem(ItemState::kUnknown, "Repository installation", kInstallAfterAuth);
  }

  // A submission GitHub refused after the last good check outweighs that
  // check until the next one: the page must not say ready meanwhile.
  std::optional<std::string> refused;
  // The comparison is strict and uses the time of the check, which may come from the cache. With a
  // check at 10:00:00, a refusal at 10:00:20 turns the row into an error; a new check at 10:01:00
  // is later than the refusal, so its own result stands again.
  if (IsOK(s.github_app_auth) && last_github_refusal_) {
    if (auto r = last_github_refusal_(); r && r->at > s.github_app_auth.checked_at) {
      refused = RefusalText(*r, s.github_app_auth.checked_at);
      // Saved before the assignment below, which replaces the whole item and would lose the time
      // of the last check.
      core::UTCTime checked_at = s.github_app_auth.checked_at;
      s.github_app_auth = DashboardItem(ItemState::kError, kAuthLabel, *refused);
      s.github_app_auth.checked_at = checked_at;
    }
  }
  // Must follow the downgrade above, since the chain reads the authentication row. A refusal thus
  // yields the action to verify authentication, and the line below then swaps the general verdict
  // for the concrete refusal text.
  SetWriteReadinessAndNextAction(s, allowlist_placeholder_);
  if (refused) s.write_readiness = DashboardItem(ItemState::kError, "Write readiness", *refused);
  // GitHub's own wait says more than a check made before it (or refused by it).
  if (auto wait = github_wait_ ? github_wait_() : std::nullopt; wait && Now() < wait->until) {
    // A positive installation ID limits the wait to that installation; otherwise the text speaks
    // of the whole App.
    const std::string calls = wait->installation_id > 0 ? fmt::format("installation {}", wait->installation_id)
                                                        : std::string("the GitHub App");
    const core::UTCTime checked_at = s.github_app_auth.checked_at;
    // This happens after the verdict was derived, so a wait changes the authentication row alone
    // and leaves write readiness and next action as they are.
    s.github_app_auth = DashboardItem(
        ItemState::kWarn, kAuthLabel,
        fmt::format("GitHub asked to wait: no calls for {} until {}.", calls, UTCTimeDisplay(wait->until)));
    s.github_app_auth.checked_at = checked_at;
  }

  // A failed activity read affects only the activity status; the readiness rows are already
  // settled.
  auto activity = LoadActivity(ctx, core::GatewayActivityQuery{kStatusActivityLimit, ""});
  s.recent_activity = std::move(activity.events);
  s.activity_status = std::move(activity.activity_status);
  return s;
}

// Returns the cached checks while they are fresh, otherwise runs both and stores them. Callers
// that miss the cache at the same time each run the checks, and the last one to store its result
// leaves it for the others.
ReadinessDashboardStatusProvider::RemoteStatus ReadinessDashboardStatusProvider::LoadRemoteStatus(const Context& ctx) {
  // Taken before the calls, so cache age and checked_at count from the start of the check. A
  // refusal that arrives while the check is running is therefore later than checked_at and
  // outweighs it.
  const core::UTCTime now = Now();
  const bool forced = DashboardStatusRefreshRequested(ctx);
  {
    std::lock_guard lock(mu_);
    // A default cached_at_ means nothing is stored yet. With a 60 second lifetime, a result from
    // second 100 serves until just before second 160; at 160 it is checked again. A forced request
    // skips the cache but still refills it below.
    if (!forced && cached_at_ != core::UTCTime{} && now - cached_at_ < cache_ttl_) {
      RemoteStatus copy = cached_remote_;
      // The mark goes on the copy, so the stored result stays unmarked and callers can tell a
      // reused answer from a new one.
      copy.cached = true;
      return copy;
    }
  }

  // Both checks share one time-out; GitHub is never called under the mutex.
  Context check_ctx = ctx.WithTimeout(check_timeout_);
  RemoteStatus remote;
  if (!github_app_) {
    remote.github_app_auth = DashboardItem(ItemState::kUnknown, kAuthLabel, kAuthNotChecked);
  } else if (!github_app_.check_app_authentication(check_ctx)) {
    remote.github_app_auth =
        DashboardItem(ItemState::kError, kAuthLabel, "GitHub rejected the app credentials or could not be reached.");
  } else {
    remote.github_app_auth = DashboardItem(ItemState::kOK, kAuthLabel, "GitHub App authentication verified.");
  }
  // The time is set for failed checks too, but not when there was no client to check with.
  if (github_app_) remote.github_app_auth.checked_at = now;

  constexpr std::string_view kInstallLabel = "Repository installation";
  // This default stands whenever authentication did not succeed, as the installation is not looked
  // up then.
  remote.repository_install = DashboardItem(ItemState::kUnknown, kInstallLabel, kInstallAfterAuth);
  if (IsOK(remote.github_app_auth)) {
    if (!target_repo_.empty()) {
      if (!github_app_.check_repository_installation(check_ctx, target_repo_)) {
        remote.repository_install = DashboardItem(
            ItemState::kError, kInstallLabel,
            "Repository installation was not found or is inaccessible. GitHub installation checks may take a "
            "moment; use Refresh now after changing GitHub App installation.");
      } else {
        remote.repository_install =
            DashboardItem(ItemState::kOK, kInstallLabel, "GitHub App installation found for the target repository.");
      }
      // Reached after either outcome of the lookup; the two branches below made no call and so
      // carry no time.
      remote.repository_install.checked_at = now;
    } else if (allowlist_placeholder_) {
      remote.repository_install = DashboardItem(ItemState::kWarn, kInstallLabel,
                                                "Edit .env and set CORVANE_ALLOWED_REPOS to your test repository. "
                                                "Restart the Gateway, then use Refresh now.");
    } else {
      remote.repository_install = DashboardItem(
          ItemState::kUnknown, kInstallLabel,
          "Repository installation is checked when exactly one plain allowlisted repository is configured.");
    }
  }

  std::lock_guard lock(mu_);
  // Failures are stored like successes, so an error stays on the page until the lifetime ends or a
  // refresh is forced. Both fields change under the one lock, which keeps the result and its time
  // a pair.
  cached_remote_ = remote;
  cached_at_ = now;
  return remote;
}

DashboardEventsResult ReadinessDashboardStatusProvider::DashboardEvents(const Context& ctx,
                                                                        const core::GatewayActivityQuery& query) {
  return LoadActivity(ctx, query);
}

// Serves both the status page and the events query. Each outcome sets a status row, so an empty
// event list can be told apart as unavailable, failed or simply without entries.
DashboardEventsResult ReadinessDashboardStatusProvider::LoadActivity(const Context& ctx,
                                                                     const core::GatewayActivityQuery& query) {
  constexpr std::string_view kLabel = "Gateway activity";
  DashboardEventsResult out;
  if (!activity_) {
    out.activity_status = DashboardItem(ItemState::kUnknown, kLabel, "Gateway activity is not available.");
    return out;
  }
  core::GatewayActivityQuery q = query;
  // A limit of 0 becomes 100, 500 becomes 200 and 50 stays; the change is made on a copy of the
  // caller's query.
  if (q.limit < 1) q.limit = kStatusActivityLimit;
  if (q.limit > kMaxActivityLimit) q.limit = kMaxActivityLimit;
  auto rows = activity_(ctx, q);
  if (!rows) {
    out.activity_status = DashboardItem(ItemState::kWarn, kLabel, "Gateway activity could not be loaded.");
    return out;
  }
  out.events.reserve(rows->size());
  // The rows are moved from, so they must not be read after this loop; the count in the message
  // below comes from out.events.
  for (auto& row : *rows) out.events.emplace_back(std::move(row));
  if (out.events.empty()) {
    out.activity_status = DashboardItem(ItemState::kUnknown, kLabel, "No submitted intents recorded yet.");
  } else {
    out.activity_status =
        DashboardItem(ItemState::kOK, kLabel, fmt::format("{} recent intent results available.", out.events.size()));
  }
  return out;
}

// An empty gateway label is the sign that no status was filled in, as DefaultDashboardStatus and
// the live provider both set one.
DashboardStatus StaticDashboardStatusProvider::Status(const Context&) {
  return status_value.gateway.label.empty() ? DefaultDashboardStatus() : status_value;
}

// Filters the events of the fixed status and does not touch a data source. The status row is
// passed on unchanged, so it describes the full set and not the filtered one.
DashboardEventsResult StaticDashboardStatusProvider::DashboardEvents(const Context& ctx,
                                                                     const core::GatewayActivityQuery& query) {
  DashboardStatus s = Status(ctx);
  int64_t limit = query.limit;
  if (limit <= 0) limit = kStatusActivityLimit;
  if (limit > kMaxActivityLimit) limit = kMaxActivityLimit;
  DashboardEventsResult out;
  out.events = FilterDashboardActivityViews(s.recent_activity, limit, query.after);
  // Holds the list to the limit whatever number of events the filter returns; limit is at least 1
  // here, so the cast cannot wrap.
  if (out.events.size() > static_cast<size_t>(limit)) out.events.resize(static_cast<size_t>(limit));
  out.activity_status = s.activity_status;
  return out;
}

}  // namespace gw::dashboard

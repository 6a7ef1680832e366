// The readiness provider: the eight items for each state of the App, the key
// and the target repository; the cache of the two GitHub checks; runner keys;
// activity; and the static provider.

#include "dashboard/status.hpp"

#include "core/gocompat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace gw::dashboard::status_test {
namespace {

using namespace std::chrono_literals;

// In UTC this instant is 2023-11-14T22:13:20Z. The refusal test spells that time and the one 20
// seconds later out in its expected messages, so changing this value means changing those strings
// too.
constexpr int64_t kT = 1'700'000'000'000;
core::UTCTime Millis(int64_t ms) { return core::UTCTime(std::chrono::milliseconds(ms)); }

// A GitHub App checker whose answers the test sets; counts the remote calls.
class FakeChecker final {
 public:
  // The call is counted before anything can block, so a check that is cut off still counts as
  // made. With stall set, the loop ends only when ctx is done; a provider that passed on a context
  // without a deadline would hang the test here.
  Status CheckAppAuthentication(const Context& ctx) {
    ++auth_calls;
    if (stall) {
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      return Fail(ctx.Err());
    }
    return auth_ok ? Status{} : Fail(Error::New("401 Bad credentials"));
  }
  // Health checks are not counted. Only the authentication and installation calls stand for
  // traffic to GitHub, which is why a row with an unusable key can still expect no calls.
  Status CheckHealth(const Context&) { return health_ok ? Status{} : Fail(Error::New("bad key")); }
  Status CheckRepositoryInstallation(const Context&, std::string_view repo) {
    ++install_calls;
    // The mutex covers last_repo alone, since a string cannot be written by several threads at
    // once. The counters and flags are atomics and need no lock.
    std::lock_guard lock(mu);
    last_repo = std::string(repo);
    return installed ? Status{} : Fail(Error::New("404 Not Found"));
  }

  // These flags are flipped between Status calls on a provider that already exists, so a test can
  // tell a cached answer from a new one. The defaults make every check pass.
  std::atomic<bool> auth_ok = true, health_ok = true, installed = true, stall = false;
  std::atomic<int> auth_calls = 0, install_calls = 0;
  std::mutex mu;
  std::string last_repo;
};

class FakeConfig final : public DashboardGitHubAppConfigStatusProvider {
 public:
  DashboardGitHubAppConfigStatus GitHubAppConfigStatus(const Context&) override { return status; }
  // The first flag is the App ID being configured, the second the private key, and the last two
  // concern the manifest. The default has both credentials configured and neither manifest flag
  // set.
  DashboardGitHubAppConfigStatus status{true, true, false, false};
};

class FakeKeys final {
 public:
  // The fail flag wins over the stored keys, so a test can keep an active key in place and still
  // see the load error path.
  Result<std::vector<auth::APIKeyRecord>> LoadAPIKeys(const Context&) {
    if (fail) return Fail(Error::New("database is locked"));
    return keys;
  }
  std::vector<auth::APIKeyRecord> keys;
  bool fail = false;
};

class FakeActivity final {
 public:
  Result<std::vector<core::GatewayActivity>> ListRecentGatewayActivity(const Context&,
                                                                       const core::GatewayActivityQuery& query) {
    std::lock_guard lock(mu);  // the concurrency test shares one loader
    // The query is recorded before the failure check, so queries.back() shows what the provider
    // sent even when the load then fails.
    queries.push_back(query);
    if (fail) return Fail(Error::New("no such table"));
    return rows;
  }
  std::vector<core::GatewayActivity> rows;
  std::vector<core::GatewayActivityQuery> queries;
  bool fail = false;
  std::mutex mu;
};

// No revocation or expiry time is set, and both the id and the digest are non-blank.
// RunnerKeyStates starts from this record and edits one field per row, so anything that made this
// key inactive would break most of the suite's ready states.
auth::APIKeyRecord ActiveKey() {
  auth::APIKeyRecord k;
  k.key_id = "0123456789abcdef";
  k.secret_digest = "digest";
  return k;
}

// The defaults describe a Gateway ready for writes, so a test changes only what its situation
// needs. Objects behind shared pointers can be changed after Provider() has run, because the
// provider's callbacks read them on each call. The plain fields (target, placeholder and the bool
// switches) are read once inside Provider(), so they must be set before it.
struct Fixture {
  std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>();
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeActivity> activity = std::make_shared<FakeActivity>();
  // The clock is atomic because one thread of the concurrency test advances it while the provider
  // reads it on behalf of the others.
  std::shared_ptr<std::atomic<int64_t>> now_ms = std::make_shared<std::atomic<int64_t>>(kT);
  std::string target = "acme/widgets";
  bool placeholder = false;
  bool config_known = true;
  bool with_checker = true;
  bool with_install_check = true;  // false: a checker bound without one of its operations
  // What the GitHub holder last saw a submission meet; none when empty.
  std::shared_ptr<std::optional<DashboardGitHubRefusal>> refusal =
      std::make_shared<std::optional<DashboardGitHubRefusal>>();
  // The wait GitHub named that the gateway keeps, if any.
  std::shared_ptr<std::optional<DashboardGitHubWait>> wait = std::make_shared<std::optional<DashboardGitHubWait>>();

  Fixture() { keys->keys = {ActiveKey()}; }

  // Each call builds a new provider whose cache of GitHub checks starts empty, while the fakes,
  // their counters and the clock stay shared with the Fixture.
  std::shared_ptr<ReadinessDashboardStatusProvider> Provider(std::chrono::nanoseconds timeout = 3s) {
    DashboardStatusProviderConfig c;
    if (with_checker) {
      // The lambdas capture copies of the shared pointers and not the Fixture itself, so the
      // provider keeps its fakes alive on its own.
      c.github_app = {
          .check_app_authentication = [f = checker](const Context& ctx) { return f->CheckAppAuthentication(ctx); },
          .check_health = [f = checker](const Context& ctx) { return f->CheckHealth(ctx); },
          .check_repository_installation =
              [f = checker](const Context& ctx, std::string_view repo) {
                return f->CheckRepositoryInstallation(ctx, repo);
              },
      };
      // Clearing one operation leaves the other two bound. The provider is expected to treat such
      // a partial checker like none at all, as the "checker missing an operation" row shows.
      if (!with_install_check) c.github_app.check_repository_installation = nullptr;
    }
    c.github_app_config = config;
    c.api_keys = [f = keys](const Context& ctx) { return f->LoadAPIKeys(ctx); };
    c.activity = [f = activity](const Context& ctx, const core::GatewayActivityQuery& q) {
      return f->ListRecentGatewayActivity(ctx, q);
    };
    // The optional is read anew on each call, so a test may set, replace or clear the wait after
    // the provider is built. The refusal callback below works the same way.
    c.github_wait = [w = wait] { return *w; };
    c.target_repo = target;
    c.allowlist_placeholder = placeholder;
    c.github_app_config_known = config_known;
    c.last_github_refusal = [r = refusal] { return *r; };
    c.check_timeout = timeout;
    // All cache ages and check times come from this hand-driven clock. The check time-out is the
    // exception: it runs in real time, as the slow GitHub test shows.
    c.now = [ms = now_ms] { return Millis(ms->load()); };
    return NewDashboardStatusProvider(std::move(c));
  }
};

// Both members are views, so the text must outlive the Want. Literals do; a message built at run
// time needs a named string that lives as long as the comparison, as refused_503 does.
struct Want {
  std::string_view state, message;
};

// The label is added to the state and message failures so that a row with many items shows which
// one differed. checked_at is not compared here; the tests that care about it check it themselves.
void ExpectItem(const DashboardStatusItem& item, std::string_view label, Want want) {
  EXPECT_EQ(item.label, label);
  EXPECT_EQ(ItemStateText(item.state), want.state) << label;
  EXPECT_EQ(item.message, want.message) << label;
}

// The state must match exactly: "OK" and " ok" both become unknown. Trimming applies to the label
// and the message only, never to the state.
TEST(DashboardItem, KeepsTheFourStatesAndTrims) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"ok", "ok"},      {"warn", "warn"},   {"error", "error"},  {"unknown", "unknown"},
               {"OK", "unknown"}, {" ok", "unknown"}, {"fine", "unknown"}, {"", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(ItemStateText(DashboardItem(c.in, " L ", " m ").state), c.want) << c.in;
  auto item = DashboardItem("ok", "  Label ", "\tmessage\n");
  EXPECT_EQ(item.label, "Label");
  EXPECT_EQ(item.message, "message");
}

// Items() yields the eight listed entries, and the vector comparison fixes their order as well.
// The credentials item and the activity item are not among them, so they are checked by name
// below; the credentials item is still a default-constructed one at this point.
TEST(DefaultDashboardStatus, ShownBeforeAnyCheck) {
  DashboardStatus s = DefaultDashboardStatus();
  std::vector<std::string> labels;
  for (const auto& item : s.Items()) labels.push_back(item.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Gateway", "GitHub App ID", "GitHub App private key", "GitHub App authentication",
                                      "Repository installation", "Runner Key", "Write readiness", "Next action"}));
  ExpectItem(s.gateway, "Gateway", {"ok", "Running locally."});
  ExpectItem(s.runner_key, "Runner Key", {"warn", "Create a Runner Key for the agent to submit intents."});
  ExpectItem(s.next_action, "Next action", {"warn", "Add GitHub App configuration."});
  ExpectItem(s.activity_status, "Gateway activity", {"unknown", "Gateway activity has not been checked."});
  EXPECT_EQ(s.github_app_credentials, DashboardStatusItem{});
  EXPECT_TRUE(s.recent_activity.empty());
}

// One row per situation an operator meets; every item that the situation decides.
TEST(ReadinessDashboardStatusProvider, ItemsForEachSituation) {
  constexpr std::string_view kInvalid =
      "Local GitHub App setup is invalid. Reset local GitHub App setup or fix the local files.";
  constexpr std::string_view kAfterAuth =
      "Repository installation is checked after GitHub App authentication is verified.";
  constexpr std::string_view kNoAuthCheck =
      "Configure the GitHub App ID and private key before authentication can be checked.";
  // setup runs on a new Fixture before Provider() is called, so it may change the plain fields as
  // well as the shared fakes. The Want members are filled by position, so their order here must
  // match the order in each row.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    Want id, key, credentials, auth, install, runner, readiness, next;
    bool calls_github;
  };
  // Rows reuse these for the items their situation leaves alone, so what is written out in a row
  // is mostly what that situation changes.
  const Want kIDOK{"ok", "GitHub App ID is configured."};
  const Want kKeyOK{"ok", "GitHub App private key is configured."};
  const Want kCredOK{"ok", "GitHub App credentials are configured."};
  const Want kCredBad{"error", "GitHub App credentials are missing or invalid."};
  const Want kAuthOK{"ok", "GitHub App authentication verified."};
  const Want kAuthSkipped{"unknown", kNoAuthCheck};
  const Want kInstallSkipped{"unknown", kAfterAuth};
  const Want kInstallOK{"ok", "GitHub App installation found for the target repository."};
  const Want kRunnerOK{"ok", "Runner Key is valid in the local Gateway state."};
  // The rows follow a chain. Bad credentials leave authentication unknown, and authentication that
  // is skipped or failing leaves the installation unknown. Write readiness and the next action
  // then name the first obstacle in that chain. The Runner Key is judged on its own, so it stays
  // ok even where GitHub setup is broken.
  const Case cases[] = {
      {"manifest invalid, no key",
       [](Fixture& f) {
         // The id flag is true here, yet the App ID item is an error too: with the key not
         // configured, an invalid manifest decides both items. ManifestFlagsAreCopied covers the
         // same manifest flags with both credentials configured, where the id is ok.
         f.config->status = {true, false, true, true};
       },
       {"error", kInvalid},
       {"error", kInvalid},
       kCredBad,
       kAuthSkipped,
       kInstallSkipped,
       kRunnerOK,
       {"error", "Add GitHub App configuration before guarded writes."},
       {"error", "Reset local GitHub App setup or use manual PEM setup."},
       false},
      {"no App id",
       [](Fixture& f) {
         // The fake checker is still bound and would pass every check. The row shows that a known
         // configuration without an id and key stops the provider before it asks GitHub.
         f.config->status = {false, false, false, false};
       },
       {"error", "Set GITHUB_APP_ID for this local Gateway."},
       {"error", "Create a GitHub App from template or place github-app.pem in secrets/."},
       kCredBad,
       kAuthSkipped,
       kInstallSkipped,
       kRunnerOK,
       {"error", "Add GitHub App configuration before guarded writes."},
       {"error", "Add GitHub App configuration."},
       false},
      {"id without key",
       [](Fixture& f) {
         f.config->status = {true, false, false, false};
       },
       kIDOK,
       {"error", "Create a GitHub App from template or place github-app.pem in secrets/."},
       kCredBad,
       kAuthSkipped,
       kInstallSkipped,
       kRunnerOK,
       {"error", "Create or configure the GitHub App private key before guarded writes."},
       {"error", "Create GitHub App from template or use manual PEM setup."},
       false},
      {"no checker",
       [](Fixture& f) { f.with_checker = false; },
       kIDOK,
       {"error", "GitHub App private key is missing or invalid."},
       kCredBad,
       kAuthSkipped,
       kInstallSkipped,
       kRunnerOK,
       {"error", "Create or configure the GitHub App private key before guarded writes."},
       {"error", "Create GitHub App from template or use manual PEM setup."},
       false},
      {"checker missing an operation",
       [](Fixture& f) { f.with_install_check = false; },
       kIDOK,
       {"error", "GitHub App private key is missing or invalid."},
       kCredBad,
       kAuthSkipped,
       kInstallSkipped,
       kRunnerOK,
       {"error", "Create or configure the GitHub App private key before guarded writes."},
       {"error", "Create GitHub App from template or use manual PEM setup."},
       false},
      {"key not usable",
       [](Fixture& f) { f.checker->health_ok = false; },
       kIDOK,
       {"error", "GitHub App private key found but not usable."},
       kCredBad,
       kAuthSkipped,
       kInstallSkipped,
       kRunnerOK,
       {"error", "Create or configure the GitHub App private key before guarded writes."},
       {"error", "Create GitHub App from template or use manual PEM setup."},
       false},
      {"authentication failing",
       [](Fixture& f) { f.checker->auth_ok = false; },
       kIDOK,
       kKeyOK,
       kCredOK,
       {"error", "GitHub rejected the app credentials or could not be reached."},
       kInstallSkipped,
       kRunnerOK,
       {"error", "Verify GitHub App authentication before guarded PR submission."},
       {"error", "Verify GitHub App authentication."},
       true},
      {"not installed",
       [](Fixture& f) { f.checker->installed = false; },
       kIDOK,
       kKeyOK,
       kCredOK,
       kAuthOK,
       {"error",
        "Repository installation was not found or is inaccessible. GitHub installation checks may take a moment; "
        "use Refresh now after changing GitHub App installation."},
       kRunnerOK,
       {"error", "Verify repository installation before trying guarded writes."},
       {"error", "Install this GitHub App on your test repository."},
       true},
      {"no runner key",
       [](Fixture& f) { f.keys->keys.clear(); },
       kIDOK,
       kKeyOK,
       kCredOK,
       kAuthOK,
       kInstallOK,
       {"warn", "Create a Runner Key for the agent to submit intents."},
       {"warn", "Create a Runner Key for the agent."},
       {"warn", "Create Runner Key."},
       true},
      {"ready",
       [](Fixture&) {},
       kIDOK,
       kKeyOK,
       kCredOK,
       kAuthOK,
       kInstallOK,
       kRunnerOK,
       {"ok", "Ready for guarded PR submission."},
       {"ok", "Run demo."},
       true},
      {"placeholder allow-list",
       [](Fixture& f) {
         // The placeholder flag turns the installation item from unknown into a warning with its
         // own instructions. Authentication needs no repository, so it is still checked and
         // calls_github is true.
         f.target = "";
         f.placeholder = true;
       },
       kIDOK,
       kKeyOK,
       kCredOK,
       kAuthOK,
       {"warn",
        "Edit .env and set CORVANE_ALLOWED_REPOS to your test repository. Restart the Gateway, then use Refresh "
        "now."},
       kRunnerOK,
       {"warn", "Edit .env and set CORVANE_ALLOWED_REPOS before running the demo."},
       {"warn", "Edit .env and set CORVANE_ALLOWED_REPOS, then restart the Gateway."},
       true},
      {"no single target repository",
       [](Fixture& f) { f.target = "  "; },
       kIDOK,
       kKeyOK,
       kCredOK,
       kAuthOK,
       {"unknown", "Repository installation is checked when exactly one plain allowlisted repository is configured."},
       kRunnerOK,
       {"warn", "Write checks are partial. Configure exactly one allowlisted repository, then run the demo."},
       {"warn", "Configure exactly one allowlisted repository."},
       true},
      {"configuration not known: a checker stands for the id",
       [](Fixture& f) {
         // These are the same four false flags as in the "no App id" row, with the opposite
         // outcome. When the configuration is not known the flags are ignored, and a working
         // checker is taken as proof that an id and key exist.
         f.config_known = false;
         f.config->status = {false, false, false, false};
       },
       kIDOK,
       kKeyOK,
       kCredOK,
       kAuthOK,
       kInstallOK,
       kRunnerOK,
       {"ok", "Ready for guarded PR submission."},
       {"ok", "Run demo."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture per row gives fresh counters and an empty cache; otherwise an earlier row's
    // calls would satisfy the calls_github check below.
    Fixture f;
    c.setup(f);
    DashboardStatus s = f.Provider()->Status(Context::Background());
    ExpectItem(s.gateway, "Gateway", {"ok", "Running locally."});
    ExpectItem(s.github_app_id, "GitHub App ID", c.id);
    ExpectItem(s.github_app_private_key, "GitHub App private key", c.key);
    ExpectItem(s.github_app_credentials, "GitHub App credentials", c.credentials);
    ExpectItem(s.github_app_auth, "GitHub App authentication", c.auth);
    ExpectItem(s.repository_install, "Repository installation", c.install);
    ExpectItem(s.runner_key, "Runner Key", c.runner);
    ExpectItem(s.write_readiness, "Write readiness", c.readiness);
    ExpectItem(s.next_action, "Next action", c.next);
    // Only an ok Runner Key counts as available. The row without keys gives a warning, so the flag
    // must be false there.
    EXPECT_EQ(s.runner_key_available, c.runner.state == "ok");
    // This asks whether GitHub was called at all, not how often. The caching test below pins the
    // exact counts.
    EXPECT_EQ(f.checker->auth_calls.load() > 0, c.calls_github);
    // The target is reported trimmed, so the row with "  " expects an empty target_repo.
    EXPECT_EQ(s.target_repo, std::string(gw::gocompat::TrimSpace(f.target)));
  }
}

// The manifest flags must reach the page even when they change no item, as here, where both
// credentials are configured.
TEST(ReadinessDashboardStatusProvider, ManifestFlagsAreCopied) {
  Fixture f;
  f.config->status = {true, true, true, true};  // present and invalid, but both configured
  DashboardStatus s = f.Provider()->Status(Context::Background());
  EXPECT_TRUE(s.github_app_manifest_present);
  EXPECT_TRUE(s.github_app_manifest_invalid);
  EXPECT_EQ(ItemStateText(s.github_app_id.state), "ok");  // both configured: not the invalid-setup row
}

// While GitHub's wait is kept the GitHub state says so and until when; the
// verdict stays the checks'.
TEST(ReadinessDashboardStatusProvider, AKeptGitHubWaitIsShownUntilItEnds) {
  Fixture f;
  const core::UTCTime until = Millis(kT) + 90s;
  // Installation 0 means the wait covers the whole App, and the message then names the App instead
  // of an installation number. The last row sets the clock exactly to the end of the wait and
  // expects the normal verdict, so the end itself no longer counts as waiting.
  struct Case {
    const char* name;
    int64_t installation;
    core::UTCTime now;
    std::string_view state;
    std::string message;
  } cases[] = {
      {"an installation held", 42, Millis(kT), "warn",
       "GitHub asked to wait: no calls for installation 42 until " + UTCTimeDisplay(until) + "."},
      {"the App held", 0, Millis(kT), "warn",
       "GitHub asked to wait: no calls for the GitHub App until " + UTCTimeDisplay(until) + "."},
      {"the wait over", 42, until, "ok", "GitHub App authentication verified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *f.wait = DashboardGitHubWait{c.installation, until};
    // The clock holds milliseconds since the epoch, so the row's time point is converted back to
    // that form.
    f.now_ms->store(std::chrono::duration_cast<std::chrono::milliseconds>(c.now.time_since_epoch()).count());
    DashboardStatus s = f.Provider()->Status(Context::Background());
    ExpectItem(s.github_app_auth, "GitHub App authentication", {c.state, c.message});
    // Readiness stays ok even in the rows where the authentication item is a warning: the wait
    // changes what is shown for GitHub, not whether writes are judged ready.
    ExpectItem(s.write_readiness, "Write readiness", {"ok", "Ready for guarded PR submission."});
  }
}

// The lifetime is 60,000 ms. A result that is 59,999 ms old is still served, and one that is
// 60,000 ms old is checked again.
TEST(ReadinessDashboardStatusProvider, GitHubChecksAreCachedForTheirLifetime) {
  Fixture f;
  f.checker->auth_ok = false;  // failures are cached like successes
  auto p = f.Provider();
  const Context bg = Context::Background();
  p->Status(bg);
  f.checker->auth_ok = true;
  *f.now_ms += 59'999;
  DashboardStatus cached = p->Status(bg);
  // The checker would pass by now, so a count of one together with the error state shows that the
  // old failure came from the cache.
  EXPECT_EQ(f.checker->auth_calls, 1);
  EXPECT_EQ(ItemStateText(cached.github_app_auth.state), "error");

  DashboardStatus refreshed = p->Status(WithDashboardStatusRefresh(bg));
  EXPECT_EQ(f.checker->auth_calls, 2);
  // One installation call after two rounds: the first round stopped at the failed authentication
  // and never reached the repository.
  EXPECT_EQ(f.checker->install_calls, 1);
  EXPECT_EQ(ItemStateText(refreshed.github_app_auth.state), "ok");

  // The refresh restarted the lifetime; past it the checks run again.
  *f.now_ms += 59'999;
  // The refresh happened at kT + 59,999 and the clock now reads kT + 119,998, so the result is
  // 59,999 ms old. Had the lifetime still run from the first check, this call would have made a
  // third one.
  p->Status(bg);
  EXPECT_EQ(f.checker->auth_calls, 2);
  *f.now_ms += 1;
  // One more millisecond brings the age to exactly 60,000, which is enough to expire it.
  p->Status(bg);
  EXPECT_EQ(f.checker->auth_calls, 3);
  {
    std::lock_guard lock(f.checker->mu);
    EXPECT_EQ(f.checker->last_repo, "acme/widgets");
  }
  // Asking for a refresh marks the returned context only. The context it was made from stays
  // unmarked, so later calls with bg use the cache.
  EXPECT_FALSE(DashboardStatusRefreshRequested(bg));
}

TEST(ReadinessDashboardStatusProvider, ChecksCarryTheTimeTheyWereMade) {
  Fixture f;
  auto p = f.Provider();
  const Context bg = Context::Background();
  p->Status(bg);
  *f.now_ms += 30'000;
  // This call is made at kT + 30,000 but answered from the cache, so both GitHub items must keep
  // the time of the real check, kT.
  DashboardStatus cached = p->Status(bg);
  EXPECT_EQ(cached.github_app_auth.checked_at, Millis(kT));
  EXPECT_EQ(cached.repository_install.checked_at, Millis(kT));
  EXPECT_EQ(cached.runner_key.checked_at, core::UTCTime{});  // read afresh: no check time
  EXPECT_EQ(p->Status(WithDashboardStatusRefresh(bg)).github_app_auth.checked_at, Millis(kT + 30'000));

  // Unchecked items carry no time: no checker, or authentication refused.
  f.with_checker = false;
  // with_checker takes effect only because a new provider is built here; p keeps the checker it
  // was given.
  EXPECT_EQ(f.Provider()->Status(bg).github_app_auth.checked_at, core::UTCTime{});
  Fixture refused;
  refused.checker->auth_ok = false;
  DashboardStatus s = refused.Provider()->Status(bg);
  // A failed authentication was still a check and carries its time. The installation was never
  // asked about, so its time stays empty.
  EXPECT_EQ(s.github_app_auth.checked_at, Millis(kT));
  EXPECT_EQ(s.repository_install.checked_at, core::UTCTime{});
}

// A submission GitHub gave no verdict on after the last good check is shown
// at once, in the check's place, until a check newer than it passes.
TEST(ReadinessDashboardStatusProvider, ARefusalAfterTheLastCheckIsNotReady) {
  // The two times are kT + 20,000 and kT: 22:13:40 for the refusal and 22:13:20 for the check.
  const std::string refused_503 =
      "GitHub refused a submission at 2023-11-14T22:13:40Z: 503; last full check at 2023-11-14T22:13:20Z.";
  struct Case {
    std::string_view name;
    int64_t refused_at_ms;  // 0: none
    // Status 0 stands for a submission that got no answer, and it selects the "did not answer"
    // wording in place of a status code.
    int status;
    Want auth, readiness;
  } cases[] = {
      {"none", 0, 0, {"ok", "GitHub App authentication verified."}, {"ok", "Ready for guarded PR submission."}},
      {"before the check",
       kT - 1,
       503,
       {"ok", "GitHub App authentication verified."},
       {"ok", "Ready for guarded PR submission."}},
      {"at the check",
       kT,
       503,
       {"ok", "GitHub App authentication verified."},
       {"ok", "Ready for guarded PR submission."}},
      {"after it, a 503", kT + 20'000, 503, {"error", refused_503}, {"error", refused_503}},
      {"after it, no answer",
       kT + 20'000,
       0,
       {"error",
        "GitHub did not answer a submission at 2023-11-14T22:13:40Z; last full check at 2023-11-14T22:13:20Z."},
       {"error",
        "GitHub did not answer a submission at 2023-11-14T22:13:40Z; last full check at 2023-11-14T22:13:20Z."}},
  };
  // The refusal counts only when it is strictly later than the check. At kT - 1 and at kT the good
  // check still speaks; at kT + 20,000 the refusal replaces it in both the authentication and the
  // readiness item.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = f.Provider();
    const Context bg = Context::Background();
    p->Status(bg);  // the check, at kT
    if (c.refused_at_ms != 0) *f.refusal = DashboardGitHubRefusal{Millis(c.refused_at_ms), c.status};
    *f.now_ms += 30'000;
    // The clock now reads kT + 30,000: past the latest refusal in the table, yet well within the
    // 60,000 ms lifetime, so the check at kT is still the cached one.
    DashboardStatus s = p->Status(bg);
    EXPECT_EQ(f.checker->auth_calls, 1);  // the cache stands
    ExpectItem(s.github_app_auth, "GitHub App authentication", c.auth);
    ExpectItem(s.write_readiness, "Write readiness", c.readiness);
    // The refusal changes the message but not the check time, which remains that of the last real
    // check.
    EXPECT_EQ(s.github_app_auth.checked_at, Millis(kT));
    if (c.auth.state == "error") {
      EXPECT_EQ(s.next_action.message, "Verify GitHub App authentication.");
    }
  }

  // The next check that passes, newer than the refusal, speaks again.
  Fixture f;
  auto p = f.Provider();
  p->Status(Context::Background());
  *f.refusal = DashboardGitHubRefusal{Millis(kT + 1), 503};
  *f.now_ms += 2;
  // The cached check is from kT and the refusal from kT + 1, so the refusal is the newer and is
  // shown.
  EXPECT_EQ(ItemStateText(p->Status(Context::Background()).write_readiness.state), "error");
  // The refresh checks again at kT + 2, which is later than the refusal at kT + 1, so the item
  // turns ok although the refusal is still set.
  DashboardStatus again = p->Status(WithDashboardStatusRefresh(Context::Background()));
  EXPECT_EQ(ItemStateText(again.write_readiness.state), "ok");
  // A refusal does not hide a check that failed on its own.
  f.checker->auth_ok = false;
  *f.refusal = DashboardGitHubRefusal{Millis(kT + 10), 503};
  *f.now_ms += 2;
  // The clock is at kT + 4 and the refusal at kT + 10, so by time alone the refusal would be
  // shown. The failed check's own message takes precedence.
  ExpectItem(p->Status(WithDashboardStatusRefresh(Context::Background())).github_app_auth, "GitHub App authentication",
             {"error", "GitHub rejected the app credentials or could not be reached."});
}

// The background context has no deadline and the stalled checker waits for its context to end, so
// the call can return only if the provider applies its own check time-out, here 50 ms.
TEST(ReadinessDashboardStatusProvider, SlowGitHubIsCutOffByTheCheckTimeOut) {
  Fixture f;
  f.checker->stall = true;
  auto p = f.Provider(50ms);
  auto started = std::chrono::steady_clock::now();
  DashboardStatus s = p->Status(Context::Background());
  // The bound is far above the 50 ms time-out so that a slow or busy machine does not fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ExpectItem(s.github_app_auth, "GitHub App authentication",
             {"error", "GitHub rejected the app credentials or could not be reached."});
  // A timed-out authentication counts as a failed one, so the installation check must not follow
  // it.
  EXPECT_EQ(f.checker->install_calls, 0);
  // The other items are still computed.
  ExpectItem(s.runner_key, "Runner Key", {"ok", "Runner Key is valid in the local Gateway state."});
}

TEST(ReadinessDashboardStatusProvider, RunnerKeyStates) {
  // This is the same instant the Fixture's clock starts at, so the direct call to HasActiveAPIKey
  // and the provider judge each key at the same time.
  const core::UTCTime now = Millis(kT);
  auto key = [](auto edit) {
    auth::APIKeyRecord k = ActiveKey();
    edit(k);
    return k;
  };
  // Both time limits are exclusive: a key revoked or expiring exactly now is already inactive,
  // while one whose time lies 1 ms or 1 s ahead is still active. A digest of spaces counts as
  // blank, just like an empty id.
  struct Case {
    std::string name;
    auth::APIKeyRecord key;
    bool active;
  } cases[] = {
      {"plain", ActiveKey(), true},
      {"revoked a second from now", key([&](auto& k) { k.revoked_at = now + 1s; }), true},
      {"revoked now", key([&](auto& k) { k.revoked_at = now; }), false},
      {"expires now", key([&](auto& k) { k.expires_at = now; }), false},
      {"expires later", key([&](auto& k) { k.expires_at = now + 1ms; }), true},
      {"blank digest", key([](auto& k) { k.secret_digest = "  "; }), false},
      {"blank id", key([](auto& k) { k.key_id = ""; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasActiveAPIKey({c.key}, now), c.active) << c.name;
    Fixture f;
    f.keys->keys = {c.key};
    DashboardStatus s = f.Provider()->Status(Context::Background());
    // A stored but inactive key gets its own warning, different from the "Create a Runner Key"
    // text shown when there are no keys at all.
    ExpectItem(s.runner_key, "Runner Key",
               c.active ? Want{"ok", "Runner Key is valid in the local Gateway state."}
                        : Want{"warn", "Runner Key found but not valid. Create a new one."});
  }
  Fixture f;
  // The active key from the Fixture is still stored, so this warning comes from the load error
  // alone. It says the validation could not be completed, not that the key is bad.
  f.keys->fail = true;
  ExpectItem(f.Provider()->Status(Context::Background()).runner_key, "Runner Key",
             {"warn", "Runner Key validation against local Gateway state could not be completed."});
}

TEST(ReadinessDashboardStatusProvider, ActivityItemAndPages) {
  Fixture f;
  for (int i = 0; i < 10; ++i) {
    core::GatewayActivity a;
    a.cursor = core::GatewayActivityCursor{kT + i, "ev", i + 1}.String();
    a.operation = "write";
    f.activity->rows.push_back(a);
  }
  auto p = f.Provider();
  DashboardStatus s = p->Status(Context::Background());
  ExpectItem(s.activity_status, "Gateway activity", {"ok", "10 recent intent results available."});
  // The assertion ends the test on a wrong size, so the index below cannot run past the end.
  ASSERT_EQ(s.recent_activity.size(), 10u);
  EXPECT_EQ(s.recent_activity[3].cursor, f.activity->rows[3].cursor);
  // The status page itself asks for 100 rows with an empty cursor, meaning from no particular
  // position.
  EXPECT_EQ(f.activity->queries.back(), (core::GatewayActivityQuery{100, ""}));

  // Zero and negative limits become the default of 100, 250 is capped at 200, and 7 goes through
  // unchanged. The cursor is forwarded exactly as given, with its surrounding spaces.
  struct Case {
    core::GatewayActivityQuery in, sent;
  } cases[] = {
      {{0, "17"}, {100, "17"}},
      {{-5, ""}, {100, ""}},
      {{250, " 1700000000000 "}, {200, " 1700000000000 "}},
      {{7, ""}, {7, ""}},
  };
  for (const auto& c : cases) {
    auto page = p->DashboardEvents(Context::Background(), c.in);
    EXPECT_EQ(f.activity->queries.back(), c.sent);
    // The fake ignores the limit and returns its ten rows every time. Ten events even for a limit
    // of 7 show that the provider relies on the loader to apply the limit and does not cut the
    // page itself.
    EXPECT_EQ(page.events.size(), 10u);
  }

  f.activity->rows.clear();
  // An empty log is unknown and not ok, since it says nothing about whether submissions work.
  ExpectItem(p->Status(Context::Background()).activity_status, "Gateway activity",
             {"unknown", "No submitted intents recorded yet."});

  f.activity->fail = true;
  DashboardStatus failed = p->Status(Context::Background());
  ExpectItem(failed.activity_status, "Gateway activity", {"warn", "Gateway activity could not be loaded."});
  EXPECT_TRUE(failed.recent_activity.empty());
  // Activity is informational: failing to load it must not change the verdict on writes.
  ExpectItem(failed.write_readiness, "Write readiness", {"ok", "Ready for guarded PR submission."});

  // With no callbacks set at all, asking for events must still give a page that says activity is
  // unavailable.
  DashboardStatusProviderConfig bare;
  auto none = NewDashboardStatusProvider(std::move(bare))->DashboardEvents(Context::Background(), {});
  ExpectItem(none.activity_status, "Gateway activity", {"unknown", "Gateway activity is not available."});
}

// Eight threads share one provider, mixing cached reads with forced refreshes while the clock
// moves. Every check passes, so any status that is not ready would point to a reader seeing a
// half-updated cache.
TEST(ReadinessDashboardStatusProvider, ServesConcurrentRequests) {
  Fixture f;
  auto p = f.Provider();
  std::vector<std::thread> threads;
  std::atomic<int> ready = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Context ctx = (i % 10 == 0) ? WithDashboardStatusRefresh(Context::Background()) : Context::Background();
        if (p->Status(ctx).write_readiness.state == ItemState::kOK) ++ready;
        // Only one thread moves the clock, by 50 seconds in total. That stays below the 60-second
        // lifetime, so repeated checks come from the refreshes and not from expiry.
        if (t == 0) *f.now_ms += 1000;
      }
    });
  }
  // All threads must be joined before the count is read and before f and p, which they use by
  // reference, go out of scope.
  for (auto& th : threads) th.join();
  // Eight threads with 50 requests each make 400, so not a single request may miss the ready
  // state.
  EXPECT_EQ(ready, 400);
}

TEST(StaticDashboardStatusProvider, FixedStatusAndItsActivity) {
  StaticDashboardStatusProvider empty;
  EXPECT_EQ(empty.Status(Context::Background()).next_action, DefaultDashboardStatus().next_action);

  DashboardStatus s = DefaultDashboardStatus();
  s.gateway.message = "Static.";
  s.activity_status = DashboardItem("ok", "Gateway activity", "3 recent intent results available.");
  // The stored activity runs from newest to oldest: 5, 4, 3.
  for (int64_t ms : {5, 4, 3}) {
    DashboardActivityView v;
    v.cursor = core::GatewayActivityCursor{ms, "", 0}.String();
    s.recent_activity.push_back(v);
  }
  StaticDashboardStatusProvider p(s);
  EXPECT_EQ(p.Status(Context::Background()).gateway.message, "Static.");
  // The cursor "3" asks for what came after event 3, and the page comes back oldest first (4, then
  // 5), the reverse of the stored order. A limit of 0 does not mean an empty page. The cursor is
  // given without padding yet matches the padded form, so it is compared by value and not as text.
  auto page = p.DashboardEvents(Context::Background(), {0, "3"});
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.events[0].cursor, "0000000000004");
  EXPECT_EQ(page.events[1].cursor, "0000000000005");
  EXPECT_EQ(page.activity_status, s.activity_status);
  EXPECT_EQ(p.DashboardEvents(Context::Background(), {1, ""}).events.size(), 1u);
  // A cursor that cannot be read gives an empty page; it does not fall back to the start of the
  // list.
  EXPECT_TRUE(p.DashboardEvents(Context::Background(), {10, "nope"}).events.empty());
}

}  // namespace
}  // namespace gw::dashboard::status_test

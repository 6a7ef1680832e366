// The activity feed and the readiness snapshot, wired as start-up wires them:
// submissions over HTTP against the real SQLite store, and the readiness items
// against the fake GitHub as the App moves from absent to ready.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "gateway/server.hpp"
#include "gateway_fixtures.hpp"
#include "github/adapter.hpp"
#include "store/store.hpp"
#include "support/fake_github.hpp"
#include "support/loopback.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::dashboard_status_test {
namespace {

using gw::testing::FreeLoopbackPort;
using testing::TempDir;
using testing::WriteFileText;
using Json = nlohmann::json;

constexpr std::string_view kRepo = "acme/widgets";
constexpr std::string_view kOtherRepo = "acme/other";

// Runs SQL on the database file directly (rows the pipelines that are not
// built yet would write, and times made to tie).
void ExecSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

class DashboardWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddRepository(kRepo);
    head_ = fake_.SeedBranch(
        kRepo, "main",
        {{".github/corvane.yaml", "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n"}, {"docs/guide.md", "guide\n"}});
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      uint16_t port = FreeLoopbackPort();
      auto p = PrepareServer(ctx_, Env::FromMap({{"CORVANE_PREVIEW_MODE", "1"},
                                                 {"CORVANE_STATE_DB_PATH", DBPath()},
                                                 {"CORVANECTL_SECRET_PEPPER_FILE", tmp_ / "data/pepper"},
                                                 {"CORVANE_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                 {"CORVANE_ALLOWED_REPOS", std::string(kRepo)}}));
      ASSERT_TRUE(p) << p.error().Message();
      if (auto st = p->server->Start(); !st) {
        p->store->Close();
        continue;
      }
      server_ = std::make_unique<PreparedServer>(std::move(*p));
      client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
      client_->set_read_timeout(30, 0);
    }
    ASSERT_TRUE(server_) << "no free port";
  }

  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->server->Close();
      server_->store->Close();
    }
  }

  std::string DBPath() const { return tmp_ / "data/state.db"; }

  // The App as the manifest flow leaves it: its files in the data directory and
  // an adapter swapped in, here one that speaks to the fake GitHub as app_id.
  void ConfigureApp(int64_t app_id) {
    WriteFileText(tmp_ / "data/github-app.pem", fakes::SharedTestKeys().private_pkcs1_pem, 0600);
    WriteFileText(tmp_ / "data/github-app-config.json", fmt::format("{{\"app_id\": {}}}\n", fake_.AppID()), 0600);
    github::ClientOptions o;
    o.api_base = fake_.BaseURL();
    auto app = github::NewGitHubAppAdapter(app_id, fakes::SharedTestKeys().private_pkcs1_pem, o);
    ASSERT_TRUE(app) << app.error().Message();
    server_->github->Set(*app);
  }

  std::string IssueKey(std::string_view repo) {
    auto token = CreateScopedSubmitAPIKey(ctx_, ApiKeyStateStoreFor(server_->store).get(),
                                          server_->authorizer->Pepper(), repo, {"main"}, "dashboard test");
    EXPECT_TRUE(token) << token.error().Message();
    EXPECT_TRUE(server_->authorizer->Reload(ctx_));
    return token ? *token : "";
  }

  Json Submit(std::string_view repo, const std::string& token, std::string path, int want_status) {
    Json intent{{"operation", "write"},
                {"target_repo", std::string(repo)},
                {"target_branch", "main"},
                {"snapshot_hash", head_},
                {"file_path", std::move(path)},
                {"source_state", "absent"},
                {"payload", gocompat::EncodeBase64Std("# page\n")},
                {"agent_message", "add a page"}};
    auto res =
        client_->Post("/api/v1/submit", {{"Authorization", "Bearer " + token}}, intent.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << httplib::to_string(res.error());
      return {};
    }
    EXPECT_EQ(res->status, want_status) << res->body;
    return Json::parse(res->body, nullptr, false);
  }

  std::vector<core::GatewayActivity> Feed(int64_t limit, const std::string& after = "") {
    auto got = server_->store->ListRecentGatewayActivity(ctx_, {limit, after});
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::vector<core::GatewayActivity>{};
  }

  dashboard::DashboardStatus Readiness() {
    return server_->dashboard_status->Status(dashboard::WithDashboardStatusRefresh(ctx_));
  }

  fakes::FakeGitHub fake_;
  TempDir tmp_;
  Context ctx_ = Context::Background();
  std::string head_;
  std::unique_ptr<PreparedServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DashboardWiringTest, SubmissionsOverHTTPShowInTheFeed) {
  fake_.Install(kRepo);
  ASSERT_NO_FATAL_FAILURE(ConfigureApp(fake_.AppID()));

  // A key granted on a repository the allow-list does not name: the service
  // refuses it and, storing no record, leaves an explicit event.
  Json refused = Submit(kOtherRepo, IssueKey(kOtherRepo), "docs/a.md", 403);
  EXPECT_EQ(refused.value("reject_stage", ""), "repo_allowlist");
  auto feed = Feed(10);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].cursor.substr(13, 4), "-ev-");
  EXPECT_EQ(feed[0].operation, "write");
  EXPECT_EQ(feed[0].decision, "Blocked");
  EXPECT_EQ(feed[0].request_status, "blocked");
  EXPECT_EQ(feed[0].reject_stage, "repo_allowlist");
  EXPECT_EQ(feed[0].required_next_action, "review_policy_rules");
  EXPECT_EQ(feed[0].target_repo, kOtherRepo);
  EXPECT_EQ(feed[0].target_branch, "main");

  // A stored single write appears once, through its record, with its cursor.
  Json admitted = Submit(kRepo, IssueKey(kRepo), "docs/b.md", 200);
  ASSERT_EQ(admitted.value("decision", ""), "Admitted");
  feed = Feed(10);
  ASSERT_EQ(feed.size(), 2u);
  const auto& record = feed[0];
  EXPECT_EQ(record.cursor.substr(13, 4), "-ir-");
  EXPECT_EQ(record.decision, "Admitted");
  EXPECT_EQ(record.request_status, "admitted");
  EXPECT_EQ(record.required_next_action, "review_pull_request");
  EXPECT_EQ(record.target_repo, kRepo);
  EXPECT_EQ(record.pull_request_number, admitted.value("pull_request_number", int64_t{0}));
  EXPECT_EQ(record.pull_request_url, admitted.value("pr_url", ""));
  EXPECT_EQ(record.head_sha, admitted.value("head_sha", ""));
  auto parsed = core::ParseGatewayActivityCursor(record.cursor);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->String(), record.cursor);
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(record.created_at.time_since_epoch()).count(),
            parsed->timestamp_millis);
  EXPECT_EQ(feed[1].cursor.substr(13, 4), "-ev-");

  // A write set and a refused follow-up, as their pipelines store them, then
  // every time made to tie: paging from the start visits each entry once.
  ExecSQL(DBPath(),
          "INSERT INTO write_set_records (operation, target_repo, target_branch, snapshot_hash, "
          "requested_effect_hash, materialization_status, created_at_ms, updated_at_ms) VALUES ('write_set', "
          "'acme/widgets', 'main', 'snap', 'effect', 'completed', 1, 1);"
          "INSERT INTO rejected_attempts (fingerprint_hash, operation, target_repo, parent_pr_number, "
          "first_seen_at_ms, last_seen_at_ms, cooldown_until_ms, expires_at_ms) VALUES ('fp', "
          "'update_gateway_pr_write_set', 'acme/widgets', 3, 1, 1, 1, 1);"
          "UPDATE idempotency_records SET updated_at_ms = 1700000000000;"
          "UPDATE write_set_records SET updated_at_ms = 1700000000000;"
          "UPDATE rejected_attempts SET last_seen_at_ms = 1700000000000;"
          "UPDATE gateway_activity_events SET created_at_ms = 1700000000000;");
  for (int64_t limit : {1, 2, 3}) {
    std::vector<std::string> sources;
    std::set<std::string> cursors;
    std::string after = "0";
    for (int page = 0; page < 10; ++page) {
      auto got = Feed(limit, after);
      if (got.empty()) break;
      for (const auto& a : got) {
        sources.push_back(a.cursor.substr(14, 2));
        cursors.insert(a.cursor);
      }
      after = got.back().cursor;
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"ir", "ra", "ws", "ev"})) << "limit " << limit;
    EXPECT_EQ(cursors.size(), 4u);
  }
  // The newest page, the same entries the other way round.
  std::vector<std::string> newest;
  for (const auto& a : Feed(10)) newest.push_back(a.cursor.substr(14, 2));
  EXPECT_EQ(newest, (std::vector<std::string>{"ev", "ws", "ra", "ir"}));

  // The readiness snapshot shows the same page, newest first.
  auto status = server_->dashboard_status->Status(ctx_);
  ASSERT_EQ(status.recent_activity.size(), 4u);
  EXPECT_EQ(status.activity_status.message, "4 recent intent results available.");
  EXPECT_EQ(status.recent_activity[3].EventKey().substr(0, 3), "ir:");
}

TEST_F(DashboardWiringTest, ReadinessFollowsTheAppFromAbsentToReady) {
  struct Expect {
    std::string_view id, key, auth, install, runner, readiness, next;
  };
  auto check = [&](const dashboard::DashboardStatus& s, const Expect& e) {
    EXPECT_EQ(s.github_app_id.message, e.id);
    EXPECT_EQ(s.github_app_private_key.message, e.key);
    EXPECT_EQ(s.github_app_auth.message, e.auth);
    EXPECT_EQ(s.repository_install.message, e.install);
    EXPECT_EQ(s.runner_key.message, e.runner);
    EXPECT_EQ(s.write_readiness.message, e.readiness);
    EXPECT_EQ(s.next_action.message, e.next);
    EXPECT_EQ(s.target_repo, kRepo);
  };
  auto states = [](const dashboard::DashboardStatus& s) {
    std::string out;
    for (const auto& item : s.Items()) out += std::string(dashboard::ItemStateText(item.state)) + " ";
    return out;
  };
  constexpr std::string_view kIDOK = "GitHub App ID is configured.";
  constexpr std::string_view kKeyOK = "GitHub App private key is configured.";
  constexpr std::string_view kNoKey = "Create a Runner Key for the agent to submit intents.";

  {
    SCOPED_TRACE("no App configured");
    auto s = Readiness();
    EXPECT_EQ(states(s), "ok error error unknown unknown warn error error ");
    check(s, {"Set GITHUB_APP_ID for this local Gateway.",
              "Create a GitHub App from template or place github-app.pem in secrets/.",
              "Configure the GitHub App ID and private key before authentication can be checked.",
              "Repository installation is checked after GitHub App authentication is verified.", kNoKey,
              "Add GitHub App configuration before guarded writes.", "Add GitHub App configuration."});
    EXPECT_EQ(fake_.TotalCalls(), 0u);
  }
  {
    SCOPED_TRACE("App configured, authentication failing");
    ASSERT_NO_FATAL_FAILURE(ConfigureApp(fake_.AppID() + 1));  // GitHub knows no such App
    auto s = Readiness();
    EXPECT_EQ(states(s), "ok ok ok error unknown warn error error ");
    check(s, {kIDOK, kKeyOK, "GitHub rejected the app credentials or could not be reached.",
              "Repository installation is checked after GitHub App authentication is verified.", kNoKey,
              "Verify GitHub App authentication before guarded PR submission.", "Verify GitHub App authentication."});
    EXPECT_EQ(fake_.CallCount(fakes::Route::GetInstallation), 0u);
  }
  {
    SCOPED_TRACE("authenticated, not installed on the repository");
    ASSERT_NO_FATAL_FAILURE(ConfigureApp(fake_.AppID()));
    auto s = Readiness();
    EXPECT_EQ(states(s), "ok ok ok ok error warn error error ");
    check(s, {kIDOK, kKeyOK, "GitHub App authentication verified.",
              "Repository installation was not found or is inaccessible. GitHub installation checks may take a "
              "moment; use Refresh now after changing GitHub App installation.",
              kNoKey, "Verify repository installation before trying guarded writes.",
              "Install this GitHub App on your test repository."});
  }
  {
    SCOPED_TRACE("installed, no runner key");
    fake_.Install(kRepo);
    auto s = Readiness();
    EXPECT_EQ(states(s), "ok ok ok ok ok warn warn warn ");
    check(s, {kIDOK, kKeyOK, "GitHub App authentication verified.",
              "GitHub App installation found for the target repository.", kNoKey, "Create a Runner Key for the agent.",
              "Create Runner Key."});
    EXPECT_FALSE(s.runner_key_available);
  }
  {
    SCOPED_TRACE("ready");
    IssueKey(kRepo);
    fake_.ClearCalls();
    auto s = Readiness();
    EXPECT_EQ(states(s), "ok ok ok ok ok ok ok ok ");
    check(s, {kIDOK, kKeyOK, "GitHub App authentication verified.",
              "GitHub App installation found for the target repository.",
              "Runner Key is valid in the local Gateway state.", "Ready for guarded PR submission.", "Run demo."});
    EXPECT_TRUE(s.runner_key_available);
    // Without a refresh the next snapshot answers from the cache.
    server_->dashboard_status->Status(ctx_);
    EXPECT_EQ(fake_.CallCount(fakes::Route::GetApp), 1u);
    EXPECT_EQ(fake_.CallCount(fakes::Route::GetInstallation), 1u);
  }
}

}  // namespace
}  // namespace gw::gateway::dashboard_status_test

// Crash safety: the gateway process is killed with SIGKILL while submissions are
// being materialized against the fake GitHub and stored, then started again on the
// same data directory. The database must open and pass its integrity check, hold
// no half-written record, and replaying every submission under its key must end
// with exactly one pull request per change.
//
// The gateway runs as a child process (tests/support/gateway_child_main.cpp); the
// fake GitHub runs here, so it outlives every kill.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "gateway/runner_keys.hpp"
#include "gateway_fixtures.hpp"
#include "store/store.hpp"
#include "support/child_gateway.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::Fault;
using fakes::Route;

constexpr std::string_view kRepo = "acme/widgets";
constexpr std::string_view kPepper = "crash-test-pepper";
constexpr int kChanges = 16;

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Install(kRepo);
    head_ =
        fake_.SeedBranch(kRepo, "main", {{".github/corvane.yaml", "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n"}});
    testing::WriteFileText(tmp_ / "app.pem", fakes::SharedTestKeys().private_pkcs1_pem);
    options_.executable = fakes::ChildGatewayExecutable(GATEWAY_BINARY_DIR);
    options_.data_dir = tmp_ / "";
    options_.app_key_pem_file = tmp_ / "app.pem";
    options_.pepper = std::string(kPepper);
    options_.allowed_repos = std::string(kRepo);
    // A runner key in the store before the first start, as the admin subcommand issues it.
    auto s = store::NewSQLiteStore(tmp_ / "data/state.db");
    ASSERT_TRUE(s) << s.error().Message();
    auto token = CreateScopedSubmitAPIKey(Context::Background(), ApiKeyStateStoreFor(*s).get(), kPepper, kRepo,
                                          {"main"}, "crash");
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
    (*s)->Close();
  }

  std::string Body(int i) const {
    return Json{{"operation", "write"},
                {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},
                {"snapshot_hash", head_},
                {"file_path", Path(i)},
                {"source_state", "absent"},
                {"payload", gocompat::EncodeBase64Std("change " + std::to_string(i) + "\n")}}
        .dump();
  }
  static std::string Path(int i) { return "docs/crash-" + std::to_string(i) + ".md"; }
  static std::string Key(int i) { return "crash-" + std::to_string(i); }

  // The decision of one submission, or "" when no answer came.
  std::string Submit(uint16_t port, int i, std::chrono::seconds timeout = 30s) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(timeout);
    httplib::Headers h{{"Authorization", "Bearer " + token_}, {"X-Idempotency-Key", Key(i)}};
    auto res = c.Post("/api/v1/submit", h, Body(i), "application/json");
    if (!res) return "";
    auto j = Json::parse(res->body, nullptr, false);
    return j.is_object() ? j.value("decision", "?") + (res->status == 200 ? "" : " " + res->body) : "?";
  }

  fakes::FakeGitHub fake_;
  testing::TempDir tmp_;
  fakes::ChildGateway::Options options_;
  std::string head_;
  std::string token_;
};

// The rows of the idempotency records, read straight from the file.
struct Row {
  std::string key, status, evidence;
  int64_t pull_request_number = 0;
};

TEST_F(CrashSafety, AKilledGatewayLeavesASoundDatabaseAndReplaysToOnePullRequestPerChange) {
  // Every write step is slow, so the kill lands in the middle of materializations.
  for (Route r : {Route::CreateBlob, Route::CreateRef, Route::CreatePull, Route::UpdatePull, Route::CreateCheckRun}) {
    fake_.InjectFault(r, 0, Fault{.delay = 60ms, .after_effect = true});
  }
  {
    fakes::ChildGateway gw(options_, fake_);
    ASSERT_NE(gw.Port(), 0) << "the gateway did not start";
    std::vector<std::thread> clients;
    // Staggered, so that at the kill some are stored and published, some between
    // GitHub and the store, some still on their way.
    for (int i = 0; i < kChanges; ++i) {
      clients.emplace_back([&, i] {
        std::this_thread::sleep_for(i * 40ms);
        Submit(gw.Port(), i, 10s);
      });
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (fake_.CallCount(Route::CreateCheckRun) < kChanges / 4 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    gw.Kill();
    for (auto& t : clients) t.join();
  }
  EXPECT_GT(fake_.CallCount(Route::CreatePull), 0u);
  fake_.ClearFaults();

  // The file opens and is sound; every record is whole.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((tmp_ / "data/state.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto text_of = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      std::string out;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
      return out;
    };
    EXPECT_EQ(text_of("PRAGMA integrity_check"), "ok");
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT idempotency_key, status, evidence_json, COALESCE(pull_request_number, 0) "
                                 "FROM idempotency_records",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto col = [&](int i) {
        auto* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      rows.push_back({col(0), col(1), col(2), sqlite3_column_int64(st, 3)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    const std::set<std::string> statuses = {"admitted", "blocked", "conflict", "reused", "retryable"};
    for (const auto& r : rows) {
      SCOPED_TRACE(r.key);
      EXPECT_EQ(r.key.rfind("crash-", 0), 0u);
      EXPECT_TRUE(statuses.count(r.status)) << r.status;
      auto ev = Json::parse(r.evidence, nullptr, false);
      ASSERT_TRUE(ev.is_object()) << r.evidence;
      EXPECT_FALSE(ev.value("decision", "").empty());
      // A stored admission names a pull request that GitHub really holds.
      if (r.status == "admitted") {
        EXPECT_EQ(ev.value("decision", ""), "Admitted");
        ASSERT_GT(r.pull_request_number, 0);
        auto pr = fake_.Pull(kRepo, r.pull_request_number);
        ASSERT_TRUE(pr);
        EXPECT_EQ(pr->state, "open");
      }
    }
  }

  // Started again on the same directory: every submission, replayed under its key,
  // completes, and each change has exactly one pull request.
  {
    fakes::ChildGateway gw(options_, fake_);
    ASSERT_NE(gw.Port(), 0) << "the gateway did not start again";
    for (int i = 0; i < kChanges; ++i) {
      const std::string decision = Submit(gw.Port(), i);
      EXPECT_TRUE(decision == "Admitted" || decision == "Reused") << Key(i) << ": " << decision;
    }
    for (int i = 0; i < kChanges; ++i) EXPECT_EQ(Submit(gw.Port(), i), "Reused") << Key(i);
  }
  std::map<std::string, int> pulls_per_change;
  for (const auto& pr : fake_.Pulls(kRepo)) {
    if (pr.state == "open") ++pulls_per_change[pr.title];
  }
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ(pulls_per_change["Velmora: update " + Path(i)], 1) << Path(i);
  }
  EXPECT_EQ(pulls_per_change.size(), static_cast<size_t>(kChanges));
}

}  // namespace
}  // namespace gw::gateway

// Crash safety: the gateway process is killed with SIGKILL while submissions are
// being materialized against the fake GitHub and stored, then started again on the
// same data directory. The database must open and pass its integrity check, hold
// no half-written record, and replaying every submission under its key must end
// with exactly one pull request per change.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "crash_test.hpp"
#include "support/child_gateway_stack.hpp"
#include "support/gate.hpp"

namespace gw::gateway::crash_safety_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::Fault;
using fakes::Route;

constexpr std::string_view kRepo = fakes::kStackRepo;
constexpr std::string_view kPepper = "crash-test-pepper";
constexpr int kChanges = 16;

fakes::ChildGatewayStack::Options StackOptions() {
  fakes::ChildGatewayStack::Options o;
  o.pepper = std::string(kPepper);
  return o;
}

class CrashSafety : public crash_test::CrashTest<> {
 protected:
  CrashSafety() : CrashTest(StackOptions()) {}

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

  // The write set of number i: two files of its own.
  std::string WriteSetBody(int i) const {
    Json changes = Json::array();
    for (std::string_view file : {"a", "b"}) {
      changes.push_back({{"file_path", "docs/set-" + std::to_string(i) + "-" + std::string(file) + ".md"},
                         {"source_state", "absent"},
                         {"payload", gocompat::EncodeBase64Std("set " + std::to_string(i) + "\n")}});
    }
    return Json{{"operation", "write_set"},
                {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},
                {"snapshot_hash", head_},
                {"changes", changes}}
        .dump();
  }

  // The decision of one submission, or "" when no answer came.
  std::string Submit(uint16_t port, int i, std::chrono::seconds timeout = 30s) const {
    return Post(port, Key(i), Body(i), timeout);
  }
  std::string Post(uint16_t port, const std::string& key, const std::string& body,
                   std::chrono::seconds timeout = 30s) const {
    const auto a = stack_.Submit(port, body, key, timeout);
    if (a.status == 0) return "";
    return a.body.is_object() ? a.body.value("decision", "?") + (a.status == 200 ? "" : " " + a.raw) : "?";
  }

  const std::string& head_ = stack_.head;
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
    fakes::ChildGateway gw = stack_.Start();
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
    fakes::StateFile db(stack_.DatabasePath(), true);
    ASSERT_TRUE(Sound(db));
    std::vector<Row> rows;
    for (const auto& r : db.Rows("SELECT idempotency_key, status, evidence_json, COALESCE(pull_request_number, 0) "
                                 "FROM idempotency_records")) {
      rows.push_back({r[0], r[1], r[2], std::stoll(r[3])});
    }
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
    fakes::ChildGateway gw = stack_.Start();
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

// The same for write sets: killed at several moments of a burst (while blobs are
// made, once branches exist, once pull requests exist), restarted on the same data
// directory. Once the killed attempts are older than any request can run (the test
// ages their records rather than waiting), every write set sent again completes,
// none stays pending, each has one pull request, and every gateway branch is named
// by a record.
TEST_F(CrashSafety, WriteSetsKilledMidBurstReplayToOnePullRequestEach) {
  constexpr int kPerRound = 10;
  const std::pair<Route, int> kills[] = {{Route::CreateBlob, 6}, {Route::CreateRef, 3}, {Route::CreatePull, 4}};
  constexpr int kSets = kPerRound * static_cast<int>(std::size(kills));
  stack_.child.extra_env.push_back("ENABLE_WRITE_SET_MATERIALIZATION=1");
  auto key = [](int i) { return "set-" + std::to_string(i); };
  int round = 0;
  for (const auto& [route, after] : kills) {
    SCOPED_TRACE(fakes::RouteName(route));
    // Every write step is slow; the kill comes once `after` calls of `route` were served.
    // Shared with the fake's threads, which may still run a hook after the kill.
    auto reached = std::make_shared<gw::testing::Gate>();
    reached->Release();  // counts, holds nobody
    fake_.ClearFaults();
    for (Route r : {Route::CreateBlob, Route::CreateRef, Route::CreatePull}) {
      Fault slow{.delay = 60ms, .after_effect = true};
      if (r == route) slow.before_answer = [reached] { reached->Enter(); };
      fake_.InjectFault(r, 0, slow);
    }
    fakes::ChildGateway gw = stack_.Start();
    ASSERT_NE(gw.Port(), 0) << "the gateway did not start";
    std::vector<std::thread> clients;
    for (int j = 0; j < kPerRound; ++j) {
      const int i = round * kPerRound + j;
      clients.emplace_back([&, i] { Post(gw.Port(), key(i), WriteSetBody(i), 10s); });
    }
    EXPECT_TRUE(reached->WaitEntered(after, 20s));
    gw.Kill();
    for (auto& t : clients) t.join();
    ++round;
  }
  fake_.ClearFaults();
  const size_t pulls_at_kills = fake_.Pulls(kRepo).size();
  const size_t branches_at_kills = fake_.Branches(kRepo).size() - 1;

  // The file is sound; the killed attempts left records behind, some still pending.
  int pending_after_kills = 0;
  {
    fakes::StateFile db(stack_.DatabasePath(), true);
    ASSERT_TRUE(Sound(db));
    pending_after_kills =
        std::stoi(db.Scalar("SELECT COUNT(*) FROM write_set_records WHERE materialization_status = 'pending'"));
    // Time passes: the killed attempts are now older than a request can run.
    ASSERT_TRUE(db.Exec("UPDATE write_set_records SET updated_at_ms = updated_at_ms - 600000"));
  }

  {
    fakes::ChildGateway gw = stack_.Start();
    ASSERT_NE(gw.Port(), 0) << "the gateway did not start again";
    for (int i = 0; i < kSets; ++i) {
      const std::string decision = Post(gw.Port(), key(i), WriteSetBody(i));
      EXPECT_TRUE(decision == "Admitted" || decision == "Reused") << key(i) << ": " << decision;
    }
    for (int i = 0; i < kSets; ++i) EXPECT_EQ(Post(gw.Port(), key(i), WriteSetBody(i)), "Reused") << key(i);
  }

  // No record left pending; the records name every gateway branch.
  std::set<std::string> named;
  int records = 0;
  {
    fakes::StateFile db(stack_.DatabasePath(), false);
    ASSERT_TRUE(db.Opened());
    for (const auto& r :
         db.Rows("SELECT materialization_status, COALESCE(created_branch, '') FROM write_set_records")) {
      ++records;
      EXPECT_EQ(r[0], "completed");
      named.insert(r[1]);
    }
  }
  EXPECT_EQ(records, kSets);
  int branches = 0;
  for (const auto& b : fake_.Branches(kRepo)) {
    if (b.rfind("velmora/write-set-", 0) != 0) continue;
    ++branches;
    EXPECT_TRUE(named.count(b)) << b << " is named by no record";
  }
  EXPECT_EQ(branches, kSets);
  std::map<std::string, int> pulls_per_branch;
  for (const auto& pr : fake_.Pulls(kRepo)) ++pulls_per_branch[pr.head_ref];
  for (const auto& b : named) EXPECT_EQ(pulls_per_branch[b], 1) << b;
  EXPECT_EQ(fake_.Pulls(kRepo).size(), static_cast<size_t>(kSets));
  std::cout << "write-set crash test: " << kSets << " write sets, " << std::size(kills) << " kills, "
            << pending_after_kills << " records pending after the kills (GitHub holding " << branches_at_kills
            << " of their branches and " << pulls_at_kills << " pull requests), " << records << " records completed, "
            << fake_.Pulls(kRepo).size() << " pull requests, " << branches << " gateway branches\n";
}

}  // namespace
}  // namespace gw::gateway::crash_safety_test

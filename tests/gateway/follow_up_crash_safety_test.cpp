// Crash safety of follow-ups: the gateway process is killed with SIGKILL while a
// burst of follow-ups is on GitHub, at a moment the fake GitHub holds every
// follow-up at (after a step has acted, before its answer), then started again on
// the same data directory. The database must pass its integrity check and hold no
// pending record, and replaying every follow-up must end with one commit per
// follow-up on its pull request and the body's block naming it once.
//
// Moments flagged with a gap fail on today's code in a known way: the checks that the
// gap breaks are noted rather than failed, the moment ends skipped with the reason,
// and a flagged check that holds fails, so the flag is cleared once the gap is mended.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "gateway/runner_keys.hpp"
#include "gateway_fixtures.hpp"
#include "store/store.hpp"
#include "support/child_gateway.hpp"
#include "support/fake_github.hpp"
#include "support/gate.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::follow_up_crash_safety_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::Fault;
using fakes::Route;

constexpr std::string_view kRepo = "acme/widgets";
constexpr std::string_view kPepper = "follow-up-crash-pepper";
constexpr std::string_view kStartMarker = "<!-- corvane-pr-body:start -->";
constexpr int kPulls = 4;

constexpr std::string_view kRetryConflictGap =
    "a replayed follow-up whose commit the killed gateway had already put on the pull request is refused as "
    "Conflict at the parent-head check";

struct Moment {
  const char* name;
  // The calls the fake holds after acting (nth 0: every call of the route), counted
  // from the start of the burst; the gateway is killed once `held` are held.
  std::vector<std::pair<Route, size_t>> holds;
  int held = kPulls;
  bool retry_conflict = false;  // kRetryConflictGap reproduces at this moment
};

const Moment kMoments[] = {
    {"every_follow_up_at_its_blob", {{Route::CreateBlob, 0}}},
    {"every_follow_up_at_its_commit", {{Route::CreateCommit, 0}}},
    {"every_ref_update_applied", {{Route::UpdateRef, 0}}},
    {"half_past_the_ref_update_half_at_the_blob",
     {{Route::CreateBlob, 3}, {Route::CreateBlob, 4}, {Route::UpdateRef, 1}, {Route::UpdateRef, 2}}},
    {"every_body_edit_applied", {{Route::UpdatePull, 0}}},
};

// The moment's name, in test listings.
void PrintTo(const Moment& moment, std::ostream* os) { *os << moment.name; }

struct Answer {
  int status = 0;  // 0: no answer came
  Json body;
};

class FollowUpCrashSafety : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    fake_.Install(kRepo);
    const std::string head =
        fake_.SeedBranch(kRepo, "main", {{".github/corvane.yaml", "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n"}});
    testing::WriteFileText(tmp_ / "app.pem", fakes::SharedTestKeys().private_pkcs1_pem);
    options_.executable = fakes::ChildGatewayExecutable(GATEWAY_BINARY_DIR);
    options_.data_dir = tmp_ / "";
    options_.app_key_pem_file = tmp_ / "app.pem";
    options_.pepper = std::string(kPepper);
    options_.allowed_repos = std::string(kRepo);
    options_.extra_env = {"ENABLE_WRITE_SET_MATERIALIZATION=1"};
    options_.discard_stderr = true;
    auto s = store::NewSQLiteStore(tmp_ / "data/state.db");
    ASSERT_TRUE(s) << s.error().Message();
    auto token = CreateScopedSubmitAPIKey(Context::Background(), ApiKeyStateStoreFor(*s).get(), kPepper, kRepo,
                                          {"main"}, "crash");
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
    (*s)->Close();

    // The parents: one write set, and so one pull request, per follow-up to come.
    fakes::ChildGateway gw(options_, fake_);
    ASSERT_NE(gw.Port(), 0) << "the gateway did not start";
    for (int i = 0; i < kPulls; ++i) {
      Json write_set{{"operation", "write_set"},
                     {"target_repo", std::string(kRepo)},
                     {"target_branch", "main"},
                     {"snapshot_hash", head},
                     {"changes", Json::array({{{"file_path", "docs/parent-" + std::to_string(i) + ".md"},
                                               {"source_state", "absent"},
                                               {"payload", gocompat::EncodeBase64Std("parent\n")}}})}};
      Answer a = Submit(gw.Port(), write_set);
      ASSERT_EQ(a.status, 200) << a.body.dump();
      pulls_.push_back(Pull{a.body.value("pull_request_number", int64_t{0}), a.body.value("head_sha", ""),
                            a.body.value("created_branch", "")});
      ASSERT_GT(pulls_.back().number, 0);
    }
    gw.Stop();
  }

  struct Pull {
    int64_t number = 0;
    std::string parent_head, branch;
  };

  Answer Submit(uint16_t port, const Json& body) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30s);
    auto res = c.Post("/api/v1/submit", {{"Authorization", "Bearer " + token_}}, body.dump(), "application/json");
    if (!res) return {};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  Json FollowUp(int i) const {
    return Json{{"operation", "update_gateway_pr_write_set"},
                {"target_repo", std::string(kRepo)},
                {"parent_pr_number", pulls_[i].number},
                {"expected_parent_head_commit", pulls_[i].parent_head},
                {"changes", Json::array({{{"file_path", Path(i)},
                                          {"source_state", "absent"},
                                          {"payload", gocompat::EncodeBase64Std(Content(i))}}})},
                {"agent_message", "follow-up " + std::to_string(i)}};
  }
  static std::string Path(int i) { return "docs/follow-" + std::to_string(i) + ".md"; }
  static std::string Content(int i) { return "follow-up " + std::to_string(i) + "\n"; }

  // The commits on a pull request's branch above its write set's head.
  std::vector<std::string> CommitsAboveParent(int i) const {
    std::vector<std::string> out;
    std::string at = fake_.BranchHead(kRepo, pulls_[i].branch).value_or("");
    while (!at.empty() && at != pulls_[i].parent_head && out.size() < 10) {
      out.push_back(at);
      auto c = fake_.Commit(kRepo, at);
      at = c && !c->parents.empty() ? c->parents[0] : "";
    }
    return out;
  }

  // One number from the database file, read straight from it.
  static std::string Scalar(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "?";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return out;
  }

  bool GapCheck(bool flagged, bool ok, const std::string& what) {
    if (!flagged) {
      EXPECT_TRUE(ok) << what;
    } else if (ok) {
      ADD_FAILURE() << what << " now holds: clear this moment's gap flag";
    } else {
      reproduced_.insert(what);
    }
    return ok;
  }

  fakes::FakeGitHub fake_{fakes::FakeGitHub::Options{.threads = 16}};
  testing::TempDir tmp_;
  fakes::ChildGateway::Options options_;
  std::string token_;
  std::vector<Pull> pulls_;
  std::set<std::string> reproduced_;
};

TEST_P(FollowUpCrashSafety, AKilledBurstReplaysToOneCommitPerFollowUp) {
  const Moment& moment = GetParam();
  auto gate = std::make_shared<gw::testing::Gate>();
  fake_.ClearCalls();
  for (const auto& [route, nth] : moment.holds) {
    fake_.InjectFault(route, nth, Fault{.after_effect = true, .before_answer = [gate] { gate->Enter(); }});
  }
  std::vector<bool> moved(kPulls, false);
  {
    fakes::ChildGateway gw(options_, fake_);
    ASSERT_NE(gw.Port(), 0) << "the gateway did not start";
    std::vector<std::thread> clients;
    for (int i = 0; i < kPulls; ++i) {
      clients.emplace_back([&, i] { Submit(gw.Port(), FollowUp(i)); });
    }
    const bool held = gate->WaitEntered(moment.held, 60s);
    gw.Kill();
    gate->Release();
    for (auto& t : clients) t.join();
    ASSERT_TRUE(held) << "the burst never reached the moment";
  }
  fake_.ClearFaults();
  int moved_count = 0;
  for (int i = 0; i < kPulls; ++i) {
    auto commits = CommitsAboveParent(i);
    ASSERT_LE(commits.size(), 1u);
    moved[i] = !commits.empty();
    moved_count += moved[i] ? 1 : 0;
  }

  // The file opens and is sound, and nothing is left pending.
  auto check_database = [&](bool after_replay) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((tmp_ / "data/state.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(Scalar(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM write_set_records WHERE materialization_status <> 'completed'"), "0");
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM write_set_records"), std::to_string(kPulls));
    const std::string remembered = Scalar(db, "SELECT COUNT(*) FROM rejected_attempts");
    if (after_replay) {
      GapCheck(moment.retry_conflict, remembered == "0", "no refusal is remembered after the replay");
    } else {
      EXPECT_EQ(remembered, "0");
    }
    sqlite3_close(db);
  };
  ASSERT_NO_FATAL_FAILURE(check_database(false));

  // Started again on the same directory: every follow-up, replayed, converges.
  int converged = 0;
  {
    fakes::ChildGateway gw(options_, fake_);
    ASSERT_NE(gw.Port(), 0) << "the gateway did not start again";
    for (int i = 0; i < kPulls; ++i) {
      SCOPED_TRACE(Path(i));
      Answer a = Submit(gw.Port(), FollowUp(i));
      ASSERT_TRUE(a.body.is_object()) << a.status;
      const std::string decision = a.body.value("decision", "");
      auto commits = CommitsAboveParent(i);
      ASSERT_LE(commits.size(), 1u) << "one commit per follow-up";
      const bool ok = (decision == "Admitted" || decision == "Reused") && commits.size() == 1 &&
                      a.body.value("head_sha", "") == commits[0] &&
                      a.body.value("pull_request_number", int64_t{0}) == pulls_[i].number;
      // Only a follow-up whose commit was on GitHub before the kill meets the gap.
      if (GapCheck(moment.retry_conflict && moved[i], ok,
                   "a follow-up moved before the kill converges on replay (" + Path(i) + ": " + decision + ", " +
                       a.body.value("reason", "") + ")")) {
        ++converged;
        EXPECT_EQ(fake_.FileAt(kRepo, commits[0], Path(i)), Content(i));
        EXPECT_EQ(fake_.Commit(kRepo, commits[0])->parents, std::vector<std::string>{pulls_[i].parent_head});
        const std::string body = fake_.Pull(kRepo, pulls_[i].number)->body;
        EXPECT_NE(body.find(commits[0]), std::string::npos) << body;
      }
      const std::string body = fake_.Pull(kRepo, pulls_[i].number)->body;
      size_t blocks = 0;
      for (size_t at = body.find(kStartMarker); at != std::string::npos; at = body.find(kStartMarker, at + 1)) {
        ++blocks;
      }
      EXPECT_EQ(blocks, 1u) << body;
    }
    gw.Stop();
  }
  ASSERT_NO_FATAL_FAILURE(check_database(true));
  std::cout << "follow-up crash, " << moment.name << ": " << kPulls << " follow-ups, " << moved_count
            << " on their pull request before the kill, " << converged << " converged on replay\n";

  if (!reproduced_.empty()) {
    std::string reasons = moment.retry_conflict ? "known gap: " + std::string(kRetryConflictGap) + ". " : "";
    for (const auto& what : reproduced_) reasons += "[not yet: " + what + "] ";
    GTEST_SKIP() << reasons;
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, FollowUpCrashSafety, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gw::gateway::follow_up_crash_safety_test

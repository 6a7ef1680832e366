// Crash safety of follow-ups: the gateway process is killed with SIGKILL while a
// burst of follow-ups is on GitHub, at a moment the fake GitHub holds every
// follow-up at (after a step has acted, before its answer), then started again on
// the same data directory. The database must pass its integrity check and hold no
// pending record, and replaying every follow-up must end with one commit per
// follow-up on its pull request and the body's block naming it once.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "crash_test.hpp"
#include "support/child_gateway_stack.hpp"
#include "support/gate.hpp"

namespace gw::gateway::follow_up_crash_safety_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::Fault;
using fakes::Route;

constexpr std::string_view kRepo = fakes::kStackRepo;
constexpr std::string_view kPepper = "follow-up-crash-pepper";
constexpr std::string_view kStartMarker = "<!-- corvane-pr-body:start -->";
constexpr int kPulls = 4;

struct Moment {
  const char* name;
  // The calls the fake holds after acting (nth 0: every call of the route), counted
  // from the start of the burst; the gateway is killed once `held` are held.
  std::vector<std::pair<Route, size_t>> holds;
  int held = kPulls;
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

using Answer = fakes::ChildGatewayStack::Answer;

fakes::ChildGatewayStack::Options StackOptions() {
  fakes::ChildGatewayStack::Options o;
  o.fake.threads = 16;
  o.pepper = std::string(kPepper);
  o.extra_env = {"ENABLE_WRITE_SET_MATERIALIZATION=1"};
  o.discard_stderr = true;
  return o;
}

class FollowUpCrashSafety : public crash_test::CrashTest<::testing::TestWithParam<Moment>> {
 protected:
  FollowUpCrashSafety() : CrashTest(StackOptions()) {}

  void SetUp() override {
    CrashTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string& head = stack_.head;

    // The parents: one write set, and so one pull request, per follow-up to come.
    fakes::ChildGateway gw = stack_.Start();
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

  Answer Submit(uint16_t port, const Json& body) const { return stack_.Submit(port, body.dump()); }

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
    return fake_.CommitsAbove(kRepo, pulls_[i].branch, pulls_[i].parent_head);
  }

  std::vector<Pull> pulls_;
};

TEST_P(FollowUpCrashSafety, AKilledBurstReplaysToOneCommitPerFollowUp) {
  const Moment& moment = GetParam();
  auto gate = std::make_shared<gw::testing::Gate>();
  fake_.ClearCalls();
  for (const auto& [route, nth] : moment.holds) {
    fake_.InjectFault(route, nth, Fault{.after_effect = true, .before_answer = [gate] { gate->Enter(); }});
  }
  {
    fakes::ChildGateway gw = stack_.Start();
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
    moved_count += commits.empty() ? 0 : 1;
  }

  // The file opens and is sound, and nothing is left pending.
  auto check_database = [&] {
    fakes::StateFile db(stack_.DatabasePath(), true);
    ASSERT_TRUE(Sound(db));
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM write_set_records WHERE materialization_status <> 'completed'"), "0");
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM write_set_records"), std::to_string(kPulls));
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM rejected_attempts"), "0");
  };
  ASSERT_NO_FATAL_FAILURE(check_database());

  // Started again on the same directory: every follow-up, replayed, converges.
  int converged = 0;
  {
    fakes::ChildGateway gw = stack_.Start();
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
      EXPECT_TRUE(ok) << "a follow-up converges on replay (" << Path(i) << ": " << decision << ", "
                      << a.body.value("reason", "") << ")";
      if (ok) {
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
  ASSERT_NO_FATAL_FAILURE(check_database());
  std::cout << "follow-up crash, " << moment.name << ": " << kPulls << " follow-ups, " << moved_count
            << " on their pull request before the kill, " << converged << " converged on replay\n";
}

INSTANTIATE_TEST_SUITE_P(Moments, FollowUpCrashSafety, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gw::gateway::follow_up_crash_safety_test

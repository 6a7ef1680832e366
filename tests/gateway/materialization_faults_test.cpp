// The single-write road wired as start-up wires it (GitHub adapter, SQLite store)
// against a fake GitHub that loses answers and stalls after it has acted: no stored
// record claims less than GitHub holds, and no retry, under the same key or a new
// one, opens a second pull request.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "support/gateway_stack.hpp"

namespace gw::gateway::materialization_faults_test {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::Route;

constexpr std::string_view kRepo = fakes::kStackRepo;

// The stack's adapter keeps the client's own stall limit; a second one gives up on
// a call that moves no byte for 300 ms: a stalled GitHub is then a lost answer.
fakes::GatewayStack::Options Patient() {
  fakes::GatewayStack::Options o;
  o.stall_timeout = std::chrono::milliseconds(0);
  o.service = {};
  return o;
}

class MaterializationFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    impatient_ = stack_.NewAdapter(300ms);
    ASSERT_EQ(stack_.SetUpError(), "");
  }

  std::shared_ptr<app::IntentService> Service(std::chrono::nanoseconds margin = 30s, bool impatient = false) const {
    app::IntentServiceConfig config;
    config.materialization_deadline_margin = margin;
    return stack_.NewService(config, impatient ? impatient_ : stack_.github);
  }

  std::string Body(std::string_view payload = "page\n", std::string_view path = "docs/new.md") const {
    return R"({"operation":"write","target_repo":")" + std::string(kRepo) +
           R"(","target_branch":"main","snapshot_hash":")" + head_ + R"(","file_path":")" + std::string(path) +
           R"(","source_state":"absent","payload":")" + gocompat::EncodeBase64Std(payload) + R"("})";
  }

  // Calls that leave something on GitHub.
  size_t Writes() const { return stack_.Writes(); }
  std::optional<core::IdempotencyRecord> Record(std::string_view key) const {
    auto r = stack_.store->FindExisting(Context::Background(), std::string(key));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  fakes::GatewayStack stack_{Patient()};
  fakes::FakeGitHub& fake_ = stack_.fake;
  std::string& head_ = stack_.head;
  std::shared_ptr<ports::GatewayGitHubAdapter> impatient_;
};

// A fault at each write step: the call is served (GitHub keeps what it made) and
// then its answer is lost, comes back as a 5xx, or stalls past the client's limit. Whatever the first answer, no
// stored record claims less than GitHub holds: a record is final only when it is
// an admission naming the pull request, or when GitHub holds no branch of the
// change. The retry under the same key opens no second pull request, and where
// GitHub may hold the effect it is admitted with the one already there.
TEST_F(MaterializationFaults, AFaultAtEachWriteStepLeavesNoRecordClaimingLessThanGitHubHolds) {
  const Fault drop{.after_effect = true, .drop = true};
  const Fault bad_gateway{.status = 502, .after_effect = true};
  const Fault stall{.delay = 1s, .after_effect = true};
  struct Case {
    const char* name;
    Route route;
    Fault fault;
    core::Decision first;
    std::string_view stored;  // the record's status after the first answer
    bool impatient = false;   // through the client that gives up on a stall
  } cases[] = {
      // Git objects that no ref reaches are not an effect, and GitHub gave no verdict:
      // not final, and the same key runs again.
      {"blob answer lost", Route::CreateBlob, drop, core::Decision::kError, "retryable"},
      {"tree 5xx", Route::CreateTree, bad_gateway, core::Decision::kError, "retryable"},
      {"commit answer lost", Route::CreateCommit, drop, core::Decision::kError, "retryable"},
      // GitHub refused outright: final, for an operator, and GitHub holds no branch.
      {"blob refused", Route::CreateBlob, Fault{.status = 403}, core::Decision::kError, "blocked"},
      // The branch or pull request may exist: retry.
      {"branch answer lost", Route::CreateRef, drop, core::Decision::kError, "retryable"},
      {"branch 5xx", Route::CreateRef, bad_gateway, core::Decision::kError, "retryable"},
      {"pull request answer lost", Route::CreatePull, drop, core::Decision::kError, "retryable"},
      {"pull request 5xx", Route::CreatePull, bad_gateway, core::Decision::kError, "retryable"},
      {"branch stalls", Route::CreateRef, stall, core::Decision::kError, "retryable", true},
      {"pull request stalls", Route::CreatePull, stall, core::Decision::kError, "retryable", true},
      {"read-back of the pull request fails", Route::GetPull, Fault{.status = 500}, core::Decision::kError,
       "retryable"},
      // The body update is best effort: the pull request stands.
      {"body update answer lost", Route::UpdatePull, drop, core::Decision::kAdmitted, "admitted"},
      {"body update 5xx", Route::UpdatePull, bad_gateway, core::Decision::kAdmitted, "admitted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "docs/step-" + std::to_string(n) + ".md";
    const std::string key = "step-" + std::to_string(n++);
    const std::string body = Body("page\n", path);
    auto pulls_of_change = [&] {
      std::vector<fakes::PullInfo> out;
      for (auto& pr : fake_.Pulls(kRepo)) {
        if (pr.title == "Velmora: update " + path) out.push_back(pr);
      }
      return out;
    };
    const size_t branches_before = fake_.Branches(kRepo).size();
    fake_.InjectFaultNext(c.route, c.fault);
    auto svc = Service(30s, c.impatient);

    auto first = svc->SubmitIntentWithKey(Context::Background(), body, key);
    EXPECT_EQ(first.decision, c.first) << first.reason;
    auto stored = Record(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status.Text(), c.stored);
    if (c.stored == "retryable") {
      EXPECT_EQ(first.next_action.Text(), "retry_after_backoff");
      EXPECT_EQ(first.next_action.Retryable(), std::optional<bool>(true));
      EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(false));
    } else if (c.stored == "admitted") {
      ASSERT_EQ(pulls_of_change().size(), 1u);
      EXPECT_EQ(stored->evidence.pull_request_number, pulls_of_change()[0].number);
    } else {
      EXPECT_EQ(first.next_action.Text(), "stop_and_surface_to_operator");
      EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(true));
      EXPECT_EQ(fake_.Branches(kRepo).size(), branches_before);  // final, and GitHub holds no branch
      EXPECT_TRUE(pulls_of_change().empty());
    }

    auto retry = svc->SubmitIntentWithKey(Context::Background(), body, key);
    auto pulls = pulls_of_change();
    EXPECT_LE(pulls.size(), 1u);
    if (c.stored == "retryable") {
      EXPECT_EQ(retry.decision, core::Decision::kAdmitted) << retry.reason;
      EXPECT_EQ(retry.next_action.Text(), "review_pull_request");
      ASSERT_EQ(pulls.size(), 1u);  // the first attempt's pull request where it made one, no second one
      EXPECT_EQ(retry.pull_request_number, pulls[0].number);
      EXPECT_EQ(Record(key)->status.Text(), "admitted");
    } else {
      EXPECT_EQ(retry.decision, c.first == core::Decision::kAdmitted ? core::Decision::kReused : c.first);
    }

    // From now on the key is answered from its record, with no GitHub write.
    const size_t writes = Writes();
    svc->SubmitIntentWithKey(Context::Background(), body, key);
    EXPECT_EQ(Writes(), writes);
  }
}

// GitHub stalls on the pull request until the request's deadline has passed. The
// materialization still runs to its end, its record is stored, and the retry is
// answered from it with no second GitHub write.
TEST_F(MaterializationFaults, AStallPastTheDeadlineStillStoresTheOutcome) {
  // The stall outlasts the whole deadline, so the deadline passes during it
  // wherever it starts; the deadline leaves the road before the pull request
  // ample time on a loaded machine (with 800 ms, a sanitizer build under a
  // parallel suite sometimes ran out of it before the first write).
  constexpr auto kDeadline = 2500ms;
  fake_.InjectFaultNext(Route::CreatePull, Fault{.delay = kDeadline + 500ms, .after_effect = true});
  auto svc = Service(100ms);
  auto first = svc->SubmitIntentWithKey(Context::Background().WithTimeout(kDeadline), Body(), "stalled");
  EXPECT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  auto stored = Record("stalled");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status.Text(), "admitted");
  EXPECT_EQ(fake_.CheckRuns(kRepo).size(), 1u);  // published as well

  const size_t writes = Writes();
  auto retry = svc->SubmitIntentWithKey(Context::Background(), Body(), "stalled");
  EXPECT_EQ(retry.decision, core::Decision::kReused);
  EXPECT_EQ(retry.pull_request_number, first.pull_request_number);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
}

// A fault that leaves the outcome unknown, then the same change at once under a
// new key (and later under the first key again): the new key continues the first
// attempt's branch instead of naming one of its own, so the change has one branch
// and one pull request, and both keys are answered with it. Where the first attempt
// already named its pull request and it verifies, the new key reuses it.
TEST_F(MaterializationFaults, ANewKeyContinuesTheBranchOfAnUnknownOutcome) {
  const Fault drop{.after_effect = true, .drop = true};
  const Fault bad_gateway{.status = 502, .after_effect = true};
  const Fault stall{.delay = 1s, .after_effect = true};
  struct Case {
    const char* name;
    Route route;
    Fault fault;
    bool impatient = false;
  } cases[] = {
      {"branch answer lost", Route::CreateRef, drop},
      {"pull request answer lost", Route::CreatePull, drop},
      {"pull request 5xx", Route::CreatePull, bad_gateway},
      {"pull request stalls", Route::CreatePull, stall, true},
      {"read-back of the pull request fails", Route::GetPull, Fault{.status = 500}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "docs/new-key-" + std::to_string(n) + ".md";
    const std::string first_key = "first-" + std::to_string(n);
    const std::string second_key = "second-" + std::to_string(n++);
    const std::string body = Body("page\n", path);
    auto branches = [&] {
      std::vector<std::string> out;
      for (auto& b : fake_.Branches(kRepo)) {
        if (b.starts_with("velmora/")) out.push_back(b);
      }
      return out;
    };
    auto pulls_of_change = [&] {
      std::vector<fakes::PullInfo> out;
      for (auto& pr : fake_.Pulls(kRepo)) {
        if (pr.title == "Velmora: update " + path) out.push_back(pr);
      }
      return out;
    };
    const size_t branches_before = branches().size();
    fake_.InjectFaultNext(c.route, c.fault);
    auto svc = Service(30s, c.impatient);

    auto first = svc->SubmitIntentWithKey(Context::Background(), body, first_key);
    ASSERT_EQ(first.decision, core::Decision::kError) << first.reason;
    ASSERT_EQ(Record(first_key)->status.Text(), "retryable");

    auto second = svc->SubmitIntentWithKey(Context::Background(), body, second_key);
    const bool named_pull = first.pull_request_number > 0;
    EXPECT_EQ(second.decision, named_pull ? core::Decision::kReused : core::Decision::kAdmitted) << second.reason;
    EXPECT_EQ(branches().size(), branches_before + 1);
    auto pulls = pulls_of_change();
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(second.pull_request_number, pulls[0].number);
    EXPECT_EQ(second.created_branch, pulls[0].head_ref);

    auto again = svc->SubmitIntentWithKey(Context::Background(), body, first_key);
    EXPECT_EQ(again.decision, core::Decision::kReused) << again.reason;
    EXPECT_EQ(again.pull_request_number, pulls[0].number);
    EXPECT_EQ(branches().size(), branches_before + 1);
    EXPECT_EQ(pulls_of_change().size(), 1u);
  }
}

// The unknown outcome was at another snapshot: the branch moved meanwhile, so the
// earlier attempt's commit is not this one's, and the new key names its own branch
// rather than running into the earlier one.
TEST_F(MaterializationFaults, ANewKeyAtAnotherSnapshotDoesNotContinueTheEarlierBranch) {
  fake_.InjectFaultNext(Route::CreatePull, Fault{.after_effect = true, .drop = true});
  auto svc = Service();
  svc->SubmitIntentWithKey(Context::Background(), Body(), "before-move");
  ASSERT_EQ(Record("before-move")->status.Text(), "retryable");
  ASSERT_EQ(fake_.Pulls(kRepo).size(), 1u);
  const std::string earlier = fake_.Pulls(kRepo)[0].head_ref;
  head_ = fake_.CommitFiles(kRepo, "main", {{"README.md", "moved\n"}});
  auto second = svc->SubmitIntentWithKey(Context::Background(), Body(), "after-move");
  EXPECT_EQ(second.decision, core::Decision::kAdmitted) << second.reason;
  EXPECT_NE(second.created_branch, earlier);
}

// Too little of the deadline left where materialization would start, or a request
// already ended: nothing is started, nothing stored, and the agent is told to retry.
TEST_F(MaterializationFaults, NoMaterializationStartsTooCloseToTheDeadline) {
  auto svc = Service(30s);
  auto late = svc->SubmitIntentWithKey(Context::Background().WithTimeout(20s), Body(), "late");
  EXPECT_EQ(late.decision, core::Decision::kError);
  EXPECT_EQ(late.reject_stage, core::RejectStage::kMaterialization);
  EXPECT_EQ(late.reason, "materialization was not started: less than 30s left before the request deadline");
  EXPECT_EQ(late.request_status, core::RequestStatus::kFailedBeforeImpact);
  EXPECT_EQ(late.next_action.Text(), "retry_after_backoff");
  EXPECT_EQ(late.next_action.Retryable(), std::optional<bool>(true));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_FALSE(Record("late"));

  auto again = svc->SubmitIntentWithKey(Context::Background().WithTimeout(60s), Body(), "late");
  EXPECT_EQ(again.decision, core::Decision::kAdmitted) << again.reason;
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
}

}  // namespace
}  // namespace gw::gateway::materialization_faults_test

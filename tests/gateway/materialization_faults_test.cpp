// The single-write road wired as start-up wires it (GitHub adapter, SQLite store)
// against a fake GitHub that loses answers and stalls after it has acted: no stored
// record claims less than GitHub holds, and no retry under the same key opens a
// second pull request.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/admission.hpp"
#include "app/service.hpp"
#include "core/gocompat.hpp"
#include "gateway/github_adapters.hpp"
#include "gateway_fixtures.hpp"
#include "github/adapter.hpp"
#include "store/store.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::Route;

constexpr std::string_view kRepo = "acme/widgets";
constexpr std::string_view kPolicyText = "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n";

class MaterializationFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Install(kRepo);
    head_ = fake_.SeedBranch(kRepo, "main", {{".github/corvane.yaml", std::string(kPolicyText)}});
    github::ClientOptions o;
    o.api_base = fake_.BaseURL();
    auto app =
        github::internal::NewGitHubAppAdapterWithOptions(fake_.app_id(), fakes::SharedTestKeys().private_pkcs1_pem, o);
    ASSERT_TRUE(app) << app.error().Message();
    adapter_ = WrapGitHubAppAdapter(*app);
    auto s = store::NewSQLiteStore(tmp_ / "state.db");
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    auto admission = app::NewRepoAllowlistAdmission(kRepo);
    ASSERT_TRUE(admission);
    admission_ = std::make_shared<app::RepoAllowlistAdmission>(*admission);
  }
  void TearDown() override {
    if (store_) store_->Close();
  }

  std::shared_ptr<app::IntentService> Service(std::chrono::nanoseconds margin = 30s) const {
    app::IntentServiceConfig config;
    config.materialization_deadline_margin = margin;
    return app::NewIntentServiceWithConfig(adapter_, adapter_, adapter_, store_, admission_, config);
  }

  std::string Body(std::string_view payload = "page\n") const {
    return R"({"operation":"write","target_repo":")" + std::string(kRepo) +
           R"(","target_branch":"main","snapshot_hash":")" + head_ +
           R"(","file_path":"docs/new.md","source_state":"absent","payload":")" + gocompat::EncodeBase64Std(payload) +
           R"("})";
  }

  // Calls that leave something on GitHub.
  size_t Writes() const {
    return fake_.CallCount(Route::CreateBlob) + fake_.CallCount(Route::CreateTree) +
           fake_.CallCount(Route::CreateCommit) + fake_.CallCount(Route::CreateRef) +
           fake_.CallCount(Route::CreatePull) + fake_.CallCount(Route::UpdatePull);
  }
  std::optional<core::IdempotencyRecord> Record(std::string_view key) const {
    auto r = store_->FindExisting(Context::Background(), std::string(key));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  fakes::FakeGitHub fake_;
  testing::TempDir tmp_;
  std::string head_;
  std::shared_ptr<GatewayGitHubAdapter> adapter_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<app::RepoAdmission> admission_;
};

// GitHub made the pull request (or the branch) but its answer was lost, came back
// as a 5xx, or never came within the client's limits. The first answer says retry;
// the retry under the same key finds the branch and pull request and is admitted.
TEST_F(MaterializationFaults, ALostAnswerIsRetriedOntoTheSameBranchAndPullRequest) {
  struct Case {
    const char* name;
    Route route;
    Fault fault;
  } cases[] = {
      {"pull request answer dropped", Route::CreatePull, {.after_effect = true, .drop = true}},
      {"5xx after the pull request", Route::CreatePull, {.status = 502, .after_effect = true}},
      {"branch answer dropped", Route::CreateRef, {.after_effect = true, .drop = true}},
      {"read-back of the pull request fails", Route::GetPull, {.status = 500}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Body("page " + std::to_string(n) + "\n");
    const std::string key = "lost-" + std::to_string(n++);
    const size_t pulls_before = fake_.Pulls(kRepo).size();
    fake_.InjectFaultNext(c.route, c.fault);
    auto svc = Service();

    auto first = svc->SubmitIntentWithKey(Context::Background(), body, key);
    EXPECT_EQ(first.decision, core::Decision::kError) << first.reason;
    EXPECT_EQ(first.required_next_action, "retry_after_backoff");
    EXPECT_EQ(first.retryable, std::optional<bool>(true));
    EXPECT_EQ(first.human_intervention_required, std::optional<bool>(false));
    auto stored = Record(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "retryable");

    auto retry = svc->SubmitIntentWithKey(Context::Background(), body, key);
    EXPECT_EQ(retry.decision, core::Decision::kAdmitted) << retry.reason;
    EXPECT_EQ(retry.required_next_action, "review_pull_request");
    auto pulls = fake_.Pulls(kRepo);
    ASSERT_EQ(pulls.size(), pulls_before + 1);  // the first attempt's pull request, no second one
    EXPECT_EQ(retry.pull_request_number, pulls.back().number);
    EXPECT_EQ(Record(key)->status, "admitted");

    // From now on the key is answered from its record.
    const size_t writes = Writes();
    EXPECT_EQ(svc->SubmitIntentWithKey(Context::Background(), body, key).decision, core::Decision::kReused);
    EXPECT_EQ(Writes(), writes);
  }
}

// A failure before anything a retry could find was written stays final.
TEST_F(MaterializationFaults, AFailureBeforeTheBranchIsFinal) {
  fake_.InjectFaultNext(Route::CreateCommit, Fault{.status = 500});
  auto svc = Service();
  auto first = svc->SubmitIntentWithKey(Context::Background(), Body(), "early");
  EXPECT_EQ(first.decision, core::Decision::kError);
  EXPECT_EQ(first.required_next_action, "");
  EXPECT_EQ(Record("early")->status, "blocked");
  const size_t writes = Writes();
  EXPECT_EQ(svc->SubmitIntentWithKey(Context::Background(), Body(), "early").decision, core::Decision::kError);
  EXPECT_EQ(Writes(), writes);
  EXPECT_TRUE(fake_.Pulls(kRepo).empty());
}

// GitHub stalls on the pull request until the request's deadline has passed. The
// materialization still runs to its end, its record is stored, and the retry is
// answered from it with no second GitHub write.
TEST_F(MaterializationFaults, AStallPastTheDeadlineStillStoresTheOutcome) {
  fake_.InjectFaultNext(Route::CreatePull, Fault{.delay = 1500ms, .after_effect = true});
  auto svc = Service(100ms);
  auto first = svc->SubmitIntentWithKey(Context::Background().WithTimeout(800ms), Body(), "stalled");
  EXPECT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  auto stored = Record("stalled");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "admitted");
  EXPECT_EQ(fake_.CheckRuns(kRepo).size(), 1u);  // published as well

  const size_t writes = Writes();
  auto retry = svc->SubmitIntentWithKey(Context::Background(), Body(), "stalled");
  EXPECT_EQ(retry.decision, core::Decision::kReused);
  EXPECT_EQ(retry.pull_request_number, first.pull_request_number);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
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
  EXPECT_EQ(late.required_next_action, "retry_after_backoff");
  EXPECT_EQ(late.retryable, std::optional<bool>(true));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_FALSE(Record("late"));

  auto again = svc->SubmitIntentWithKey(Context::Background().WithTimeout(60s), Body(), "late");
  EXPECT_EQ(again.decision, core::Decision::kAdmitted) << again.reason;
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
}

}  // namespace
}  // namespace gw::gateway

// GitHub's answers believed only for what they prove, on the roads wired as
// start-up wires them (GitHub adapter, SQLite store) against the fake GitHub: a
// tree answer without its entries is no absence, a read sent off the API host is
// no word of GitHub's, and an answer that never ends holds no change past the
// bound of one call.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "support/gateway_stack.hpp"

namespace gw::gateway::believed_answers_test {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::Route;
using Json = nlohmann::json;

constexpr std::string_view kRepo = fakes::kStackRepo;

bool AsksForARetry(const core::EvidenceResult& e) {
  return e.next_action.Text() == "retry_after_backoff" && e.next_action.Retryable() == std::optional<bool>(true) &&
         e.next_action.NeedsPerson() == std::optional<bool>(false);
}

std::string Describe(const core::EvidenceResult& e) {
  return fmt::format("{} {} [{}] ({})", e.decision.Text(), e.reject_stage.Text(), e.next_action.Text(), e.reason);
}

class BelievedAnswers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(stack_.SetUpError(), ""); }

  std::string WriteBody(std::string_view path, std::string_view snapshot) const {
    return Json{{"operation", "write"},
                {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},
                {"snapshot_hash", std::string(snapshot)},
                {"file_path", std::string(path)},
                {"source_state", "absent"},
                {"payload", gocompat::EncodeBase64Std("overwritten\n")}}
        .dump();
  }
  std::string WriteSetBody(std::string_view path, std::string_view snapshot) const {
    return Json{{"operation", "write_set"},
                {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},
                {"snapshot_hash", std::string(snapshot)},
                {"changes", Json::array({{{"file_path", "docs/fresh.md"},
                                          {"source_state", "absent"},
                                          {"payload", gocompat::EncodeBase64Std("fresh\n")}},
                                         {{"file_path", std::string(path)},
                                          {"source_state", "absent"},
                                          {"payload", gocompat::EncodeBase64Std("overwritten\n")}}})}}
        .dump();
  }
  std::optional<core::IdempotencyRecord> Record(std::string_view key) const {
    auto r = stack_.store->FindExisting(Context::Background(), std::string(key));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  fakes::GatewayStack stack_;
  fakes::FakeGitHub& fake_ = stack_.fake;
};

// The agent calls a file absent that is there, and GitHub's tree read answers
// without its entries: nothing is written, the answer asks for a retry, and once
// GitHub answers whole the file is found and nothing overwrites it.
TEST_F(BelievedAnswers, ATreeAnswerWithoutEntriesIsNoAbsence) {
  const std::string snapshot = fake_.CommitFiles(kRepo, "main", {{"docs/kept.md", "kept\n"}});
  for (const std::string_view answer : {"{}", R"({"sha":"x"})", R"({"sha":"x","tree":"oops"})"}) {
    for (const bool write_set : {false, true}) {
      SCOPED_TRACE(fmt::format("{} answering {}", write_set ? "write set" : "write", answer));
      const std::string body = write_set ? WriteSetBody("docs/kept.md", snapshot) : WriteBody("docs/kept.md", snapshot);
      const std::string key = write_set ? "" : fmt::format("tree-{}", answer.size());
      fake_.ClearFaults();
      fake_.InjectFault(Route::GetTree, 0, Fault{.status = 200, .body = std::string(answer)});
      const size_t writes = stack_.Writes();
      const auto first = stack_.service->SubmitIntentWithKey(fakes::GatewayStack::RunnerContext(), body, key);
      EXPECT_NE(first.decision, core::Decision::kAdmitted) << Describe(first);
      EXPECT_TRUE(AsksForARetry(first)) << Describe(first);
      EXPECT_EQ(stack_.Writes(), writes);
      if (!write_set) {
        auto stored = Record(key);
        if (stored) {
          EXPECT_EQ(stored->status.Text(), "retryable");
        }
      }

      fake_.ClearFaults();
      const auto again = stack_.service->SubmitIntentWithKey(fakes::GatewayStack::RunnerContext(), body, key);
      EXPECT_NE(again.decision, core::Decision::kAdmitted) << Describe(again);
      EXPECT_EQ(stack_.Writes(), writes);
      EXPECT_EQ(fake_.FileAt(kRepo, *fake_.BranchHead(kRepo, "main"), "docs/kept.md"), "kept\n");
    }
  }
}

// The policy read redirected to github.com got github.com's answer, not GitHub's
// word on the policy file: no verdict, nothing stored as final.
TEST_F(BelievedAnswers, APolicyReadRedirectedOffTheHostIsNoVerdict) {
  fake_.InjectFault(Route::GetContents, 0,
                    fakes::github_answers::Redirect(301, "https://github.com/acme/widgets/blob/main/.github/x"));
  const auto first =
      stack_.service->SubmitIntentWithKey(Context::Background(), WriteBody("docs/new.md", stack_.head), "off-host");
  EXPECT_TRUE(AsksForARetry(first)) << Describe(first);
  EXPECT_EQ(first.reason.find("policy file missing"), std::string::npos) << first.reason;
  auto stored = Record("off-host");
  if (stored) {
    EXPECT_EQ(stored->status.Text(), "retryable");
  }
  EXPECT_EQ(stack_.Writes(), 0u);

  fake_.ClearFaults();
  const auto again =
      stack_.service->SubmitIntentWithKey(Context::Background(), WriteBody("docs/new.md", stack_.head), "off-host");
  EXPECT_EQ(again.decision, core::Decision::kAdmitted) << Describe(again);
}

// GitHub answers the blob upload one byte per half the no-progress limit, for
// ever. The single write's effect runs past the request's own deadline, but each
// call is bounded as a whole: the write answers retryable within the bound, and
// the same change sent meanwhile under a new key is answered, not held behind it.
TEST(BelievedAnswersBounds, ADrippingAnswerHoldsNoChangePastTheCallBound) {
  fakes::GatewayStack::Options o;
  o.stall_timeout = 400ms;
  o.call_timeout = 1500ms;
  fakes::GatewayStack stack(o);
  ASSERT_EQ(stack.SetUpError(), "");
  std::promise<void> dripping;
  Fault drip{.status = 201, .body = std::string(600, ' ') + "{}", .drip = 200ms};
  drip.before_answer = [&dripping] { dripping.set_value(); };
  stack.fake.InjectFaultNext(Route::CreateBlob, drip);
  const std::string body = Json{{"operation", "write"},
                                {"target_repo", std::string(kRepo)},
                                {"target_branch", "main"},
                                {"snapshot_hash", stack.head},
                                {"file_path", "docs/new.md"},
                                {"source_state", "absent"},
                                {"payload", gocompat::EncodeBase64Std("page\n")}}
                               .dump();

  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] {
    return stack.service->SubmitIntentWithKey(Context::Background().WithTimeout(60s), body, "dripping");
  });
  dripping.get_future().wait();
  const auto second = stack.service->SubmitIntentWithKey(Context::Background().WithTimeout(60s), body, "new-key");
  const auto second_took = std::chrono::steady_clock::now() - start;
  const auto answer = first.get();
  const auto first_took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(AsksForARetry(answer)) << Describe(answer);
  EXPECT_LT(first_took, 10s) << "the drip lasts two minutes";
  EXPECT_FALSE(second.next_action.Text().empty()) << Describe(second);
  EXPECT_LT(second_took, 10s);
  EXPECT_LE(stack.fake.Pulls(kRepo).size(), 1u);
}

}  // namespace
}  // namespace gw::gateway::believed_answers_test

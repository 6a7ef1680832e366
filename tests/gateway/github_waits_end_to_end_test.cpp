// GitHub's waits kept by the whole gateway for every agent: a fleet on two
// installations over real HTTP, against the fake GitHub.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end_fixture.hpp"

namespace gw::gateway::github_waits_end_to_end_test {
namespace {

using e2e::Answer;
using e2e::kRepo;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kOtherRepo = "acme/gadgets";

// How one agent fared: its answers in order, each with its Retry-After.
struct AgentRun {
  std::vector<std::string> decisions;
  std::vector<std::string> waits;
  bool Admitted() const { return !decisions.empty() && decisions.back() == "Admitted"; }
};

class GitHubWaitsTest : public e2e::EndToEndTest {
 protected:
  GitHubWaitsTest() { extra_env_["CORVANE_ALLOWED_REPOS"] = std::string(kRepo) + "," + std::string(kOtherRepo); }

  void SetUp() override {
    other_installation_ = fake_.Install(kOtherRepo);
    other_head_ = fake_.SeedBranch(kOtherRepo, "main", {{".github/corvane.yaml", std::string(e2e::kPolicyText)}});
    ASSERT_NO_FATAL_FAILURE(EndToEndTest::SetUp());
    installation_ = fake_.Install(kRepo, 4201);  // known to the test; nothing looked it up yet
    auto token = CreateScopedSubmitAPIKey(ctx_, ApiKeyStateStoreFor(server_->store).get(),
                                          server_->authorizer->Pepper(), kOtherRepo, {"main"}, "other");
    ASSERT_TRUE(token) << token.error().Message();
    other_token_ = *token;
    ASSERT_TRUE(server_->authorizer->Reload(ctx_));
  }

  Json IntentFor(std::string_view repo, const std::string& path) const {
    Json j = Intent(path, "# " + path + "\n", repo == kRepo ? head_ : other_head_);
    j["target_repo"] = std::string(repo);
    return j;
  }

  // The calls GitHub has seen for an installation: its repository's (the lookup
  // among them) and its token exchanges.
  size_t CallsFor(std::string_view repo, int64_t installation) const {
    const std::string prefix = "/repos/" + std::string(repo) + "/";
    const std::string exchange = "/app/installations/" + std::to_string(installation) + "/access_tokens";
    return static_cast<size_t>(std::ranges::count_if(
        fake_.Calls(), [&](const fakes::RecordedCall& c) { return c.path.starts_with(prefix) || c.path == exchange; }));
  }

  // An agent that sends one intent under one key until it is admitted, waiting
  // the answer's Retry-After (at least 0.2 s) after a retryable one.
  AgentRun RunAgent(const std::string& token, const Json& intent, const std::string& key) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    const httplib::Headers headers{{"Authorization", "Bearer " + token}, {"X-Idempotency-Key", key}};
    AgentRun run;
    for (int tries = 0; tries < 6 && !run.Admitted(); ++tries) {
      auto res = c.Post("/api/v1/submit", headers, intent.dump(), "application/json");
      if (!res) break;
      const Json body = Json::parse(res->body, nullptr, false);
      run.decisions.push_back(body.is_object() ? body.value("decision", "") : "");
      run.waits.push_back(res->get_header_value("Retry-After"));
      if (!body.is_object() || !body.value("retryable", false)) break;
      const std::chrono::seconds named(run.waits.back().empty() ? 0 : std::stoll(run.waits.back()));
      std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(named, 200ms));
    }
    return run;
  }

  int64_t installation_ = 0, other_installation_ = 0;
  std::string other_head_;
  std::string other_token_;
};

// GitHub answers one call of installation A 429 with Retry-After 5: no call
// for A reaches GitHub until the 5 s have passed, whoever sends; B is served as
// usual meanwhile; and every agent's effect ends with one pull request.
TEST_F(GitHubWaitsTest, AFleetKeepsTheWaitGitHubNamedForOneInstallation) {
  fake_.InjectFaultNext(fakes::Route::GetRef, fakes::github_answers::TooManyRequests(5));
  // Agent a0's first try; the fleet's a0 sends it again at once.
  Answer first = Submit(IntentFor(kRepo, "docs/a0.md"), "<token>", "a0");
  const Clock::time_point named_at = Clock::now();
  ASSERT_TRUE(first.body.value("retryable", false)) << first.raw;
  EXPECT_EQ(first.body.value("required_next_action", ""), "retry_after_backoff");
  EXPECT_EQ(first.retry_after, "5");
  const size_t seen_for_a = CallsFor(kRepo, installation_);

  constexpr int kAgents = 8;  // on each installation
  std::vector<AgentRun> runs(2 * kAgents);
  std::vector<std::thread> fleet;
  for (int i = 0; i < 2 * kAgents; ++i) {
    const bool on_a = i < kAgents;
    const std::string name = (on_a ? "a" : "b") + std::to_string(i % kAgents);
    fleet.emplace_back([&, i, on_a, name] {
      runs[i] =
          RunAgent(on_a ? token_ : other_token_, IntentFor(on_a ? kRepo : kOtherRepo, "docs/" + name + ".md"), name);
    });
  }
  std::this_thread::sleep_until(named_at + 4500ms);
  EXPECT_EQ(CallsFor(kRepo, installation_), seen_for_a) << "GitHub saw calls for A during its wait";
  for (auto& t : fleet) t.join();

  for (int i = 0; i < 2 * kAgents; ++i) {
    SCOPED_TRACE(i);
    const AgentRun& run = runs[i];
    ASSERT_TRUE(run.Admitted()) << ::testing::PrintToString(run.decisions);
    if (i < kAgents) {
      // Told to wait what was left of the 5 s, then admitted.
      EXPECT_EQ(run.decisions.size(), 2u) << ::testing::PrintToString(run.decisions);
      const int told = std::stoi(run.waits.front().empty() ? "0" : run.waits.front());
      EXPECT_GE(told, 1);
      EXPECT_LE(told, 5);
    } else {
      EXPECT_EQ(run.decisions.size(), 1u) << "B is not held: " << ::testing::PrintToString(run.decisions);
    }
  }
  for (std::string_view repo : {kRepo, kOtherRepo}) {
    std::map<std::string, int> pulls;
    for (const auto& pr : fake_.Pulls(repo)) pulls[pr.title]++;
    EXPECT_EQ(pulls.size(), static_cast<size_t>(kAgents)) << repo;
    for (const auto& [title, n] : pulls) EXPECT_EQ(n, 1) << title;
  }
}

}  // namespace
}  // namespace gw::gateway::github_waits_end_to_end_test

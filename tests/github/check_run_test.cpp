/*
 * Checks how an admission verdict turns into a GitHub check run: which conclusion a decision maps
 * to, what the title and summary say, which commit the run is attached to, and which errors come
 * back when it cannot be made. Each fixture test builds an intent and blocked evidence, changes
 * the fields it is about, calls PublishVerdict on the fixture's adapter, and reads the result back
 * from the fake server. Stored runs and recorded calls pile up in the fake within a test, so later
 * assertions depend on the order of calls and on ClearCalls.
 */
#include "github/internal/check_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/outcome_enums.hpp"
#include "evidence/render.hpp"
#include "github/internal/single_write.hpp"
#include "github_status.hpp"
#include "write_fixture.hpp"

namespace gw::github {
namespace {

using fakes::Fault;
using fakes::Route;
using testing::kRepo;

class PublishVerdictTest : public testing::WriteFixture {
 protected:
  core::StructuredIntent Intent() const { return Change().intent; }
  // Builds new evidence on each call, so a test or loop round can change a field without affecting
  // the next. Tests that leave the head alone expect the run on the intent's snapshot.
  core::EvidenceResult Blocked() const {
    core::EvidenceResult ev = gw::testing::Evidence(core::Decision::kBlocked, core::RejectStage::kPolicyScope,
                                                    "path is not allowed by policy");
    ev.intent_id = "0123456789abcdef0123456789abcdef";
    ev.request_status = core::RequestStatus::kBlocked;
    return ev;
  }
};

// Names match exactly: "blocked" in lower case and " Blocked " with spaces both give "neutral",
// the same as an unknown name, so a misspelt decision reads neither as a pass nor as a block.
TEST(CheckConclusionTest, Table) {
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText("Admitted")), "success");
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText("Reused")), "success");
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText("Blocked")), "failure");
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText("Conflict")), "action_required");
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText("Error")), "neutral");
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText("blocked")), "neutral");
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText(" Blocked ")), "neutral");
  EXPECT_EQ(CheckConclusionForDecision(core::DecisionValue::FromText("Unknown")), "neutral");
}

TEST_F(PublishVerdictTest, ConclusionAndTitleByDecision) {
  struct Case {
    std::string decision;
    std::string stage;
    std::string conclusion;
    std::string title;
  };
  // A blank decision is published as Admitted, while " Blocked " keeps its spaces in the title and
  // gets "neutral". Trimming therefore decides only whether the text is blank; it does not repair
  // a name.
  const std::vector<Case> cases = {
      {"", "", "success", "Decision: Admitted (Stage: )"},
      {"  ", "", "success", "Decision: Admitted (Stage: )"},
      {"Admitted", "", "success", "Decision: Admitted (Stage: )"},
      {"Reused", "", "success", "Decision: Reused (Stage: )"},
      {"Blocked", "policy_scope", "failure", "Decision: Blocked (Stage: policy_scope)"},
      {"Conflict", "drift_revalidation", "action_required", "Decision: Conflict (Stage: drift_revalidation)"},
      {"Error", "materialization", "neutral", "Decision: Error (Stage: materialization)"},
      {"blocked", "policy_scope", "neutral", "Decision: blocked (Stage: policy_scope)"},
      {" Blocked ", "policy_scope", "neutral", "Decision:  Blocked  (Stage: policy_scope)"},
  };
  for (const auto& c : cases) {
    auto ev = Blocked();
    ev.decision = core::DecisionValue::FromText(c.decision);
    ev.reject_stage = core::RejectStageValue::FromText(c.stage);
    auto st = adapter->PublishVerdict(ctx, Intent(), ev, "ignored-intent-hash");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Runs from earlier rounds stay in the fake, so the one just published is the last.
    auto runs = fake.CheckRuns(kRepo);
    ASSERT_FALSE(runs.empty());
    const auto& run = runs.back();
    EXPECT_EQ(run.conclusion, c.conclusion) << "decision " << c.decision;
    EXPECT_EQ(run.output_title, c.title) << "decision " << c.decision;
  }
}

TEST_F(PublishVerdictTest, BlockedBeforeMaterializationGoesOnTheSnapshot) {
  auto intent = Intent();
  auto ev = Blocked();
  // completed_at holds whole seconds: a run finished at 12:00:05.9 is written as 12:00:05, which
  // lies before the call began. The two seconds of slack absorb that rounding.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  auto st = adapter->PublishVerdict(ctx, intent, ev, "");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The exact route list shows that the head SHA came from the intent: no branch or commit was
  // read to find it.
  EXPECT_EQ(Routes(),
            (std::vector<Route>{Route::GetInstallation, Route::CreateInstallationToken, Route::CreateCheckRun}));
  auto runs = fake.CheckRuns(kRepo);
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.name, "Velmora Admission");
  EXPECT_EQ(run.head_sha, head);
  EXPECT_EQ(run.external_id, ev.intent_id);
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.conclusion, "failure");
  EXPECT_EQ(run.output_summary, CheckRunSummary(intent, ev));
  EXPECT_EQ(run.output_summary, evidence::RenderMarkdownEvidenceCard(MaterializationRefFromEvidence(ev), ev, intent));
  // Nothing beyond the listed keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : run.request.items()) keys.push_back(k);
  // Both expected lists are alphabetical because a default nlohmann object iterates in sorted key
  // order, not in the order the keys were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "conclusion", "external_id", "head_sha", "name", "output",
                                            "status"}));
  std::vector<std::string> output_keys;
  for (const auto& [k, v] : run.request["output"].items()) output_keys.push_back(k);
  EXPECT_EQ(output_keys, (std::vector<std::string>{"summary", "title"}));

  ASSERT_TRUE(std::regex_match(run.completed_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << run.completed_at;
  // strptime fills only the fields its format names, so the rest must start at zero. timegm then
  // reads the result as UTC, matching the Z; mktime would shift it by the local time zone.
  std::tm tm{};
  ASSERT_NE(strptime(run.completed_at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_GE(at, before);
  EXPECT_LE(at, std::chrono::system_clock::now() + std::chrono::seconds(2));
}

TEST_F(PublishVerdictTest, EvidenceHeadWinsOverSnapshot) {
  // A second commit gives a SHA different from the snapshot's, so the assertion can tell which
  // source was used. The spaces added around it below must be trimmed off.
  std::string other = fake.CommitFiles(kRepo, "feature", {{"f", "g"}});
  auto ev = Blocked();
  ev.decision = core::Decision::kAdmitted;
  ev.reject_stage = core::RejectStageValue::FromText("");
  ev.head_sha = "  " + other + " ";
  ASSERT_TRUE(adapter->PublishVerdict(ctx, Intent(), ev, "").has_value());
  EXPECT_EQ(fake.CheckRuns(kRepo).at(0).head_sha, other);
}

TEST_F(PublishVerdictTest, NoIntentIDNoExternalIDAndTwiceIsTwoRuns) {
  auto ev = Blocked();
  // A blank id counts as none: the key is left out of the request rather than sent with an empty
  // value.
  ev.intent_id = "  ";
  ASSERT_TRUE(adapter->PublishVerdict(ctx, Intent(), ev, "").has_value());
  // Publishing does not look for an earlier run, so repeating the same verdict adds a second run
  // on the same commit.
  ASSERT_TRUE(adapter->PublishVerdict(ctx, Intent(), ev, "").has_value());
  auto runs = fake.CheckRuns(kRepo);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].request.contains("external_id"));
  EXPECT_EQ(runs[0].head_sha, runs[1].head_sha);
  EXPECT_NE(runs[0].id, runs[1].id);
}

TEST_F(PublishVerdictTest, LongCardIsShortenedNotRefused) {
  auto ev = Blocked();
  ev.reason = std::string(80'000, 'r');
  const std::string whole = CheckRunSummary(Intent(), ev);
  // Guards the premise: if the limit ever grew past this card, the test would no longer exercise
  // shortening.
  ASSERT_GT(whole.size(), evidence::kMaxCheckRunSummaryBytes);
  auto st = adapter->PublishVerdict(ctx, Intent(), ev, "");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto runs = fake.CheckRuns(kRepo);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_LE(runs[0].output_summary.size(), evidence::kMaxCheckRunSummaryBytes);
  EXPECT_EQ(runs[0].output_summary, evidence::ShortenCheckRunSummary(whole));
  EXPECT_TRUE(runs[0].output_summary.ends_with(evidence::kSummaryShortenedNote));

  // A card that fits goes out whole.
  ASSERT_TRUE(adapter->PublishVerdict(ctx, Intent(), Blocked(), "").has_value());
  EXPECT_EQ(fake.CheckRuns(kRepo).back().output_summary, CheckRunSummary(Intent(), Blocked()));
}

TEST_F(PublishVerdictTest, Failures) {
  auto intent = Intent();
  // With neither an evidence head nor a snapshot there is no commit to attach the run to. The
  // refusal comes after the installation lookup but before a token is requested.
  intent.snapshot_hash = " ";
  auto no_head = adapter->PublishVerdict(ctx, intent, Blocked(), "");
  ASSERT_FALSE(no_head.has_value());
  EXPECT_EQ(no_head.error().Message(), "snapshot hash is required for check run head SHA");
  EXPECT_EQ(Routes(), (std::vector<Route>{Route::GetInstallation})) << "looked up, nothing created";

  intent = Intent();
  intent.target_repo = "acme/wid gets";
  // The earlier lookup was recorded too; clearing it lets the zero below prove that a malformed
  // repository name is refused before anything is sent.
  fake.ClearCalls();
  EXPECT_EQ(adapter->PublishVerdict(ctx, intent, Blocked(), "").error().Message(),
            "target repo must use owner/repo format: \"acme/wid gets\"");
  EXPECT_EQ(fake.TotalCalls(), 0u);

  fake.InjectFaultNext(Route::CreateCheckRun, Fault{403, R"({"message":"Resource not accessible by integration"})"});
  auto denied = adapter->PublishVerdict(ctx, Intent(), Blocked(), "");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), "create evidence check run for acme/widgets@" + head +
                                          ": POST /repos/acme/widgets/check-runs: 403 Resource not accessible by "
                                          "integration");
  // The status stays readable through the added "create evidence check run" context, so callers
  // need not parse the text.
  EXPECT_TRUE(IsGitHubStatus(denied.error(), 403));
  ExpectNoCredentials(denied.error().Message());
  EXPECT_TRUE(fake.CheckRuns(kRepo).empty());

  // A refused token exchange names neither the JWT nor a token.
  fake.InjectFaultNext(Route::CreateInstallationToken, Fault{401, R"({"message":"Bad credentials"})"});
  auto token = adapter->PublishVerdict(ctx, Intent(), Blocked(), "");
  ASSERT_FALSE(token.has_value());
  ExpectNoCredentials(token.error().Message());
  EXPECT_NE(token.error().Message().find("create evidence check run for acme/widgets@"), std::string::npos)
      << token.error().Message();

  auto [cctx, cancel] = ctx.WithCancel();
  cancel();
  // The context is cancelled before the call, and with the record cleared a zero count means that
  // not even the installation lookup went out.
  fake.ClearCalls();
  EXPECT_TRUE(adapter->PublishVerdict(cctx, Intent(), Blocked(), "").error().Is(ErrContextCanceled()));
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

}  // namespace
}  // namespace gw::github

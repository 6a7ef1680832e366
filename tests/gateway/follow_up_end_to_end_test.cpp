// Follow-ups over real HTTP through the whole gateway against the fake GitHub: a
// write set opens the pull request, a follow-up adds one commit to its branch and
// rewrites only the managed block of its body; the refusals an agent sees, the
// repeat answered from its fingerprint, and the throttle.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "end_to_end_fixture.hpp"
#include "evidence/render.hpp"

namespace gw::gateway::follow_up_end_to_end_test {
namespace {

using e2e::Answer;
using e2e::kRepo;
using Json = nlohmann::json;

class FollowUpEndToEndTest : public e2e::EndToEndTest {
 protected:
  FollowUpEndToEndTest() { extra_env_["ENABLE_WRITE_SET_MATERIALIZATION"] = "true"; }

  void SetUp() override {
    e2e::EndToEndTest::SetUp();
    write_set_ = Json{{"operation", "write_set"},
                      {"target_repo", std::string(kRepo)},
                      {"target_branch", "main"},
                      {"snapshot_hash", head_},
                      {"changes", Json::array({{{"file_path", "docs/one.md"},
                                                {"source_state", "absent"},
                                                {"payload", gocompat::EncodeBase64Std("# One\n")}}})},
                      {"agent_message", "first pass"}};
    Answer opened = Submit(write_set_);
    ASSERT_EQ(opened.status, 200) << opened.raw;
    pr_ = opened.body.value("pull_request_number", int64_t{0});
    pr_head_ = opened.body.value("head_sha", "");
    branch_ = opened.body.value("created_branch", "");
    ASSERT_GT(pr_, 0);
  }

  Json FollowUp(std::string path, const std::string& expected_head = "", int64_t pr = 0) const {
    return Json{{"operation", "update_gateway_pr_write_set"},
                {"target_repo", std::string(kRepo)},
                {"parent_pr_number", pr == 0 ? pr_ : pr},
                {"expected_parent_head_commit", expected_head.empty() ? pr_head_ : expected_head},
                {"changes", Json::array({{{"file_path", std::move(path)},
                                          {"source_state", "absent"},
                                          {"payload", gocompat::EncodeBase64Std("# Two\n")}}})},
                {"agent_message", "second pass"}};
  }

  // The answer to a change whose pull request is no longer its home: a way on,
  // no person needed, the pull request named, nothing written since ClearCalls.
  void ExpectNotReused(const Answer& a, std::string_view action, const std::string& reason) const {
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("decision", ""), "Conflict");
    EXPECT_EQ(a.body.value("reject_stage", ""), "branch_integrity_mismatch");
    EXPECT_EQ(a.body.value("required_next_action", ""), action);
    EXPECT_FALSE(a.body.value("retryable", true));
    EXPECT_FALSE(a.body.value("human_intervention_required", true));
    EXPECT_FALSE(a.body.value("reused_existing_pr", true));
    EXPECT_EQ(a.body.value("pull_request_number", int64_t{0}), pr_);
    EXPECT_EQ(a.body.value("reason", ""), reason);
    for (auto route : {fakes::Route::CreateRef, fakes::Route::UpdateRef, fakes::Route::CreateCommit,
                       fakes::Route::CreatePull, fakes::Route::UpdatePull}) {
      EXPECT_EQ(fake_.CallCount(route), 0u) << fakes::RouteName(route);
    }
  }

  Json write_set_;
  int64_t pr_ = 0;
  std::string pr_head_, branch_;
};

// The gateway's own follow-ups move the parent write set's record with its branch:
// the write set sent again is answered from its record with the head they made. A
// commit from anywhere else is still a mismatch.
TEST_F(FollowUpEndToEndTest, TheParentWriteSetSentAgainNamesTheHeadItsFollowUpsMade) {
  Answer first = Submit(FollowUp("docs/two.md"));
  ASSERT_EQ(first.status, 200) << first.raw;
  Answer second = Submit(FollowUp("docs/three.md", first.body.value("head_sha", "")));
  ASSERT_EQ(second.status, 200) << second.raw;
  const std::string head = second.body.value("head_sha", "");

  Answer again = Submit(write_set_);
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.value("decision", ""), "Reused");
  EXPECT_EQ(again.body.value("head_sha", ""), head);
  EXPECT_EQ(again.body.value("pull_request_number", int64_t{0}), pr_);

  fake_.CommitFiles(kRepo, branch_, {{"docs/human.md", "pushed by a human\n"}});
  Answer moved = Submit(write_set_);
  EXPECT_EQ(moved.status, 409) << moved.raw;
  EXPECT_EQ(moved.body.value("reject_stage", ""), "branch_integrity_mismatch");
  EXPECT_TRUE(moved.body.value("human_intervention_required", false));
}

// "Reused" says the pull request is the home of the change: once a follow-up has
// changed one of its files, the same write set (sent again, or rebuilt on a newer
// base) is told so, with a way on, and nothing is written.
TEST_F(FollowUpEndToEndTest, AWriteSetWhosePullRequestNoLongerHoldsItIsNotReused) {
  Json rewrite = FollowUp("docs/one.md");
  rewrite["changes"][0]["source_state"] = "present";
  rewrite["changes"][0]["read_blob_sha"] = fakes::FakeGitHub::BlobSHA("# One\n");
  Answer changed = Submit(rewrite);
  ASSERT_EQ(changed.status, 200) << changed.raw;
  const std::string head = changed.body.value("head_sha", "");

  auto expect_not_reused = [&](const Json& doc) {
    fake_.ClearCalls();
    Answer again = Submit(doc);
    ExpectNotReused(again, "re_read_parent_pr",
                    fmt::format("pull request #{} has changed since it was opened for this change: its head \"{}\" "
                                "no longer holds the requested content of docs/one.md; send a follow-up onto it, or "
                                "close it and send a changed request",
                                pr_, head));
    EXPECT_EQ(again.body.value("head_sha", ""), head);
  };
  expect_not_reused(write_set_);
  Json rebuilt = write_set_;
  fake_.CommitFiles(kRepo, "main", {{"docs/elsewhere.md", "moved on\n"}});
  rebuilt["snapshot_hash"] = fake_.BranchHead(kRepo, "main").value_or("");
  expect_not_reused(rebuilt);
}

// A closed pull request is no dead end: the same change is told to re-open it (or
// send a different change), and once re-opened it is reused again.
TEST_F(FollowUpEndToEndTest, AWriteSetWhosePullRequestWasClosedSaysHowToGoOn) {
  fake_.SetPullState(kRepo, pr_, "closed");
  fake_.ClearCalls();
  Answer closed = Submit(write_set_);
  ExpectNotReused(closed, "reopen_pull_request",
                  fmt::format("pull request #{} opened for this change is closed: re-open it to continue with it; a "
                              "different change opens a new pull request",
                              pr_));
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);

  fake_.SetPullState(kRepo, pr_, "open");
  Answer reopened = Submit(write_set_);
  EXPECT_EQ(reopened.status, 200) << reopened.raw;
  EXPECT_EQ(reopened.body.value("decision", ""), "Reused");
  EXPECT_EQ(reopened.body.value("required_next_action", ""), "review_reused_pull_request");
}

TEST_F(FollowUpEndToEndTest, AddsOneCommitAndRewritesOnlyTheManagedBlock) {
  const std::string block = fake_.Pull(kRepo, pr_)->body;
  const std::string human_before = "Reviewer notes: please keep.\n\n";
  const std::string human_after = "\n\n<details>footer by a human</details>\n";
  fake_.SetPullBody(kRepo, pr_, human_before + block + human_after);

  Answer a = Submit(FollowUp("docs/two.md"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Admitted");
  EXPECT_EQ(a.body.value("request_status", ""), "followup_completed");
  EXPECT_EQ(a.body.value("required_next_action", ""), "review_updated_pull_request");
  EXPECT_EQ(a.body.value("base_sha", ""), pr_head_);
  EXPECT_EQ(a.body.value("created_branch", ""), branch_);
  EXPECT_EQ(a.body.value("target_branch", ""), "main");
  const std::string new_head = a.body.value("head_sha", "");
  EXPECT_EQ(fake_.BranchHead(kRepo, branch_), new_head);
  auto commit = fake_.Commit(kRepo, new_head);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->parents, std::vector<std::string>{pr_head_});
  EXPECT_EQ(commit->message, "Velmora follow-up update for PR #" + std::to_string(pr_));
  EXPECT_EQ(fake_.FileAt(kRepo, new_head, "docs/two.md"), "# Two\n");
  EXPECT_EQ(fake_.FileAt(kRepo, new_head, "docs/one.md"), "# One\n");

  const std::string body = fake_.Pull(kRepo, pr_)->body;
  ASSERT_EQ(body.rfind(human_before, 0), 0u) << body;
  // The human footer keeps its bytes; only the surrounding blank lines are the splice's.
  EXPECT_TRUE(body.ends_with("<!-- corvane-pr-body:end -->\n\n<details>footer by a human</details>\n")) << body;
  EXPECT_NE(body.find(new_head), std::string::npos) << body;
  EXPECT_NE(body.find("second pass"), std::string::npos) << body;
  EXPECT_EQ(body.find("first pass"), std::string::npos) << body;
  EXPECT_TRUE(fake_.CheckRuns(kRepo).empty());
}

// The ref update is applied, but its answer is lost, is a 5xx, or stalls past the
// client's limit: the branch is read back, and the follow-up completes as admitted
// with its commit on the pull request and its block in the body once.
class FollowUpLostAnswerTest : public FollowUpEndToEndTest {
 protected:
  FollowUpLostAnswerTest() { app_limits_.stall_timeout = std::chrono::milliseconds(300); }
};

TEST_F(FollowUpLostAnswerTest, RefUpdateAppliedWithoutAnAnswerCompletes) {
  struct Case {
    const char* name;
    fakes::Fault fault;
  } cases[] = {
      {"answer dropped", {.after_effect = true, .drop = true}},
      {"5xx after the update", {.status = 502, .after_effect = true}},
      {"stall past the limit", {.delay = std::chrono::milliseconds(1500), .after_effect = true}},
  };
  std::string expected = pr_head_;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.InjectFaultNext(fakes::Route::UpdateRef, c.fault);
    const std::string path = "docs/lost-" + std::to_string(++n) + ".md";
    Answer a = Submit(FollowUp(path, expected));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body.value("decision", ""), "Admitted");
    EXPECT_EQ(a.body.value("request_status", ""), "followup_completed");
    const std::string head = a.body.value("head_sha", "");
    EXPECT_EQ(fake_.BranchHead(kRepo, branch_), head);
    auto commit = fake_.Commit(kRepo, head);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->parents, std::vector<std::string>{expected});
    EXPECT_EQ(fake_.FileAt(kRepo, head, path), "# Two\n");
    const std::string body = fake_.Pull(kRepo, pr_)->body;
    EXPECT_NE(body.find(head), std::string::npos) << body;
    const std::string end_marker = "<!-- corvane-pr-body:end -->";
    ASSERT_NE(body.find(end_marker), std::string::npos) << body;
    EXPECT_EQ(body.find(end_marker, body.find(end_marker) + 1), std::string::npos) << "one block: " << body;
    EXPECT_EQ(fake_.CallCount(fakes::Route::UpdateRef), size_t(n)) << "the update went out once";
    expected = head;
  }
}

// The ref update is applied but its answer is lost, and the read-back of the branch
// fails too: the first answer is only "retry". The identical retry finds the branch at
// the first attempt's own commit and carries it on: the body gets its block, the
// parent record moves, the answer is Admitted, and nothing is written twice.
TEST_F(FollowUpLostAnswerTest, RetryAfterAnUnconfirmedUpdateFindsItsOwnCommitAndCompletes) {
  fake_.InjectFaultNext(fakes::Route::UpdateRef,
                        fakes::Fault{.after_effect = true, .drop = true, .before_answer = [this] {
                                       fake_.InjectFaultNext(fakes::Route::GetRef, fakes::Fault{.status = 500});
                                     }});
  const Json follow_up = FollowUp("docs/two.md");
  Answer first = Submit(follow_up);
  EXPECT_EQ(first.body.value("decision", ""), "Error") << first.raw;
  EXPECT_EQ(first.body.value("required_next_action", ""), "retry_after_backoff");
  EXPECT_TRUE(first.body.value("retryable", false));
  EXPECT_FALSE(first.body.value("human_intervention_required", true));
  const std::string moved = fake_.BranchHead(kRepo, branch_).value_or("");
  ASSERT_NE(moved, pr_head_);  // GitHub applied it
  EXPECT_EQ(fake_.Pull(kRepo, pr_)->body.find(moved), std::string::npos);

  Answer retry = Submit(follow_up);
  ASSERT_EQ(retry.status, 200) << retry.raw;
  EXPECT_EQ(retry.body.value("decision", ""), "Admitted");
  EXPECT_EQ(retry.body.value("request_status", ""), "followup_completed");
  EXPECT_EQ(retry.body.value("head_sha", ""), moved);
  EXPECT_EQ(retry.body.value("pull_request_number", int64_t{0}), pr_);
  EXPECT_EQ(fake_.BranchHead(kRepo, branch_), moved);
  EXPECT_EQ(fake_.CallCount(fakes::Route::CreateCommit), 2u) << "the write set's and the first attempt's";
  EXPECT_EQ(fake_.CallCount(fakes::Route::UpdateRef), 1u);
  const std::string body = fake_.Pull(kRepo, pr_)->body;
  EXPECT_NE(body.find(moved), std::string::npos) << body;

  // The parent write set sent again is answered from its record at the new head.
  Answer parent = Submit(write_set_);
  EXPECT_EQ(parent.body.value("decision", ""), "Reused") << parent.raw;
  EXPECT_EQ(parent.body.value("head_sha", ""), moved);
}

// A head past the expected one that this follow-up did not make is a conflict, left
// as it is, even when it looks like the gateway's: the follow-up message on the
// expected head with other files.
TEST_F(FollowUpEndToEndTest, AHeadThisFollowUpDidNotMakeStaysAConflict) {
  const std::string message = "Velmora follow-up update for PR #" + std::to_string(pr_);
  struct Case {
    const char* name;
    std::string path;  // the follow-up's, one per case so that no refusal answers from memory
    fakes::FakeGitHub::FileChanges theirs;
    std::string message;
  } cases[] = {
      {"another follow-up's files", "docs/two.md", {{"docs/three.md", "# Three\n"}}, message},
      {"the same files and another message", "docs/four.md", {{"docs/four.md", "# Two\n"}}, "change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetBranch(kRepo, branch_, pr_head_);
    const std::string theirs = fake_.CommitFiles(kRepo, branch_, c.theirs, c.message);
    Answer a = Submit(FollowUp(c.path));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("reject_stage", ""), "parent_head_revalidation");
    EXPECT_EQ(a.body.value("reason", ""), "parent pull request head changed since expected commit \"" + pr_head_ +
                                              "\"; current head is \"" + theirs + "\"");
    EXPECT_EQ(fake_.BranchHead(kRepo, branch_), theirs);
  }
  EXPECT_EQ(fake_.CallCount(fakes::Route::UpdateRef), 0u);
}

// An update GitHub did not apply, whose outcome the client cannot know, is not a
// verdict: the answer is retryable, and the same follow-up then completes.
TEST_F(FollowUpLostAnswerTest, RefUpdateNotAppliedIsRetryableAndNotRemembered) {
  fake_.InjectFaultNext(fakes::Route::UpdateRef, fakes::Fault{.status = 502});
  Answer a = Submit(FollowUp("docs/two.md"));
  EXPECT_EQ(a.body.value("decision", ""), "Error") << a.raw;
  EXPECT_EQ(a.body.value("required_next_action", ""), "retry_after_backoff");
  EXPECT_TRUE(a.body.value("retryable", false));
  EXPECT_EQ(fake_.BranchHead(kRepo, branch_), pr_head_);

  Answer again = Submit(FollowUp("docs/two.md"));
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.value("decision", ""), "Admitted");
}

TEST_F(FollowUpEndToEndTest, StaleHeadConflictsAndItsRepeatIsAnsweredWithoutGitHub) {
  const std::string moved = fake_.CommitFiles(kRepo, branch_, {{"docs/human.md", "pushed by a human\n"}});
  Answer a = Submit(FollowUp("docs/two.md"));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Conflict");
  EXPECT_EQ(a.body.value("reject_stage", ""), "parent_head_revalidation");
  EXPECT_EQ(a.body.value("required_next_action", ""), "re_read_parent_pr");
  EXPECT_EQ(a.body.value("head_sha", ""), moved);
  EXPECT_EQ(fake_.BranchHead(kRepo, branch_), moved);

  const size_t calls = fake_.TotalCalls();
  Answer again = Submit(FollowUp("docs/two.md"));
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(again.body.value("reason", ""),
            "repeated rejected follow-up attempt is within cooldown for \"parent_head_revalidation\"");
  EXPECT_EQ(again.body.value("required_next_action", ""), "re_read_parent_pr");
  EXPECT_EQ(fake_.TotalCalls(), calls);
}

TEST_F(FollowUpEndToEndTest, PullRequestNotOpenedByTheGatewayIsRefusedAtOwnership) {
  fake_.SetBranch(kRepo, "human/topic", head_);
  const int64_t theirs = fake_.OpenPull(kRepo, "human/topic", "main", "A human PR", "Plain description.");
  Answer a = Submit(FollowUp("docs/two.md", head_, theirs));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.value("reject_stage", ""), "parent_pr_ownership_validation");
  EXPECT_TRUE(a.body.value("human_intervention_required", false));
  EXPECT_EQ(fake_.BranchHead(kRepo, "human/topic"), head_);
  EXPECT_EQ(fake_.CallCount(fakes::Route::CreateCommit), 1u);  // the write set's only
}

TEST_F(FollowUpEndToEndTest, PathOutsideTheBoundPolicyIsListed) {
  Answer a = Submit(FollowUp("src/main.c"));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.value("reject_stage", ""), "policy_scope");
  EXPECT_EQ(a.body.value("reason", ""), "follow-up policy validation failed for 1 of 1 changes");
  ASSERT_EQ(a.body["failed_changes"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["failed_changes"][0].value("file_path", ""), "src/main.c");
  EXPECT_EQ(a.body.value("policy_hash", ""), core::SHA256Hex(e2e::kPolicyText));
  EXPECT_EQ(fake_.BranchHead(kRepo, branch_), pr_head_);
}

TEST_F(FollowUpEndToEndTest, KeyWhoseBranchesMissTheParentBaseIsRefused) {
  auto token = CreateScopedSubmitAPIKey(ctx_, ApiKeyStateStoreFor(server_->store).get(), server_->authorizer->Pepper(),
                                        kRepo, {"release/*"}, "narrow");
  ASSERT_TRUE(token) << token.error().Message();
  ASSERT_TRUE(server_->authorizer->Reload(ctx_));
  Answer a = Submit(FollowUp("docs/two.md"), "Bearer " + *token);
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.value("reject_stage", ""), "repo_allowlist");
  EXPECT_EQ(a.body.value("reason", ""), "submit key is not allowed for parent pull request base branch");
  EXPECT_EQ(fake_.BranchHead(kRepo, branch_), pr_head_);
}

TEST_F(FollowUpEndToEndTest, ParentWithTooManyRefusalsIsThrottled) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (int i = 0; i <= 100; ++i) {
    core::RejectedAttemptRecord r;
    r.fingerprint_hash = "seeded-" + std::to_string(i);
    r.caller_key_hash = "someone-else";
    r.operation = "update_gateway_pr_write_set";
    r.target_repo = std::string(kRepo);
    r.parent_pr_number = pr_;
    r.decision = core::Decision::kBlocked;
    r.cooldown_until = now + std::chrono::seconds(60);
    // The throttle lifts once the first of the 101 expires.
    r.expires_at = now + (i == 0 ? std::chrono::seconds(38) : std::chrono::hours(1));
    ASSERT_TRUE(server_->store->RecordRejectedAttempt(ctx_, r, now));
  }
  const size_t calls = fake_.TotalCalls();
  Answer a = Submit(FollowUp("docs/two.md"));
  EXPECT_EQ(a.status, 429) << a.raw;
  EXPECT_TRUE(a.retry_after == "38" || a.retry_after == "37") << a.retry_after;
  EXPECT_EQ(a.body.value("reject_stage", ""), "rejected_attempt_rate_limit");
  EXPECT_EQ(a.body.value("reason", ""),
            "too many active rejected follow-up attempts were observed; retry after cooldown/backoff");
  EXPECT_TRUE(a.body.value("retryable", false));
  EXPECT_EQ(a.body.value("pull_request_number", int64_t{0}), pr_);
  EXPECT_EQ(fake_.TotalCalls(), calls);
}

}  // namespace
}  // namespace gw::gateway::follow_up_end_to_end_test

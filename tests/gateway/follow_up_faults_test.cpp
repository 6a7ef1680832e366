// The follow-up road wired as start-up wires it (GitHub adapter, SQLite store)
// against a fake GitHub that loses answers, fails and stalls after it has acted, and
// whose client goes away mid-call: whatever the first answer, the parent pull request
// ends with one commit for the follow-up and its block in the body once, nothing
// stored claims less than GitHub holds, and the identical retry is answered with that
// pull request and head.
//
// On the same road: a stale expected head answered before any other check and
// without a write, the identical repeat of an admitted follow-up that writes nothing,
// and a confirmation read that fails after an applied update.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "core/record_status.hpp"
#include "support/gateway_stack.hpp"

namespace gw::gateway::follow_up_faults_test {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::Route;
using Json = nlohmann::json;

constexpr std::string_view kRepo = fakes::kStackRepo;
constexpr std::string_view kStartMarker = "<!-- corvane-pr-body:start -->";

enum class Kind { kDrop, k5xx, kStall, kDisconnect, kReadBackFails };

struct Row {
  const char* name;
  Route route;
  Kind kind;
};

// Every GitHub write of a follow-up (its blobs, tree and commit, the ref update, the
// body edit) under each fault, and the ref update whose answer is lost and whose
// read-back fails too.
const Row kRows[] = {
    {"blob_answer_dropped", Route::CreateBlob, Kind::kDrop},
    {"blob_5xx", Route::CreateBlob, Kind::k5xx},
    {"blob_stall", Route::CreateBlob, Kind::kStall},
    {"blob_disconnect", Route::CreateBlob, Kind::kDisconnect},
    {"tree_answer_dropped", Route::CreateTree, Kind::kDrop},
    {"tree_5xx", Route::CreateTree, Kind::k5xx},
    {"tree_stall", Route::CreateTree, Kind::kStall},
    {"tree_disconnect", Route::CreateTree, Kind::kDisconnect},
    {"commit_answer_dropped", Route::CreateCommit, Kind::kDrop},
    {"commit_5xx", Route::CreateCommit, Kind::k5xx},
    {"commit_stall", Route::CreateCommit, Kind::kStall},
    {"commit_disconnect", Route::CreateCommit, Kind::kDisconnect},
    {"ref_answer_dropped", Route::UpdateRef, Kind::kDrop},
    {"ref_5xx", Route::UpdateRef, Kind::k5xx},
    {"ref_stall", Route::UpdateRef, Kind::kStall},
    {"ref_disconnect", Route::UpdateRef, Kind::kDisconnect},
    {"ref_answer_dropped_and_read_back_fails", Route::UpdateRef, Kind::kReadBackFails},
    {"body_answer_dropped", Route::UpdatePull, Kind::kDrop},
    {"body_5xx", Route::UpdatePull, Kind::k5xx},
    {"body_stall", Route::UpdatePull, Kind::kStall},
    {"body_disconnect", Route::UpdatePull, Kind::kDisconnect},
};

// The row's name, in test listings.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// What the rows add up to, printed once for the whole table.
struct Tally {
  int cases = 0, pulls_updated = 0, records_completed = 0, records_at_new_head = 0, retries = 0;
};
Tally tally;

// A write set's pull request on the fake GitHub, ready for follow-ups.
class FollowUpRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stack_.SetUpError(), "");
    Json write_set{{"operation", "write_set"},
                   {"target_repo", std::string(kRepo)},
                   {"target_branch", "main"},
                   {"snapshot_hash", stack_.head},
                   {"changes", Json::array({{{"file_path", "docs/one.md"},
                                             {"source_state", "absent"},
                                             {"payload", gocompat::EncodeBase64Std("# One\n")}}})},
                   {"agent_message", "first pass"}};
    auto opened = stack_.OpenWriteSet(write_set.dump());
    ASSERT_EQ(opened.answer.decision, core::Decision::kAdmitted) << opened.answer.reason;
    pr_ = opened.number;
    parent_head_ = opened.head;
    branch_ = opened.branch;
    ASSERT_GT(pr_, 0);
    ASSERT_EQ(fake_.BranchHead(kRepo, branch_), parent_head_);
  }

  // The follow-up's two files, or one of `path` holding `bytes`.
  std::string FollowUpBody(std::string_view path = "", std::string_view bytes = "") const {
    Json changes = Json::array();
    for (std::string_view file : {"a", "b"}) {
      if (!path.empty()) break;
      changes.push_back({{"file_path", "docs/follow-" + std::string(file) + ".md"},
                         {"source_state", "absent"},
                         {"payload", gocompat::EncodeBase64Std("follow " + std::string(file) + "\n")}});
    }
    if (!path.empty()) {
      changes.push_back({{"file_path", std::string(path)},
                         {"source_state", "absent"},
                         {"payload", gocompat::EncodeBase64Std(bytes)}});
    }
    return Json{{"operation", "update_gateway_pr_write_set"},
                {"target_repo", std::string(kRepo)},
                {"parent_pr_number", pr_},
                {"expected_parent_head_commit", parent_head_},
                {"changes", changes},
                {"agent_message", "second pass"}}
        .dump();
  }
  // The calls that write to GitHub (an installation token's exchange aside).
  size_t Writes() const { return stack_.AllWrites(); }

  // The commits on the pull request's branch above the write set's own head.
  std::vector<std::string> CommitsAboveParent() const { return stack_.CommitsAbove(branch_, parent_head_); }
  std::string Body() const { return fake_.Pull(kRepo, pr_)->body; }
  static size_t Occurrences(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  int64_t RememberedRefusals() const {
    auto counts = store_->CountActiveRejectedAttempts(
        Context::Background(), "", kRepo, pr_,
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    EXPECT_TRUE(counts) << counts.error().Message();
    return counts ? counts->by_parent_pr : -1;
  }

  // What GitHub holds holds at any moment: at most one commit above the parent's
  // head, it is the follow-up's (one parent, its files), and the body has one block,
  // naming either the write set's head or the branch's.
  void ExpectGitHubSound() const {
    auto commits = CommitsAboveParent();
    ASSERT_LE(commits.size(), 1u);
    const std::string body = Body();
    EXPECT_EQ(Occurrences(body, kStartMarker), 1u) << body;
    if (commits.empty()) {
      EXPECT_NE(body.find(parent_head_), std::string::npos) << body;
      return;
    }
    auto commit = fake_.Commit(kRepo, commits[0]);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->parents, std::vector<std::string>{parent_head_});
    EXPECT_EQ(commit->message, "Velmora follow-up update for PR #" + std::to_string(pr_));
    EXPECT_EQ(fake_.FileAt(kRepo, commits[0], "docs/follow-a.md"), "follow a\n");
    EXPECT_EQ(fake_.FileAt(kRepo, commits[0], "docs/follow-b.md"), "follow b\n");
    EXPECT_EQ(fake_.FileAt(kRepo, commits[0], "docs/one.md"), "# One\n");
    // The block never names a head the branch does not have.
    EXPECT_TRUE(body.find(commits[0]) != std::string::npos || body.find(parent_head_) != std::string::npos) << body;
  }

  // The parent's record stays the completed write set of this pull request, at a head
  // the pull request has had.
  bool ParentRecordSound(bool* at_new_head) const {
    auto record = store_->GetWriteSetRecordByPullRequestNumber(Context::Background(), kRepo, pr_);
    EXPECT_TRUE(record && *record) << (record ? "no record" : record.error().Message());
    if (!record || !*record) return false;
    const core::WriteSetRecord& r = **record;
    const std::string head = fake_.BranchHead(kRepo, branch_).value_or("");
    EXPECT_EQ(r.materialization_status, core::MaterializationStatus::kCompleted);
    EXPECT_EQ(r.pull_request_number, pr_);
    EXPECT_EQ(r.created_branch, branch_);
    EXPECT_TRUE(r.head_commit == parent_head_ || r.head_commit == head) << r.head_commit;
    *at_new_head = head != parent_head_ && r.head_commit == head;
    return r.materialization_status == core::MaterializationStatus::kCompleted && r.pull_request_number == pr_;
  }

  fakes::GatewayStack stack_;
  fakes::FakeGitHub& fake_ = stack_.fake;
  const std::shared_ptr<store::Store>& store_ = stack_.store;
  const std::shared_ptr<app::IntentService>& service_ = stack_.service;
  // As the submit middleware hands a runner key on: follow-ups are then
  // fingerprinted, and their refusals remembered.
  const Context ctx_ = fakes::GatewayStack::RunnerContext();
  std::string parent_head_, branch_;
  int64_t pr_ = 0;
};

class FollowUpFaults : public FollowUpRoad, public ::testing::WithParamInterface<Row> {
 protected:
  static void TearDownTestSuite() {
    std::cout << "follow-up fault table: " << tally.cases << " cases, " << tally.pulls_updated
              << " pull requests updated, " << tally.records_completed << " records completed ("
              << tally.records_at_new_head << " parent records at the new head), " << tally.retries
              << " retries needed\n";
  }
};

TEST_P(FollowUpFaults, ConvergesOnOneCommitAndOneBlock) {
  const Row& row = GetParam();
  ++tally.cases;
  auto [ctx, cancel] = ctx_.WithTimeout(60s).WithCancel();
  Fault fault{.after_effect = true};
  switch (row.kind) {
    case Kind::kDrop:
      fault.drop = true;
      break;
    case Kind::k5xx:
      fault.status = 502;
      break;
    case Kind::kStall:
      fault.delay = 1s;
      break;
    case Kind::kDisconnect:
      fault.delay = 200ms;
      fault.before_answer = cancel;
      break;
    case Kind::kReadBackFails:
      fault.drop = true;
      // Every read of the pull request fails from the applied update on.
      fault.before_answer = [this] { fake_.InjectFault(Route::GetPull, 0, Fault{.status = 500}); };
      break;
  }
  const std::string body = FollowUpBody();
  fake_.InjectFaultNext(row.route, fault);

  auto first = service_->SubmitIntentWithKey(ctx, body, "");
  fake_.ClearFaults();
  ASSERT_NO_FATAL_FAILURE(ExpectGitHubSound());
  auto commits = CommitsAboveParent();
  const bool admitted = first.decision == core::Decision::kAdmitted;
  if (admitted) {
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(first.head_sha, commits[0]);
    EXPECT_EQ(first.pull_request_number, pr_);
    EXPECT_NE(Body().find(commits[0]), std::string::npos);
  } else {
    ++tally.retries;
  }
  const std::string answer =
      fmt::format("{} {} {}: {}", first.decision, first.reject_stage, first.request_status, first.reason);
  // GitHub holds nothing here that the gateway did not make.
  EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(false))
      << "first answer leaves no case for a person (" << answer << ")";
  EXPECT_TRUE(admitted || (first.next_action.Text() == "retry_after_backoff" &&
                           first.next_action.Retryable() == std::optional<bool>(true)))
      << "first answer is admitted or retryable (" << answer << ")";
  EXPECT_EQ(RememberedRefusals(), 0) << "first answer is not remembered as a refusal";
  bool at_new_head = false;
  ParentRecordSound(&at_new_head);

  // The identical retry, as an agent sends it after a lost or unclear answer.
  auto retry = service_->SubmitIntentWithKey(ctx_, body, "");
  ASSERT_NO_FATAL_FAILURE(ExpectGitHubSound());
  commits = CommitsAboveParent();
  const std::string retry_answer =
      fmt::format("{} {} {}: {}", retry.decision, retry.reject_stage, retry.request_status, retry.reason);
  const bool converged = (retry.decision == core::Decision::kAdmitted || retry.decision == core::Decision::kReused) &&
                         retry.pull_request_number == pr_ && commits.size() == 1 && retry.head_sha == commits[0];
  EXPECT_TRUE(converged) << "retry is answered with the pull request and its new head (" << retry_answer << ")";
  EXPECT_EQ(retry.next_action.NeedsPerson(), std::optional<bool>(false))
      << "retry leaves no case for a person (" << retry_answer << ")";
  if (converged) {
    EXPECT_NE(Body().find(commits[0]), std::string::npos) << Body();
    EXPECT_EQ(RememberedRefusals(), 0);
  }
  if (commits.size() == 1 && Body().find(commits[0]) != std::string::npos) ++tally.pulls_updated;
  if (ParentRecordSound(&at_new_head) && RememberedRefusals() == 0) ++tally.records_completed;
  if (at_new_head) ++tally.records_at_new_head;
}

INSTANTIATE_TEST_SUITE_P(EveryWriteStep, FollowUpFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gw::gateway::follow_up_faults_test

namespace gw::gateway::follow_up_faults_test {
namespace {

// A stale expected head is judged first, by reads alone: whatever the changes would
// have met later (a path the policy blocks, binary content) and whoever moved the
// branch, the answer is the head conflict, with no policy read, no policy hash and
// no write to GitHub.
TEST_F(FollowUpRoad, AStaleHeadIsTheConflictBeforeAnyOtherCheckAndWritesNothing) {
  const std::string message = "Velmora follow-up update for PR #" + std::to_string(pr_);
  struct Case {
    const char* name;
    std::string body;
    fakes::FakeGitHub::FileChanges theirs;  // the commit found on the branch
    std::string their_message = "pushed by a human";
  } cases[] = {
      {"a foreign commit", FollowUpBody(), {{"docs/human.md", "by hand\n"}}},
      {"a path the policy blocks", FollowUpBody("src/main.c", "int main;\n"), {{"docs/human.md", "by hand\n"}}},
      {"binary content",
       FollowUpBody("docs/blob.md", std::string("\0\x01\x02\xff", 4)),
       {{"docs/human.md", "by hand\n"}}},
      // The follow-up's message on the expected head, but not its files.
      {"the follow-up's message with other files", FollowUpBody("docs/c.md", "c\n"), {{"docs/d.md", "c\n"}}, message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetBranch(kRepo, branch_, parent_head_);
    const std::string theirs = fake_.CommitFiles(kRepo, branch_, c.theirs, c.their_message);
    fake_.ClearCalls();
    auto e = service_->SubmitIntentWithKey(ctx_, c.body, "");
    EXPECT_EQ(e.decision, core::Decision::kConflict) << e.reject_stage << ": " << e.reason;
    EXPECT_EQ(e.reject_stage, core::RejectStage::kParentHeadRevalidation);
    EXPECT_EQ(e.request_status.Text(), "parent_head_revalidation");
    EXPECT_EQ(e.reason, "parent pull request head changed since expected commit \"" + parent_head_ +
                            "\"; current head is \"" + theirs + "\"");
    EXPECT_EQ(e.next_action.Text(), "re_read_parent_pr");
    EXPECT_EQ(e.head_sha, theirs);
    EXPECT_EQ(e.policy_hash, "");
    EXPECT_TRUE(e.failed_changes.empty());
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(fake_.CallCount(Route::GetContents), 0u) << "the policy file was read";
    EXPECT_EQ(fake_.BranchHead(kRepo, branch_), theirs);
  }
}

// An admitted follow-up sent again as it was writes nothing to GitHub: its commit is
// found at the head by reads and the body already carries its block.
TEST_F(FollowUpRoad, TheIdenticalRepeatOfAnAdmittedFollowUpWritesNothing) {
  const std::string body = FollowUpBody();
  auto first = service_->SubmitIntentWithKey(ctx_, body, "");
  ASSERT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  const std::string body_text = Body();
  fake_.ClearCalls();
  auto again = service_->SubmitIntentWithKey(ctx_, body, "");
  EXPECT_EQ(again.decision, core::Decision::kAdmitted) << again.reject_stage << ": " << again.reason;
  EXPECT_EQ(again.head_sha, first.head_sha);
  EXPECT_EQ(again.pull_request_number, pr_);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(Body(), body_text);
  EXPECT_EQ(CommitsAboveParent(), std::vector<std::string>{first.head_sha});
  EXPECT_EQ(RememberedRefusals(), 0);
}

// The ref update is applied and answered, but the read that confirms the new head
// fails: not a verdict, so the answer is retryable and nothing is remembered; the
// identical retry finds its own commit and completes, writing only the body's block.
TEST_F(FollowUpRoad, AConfirmationReadThatFailsAfterAnAppliedUpdateIsRetryable) {
  fake_.InjectFaultNext(Route::UpdateRef, Fault{.after_effect = true, .before_answer = [this] {
                                                  fake_.InjectFault(Route::GetPull, 0, Fault{.status = 500});
                                                }});
  const std::string body = FollowUpBody();
  auto first = service_->SubmitIntentWithKey(ctx_, body, "");
  fake_.ClearFaults();
  auto commits = CommitsAboveParent();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(first.decision, core::Decision::kError) << first.reason;
  EXPECT_EQ(first.reject_stage, core::RejectStage::kVerificationRequired);
  EXPECT_EQ(first.head_sha, commits[0]);
  EXPECT_EQ(first.next_action.Text(), "retry_after_backoff");
  EXPECT_EQ(first.next_action.Retryable(), std::optional<bool>(true));
  EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(false));
  EXPECT_EQ(RememberedRefusals(), 0);

  fake_.ClearCalls();
  auto retry = service_->SubmitIntentWithKey(ctx_, body, "");
  EXPECT_EQ(retry.decision, core::Decision::kAdmitted) << retry.reject_stage << ": " << retry.reason;
  EXPECT_EQ(retry.head_sha, commits[0]);
  EXPECT_EQ(CommitsAboveParent(), commits);
  EXPECT_EQ(Writes(), fake_.CallCount(Route::UpdatePull));
  EXPECT_EQ(fake_.CallCount(Route::UpdatePull), 1u);
  EXPECT_NE(Body().find(commits[0]), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(ExpectGitHubSound());
}

}  // namespace
}  // namespace gw::gateway::follow_up_faults_test

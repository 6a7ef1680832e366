// Write sets over real HTTP through the whole gateway, wired as start-up wires it,
// against the fake GitHub: one branch, one commit and one pull request for all the
// files, the repeat answered from its record, and the refusals and failures an
// agent sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "end_to_end_fixture.hpp"
#include "evidence/render.hpp"

namespace gw::gateway::write_set_end_to_end_test {
namespace {

using e2e::Answer;
using e2e::kRepo;
using Json = nlohmann::json;

// Posts write sets to a running gateway and compares three views of each outcome: the JSON answer,
// what the fake GitHub holds and the stored record. A list of files becomes a request body through
// WriteSet, goes out through Submit, and the tests then read back branches, commits, pull requests
// and records. The base fixture's head_ is the default snapshot, so a test that moves main first
// must say which snapshot it means. Refusals and repeats are checked with the count of GitHub
// writes, which must be zero or unchanged.
struct File {
  std::string path;
  std::string payload;
};

class WriteSetEndToEndTest : public e2e::EndToEndTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp.
  WriteSetEndToEndTest() { extra_env_["ENABLE_WRITE_SET_MATERIALIZATION"] = "true"; }

  // Declares each file as absent at the snapshot, that is, as a new file. An empty snapshot stands
  // for head_. Payloads travel as base64: "# Zeta\n" is sent as "IyBaZXRhCg==".
  Json WriteSet(const std::vector<File>& files, const std::string& snapshot = "") const {
    Json changes = Json::array();
    for (const auto& f : files) {
      changes.push_back(
          {{"file_path", f.path}, {"source_state", "absent"}, {"payload", gocompat::EncodeBase64Std(f.payload)}});
    }
    return Json{{"operation", "write_set"}, {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},  {"snapshot_hash", snapshot.empty() ? head_ : snapshot},
                {"changes", changes},       {"agent_message", "three pages"}};
  }

  // Not in path order: docs/alpha.md is second here, yet the tests expect it first in the pull
  // request title and in the record's items.
  const std::vector<File> three_ = {
      {"docs/zeta.md", "# Zeta\n"}, {"docs/alpha.md", "# Alpha\n"}, {"docs/mid.md", "# Mid\n"}};
};

class WriteSetDisabledEndToEndTest : public WriteSetEndToEndTest {
 protected:
  // The base constructor has already run and set the variable, so it is erased here and the
  // gateway starts without it, not with "false".
  WriteSetDisabledEndToEndTest() { extra_env_.erase("ENABLE_WRITE_SET_MATERIALIZATION"); }
};

TEST_F(WriteSetEndToEndTest, ThreeFilesBecomeOneCommitOnOneBranchWithOnePullRequest) {
  Answer a = Submit(WriteSet(three_));
  ASSERT_EQ(a.status, 200) << a.raw;
  const Json& ev = a.body;
  EXPECT_EQ(ev.value("decision", ""), "Admitted");
  EXPECT_EQ(ev.value("request_status", ""), "admitted");
  EXPECT_EQ(ev.value("required_next_action", ""), "review_pull_request");
  EXPECT_EQ(ev.value("policy_hash", ""), core::SHA256Hex(e2e::kPolicyText));
  EXPECT_TRUE(ev.value("fresh_drift_check_performed", false));
  EXPECT_GT(ev.value("record_id", int64_t{0}), 0);

  const std::string branch = ev.value("created_branch", "");
  // The name is derived from the target branch and the first 12 characters of the effect hash, so
  // the same write set leads to the same branch on a repeat.
  EXPECT_EQ(branch, "velmora/write-set-main-" + ev.value("requested_effect_hash", "").substr(0, 12));
  auto branch_head = fake_.BranchHead(kRepo, branch);
  ASSERT_TRUE(branch_head);
  EXPECT_EQ(ev.value("head_sha", ""), *branch_head);
  auto commit = fake_.Commit(kRepo, *branch_head);
  ASSERT_TRUE(commit);
  // The single parent is the submitted snapshot, so the commit sits directly on what the agent
  // read.
  EXPECT_EQ(commit->parents, std::vector<std::string>{head_});
  EXPECT_EQ(commit->message, "Apply validated write_set");
  for (const auto& f : three_) EXPECT_EQ(fake_.FileAt(kRepo, *branch_head, f.path), f.payload) << f.path;
  // This file is not in the write set. It survives only if the new tree extends the parent's tree
  // and does not replace it.
  EXPECT_EQ(fake_.FileAt(kRepo, *branch_head, "docs/guide.md"), "guide\n");
  EXPECT_EQ(fake_.CallCount(fakes::Route::CreateCommit), 1u);
  auto trees = fake_.CallsTo(fakes::Route::CreateTree);
  ASSERT_EQ(trees.size(), 1u);
  const Json tree = Json::parse(trees[0].body);
  // One entry for each changed file; untouched files are not sent again.
  ASSERT_EQ(tree["tree"].size(), 3u);
  for (const auto& entry : tree["tree"]) {
    EXPECT_EQ(entry["mode"], "100644");
    EXPECT_EQ(entry["type"], "blob");
  }
  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), head_);

  auto pulls = fake_.Pulls(kRepo);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(ev.value("pull_request_number", int64_t{0}), pulls[0].number);
  EXPECT_EQ(ev.value("pr_url", ""), pulls[0].html_url);
  // The title names the first file in path order and counts the others: 3 files give "and 2 more
  // files".
  EXPECT_EQ(pulls[0].title, "Velmora: update docs/alpha.md and 2 more files");
  EXPECT_EQ(pulls[0].head_ref, branch);
  EXPECT_EQ(pulls[0].base_ref, "main");
  const std::string& body = pulls[0].body;
  auto start = body.find(evidence::kPRBodyStartMarker);
  auto end = body.find(evidence::kPRBodyEndMarker);
  ASSERT_NE(start, std::string::npos) << body;
  ASSERT_NE(end, std::string::npos) << body;
  auto guard = body.find(evidence::kGuardResultHeading);
  // A missing heading fails here too, since npos is greater than end.
  EXPECT_TRUE(guard > start && guard < end) << body;
  EXPECT_NE(body.find("three pages"), std::string::npos) << body;
  EXPECT_TRUE(fake_.CheckRuns(kRepo).empty());  // write sets publish no check run

  auto record = server_->store->GetWriteSetRecordByID(ctx_, ev.value("record_id", int64_t{0}));
  // The outer value says that the lookup worked, the inner one that a record was found; both are
  // needed before the record is read.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->materialization_status.Text(), "completed");
  EXPECT_EQ((*record)->created_branch, branch);
  ASSERT_EQ((*record)->items.size(), 3u);
  EXPECT_EQ((*record)->items[0].file_path, "docs/alpha.md");

  // The same write set again: answered from its record, nothing written.
  size_t writes = Writes();
  Answer again = Submit(WriteSet(three_));
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.value("decision", ""), "Reused");
  EXPECT_EQ(again.body.value("request_status", ""), "reused");
  EXPECT_EQ(again.body.value("required_next_action", ""), "review_reused_pull_request");
  EXPECT_TRUE(again.body.value("reused_existing_pr", false));
  EXPECT_EQ(again.body.value("created_branch", ""), branch);
  EXPECT_EQ(again.body.value("pull_request_number", int64_t{0}), pulls[0].number);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
}

TEST_F(WriteSetEndToEndTest, MovedBranchIsSnapshotDrift) {
  // Main moves after head_ was taken, so the snapshot sent below is one commit behind.
  std::string moved = fake_.CommitFiles(kRepo, "main", {{"README.md", "moved on\n"}});
  Answer a = Submit(WriteSet(three_, head_));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Conflict");
  EXPECT_EQ(a.body.value("reject_stage", ""), "snapshot_drift");
  EXPECT_EQ(a.body.value("required_next_action", ""), "re_read_target_branch");
  EXPECT_FALSE(a.body.contains("request_status"));
  // The reason names the current head, which tells the agent what the branch has moved to.
  EXPECT_NE(a.body.value("reason", "").find(moved), std::string::npos) << a.raw;
  // The commit that the test made directly on the fake does not count as a gateway write.
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(WriteSetEndToEndTest, BlockedPathIsListedWithItsPlace) {
  Answer a = Submit(WriteSet({{"src/main.c", "int main;\n"}, {"docs/ok.md", "ok\n"}}));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Blocked");
  EXPECT_EQ(a.body.value("reject_stage", ""), "policy_scope");
  // One blocked path refuses the whole set, docs/ok.md included.
  EXPECT_EQ(a.body.value("reason", ""), "write_set policy validation failed for 1 of 2 changes");
  ASSERT_EQ(a.body["failed_changes"].size(), 1u) << a.raw;
  const Json& failure = a.body["failed_changes"][0];
  EXPECT_EQ(failure.value("file_path", ""), "src/main.c");
  // The place is counted in path order, not in the order sent: src/main.c was sent first but sorts
  // after docs/ok.md, so its index is 1 from zero and 2 for display.
  EXPECT_EQ(failure.value("change_index", -1), 1);
  EXPECT_EQ(failure.value("display_index", -1), 2);
  EXPECT_EQ(failure.value("code", ""), "policy_scope");
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(WriteSetEndToEndTest, FailedPullRequestLeavesAPartialRecordThatARepeatCompletes) {
  // The fault hits only the next pull request call. Blobs, tree, commit and branch are made before
  // it, which is what leaves the write set half done.
  fake_.InjectFaultNext(fakes::Route::CreatePull, fakes::Fault{.status = 502});
  Answer a = Submit(WriteSet(three_));
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Error");
  EXPECT_EQ(a.body.value("reject_stage", ""), "materialization");
  EXPECT_EQ(a.body.value("request_status", ""), "partial_error");
  EXPECT_EQ(a.body.value("required_next_action", ""), "retry_after_backoff");
  // The default is the opposite of the expected value, so a missing field fails the test.
  EXPECT_FALSE(a.body.value("human_intervention_required", true));
  EXPECT_TRUE(a.body.value("retryable", false));
  const std::string branch = a.body.value("created_branch", "");
  ASSERT_FALSE(branch.empty()) << a.raw;
  EXPECT_TRUE(fake_.BranchHead(kRepo, branch));
  // A match at position 0 means that the reason starts with this text; what follows is left open.
  EXPECT_EQ(a.body.value("reason", "").rfind("write_set materialization partially failed: ", 0), 0u) << a.raw;
  EXPECT_TRUE(fake_.Pulls(kRepo).empty());

  auto record = server_->store->GetWriteSetRecordByRequestedEffectHash(ctx_, a.body.value("requested_effect_hash", ""));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->materialization_status.Text(), "partial_error");
  EXPECT_EQ((*record)->failure_stage, "create_pr");
  EXPECT_EQ((*record)->created_branch, branch);
  // The record keeps the commit already made, so a repeat has a head to carry on from.
  EXPECT_EQ((*record)->head_commit, a.body.value("head_sha", ""));

  // A repeat takes the record over and carries on from the branch: the one pull
  // request, no second branch, and the record completed.
  Answer again = Submit(WriteSet(three_));
  EXPECT_EQ(again.status, 200) << again.raw;
  // Admitted, not Reused: this submission still had the pull request to make.
  EXPECT_EQ(again.body.value("decision", ""), "Admitted");
  EXPECT_EQ(again.body.value("created_branch", ""), branch);
  // An unchanged head shows that the first attempt's commit was kept and no new one took its
  // place.
  EXPECT_EQ(again.body.value("head_sha", ""), a.body.value("head_sha", ""));
  ASSERT_EQ(fake_.Pulls(kRepo).size(), 1u);
  EXPECT_EQ(again.body.value("pull_request_number", int64_t{0}), fake_.Pulls(kRepo)[0].number);
  record = server_->store->GetWriteSetRecordByRequestedEffectHash(ctx_, a.body.value("requested_effect_hash", ""));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->materialization_status.Text(), "completed");

  // From then on it is answered from the record, with nothing more made.
  size_t writes = Writes();
  EXPECT_EQ(Submit(WriteSet(three_)).body.value("decision", ""), "Reused");
  EXPECT_EQ(Writes(), writes);
}

TEST_F(WriteSetDisabledEndToEndTest, DisabledMaterializationSaysSo) {
  // The same body that is admitted with the switch on, so the switch alone accounts for the
  // refusal.
  Answer a = Submit(WriteSet(three_));
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Blocked");
  EXPECT_EQ(a.body.value("reject_stage", ""), "not_implemented_before_materialization");
  EXPECT_EQ(a.body.value("reason", ""),
            "write_set passed admission checks but service materialization is disabled; set "
            "ENABLE_WRITE_SET_MATERIALIZATION=true to enable");
  EXPECT_EQ(a.body.value("required_next_action", ""), "stop_and_surface_to_operator");
  EXPECT_TRUE(a.body.value("human_intervention_required", false));
  EXPECT_EQ(Writes(), 0u);
  auto record = server_->store->GetWriteSetRecordByRequestedEffectHash(ctx_, a.body.value("requested_effect_hash", ""));
  ASSERT_TRUE(record);
  // The lookup succeeded and found nothing: the refusal stores no write-set record for this
  // effect.
  EXPECT_FALSE(*record);
}

}  // namespace
}  // namespace gw::gateway::write_set_end_to_end_test

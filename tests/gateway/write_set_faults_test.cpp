// The write-set road wired as start-up wires it (GitHub adapter, SQLite store)
// against a fake GitHub that loses answers, fails and stalls after it has acted, and
// whose client goes away mid-call: whatever the first answer, one pull request per
// write set, no stored record claiming less than GitHub holds, and the next identical
// submission answered with that pull request, also when it comes at a newer snapshot.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/validator.hpp"
#include "support/gateway_stack.hpp"

namespace gw::gateway::write_set_faults_test {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::Route;

constexpr std::string_view kRepo = fakes::kStackRepo;

class WriteSetFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(stack_.SetUpError(), ""); }

  // The write set numbered n, at the snapshot (the seeded head when empty).
  std::string Body(int n, const std::string& snapshot = "") const {
    std::string changes;
    for (std::string_view file : {"a", "b"}) {
      if (!changes.empty()) changes += ",";
      changes += R"({"file_path":"docs/ws-)" + std::to_string(n) + "-" + std::string(file) +
                 R"(.md","source_state":"absent","payload":")" +
                 gocompat::EncodeBase64Std("page " + std::string(file) + "\n") + R"("})";
    }
    return R"({"operation":"write_set","target_repo":")" + std::string(kRepo) +
           R"(","target_branch":"main","snapshot_hash":")" + (snapshot.empty() ? head_ : snapshot) +
           R"(","changes":[)" + changes + "]}";
  }

  std::vector<fakes::PullInfo> PullsOf(const std::string& branch) const { return stack_.PullsOf(branch); }
  std::optional<core::WriteSetRecord> Record(const std::string& effect) const { return stack_.RecordOfEffect(effect); }
  // A follow-up of one new file on the pull request, as a runner key sends it.
  core::EvidenceResult FollowUp(const core::EvidenceResult& parent) const {
    const std::string body = R"({"operation":"update_gateway_pr_write_set","target_repo":")" + std::string(kRepo) +
                             R"(","parent_pr_number":)" + std::to_string(parent.pull_request_number) +
                             R"(,"expected_parent_head_commit":")" + parent.head_sha +
                             R"(","changes":[{"file_path":"docs/later.md","source_state":"absent","payload":")" +
                             gocompat::EncodeBase64Std("later\n") + R"("}],"agent_message":"later"})";
    return service_->SubmitIntentWithKey(fakes::GatewayStack::RunnerContext(), body, "");
  }
  size_t Writes() const { return stack_.Writes(); }

  fakes::GatewayStack stack_;
  fakes::FakeGitHub& fake_ = stack_.fake;
  const std::string& head_ = stack_.head;
  const std::shared_ptr<app::IntentService>& service_ = stack_.service;
};

// Every GitHub write step of a write set, with its answer dropped after the write, a
// 5xx after the write, a stall past the client's limit, or the client going away
// during the call.
TEST_F(WriteSetFaults, EveryWriteStepUnderEveryFaultConvergesOnOnePullRequest) {
  enum class Kind { kDrop, k5xx, kStall, kDisconnect };
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::kDrop, "answer dropped"}, {Kind::k5xx, "5xx"}, {Kind::kStall, "stall"}, {Kind::kDisconnect, "disconnect"}};
  const std::pair<Route, const char*> steps[] = {{Route::CreateBlob, "blob"},
                                                 {Route::CreateTree, "tree"},
                                                 {Route::CreateCommit, "commit"},
                                                 {Route::CreateRef, "branch"},
                                                 {Route::CreatePull, "pull request"}};
  int cases = 0, pulls_made = 0, completed = 0, retries = 0;
  for (const auto& [route, step] : steps) {
    for (const auto& [kind, fault_name] : kinds) {
      SCOPED_TRACE(std::string(step) + ", " + fault_name);
      const int n = cases++;
      const std::string body = Body(n);
      auto [ctx, cancel] = Context::Background().WithTimeout(60s).WithCancel();
      Fault fault{.after_effect = true};
      switch (kind) {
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
      }
      fake_.InjectFaultNext(route, fault);

      auto first = service_->SubmitIntentWithKey(ctx, body, "");
      const std::string effect = first.requested_effect_hash;
      const std::string branch = "velmora/write-set-main-" + effect.substr(0, 12);
      // GitHub holds nothing here that the gateway did not make.
      EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(false))
          << first.decision << " " << first.reject_stage << " " << first.reason;
      auto pulls = PullsOf(branch);
      EXPECT_LE(pulls.size(), 1u);
      auto record = Record(effect);
      ASSERT_TRUE(record);
      // No record claims less than GitHub holds.
      const auto status = record->materialization_status.Code();
      if (fake_.BranchHead(kRepo, branch)) {
        EXPECT_NE(status, core::MaterializationStatus::kFailedBeforeImpact);
        EXPECT_EQ(record->created_branch, branch);
      }
      if (!pulls.empty() && status == core::MaterializationStatus::kCompleted) {
        EXPECT_EQ(record->pull_request_number, pulls[0].number);
      }
      if (first.decision == core::Decision::kAdmitted) {
        EXPECT_EQ(status, core::MaterializationStatus::kCompleted);
      } else {
        EXPECT_EQ(first.next_action.Text(), "retry_after_backoff") << first.reason;
        EXPECT_EQ(first.next_action.Retryable(), std::optional<bool>(true));
        ++retries;
      }

      // The next identical submission is answered with the one pull request.
      auto next = service_->SubmitIntentWithKey(Context::Background(), body, "");
      EXPECT_TRUE(next.decision == core::Decision::kAdmitted || next.decision == core::Decision::kReused)
          << next.decision << " " << next.reject_stage << " " << next.reason;
      pulls = PullsOf(branch);
      ASSERT_EQ(pulls.size(), 1u);
      ++pulls_made;
      EXPECT_EQ(next.pull_request_number, pulls[0].number);
      EXPECT_EQ(pulls[0].state, "open");
      record = Record(effect);
      ASSERT_TRUE(record);
      if (record->materialization_status == core::MaterializationStatus::kCompleted &&
          record->pull_request_number == pulls[0].number) {
        ++completed;
      }

      // From then on it is answered from its record, with no GitHub write.
      const size_t writes = Writes();
      EXPECT_EQ(service_->SubmitIntentWithKey(Context::Background(), body, "").decision, core::Decision::kReused);
      EXPECT_EQ(Writes(), writes);
    }
  }
  EXPECT_EQ(completed, cases);
  std::cout << "write-set fault table: " << cases << " cases, " << pulls_made << " pull requests, " << completed
            << " records completed, " << retries << " retries needed\n";
}

// A refusal that left nothing on GitHub asks for an operator and the record says
// nothing was made, with nothing looked up or made under the branch name; once the
// refusal is gone, the repeat takes the record over and converges on one pull request.
TEST_F(WriteSetFaults, ARefusalWithNoEffectIsFinal) {
  const std::tuple<Route, int, const char*> refusals[] = {
      {Route::CreateBlob, 403, "blob 403"},
      {Route::CreateRef, 403, "branch 403"},
      // A 409 at the branch is GitHub's own state (an empty repository, say), not a
      // name taken: a refusal like the 403, with nothing made.
      {Route::CreateRef, 409, "branch 409"},
  };
  int n = 200;
  for (const auto& [route, status, name] : refusals) {
    SCOPED_TRACE(name);
    const std::string body = Body(n++);
    fake_.InjectFaultNext(route, Fault{.status = status});
    auto first = service_->SubmitIntentWithKey(Context::Background(), body, "");
    const std::string branch = "velmora/write-set-main-" + first.requested_effect_hash.substr(0, 12);
    EXPECT_EQ(first.decision, core::Decision::kError) << first.reason;
    EXPECT_EQ(first.request_status, core::RequestStatus::kFailedBeforeImpact) << first.reason;
    EXPECT_EQ(first.next_action.Text(), "stop_and_surface_to_operator");
    EXPECT_EQ(first.next_action.Retryable(), std::optional<bool>(false));
    auto record = Record(first.requested_effect_hash);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->materialization_status, core::MaterializationStatus::kFailedBeforeImpact);
    EXPECT_FALSE(fake_.BranchHead(kRepo, branch));
    EXPECT_TRUE(PullsOf(branch).empty());
    for (const auto& call : fake_.CallsTo(Route::GetRef)) {
      EXPECT_EQ(call.path.find(branch), std::string::npos) << "looked up " << call.path;
    }

    EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(true));
    auto again = service_->SubmitIntentWithKey(Context::Background(), body, "");
    EXPECT_EQ(again.decision, core::Decision::kAdmitted) << again.reason;
    ASSERT_EQ(PullsOf(branch).size(), 1u);
    EXPECT_EQ(again.pull_request_number, PullsOf(branch)[0].number);
  }
}

// A branch of the write set's name that someone else made is left as it is, and the
// write set goes to an operator: the only case for a person.
TEST_F(WriteSetFaults, ABranchTheGatewayDidNotMakeIsForAPerson) {
  const std::string body = Body(100);
  const std::string effect = core::RequestedEffectHash(*core::ParseAndValidate(body));
  const std::string branch = "velmora/write-set-main-" + effect.substr(0, 12);
  const std::string theirs = fake_.CommitFiles(kRepo, "scratch", {{"docs/other.md", "not ours\n"}});
  fake_.SetBranch(kRepo, branch, theirs);

  auto first = service_->SubmitIntentWithKey(Context::Background(), body, "");
  EXPECT_EQ(first.decision, core::Decision::kConflict) << first.reason;
  EXPECT_EQ(first.reject_stage, core::RejectStage::kBranchIntegrityMismatch);
  EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(true));
  auto again = service_->SubmitIntentWithKey(Context::Background(), body, "");
  EXPECT_EQ(again.reject_stage, core::RejectStage::kBranchIntegrityMismatch);
  EXPECT_EQ(fake_.BranchHead(kRepo, branch), theirs);
  EXPECT_TRUE(PullsOf(branch).empty());
}

// Sent again at a newer snapshot, a write set whose first attempt left only git
// objects takes its record over and makes its branch at that snapshot: the record
// then names that snapshot and its binding, as GitHub holds them (also when the
// takeover itself stops short of the pull request), so a follow-up on the pull
// request is bound to them and admitted.
TEST_F(WriteSetFaults, ATakeoverThatMaterializesAtANewerSnapshotRecordsThatSnapshot) {
  int n = 300;
  for (const bool takeover_fails : {false, true}) {
    SCOPED_TRACE(takeover_fails ? "the takeover's pull request fails first" : "the takeover completes");
    const int number = n++;
    const std::string older = *fake_.BranchHead(kRepo, "main");
    fake_.InjectFaultNext(Route::CreateCommit, Fault{.status = 502});
    auto first = service_->SubmitIntentWithKey(Context::Background(), Body(number, older), "");
    ASSERT_EQ(first.decision, core::Decision::kError) << first.reason;
    ASSERT_EQ(first.next_action.Retryable(), std::optional<bool>(true)) << first.reason;
    const std::string effect = first.requested_effect_hash;
    const std::string branch = "velmora/write-set-main-" + effect.substr(0, 12);
    ASSERT_FALSE(fake_.BranchHead(kRepo, branch));

    const std::string newer = fake_.CommitFiles(kRepo, "main", {{"docs/unrelated.md", "moved on " + branch}});
    if (takeover_fails) {
      fake_.InjectFaultNext(Route::CreatePull, Fault{.status = 502});
      auto partial = service_->SubmitIntentWithKey(Context::Background(), Body(number, newer), "");
      ASSERT_EQ(partial.request_status, core::RequestStatus::kPartialError) << partial.reason;
      EXPECT_EQ(partial.base_sha, newer);
      auto record = Record(effect);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->snapshot_hash, newer);
      EXPECT_EQ(record->artifact_binding_hash, partial.integrity_hash);
      EXPECT_EQ(record->created_branch, branch);
    }
    auto taken = service_->SubmitIntentWithKey(Context::Background(), Body(number, newer), "");
    ASSERT_EQ(taken.decision, core::Decision::kAdmitted) << taken.reject_stage << ": " << taken.reason;
    EXPECT_EQ(taken.requested_effect_hash, effect);
    EXPECT_EQ(taken.record_id, first.record_id);
    EXPECT_EQ(taken.base_sha, newer);
    EXPECT_NE(taken.integrity_hash, first.integrity_hash);
    auto commit = fake_.Commit(kRepo, taken.head_sha);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->parents, std::vector<std::string>{newer});
    EXPECT_EQ(PullsOf(branch).size(), 1u);
    auto record = Record(effect);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->materialization_status, core::MaterializationStatus::kCompleted);
    EXPECT_EQ(record->snapshot_hash, newer);
    EXPECT_EQ(record->artifact_binding_hash, taken.integrity_hash);
    EXPECT_EQ(record->head_commit, taken.head_sha);

    EXPECT_EQ(service_->SubmitIntentWithKey(Context::Background(), Body(number, newer), "").decision,
              core::Decision::kReused);
    auto follow_up = FollowUp(taken);
    EXPECT_EQ(follow_up.decision, core::Decision::kAdmitted) << follow_up.reject_stage << ": " << follow_up.reason;
  }
}

// A takeover at a newer snapshot, where a person added one of the write set's files
// meanwhile and the second submission read it there: the record's items say what the
// pull request did, the file replaced (present, with the blob read) and the other new.
TEST_F(WriteSetFaults, ATakeoverAtANewerSnapshotRecordsTheItemsItWrote) {
  const int number = 310;
  fake_.InjectFaultNext(Route::CreateCommit, Fault{.status = 502});
  auto first = service_->SubmitIntentWithKey(Context::Background(), Body(number), "");
  ASSERT_EQ(first.decision, core::Decision::kError) << first.reason;
  const std::string effect = first.requested_effect_hash;
  auto failed = Record(effect);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->materialization_status, core::MaterializationStatus::kFailedBeforeImpact);

  const std::string path = "docs/ws-" + std::to_string(number) + "-a.md";
  const std::string newer = fake_.CommitFiles(kRepo, "main", {{path, "a person's page\n"}});
  const std::string blob = fakes::FakeGitHub::BlobSHA("a person's page\n");
  std::string body = Body(number, newer);
  const std::string absent_a = R"({"file_path":")" + path + R"(","source_state":"absent")";
  ASSERT_NE(body.find(absent_a), std::string::npos);
  body.replace(body.find(absent_a), absent_a.size(),
               R"({"file_path":")" + path + R"(","source_state":"present","read_blob_sha":")" + blob + R"(")");
  auto taken = service_->SubmitIntentWithKey(Context::Background(), body, "");
  ASSERT_EQ(taken.decision, core::Decision::kAdmitted) << taken.reject_stage << ": " << taken.reason;
  EXPECT_EQ(taken.record_id, first.record_id);
  EXPECT_EQ(fake_.FileAt(kRepo, taken.head_sha, path), "page a\n");

  auto items = stack_.store->GetWriteSetItems(Context::Background(), first.record_id);
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].file_path, path);
  EXPECT_EQ((*items)[0].source_state, "present");
  EXPECT_EQ((*items)[0].read_blob_sha, blob);
  EXPECT_EQ((*items)[0].payload_hash, core::SHA256Hex("page a\n"));
  EXPECT_EQ((*items)[1].file_path, "docs/ws-" + std::to_string(number) + "-b.md");
  EXPECT_EQ((*items)[1].source_state, "absent");
  EXPECT_EQ((*items)[1].read_blob_sha, "");
  auto record = Record(effect);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->materialization_status, core::MaterializationStatus::kCompleted);
  EXPECT_EQ(record->snapshot_hash, newer);
}

// A write set whose first attempt made its branch but no pull request, sent again at
// a newer snapshot, finds that branch on the snapshot its record names: it is the
// gateway's, so it is carried on there and gets its one pull request, and the record
// keeps the snapshot and binding GitHub holds. A follow-up is then bound to that
// snapshot, which the base branch has left.
TEST_F(WriteSetFaults, ATakeoverAtANewerSnapshotCarriesOnTheEarlierAttemptsBranch) {
  fake_.InjectFaultNext(Route::CreatePull, Fault{.status = 502});
  auto first = service_->SubmitIntentWithKey(Context::Background(), Body(301), "");
  ASSERT_EQ(first.request_status, core::RequestStatus::kPartialError) << first.reason;
  const std::string effect = first.requested_effect_hash;
  const std::string branch = "velmora/write-set-main-" + effect.substr(0, 12);
  ASSERT_EQ(fake_.BranchHead(kRepo, branch), first.head_sha);

  const std::string newer = fake_.CommitFiles(kRepo, "main", {{"docs/unrelated.md", "moved on\n"}});
  auto taken = service_->SubmitIntentWithKey(Context::Background(), Body(301, newer), "");
  ASSERT_EQ(taken.decision, core::Decision::kAdmitted) << taken.reject_stage << ": " << taken.reason;
  EXPECT_EQ(taken.head_sha, first.head_sha);
  EXPECT_EQ(taken.created_branch, branch);
  EXPECT_EQ(taken.base_sha, head_);
  EXPECT_EQ(taken.integrity_hash, first.integrity_hash);
  EXPECT_EQ(fake_.BranchHead(kRepo, branch), first.head_sha);
  auto pulls = PullsOf(branch);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(taken.pull_request_number, pulls[0].number);
  EXPECT_NE(pulls[0].body.find(first.head_sha), std::string::npos) << pulls[0].body;
  auto record = Record(effect);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->materialization_status, core::MaterializationStatus::kCompleted);
  EXPECT_EQ(record->snapshot_hash, head_);
  EXPECT_EQ(record->artifact_binding_hash, first.integrity_hash);
  EXPECT_EQ(record->pull_request_number, pulls[0].number);

  EXPECT_EQ(service_->SubmitIntentWithKey(Context::Background(), Body(301, newer), "").decision,
            core::Decision::kReused);
  auto follow_up = FollowUp(taken);
  EXPECT_EQ(follow_up.decision, core::Decision::kConflict) << follow_up.reason;
  EXPECT_EQ(follow_up.reject_stage, core::RejectStage::kBasePolicyRevalidation);
  EXPECT_EQ(follow_up.reason,
            "parent pull request base branch policy snapshot changed since original Gateway PR snapshot binding: "
            "expected \"" +
                head_ + "\", current \"" + newer + "\"");
  EXPECT_EQ(PullsOf(branch).size(), 1u);
}

}  // namespace
}  // namespace gw::gateway::write_set_faults_test

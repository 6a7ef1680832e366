/*
 * Tests how a request is answered from a write-set record that already exists, chosen by the
 * record's stored materialization status. A completed record is first checked for the metadata a
 * verification needs, then verified through the writer, and is reused only if that succeeds. A
 * pending record asks the caller to come back later and can name the wait through the context. The
 * other statuses tried here end with an operator, without the writer being asked.
 */
#include <gtest/gtest.h>

#include "app/internal/pipeline_deps.hpp"
#include "app/internal/write_set_pipeline.hpp"
#include "app/internal/write_set_records.hpp"
#include "core/answer_wait.hpp"
#include "core/outcome_enums.hpp"
#include "core/record_status.hpp"
#include "support/memory_ports.hpp"

namespace gw::app {
namespace {

// Fills in all the metadata that a verification needs, so a test can change one field and know
// that this field caused the result. The two 64-character hashes use different letters so that
// mixing them up would show.
core::WriteSetRecord CompleteRecord(std::string status) {
  core::WriteSetRecord r;
  r.id = 11;
  r.operation = "write_set";
  r.target_repo = "acme/widgets";
  r.target_branch = "main";
  r.snapshot_hash = "0123456789abcdef0123456789abcdef01234567";
  r.requested_effect_hash = std::string(64, 'e');
  r.artifact_binding_hash = std::string(64, 'b');
  r.decision = core::Decision::kAdmitted;
  r.request_status = core::RequestStatus::kAdmitted;
  // FromText keeps a spelling it does not know instead of rejecting it, which lets the tests below
  // store "Completed" or " odd ".
  r.materialization_status = core::MaterializationStatusValue::FromText(status);
  r.created_branch = "velmora/ws-1";
  r.head_commit = "fedcba9876543210fedcba9876543210fedcba98";
  r.pull_request_number = 12;
  r.pull_request_url = "https://github.test/acme/widgets/pull/12";
  return r;
}

// Only the writer is supplied and the other ports are null, so this service suits only paths that
// use none of them. Callers keep their own shared_ptr when they want to read the recorded
// verifications afterwards.
std::shared_ptr<WriteSetPipeline> ServiceWith(std::shared_ptr<ports::TargetWriter> writer) {
  return std::make_shared<WriteSetPipeline>(std::make_shared<PipelineDeps>(
      nullptr, nullptr, std::move(writer), nullptr, nullptr, IntentServiceConfig{}, ServiceEnvironment{}));
}

// A stored failure reason is trimmed and wins over the built-in sentence; one of only spaces
// counts as blank, as verification_required shows. Matching is exact, so "Completed" is
// unsupported and is not taken for completed. " odd " is reported trimmed, and a blank status is
// reported as unknown.
TEST(ExistingWriteSet, StoredStatusesAskForAnOperator) {
  struct Case {
    // The stored stage is used only for incomplete and unsupported statuses. With create_pr
    // stored, pr_created answers create_pr, but partial_error still answers materialization. A
    // blank stage falls back to the status itself when incomplete, as with none, and to
    // materialization when unsupported.
    std::string status, failure_stage, failure_reason;
    // request_status often repeats the stored status, but partial_error becomes
    // materialization_error and a blank one becomes unknown_materialization_status.
    std::string decision, stage, reason, request_status;
  } cases[] = {
      {"partial_error", "create_pr", "", "Error", "materialization",
       "write_set materialization previously ended in partial_error; manual inspection is required",
       "materialization_error"},
      {"partial_error", "", " pr creation failed ", "Error", "materialization", "pr creation failed",
       "materialization_error"},
      {"failed_before_impact", "", "", "Error", "materialization",
       "write_set materialization previously failed before repository impact; automatic retry is not implemented",
       "failed_before_impact"},
      {"abandoned", "", "", "Error", "abandoned",
       "write_set materialization was abandoned; manual inspection is required", "abandoned"},
      {"evidence_missing", "", "", "Error", "evidence_missing",
       "write_set evidence is missing or no longer verifiable; manual inspection is required", "evidence_missing"},
      {"verification_required", "", "  ", "Error", "verification_required",
       "write_set materialization still requires verification before it can be trusted", "verification_required"},
      {"branch_integrity_mismatch", "", "", "Conflict", "branch_integrity_mismatch",
       "write_set branch integrity mismatch requires manual inspection", "branch_integrity_mismatch"},
      {"pr_created", "create_pr", "", "Error", "create_pr",
       R"(write_set record is in incomplete materialization status "pr_created"; manual inspection is required)",
       "pr_created"},
      {"none", " ", "", "Error", "none",
       R"(write_set record is in incomplete materialization status "none"; manual inspection is required)", "none"},
      {"commit_created", "", "", "Error", "commit_created",
       R"(write_set record is in incomplete materialization status "commit_created"; manual inspection is required)",
       "commit_created"},
      {"branch_created", "", "", "Error", "branch_created",
       R"(write_set record is in incomplete materialization status "branch_created"; manual inspection is required)",
       "branch_created"},
      {"Completed", "", "", "Error", "materialization",
       R"(write_set record is in unsupported materialization status "Completed"; manual inspection is required)",
       "Completed"},
      {" odd ", "create_branch", "", "Error", "create_branch",
       R"(write_set record is in unsupported materialization status "odd"; manual inspection is required)", "odd"},
      {"  ", "", "", "Error", "materialization",
       R"(write_set record is in unsupported materialization status "unknown"; manual inspection is required)",
       "unknown_materialization_status"},
  };
  // One writer serves all the cases, so the single check after the loop proves that none of them
  // triggered a verification.
  auto writer = std::make_shared<testing::MemoryWriter>();
  auto svc = ServiceWith(writer);
  for (const auto& c : cases) {
    SCOPED_TRACE("status " + c.status);
    // Starting from a full record rules out missing metadata as the cause of the answer.
    auto rec = CompleteRecord(c.status);
    rec.failure_stage = c.failure_stage;
    rec.failure_reason = c.failure_reason;
    auto e = svc->EvaluateExistingWriteSetState(Context::Background(), rec);
    EXPECT_EQ(e.decision.Text(), c.decision);
    EXPECT_EQ(e.reject_stage.Text(), c.stage);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.request_status.Text(), c.request_status);
    EXPECT_EQ(e.next_action.Text(), "stop_and_surface_to_operator");
    EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
    EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(true));
    // The evidence must still name the branch and the record, because the operator it is handed to
    // has to find them.
    EXPECT_EQ(e.created_branch, "velmora/ws-1");
    EXPECT_EQ(e.record_id, 11);
  }
  EXPECT_TRUE(writer->Verifications().empty());  // only a completed record is verified

  // A pending record's attempt may still be running: sent again later, whatever it
  // stored, and no operator.
  auto pending = CompleteRecord("pending");
  // Unlike the failed statuses above, a stored reason must not replace the in-progress sentence
  // here.
  pending.failure_reason = "stored";
  // This context carries no AnswerWait, and the in-progress answer must work without one.
  auto e = svc->EvaluateExistingWriteSetState(Context::Background(), pending);
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kInProgress);
  EXPECT_EQ(e.request_status, core::RequestStatus::kInProgress);
  EXPECT_EQ(e.reason, "write_set materialization is still in progress; retry after back-off");
  EXPECT_EQ(e.next_action.Text(), "retry_after_backoff");
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(true));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
}

// A pending record is another request's until it is stale: its in-progress answer
// names the seconds until then, beside the evidence.
TEST(ExistingWriteSet, APendingRecordNamesTheTimeUntilItCanBeTakenOver) {
  // A fixed instant is injected as the service's clock, so the record's age is exactly 20 s
  // however slowly the test runs.
  const core::UTCTime now(std::chrono::milliseconds(1'700'000'000'000));
  ServiceEnvironment env;
  env.now = [now] { return now; };
  auto svc = std::make_shared<WriteSetPipeline>(std::make_shared<PipelineDeps>(
      nullptr, nullptr, std::make_shared<testing::MemoryWriter>(), nullptr, nullptr, IntentServiceConfig{}, env));
  auto pending = CompleteRecord("pending");
  pending.updated_at = now - std::chrono::seconds(20);
  // Shared between the test and the context: the evaluation stores the wait in it, and the test
  // reads it after the call.
  auto wait = std::make_shared<core::AnswerWait>();
  auto e = svc->EvaluateExistingWriteSetState(core::ContextWithAnswerWait(Context::Background(), wait), pending);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kInProgress);
  // Stale once the write deadline (120 s) and the grace (30 s) have passed since its
  // last change, 20 s ago.
  const auto left = wait->Left();
  // Stops the test when no wait was set, since the lines below dereference it.
  ASSERT_TRUE(left.has_value());
  // 120 + 30 - 20 = 130 s at most. The checks accept anything down to 129 s, so a slight loss of
  // time before this read does not fail the test.
  EXPECT_LE(*left, std::chrono::seconds(130));
  EXPECT_GE(*left, std::chrono::seconds(129));
}

// The writer's preset answer is left alone and counts as verified here, so this is the path where
// every check passes.
TEST(ExistingWriteSet, CompletedAndStillVerifiedIsReused) {
  auto writer = std::make_shared<testing::MemoryWriter>();
  auto rec = CompleteRecord("completed");
  auto e = ServiceWith(writer)->EvaluateExistingWriteSetState(Context::Background(), rec);
  EXPECT_EQ(e.decision, core::Decision::kReused);
  EXPECT_EQ(e.reject_stage.Text(), "");
  EXPECT_EQ(e.reason, "");
  EXPECT_EQ(e.request_status, core::RequestStatus::kReused);
  EXPECT_EQ(e.replay_status, "reused");
  EXPECT_TRUE(e.reused_existing_pr);
  EXPECT_EQ(e.next_action.Text(), "review_reused_pull_request");
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
  // The identifiers of the intent, the request and the policy stay blank, since nothing in the
  // record supplies them.
  EXPECT_EQ(e.intent_id, "");
  EXPECT_EQ(e.request_id, "");
  EXPECT_EQ(e.policy_hash, "");
  EXPECT_FALSE(e.fresh_drift_check_performed);
  EXPECT_EQ(e.target_branch, "main");
  // The evidence uses other names than the record: snapshot_hash becomes base_sha, head_commit
  // becomes head_sha, and artifact_binding_hash becomes integrity_hash.
  EXPECT_EQ(e.base_sha, rec.snapshot_hash);
  EXPECT_EQ(e.head_sha, rec.head_commit);
  EXPECT_EQ(e.pull_request_number, 12);
  EXPECT_EQ(e.pr_url, rec.pull_request_url);
  EXPECT_EQ(e.integrity_hash, rec.artifact_binding_hash);
  EXPECT_EQ(e.requested_effect_hash, rec.requested_effect_hash);
  ASSERT_EQ(writer->Verifications().size(), 1u);
  // The outer parentheses are needed: the macro would otherwise split its arguments at the commas
  // inside the braces. The stored operation, branch, commit, pull request and both hashes make up
  // the request; the snapshot hash is not part of it.
  EXPECT_EQ(writer->Verifications()[0],
            (core::MaterializationVerificationRequest{"write_set", "acme/widgets", "main", "velmora/ws-1",
                                                      rec.head_commit, 12, rec.pull_request_url,
                                                      rec.requested_effect_hash, rec.artifact_binding_hash}));
}

// A stored status of completed is not enough for reuse. It must be verified again, and both a
// denial and a writer that cannot verify turn the answer into a failure.
TEST(ExistingWriteSet, CompletedThatNoLongerVerifies) {
  {
    auto writer = std::make_shared<testing::MemoryWriter>();
    writer->verification = {.verified = false,
                            .status = core::MaterializationStatusValue::FromText("branch_integrity_mismatch"),
                            .reason = "head moved"};
    auto e = ServiceWith(writer)->EvaluateExistingWriteSetState(Context::Background(), CompleteRecord("completed"));
    EXPECT_EQ(e.decision, core::Decision::kConflict);
    EXPECT_EQ(e.reject_stage, core::RejectStage::kBranchIntegrityMismatch);
    // The verifier gave its own reason, so it passes through without the general sentence.
    EXPECT_EQ(e.reason, "head moved");
    EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(true));
    EXPECT_FALSE(e.reused_existing_pr);
  }
  {
    // The basic writer has no verifier, so the state of the pull request stays unproven. That is
    // an Error, not the Conflict that an observed mismatch gives.
    auto e = ServiceWith(std::make_shared<testing::MemoryBasicWriter>())
                 ->EvaluateExistingWriteSetState(Context::Background(), CompleteRecord("completed"));
    EXPECT_EQ(e.decision, core::Decision::kError);
    EXPECT_EQ(e.reject_stage, core::RejectStage::kVerificationRequired);
    EXPECT_EQ(e.reason, "materialization verifier is not configured");
  }
}

TEST(ExistingWriteSet, CompletedWithoutMetadataIsNotVerified) {
  auto writer = std::make_shared<testing::MemoryWriter>();
  auto svc = ServiceWith(writer);
  auto rec = CompleteRecord("completed");
  // A number of 0 means that no pull request was stored. The other fields stay filled, so only
  // pr_number may be named.
  rec.pull_request_number = 0;
  auto e = svc->EvaluateExistingWriteSetState(Context::Background(), rec);
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kVerificationRequired);
  EXPECT_EQ(e.request_status, core::RequestStatus::kVerificationRequired);
  EXPECT_EQ(e.reason, "stored write_set record is missing verification metadata: pr_number");

  // Checks that missing fields are reported together in a fixed order, not just the first one. The
  // single space in target_branch must count as missing. The pull request URL and snapshot hash
  // are unset too, but they are not among the required names.
  core::WriteSetRecord empty;
  empty.materialization_status = core::MaterializationStatusValue::FromText("completed");
  empty.target_branch = " ";
  EXPECT_EQ(svc->EvaluateExistingWriteSetState(Context::Background(), empty).reason,
            "stored write_set record is missing verification metadata: target_repo, target_branch, created_branch, "
            "head_commit, pr_number, requested_effect_hash, artifact_binding_hash");
  // Both records went through the same service, so this shows that the metadata check comes before
  // any call to the verifier.
  EXPECT_TRUE(writer->Verifications().empty());
}

}  // namespace
}  // namespace gw::app

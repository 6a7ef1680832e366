/*
 * Turns a stored write-set record into the evidence answer for a repeated request.
 * EvaluateExistingWriteSetState copies the record's identifiers into the evidence and then
 * branches on the stored materialization status. A pending record answers that work is in
 * progress, a completed one is verified again through deps_, and the remaining statuses become an
 * error or a conflict for the operator. On the completed path the record must first yield a full
 * verification request, and only a confirmed verification ends in the reused decision. The record
 * is read and not changed.
 */
#include "app/internal/write_set_records.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/verification.hpp"
#include "app/internal/write_set.hpp"
#include "app/internal/write_set_pipeline.hpp"
#include "core/answer_wait.hpp"
#include "core/gocompat.hpp"
#include "core/outcome.hpp"
#include "core/record_status.hpp"

namespace gw::app {

using core::WriteSetRecord;
using gocompat::Quote;

namespace {

// Common ending for the error and conflict answers. The record's own failure_reason comes first
// and default_reason fills in only when the record has none, so the fixed texts passed by the
// status switch are fallbacks and may not be what the operator sees.
EvidenceResult StoredStatusOutcome(core::Decision decision, std::string_view status,
                                   core::RejectStageValue reject_stage, std::string_view default_reason,
                                   core::RequestStatusValue request_status, const WriteSetRecord& record,
                                   EvidenceResult evidence) {
  evidence.decision = decision;
  evidence.reject_stage = std::move(reject_stage);
  evidence.reason = FirstNonEmpty({record.failure_reason, default_reason});
  // TrimSpace serves only to test for a blank request status. When it is blank, the stored status
  // text stands in exactly as given, spaces included.
  evidence.request_status =
      TrimSpace(request_status.Text()).empty() ? core::RequestStatusValue::FromText(status) : std::move(request_status);
  // Both decisions end with the same next action, so a caller adding a status through these
  // helpers gets an answer that asks for an operator, not for a retry.
  return WithNextAction(std::move(evidence), core::NextAction::kStopAndSurfaceToOperator);
}

}  // namespace

// Seeds the evidence with what the record knows. Some names change on the way: snapshot_hash
// becomes base_sha and artifact_binding_hash becomes integrity_hash. Decision, reason and request
// status are left at their defaults, so a caller has to set them before answering.
EvidenceResult WriteSetEvidenceFromRecord(const WriteSetRecord& record) {
  EvidenceResult e;
  e.target_branch = record.target_branch;
  e.base_sha = record.snapshot_hash;
  e.head_sha = record.head_commit;
  e.created_branch = record.created_branch;
  e.pull_request_number = record.pull_request_number;
  e.pr_url = record.pull_request_url;
  e.record_id = record.id;
  e.integrity_hash = record.artifact_binding_hash;
  e.requested_effect_hash = record.requested_effect_hash;
  return e;
}

EvidenceResult WriteSetStoredStatusErrorOutcome(std::string_view status, core::RejectStageValue reject_stage,
                                                std::string_view default_reason,
                                                core::RequestStatusValue request_status, const WriteSetRecord& record,
                                                EvidenceResult evidence) {
  return StoredStatusOutcome(core::Decision::kError, status, std::move(reject_stage), default_reason,
                             std::move(request_status), record, std::move(evidence));
}

// Differs from the error form only in its decision. In the status switch below, a branch integrity
// mismatch is the case that takes it.
EvidenceResult WriteSetStoredStatusConflictOutcome(std::string_view status, core::RejectStageValue reject_stage,
                                                   std::string_view default_reason,
                                                   core::RequestStatusValue request_status,
                                                   const WriteSetRecord& record, EvidenceResult evidence) {
  return StoredStatusOutcome(core::Decision::kConflict, status, std::move(reject_stage), default_reason,
                             std::move(request_status), record, std::move(evidence));
}

// Fails unless the record holds each value checked here. The gaps are collected before failing, so
// one message names them together: a record without head_commit and with pull_request_number 0
// ends in "head_commit, pr_number". The pull request URL is copied but not required, and
// expected_changes is left for the caller to fill.
Result<core::MaterializationVerificationRequest> WriteSetReuseVerificationRequest(const WriteSetRecord& record) {
  std::vector<std::string_view> missing;
  if (TrimSpace(record.target_repo).empty()) missing.emplace_back("target_repo");
  if (TrimSpace(record.target_branch).empty()) missing.emplace_back("target_branch");
  if (TrimSpace(record.created_branch).empty()) missing.emplace_back("created_branch");
  if (TrimSpace(record.head_commit).empty()) missing.emplace_back("head_commit");
  // Any number below 1 counts as absent, which covers the 0 of a record without a pull request.
  if (record.pull_request_number < 1) missing.emplace_back("pr_number");
  if (TrimSpace(record.requested_effect_hash).empty()) missing.emplace_back("requested_effect_hash");
  if (TrimSpace(record.artifact_binding_hash).empty()) missing.emplace_back("artifact_binding_hash");
  if (!missing.empty()) {
    return Fail(Error::New("stored write_set record is missing verification metadata: " +
                           fmt::format("{}", fmt::join(missing, ", "))));
  }
  core::MaterializationVerificationRequest req;
  req.operation = std::string(core::ToText(core::Operation::kWriteSet));
  req.target_repo = record.target_repo;
  req.target_branch = record.target_branch;
  req.branch_name = record.created_branch;
  req.expected_head_commit = record.head_commit;
  req.pull_request_number = record.pull_request_number;
  req.pull_request_url = record.pull_request_url;
  req.requested_effect_hash = record.requested_effect_hash;
  req.artifact_binding_hash = record.artifact_binding_hash;
  return req;
}

// A completed status alone does not allow reuse: the materialization is verified again. There are
// four ways out: the record lacks metadata, the reuse no longer holds, the verification is not
// confirmed, or the pull request is reused.
EvidenceResult WriteSetPipeline::EvaluateCompletedWriteSetRecord(
    const Context& ctx, const WriteSetRecord& record, EvidenceResult evidence,
    std::vector<core::WriteSetMaterializationChange> expected) const {
  auto request = WriteSetReuseVerificationRequest(record);
  if (!request) {
    // Without complete metadata there is nothing to send to the verifier, so its result is
    // composed here. The reason carries the list of missing fields, and the Error() argument is
    // empty because no verification call was made.
    core::MaterializationVerificationResult unverified;
    unverified.status = core::MaterializationStatus::kVerificationRequired;
    unverified.failure_stage = unverified.status.Text();
    unverified.reason = request.error().Message();
    return MaterializationVerificationFailureEvidence(Error(), std::move(evidence), unverified);
  }
  // The expected changes come from the caller and not from the record, so the stored pull request
  // is compared with what this request asks for.
  request->expected_changes = std::move(expected);
  Result<core::MaterializationVerificationResult> verification = deps_->VerifyMaterialization(ctx, *request);
  // Has to run before the Confirmed test, since its answer takes precedence over the general
  // failure evidence. The evidence is passed without a move because the paths below still need it
  // when no answer comes back.
  if (auto elsewhere = ReuseNoLongerHeld(verification, evidence)) return std::move(*elsewhere);
  if (!Confirmed(verification)) {
    evidence = MaterializationVerificationFailureEvidence(verification, std::move(evidence));
    // A check that could not look proved nothing either way: the repeat looks again.
    if (VerificationCouldNotLook(ctx, verification, deps_->writer)) {
      // Applied after the failure evidence is built, so that the retry replaces whatever next
      // action that evidence carried.
      evidence = WithNextAction(std::move(evidence), core::NextAction::kRetryAfterBackoff);
    }
    return evidence;
  }
  // The evidence arrives from the caller, so the reject stage and reason are cleared here and not
  // assumed empty; a reused answer must not carry a leftover refusal.
  evidence.decision = core::Decision::kReused;
  evidence.reject_stage.Clear();
  evidence.reason.clear();
  evidence.request_status = core::RequestStatus::kReused;
  evidence.replay_status = "reused";
  evidence.reused_existing_pr = true;
  return WithNextAction(std::move(evidence), core::NextAction::kReviewReusedPullRequest);
}

// The expected changes matter only for a completed record; the other statuses are answered from
// the record alone.
EvidenceResult WriteSetPipeline::EvaluateExistingWriteSetState(
    const Context& ctx, const WriteSetRecord& record, std::vector<core::WriteSetMaterializationChange> expected) const {
  EvidenceResult evidence = WriteSetEvidenceFromRecord(record);
  // Exact: no trimming, letter case counts; a text outside the set is unsupported.
  const core::MaterializationStatusValue& stored = record.materialization_status;
  const std::string_view status = stored.Text();
  using namespace core;
  switch (stored.Code()) {
    case MaterializationStatus::kPending:
      // Its attempt may still be running (one that has ended is taken over before
      // this answer): the same write set is to be sent again later, once the
      // record can be taken over.
      core::NoteAnswerWait(ctx, UntilTakeOver(record));
      return WriteSetInProgress(std::move(evidence), kWriteSetStillInProgress);
    case MaterializationStatus::kCompleted:
      return EvaluateCompletedWriteSetRecord(ctx, record, std::move(evidence), std::move(expected));
    case MaterializationStatus::kPartialError:
      return WriteSetStoredStatusErrorOutcome(
          status, RejectStage::kMaterialization,
          "write_set materialization previously ended in partial_error; manual inspection is required",
          RequestStatus::kMaterializationError, record, std::move(evidence));
    case MaterializationStatus::kFailedBeforeImpact:
      return WriteSetStoredStatusErrorOutcome(
          status, RejectStage::kMaterialization,
          "write_set materialization previously failed before repository impact; automatic retry is not implemented",
          RequestStatus::kFailedBeforeImpact, record, std::move(evidence));
    case MaterializationStatus::kAbandoned:
      return WriteSetStoredStatusErrorOutcome(status, RejectStage::kAbandoned,
                                              "write_set materialization was abandoned; manual inspection is required",
                                              RequestStatus::kAbandoned, record, std::move(evidence));
    case MaterializationStatus::kEvidenceMissing:
      return WriteSetStoredStatusErrorOutcome(
          status, RejectStage::kEvidenceMissing,
          "write_set evidence is missing or no longer verifiable; manual inspection is required",
          RequestStatus::kEvidenceMissing, record, std::move(evidence));
    case MaterializationStatus::kVerificationRequired:
      return WriteSetStoredStatusErrorOutcome(
          status, RejectStage::kVerificationRequired,
          "write_set materialization still requires verification before it can be trusted",
          RequestStatus::kVerificationRequired, record, std::move(evidence));
    case MaterializationStatus::kBranchIntegrityMismatch:
      return WriteSetStoredStatusConflictOutcome(status, RejectStage::kBranchIntegrityMismatch,
                                                 "write_set branch integrity mismatch requires manual inspection",
                                                 RequestStatus::kBranchIntegrityMismatch, record, std::move(evidence));
    // These statuses mark a run that stopped partway. The reject stage is the record's
    // failure_stage when it has one, otherwise the status text itself: a record at kBranchCreated
    // with no failure_stage shows that status as both reject stage and request status.
    case MaterializationStatus::kNone:
    case MaterializationStatus::kCommitCreated:
    case MaterializationStatus::kBranchCreated:
    case MaterializationStatus::kPRCreated:
      return WriteSetStoredStatusErrorOutcome(
          status, RejectStageValue::FromText(FirstNonEmpty({record.failure_stage, status})),
          fmt::format("write_set record is in incomplete materialization status {}; manual inspection is required",
                      Quote(status)),
          RequestStatusValue::FromText(status), record, std::move(evidence));
    // Leaves the switch for the unsupported-status answer below; the other cases have returned by
    // then.
    case MaterializationStatus::kEmpty:
    case MaterializationStatus::kOther:
      break;
  }
  // Trimming is for the answer only and does not make the status recognised. A stored " foo " is
  // reported as "foo" in the reason and the request status, while a blank one is reported as
  // "unknown" with kUnknownMaterializationStatus. Here the reject stage falls back to
  // kMaterialization, not to the unrecognised text.
  const std::string trimmed(TrimSpace(status));
  return WriteSetStoredStatusErrorOutcome(
      status, RejectStageValue::FromText(FirstNonEmpty({record.failure_stage, ToText(RejectStage::kMaterialization)})),
      fmt::format("write_set record is in unsupported materialization status {}; manual inspection is required",
                  Quote(trimmed.empty() ? std::string("unknown") : trimmed)),
      trimmed.empty() ? RequestStatus::kUnknownMaterializationStatus : RequestStatusValue::FromText(trimmed), record,
      std::move(evidence));
}

}  // namespace gw::app

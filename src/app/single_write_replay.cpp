// Replay, reuse, storing and publication of single-write outcomes.

#include <fmt/ranges.h>

#include <vector>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/single_write.hpp"
#include "app/internal/single_write_pipeline.hpp"
#include "app/internal/verification.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome.hpp"

namespace gw::app {

using core::IdempotencyRecord;

// Picks the status a result is stored and answered with. The evidence's own status wins unless the
// record is admitted: a blocked result that already says "materialization_error" keeps it. An
// admitted result ignores its own text and is graded by its warnings, so one entry in either
// warning list gives kAdmittedWithWarning and none gives the plain admitted text.
core::RequestStatusValue RequestStatusForStoredResult(core::IdempotencyStatus status, const EvidenceResult& evidence) {
  const bool admitted = status == core::IdempotencyStatus::kAdmitted;
  std::string_view own = TrimSpace(evidence.request_status.Text());
  if (!own.empty() && !admitted) return core::RequestStatusValue::FromText(own);
  if (admitted && (!evidence.warnings.empty() || !evidence.warning_details.empty())) {
    return core::RequestStatus::kAdmittedWithWarning;
  }
  return core::RequestStatusValue::FromText(core::ToText(status));
}

// Answers a repeated idempotency key from its record. The stored evidence is the base, blanks are
// filled from the record and then from the current request, and the record's status picks the
// outcome. Nothing is looked up on GitHub here.
EvidenceResult ReplayExisting(std::string_view intent_hash, const IdempotencyRecord& record, EvidenceResult current) {
  // A record with a blank intent hash skips this check and so matches whatever intent comes in.
  // Only the blank test trims; the comparison itself is on the raw text.
  if (!TrimSpace(record.intent_hash).empty() && record.intent_hash != intent_hash) {
    return Conflict(std::move(current), core::RejectStage::kIdempotency, "idempotency key maps to a different intent");
  }
  EvidenceResult out = record.evidence;
  if (TrimSpace(out.intent_id).empty()) out.intent_id = current.intent_id;
  // The first answer's ids win here, so a replay names the request that did the work.
  // ReuseRequestedEffect takes the opposite order.
  if (TrimSpace(out.request_id).empty()) out.request_id = FirstNonEmpty({record.request_id, current.request_id});
  out.target_branch = FirstNonEmpty({out.target_branch, current.target_branch});
  out.base_sha = FirstNonEmpty({out.base_sha, current.base_sha});
  out.requested_effect_hash =
      FirstNonEmpty({out.requested_effect_hash, record.requested_effect_hash, current.requested_effect_hash});
  // The record's status replaces the one inside the evidence. The blocked and conflict cases below
  // put the evidence's own status back when it has one; the admitted and reused cases keep this
  // value beside a decision of kReused.
  out.request_status = core::RequestStatusValue::FromText(record.status.Text());
  out.replay_status.clear();
  out.reused_existing_pr = false;

  switch (record.status.Code()) {
    case core::IdempotencyStatus::kAdmitted:
    case core::IdempotencyStatus::kReused:
      out.decision = core::Decision::kReused;
      out.reused_existing_pr = true;
      out.replay_status = "reused";
      return out;
    // A stored refusal answers as it first did: a failure stored under
    // "blocked" (an Error with "materialization_error", say) keeps its own
    // request status.
    case core::IdempotencyStatus::kBlocked:
      // Filled only when blank, so an error decision stored under the blocked status is replayed
      // as an error.
      if (out.decision.Empty()) out.decision = core::Decision::kBlocked;
      if (!TrimSpace(record.evidence.request_status.Text()).empty())
        out.request_status = record.evidence.request_status;
      return out;
    case core::IdempotencyStatus::kConflict:
      if (out.decision.Empty()) out.decision = core::Decision::kConflict;
      if (!TrimSpace(record.evidence.request_status.Text()).empty())
        out.request_status = record.evidence.request_status;
      return out;
    case core::IdempotencyStatus::kRetryable:  // run again instead, unless refused above for another intent
    case core::IdempotencyStatus::kEmpty:
    case core::IdempotencyStatus::kOther:
      break;
  }
  // The three statuses that leave the switch by break end here as a conflict, built on the merged
  // stored evidence and not on `current`.
  return Conflict(std::move(out), core::RejectStage::kIdempotency, "stored idempotency record has unknown status");
}

// Answers a new request whose effect an earlier one already produced: branch, head and pull
// request come from the stored evidence, the identity from the current request. The result claims
// reuse before anything has been confirmed; VerifySingleFileReuse withdraws the claim when its
// check fails.
EvidenceResult ReuseRequestedEffect(const IdempotencyRecord& record, const EvidenceResult& current) {
  EvidenceResult out = record.evidence;
  out.intent_id = current.intent_id;
  // The current request comes first, since this answer belongs to it and not to the one that made
  // the pull request.
  out.request_id = FirstNonEmpty({current.request_id, record.request_id, out.request_id});
  out.target_branch = FirstNonEmpty({out.target_branch, current.target_branch});
  out.base_sha = FirstNonEmpty({out.base_sha, current.base_sha});
  out.requested_effect_hash =
      FirstNonEmpty({current.requested_effect_hash, record.requested_effect_hash, out.requested_effect_hash});
  out.decision = core::Decision::kReused;
  // An earlier attempt refused at its confirmation carries that refusal: not this one's.
  out.reject_stage = core::RejectStage::kEmpty;
  out.reason.clear();
  out.reused_existing_pr = true;
  out.request_status = core::RequestStatus::kReused;
  out.replay_status = "reused";
  return out;
}

// Turns stored evidence into a check of the pull request it names. Repository and target branch
// come from the intent, the rest from the evidence. All gaps are gathered before failing, so a
// record with a blank head and pull request number 0 reports "head_sha, pull_request_number" in
// one message.
Result<core::MaterializationVerificationRequest> SingleFileReuseVerificationRequest(const StructuredIntent& intent,
                                                                                    const EvidenceResult& evidence) {
  // Views of string literals, which outlive the join below.
  std::vector<std::string_view> missing;
  if (TrimSpace(evidence.created_branch).empty()) missing.emplace_back("created_branch");
  if (TrimSpace(evidence.head_sha).empty()) missing.emplace_back("head_sha");
  if (evidence.pull_request_number <= 0) missing.emplace_back("pull_request_number");
  if (TrimSpace(evidence.requested_effect_hash).empty()) missing.emplace_back("requested_effect_hash");
  // Reported under the name of the request field it fills, not under the evidence's own field
  // name.
  if (TrimSpace(evidence.integrity_hash).empty()) missing.emplace_back("artifact_binding_hash");
  if (!missing.empty()) {
    return Fail(Error::New("stored single-file reuse record is missing verification metadata: " +
                           fmt::format("{}", fmt::join(missing, ", "))));
  }
  core::MaterializationVerificationRequest req;
  req.operation = std::string(core::ToText(core::Operation::kWrite));
  req.target_repo = intent.target_repo;
  req.target_branch = intent.target_branch;
  req.branch_name = evidence.created_branch;
  req.expected_head_commit = evidence.head_sha;
  req.pull_request_number = evidence.pull_request_number;
  req.pull_request_url = evidence.pr_url;
  req.requested_effect_hash = evidence.requested_effect_hash;
  req.artifact_binding_hash = evidence.integrity_hash;
  return req;
}

// Gives missing metadata the same shape as a failed verification: it builds an unverified result
// by hand and passes it through the shared failure builder. Since the status is
// kVerificationRequired, the decision comes out as an error and not a conflict.
EvidenceResult ReuseVerificationMetadataFailure(std::string_view reason, EvidenceResult evidence) {
  core::MaterializationVerificationResult unverified;
  unverified.status = core::MaterializationStatus::kVerificationRequired;
  unverified.failure_stage = unverified.status.Text();
  unverified.reason = std::string(reason);
  // The blank Error keeps the builder from adding a cause, because the reason already holds the
  // whole message.
  evidence = MaterializationVerificationFailureEvidence(Error(), std::move(evidence), unverified);
  evidence.reused_existing_pr = false;
  evidence.replay_status.clear();
  return evidence;
}

// Saves the outcome and returns it as the answer. `evidence` refers into the record, so changes
// made before the write are stored, while those made after a failed write reach only the caller.
EvidenceResult StoreResult(const Context& ctx, ports::IdempotencyStore& store, std::string_view idempotency_key,
                           std::string_view caller_key, StoredResultBundle bundle, core::UTCTime now,
                           std::chrono::nanoseconds ttl) {
  // The record holds the one copy of the evidence, which is the answer too.
  IdempotencyRecord record;
  record.evidence = std::move(bundle.evidence);
  EvidenceResult& evidence = record.evidence;
  evidence.request_status = RequestStatusForStoredResult(bundle.status, evidence);
  // Evidence and record rank the two hashes differently. With "a" in the evidence and "b" in the
  // bundle, the evidence keeps "a" and the record's own field gets "b"; when one is blank, both
  // end up with the other.
  evidence.requested_effect_hash = FirstNonEmpty({evidence.requested_effect_hash, bundle.requested_effect_hash});

  record.key = std::string(idempotency_key);
  record.request_id = std::string(TrimSpace(caller_key));
  record.intent_hash = bundle.intent_hash;
  record.requested_effect_hash = FirstNonEmpty({bundle.requested_effect_hash, evidence.requested_effect_hash});
  record.materialization_ref = bundle.materialization_ref;
  record.status = bundle.status;
  record.created_at = now;
  record.expires_at = core::IdempotencyExpiry(now, ttl);

  Status written = [&]() -> Status {
    // A store that also implements IntentMetadataRecorder gets the intent along with the record;
    // others get the record alone.
    if (auto* detailed = dynamic_cast<ports::IntentMetadataRecorder*>(&store)) {
      return detailed->RecordExecutionDetailed(ctx, record, bundle.intent);
    }
    return store.RecordExecution(ctx, record);
  }();
  // Once the repository has been changed, a lost record must not look like an ordinary refusal:
  // the caller is told to stop and call an operator, because nothing stored says that the write
  // took place.
  if (!written && bundle.after_impact) {
    evidence = ErrorResult(std::move(evidence), core::RejectStage::kPersistenceAfterImpact,
                           "write materialization reached the repository but its record could not be stored after "
                           "repository impact: " +
                               written.error().Message());
    evidence.request_status = core::RequestStatus::kPersistenceAfterImpact;
    return WithNextAction(std::move(evidence), core::NextAction::kStopAndSurfaceToOperator);
  }
  if (!written) {
    return Conflict(std::move(evidence), core::RejectStage::kIdempotency,
                    "failed to record execution: " + written.error().Message());
  }
  // `evidence` is a reference into the local record, so a plain return would copy it; the move
  // avoids that.
  return std::move(evidence);
}

EvidenceResult SingleWritePipeline::StoreSingleWriteResult(const Context& ctx, ports::IdempotencyStore& store,
                                                           std::string_view idempotency_key,
                                                           std::string_view caller_key,
                                                           StoredResultBundle bundle) const {
  return StoreResult(ctx, store, idempotency_key, caller_key, std::move(bundle), deps_->Now(), deps_->IdempotencyTTL());
}

// Publishing cannot change the verdict. A failure only adds a warning code, and the error's text
// is dropped.
EvidenceResult SingleWritePipeline::PublishVerdictBestEffort(const Context& ctx, std::string_view intent_hash,
                                                             const StructuredIntent& intent,
                                                             EvidenceResult evidence) const {
  if (auto published = TryPublishVerdict(ctx, intent_hash, intent, evidence); !published) {
    return WithWarning(std::move(evidence), "verdict_publication_failed");
  }
  return evidence;
}

// A missing writer is reported as an error, which PublishVerdictBestEffort turns into its warning.
Status SingleWritePipeline::TryPublishVerdict(const Context& ctx, std::string_view intent_hash,
                                              const StructuredIntent& intent, const EvidenceResult& evidence) const {
  if (!deps_->writer) return Fail(Error::New("target writer is not configured"));
  return deps_->writer->PublishVerdict(ctx, intent, evidence, intent_hash);
}

// Confirms on GitHub that a stored pull request still stands before it is offered again. A
// non-null `no_longer_held` also asks for the content check and receives its outcome. It is not
// written when metadata is missing, so the caller has to initialise it.
EvidenceResult SingleWritePipeline::VerifySingleFileReuse(const Context& ctx, const StructuredIntent& intent,
                                                          EvidenceResult evidence, bool* no_longer_held) const {
  auto request = SingleFileReuseVerificationRequest(intent, evidence);
  if (!request) return ReuseVerificationMetadataFailure(request.error().Message(), std::move(evidence));
  if (no_longer_held != nullptr) request->expected_changes = ReuseExpectedChanges(intent);
  Result<core::MaterializationVerificationResult> verification = deps_->VerifyMaterialization(ctx, *request);
  if (no_longer_held != nullptr) {
    // Asked before Confirmed, which would otherwise report a closed or changed pull request as a
    // plain verification failure and lose the advice specific to it.
    auto elsewhere = ReuseNoLongerHeld(verification, evidence);
    *no_longer_held = elsewhere.has_value();
    if (elsewhere) return std::move(*elsewhere);
  }
  if (!Confirmed(verification)) {
    evidence = MaterializationVerificationFailureEvidence(verification, std::move(evidence));
    // The failure builder leaves the reuse fields as they were, so the claim of reuse has to be
    // withdrawn here.
    evidence.reused_existing_pr = false;
    evidence.replay_status.clear();
    return evidence;
  }
  return WithNextAction(std::move(evidence), core::NextAction::kReviewReusedPullRequest);
}

}  // namespace gw::app

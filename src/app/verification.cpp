/*
 * Asks the writer's verifier whether GitHub holds what a write was meant to make, and turns the
 * reply into evidence. VerifyMaterializationWith fills in blank findings first, so later steps
 * find a status, stage and reason on both an error and an unverified reply. The failure builders
 * then map those findings to a decision, a request status and a next action, with variants for
 * follow-ups and for reused pull requests that were closed or changed. The functions share no
 * state: evidence is passed in and a new value is returned.
 */
#include "app/internal/verification.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/internal/evidence_helpers.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/outcome.hpp"

namespace gw::app {

// True only when a verifier exists, it returned an error, and that error settles nothing: either
// it holds no GitHub failure or its reading gives no verdict. A reply that was merely unverified
// gives false, as does a writer that cannot verify. ConfirmWriteSet uses this to choose between a
// retry and an operator.
bool VerificationCouldNotLook(const Context& ctx, const Result<core::MaterializationVerificationResult>& verification,
                              const std::shared_ptr<ports::TargetWriter>& writer) {
  if (verification || ports::Capability<ports::MaterializationVerifier>(writer) == nullptr) return false;
  const core::GitHubImpactReading read = ReadFailureForAnswer(ctx, verification.error());
  return read.failure == nullptr || !read.verdict;
}

using core::MaterializationVerificationResult;

namespace {
constexpr core::MaterializationStatus kVerificationRequired = core::MaterializationStatus::kVerificationRequired;
}  // namespace

// Runs the check and leaves no blank status, stage or reason on a failure. A null writer and one
// without the verifier interface end alike, as an error that carries findings.
Result<MaterializationVerificationResult> VerifyMaterializationWith(
    const Context& ctx, ports::TargetWriter* writer, const core::MaterializationVerificationRequest& request) {
  auto* verifier = writer != nullptr ? dynamic_cast<ports::MaterializationVerifier*>(writer) : nullptr;
  if (verifier == nullptr) {
    MaterializationVerificationResult r;
    r.verified = false;
    r.status = kVerificationRequired;
    r.failure_stage = core::ToText(kVerificationRequired);
    r.reason = std::string(kVerifierNotConfigured);
    return Fail(core::WithGitHubFindings(Error::New(std::string(kVerifierNotConfigured)), std::move(r)));
  }
  Result<MaterializationVerificationResult> answer = verifier->VerifyMaterialization(ctx, request);
  if (!answer) {
    // Findings the verifier attached to its error are kept; only blank fields are filled. They are
    // then attached again, so that FindingsOf can read them from the error later.
    MaterializationVerificationResult r = core::FindingsOf(answer);
    if (TrimSpace(r.status.Text()).empty()) r.status = kVerificationRequired;
    if (TrimSpace(r.failure_stage).empty()) r.failure_stage = core::ToText(kVerificationRequired);
    if (TrimSpace(r.reason).empty()) r.reason = answer.error().Message();
    return Fail(core::WithGitHubFindings(std::move(answer).error(), std::move(r)));
  }
  MaterializationVerificationResult& r = *answer;
  // The flag outranks the status: a verified reply is set to kCompleted whatever status it arrived
  // with. `r` refers into `answer`, so the returned value carries the change.
  if (r.verified) {
    r.status = core::MaterializationStatus::kCompleted;
    return answer;
  }
  if (TrimSpace(r.status.Text()).empty()) r.status = kVerificationRequired;
  // The status has to be filled first, because a blank stage copies it.
  if (TrimSpace(r.failure_stage).empty()) r.failure_stage = r.status.Text();
  if (TrimSpace(r.reason).empty()) r.reason = std::string(kVerificationDidNotProveInvariants);
  return answer;
}

// Lets four failure statuses through and turns the rest into kVerificationRequired. A failed check
// that still says kCompleted or kPending therefore cannot be reported or stored under that status.
core::MaterializationStatus NormalizeVerificationFailureStatus(const core::MaterializationStatusValue& status) {
  using enum core::MaterializationStatus;
  switch (status.Code()) {
    case kBranchIntegrityMismatch:
    case kPartialError:
    case kEvidenceMissing:
    case kVerificationRequired:
      return status.Code();
    case kEmpty:
    case kNone:
    case kPending:
    case kCommitCreated:
    case kBranchCreated:
    case kPRCreated:
    case kCompleted:
    case kFailedBeforeImpact:
    case kAbandoned:
    case kOther:
      return kVerificationRequired;
  }
  return kVerificationRequired;
}

// Builds the answer to a failed check. For example, a status of kPending with a blank stage and no
// error gives decision kError, with kVerificationRequired as both stage and request status. Only
// kBranchIntegrityMismatch gives a conflict. Fields that name the branch and pull request are left
// alone.
EvidenceResult MaterializationVerificationFailureEvidence(const Error& err, EvidenceResult evidence,
                                                          const MaterializationVerificationResult& result) {
  const core::MaterializationStatus status = NormalizeVerificationFailureStatus(result.status);
  const std::string stage = FirstNonEmpty({result.failure_stage, core::ToText(status)});
  std::string reason = FirstNonEmpty({result.reason, kVerificationDidNotProveInvariants});
  if (err) {
    const std::string cause = err.Message();
    // VerifyMaterializationWith may already have copied the error's text into the reason. A reason
    // "timeout" with cause "timeout" stays as it is, while "head differs" becomes "head differs:
    // timeout".
    if (reason.find(cause) == std::string::npos) reason += ": " + cause;
  }
  evidence.decision = status == core::MaterializationStatus::kBranchIntegrityMismatch ? core::Decision::kConflict
                                                                                      : core::Decision::kError;
  evidence.reject_stage = core::RejectStageValue::FromText(stage);
  evidence.reason = std::move(reason);
  evidence.request_status = core::RequestStatusValue::FromText(core::ToText(status));
  return WithNextAction(std::move(evidence), core::NextAction::kStopAndSurfaceToOperator);
}

// An unverified reply has no error to name, so a blank one is passed; the findings are read from
// either form.
EvidenceResult MaterializationVerificationFailureEvidence(const Result<MaterializationVerificationResult>& verification,
                                                          EvidenceResult evidence) {
  return MaterializationVerificationFailureEvidence(verification ? Error() : verification.error(), std::move(evidence),
                                                    core::FindingsOf(verification));
}

// Lists the content a reused pull request should still hold: one entry per normalized change for a
// write set, a single entry otherwise. The last field, which BuildWriteSetMaterializationRequest
// fills with a file mode, stays blank.
std::vector<core::WriteSetMaterializationChange> ReuseExpectedChanges(const StructuredIntent& intent) {
  std::vector<core::WriteSetMaterializationChange> changes;
  if (intent.operation.Kind() == core::Operation::kWriteSet) {
    for (const core::StructuredIntentChange* c : core::NormalizedChangeRefs(intent)) {
      changes.push_back({std::string(TrimSpace(c->file_path)), std::string(c->payload.View()), ""});
    }
  } else {
    changes.push_back({intent.file_path, std::string(intent.payload.View()), ""});
  }
  return changes;
}

// Recognises a reused pull request that was closed or whose content has moved on. It returns
// nothing for an error, a verified reply or another kind of mismatch, and leaves those to the
// caller's general handling.
std::optional<EvidenceResult> ReuseNoLongerHeld(const Result<MaterializationVerificationResult>& verification,
                                                const EvidenceResult& evidence) {
  if (!verification || verification->verified) return std::nullopt;
  const MaterializationVerificationResult& found = *verification;
  // The number must match the stored one: with 42 stored, a closed 42 counts, but a closed 43 says
  // nothing about this change.
  const bool closed = found.pull_request_exists && !found.pull_request_open &&
                      found.pull_request_number == evidence.pull_request_number;
  if (!closed && found.changed_paths.empty()) return std::nullopt;
  EvidenceResult out = evidence;
  out.decision = core::Decision::kConflict;
  out.reject_stage = core::RejectStage::kBranchIntegrityMismatch;
  out.request_status = core::RequestStatus::kBranchIntegrityMismatch;
  out.reused_existing_pr = false;
  out.replay_status.clear();
  // Closed is answered first, even when paths changed too, and keeps the stored head.
  if (closed) {
    out.reason = fmt::format(
        "pull request #{} opened for this change is closed: re-open it to continue with it; a different change "
        "opens a new pull request",
        evidence.pull_request_number);
    return WithNextAction(std::move(out), core::NextAction::kReopenPullRequest);
  }
  // The observed head replaces the stored one before the reason is written, so the text and the
  // evidence name the same commit.
  out.head_sha = FirstNonEmpty({found.observed_branch_head, out.head_sha});
  out.reason = fmt::format(
      "pull request #{} has changed since it was opened for this change: its head {} no longer holds the requested "
      "content of {}; send a follow-up onto it, or close it and send a changed request",
      evidence.pull_request_number, gocompat::Quote(out.head_sha), fmt::join(found.changed_paths, ", "));
  return WithNextAction(std::move(out), core::NextAction::kReReadParentPR);
}

// For follow-ups, what the verifier saw takes precedence over what the evidence expected. Blank or
// zero findings do not erase known values: a found number 0 keeps the evidence's 42.
EvidenceResult FollowUpMaterializationVerificationFailureEvidence(const Error& err, EvidenceResult evidence,
                                                                  const MaterializationVerificationResult& result) {
  evidence.pull_request_number = FirstNonZero({result.pull_request_number, evidence.pull_request_number});
  evidence.pr_url = FirstNonEmpty({result.pull_request_url, evidence.pr_url});
  evidence.created_branch = FirstNonEmpty({result.pull_request_head, evidence.created_branch});
  evidence.target_branch = FirstNonEmpty({result.pull_request_base, evidence.target_branch});
  evidence.head_sha = FirstNonEmpty({result.observed_branch_head, evidence.head_sha});
  return MaterializationVerificationFailureEvidence(err, std::move(evidence), result);
}

EvidenceResult FollowUpMaterializationVerificationFailureEvidence(
    const Result<MaterializationVerificationResult>& verification, EvidenceResult evidence) {
  return FollowUpMaterializationVerificationFailureEvidence(verification ? Error() : verification.error(),
                                                            std::move(evidence), core::FindingsOf(verification));
}

}  // namespace gw::app

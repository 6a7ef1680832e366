// Remembered refusals of follow-ups: the throttle on too many active ones, the
// repeat answer within a refusal's cool-down, and the recording of a new refusal.

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/followup.hpp"
#include "app/internal/followup_pipeline.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "core/answer_wait.hpp"
#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "core/rejected_attempt.hpp"
#include "core/request_context.hpp"

namespace gw::app {

using gocompat::Quote;

// A refusal is worth remembering only if it is final: a blank decision, an admitted or a reused
// one has nothing to repeat.
bool ShouldRecordFollowUpRejectedAttempt(const EvidenceResult& e) {
  const std::string_view decision = TrimSpace(e.decision.Text());
  if (decision.empty() || e.decision == core::Decision::kAdmitted || e.decision == core::Decision::kReused) {
    return false;
  }
  // Retryable() is an optional flag, and an unset one also compares unequal to false. So only an
  // explicit "not retryable" passes; true and unknown both leave the refusal unrecorded, and the
  // agent may submit again at once.
  if (e.next_action.Retryable() != false) return false;
  // At least one of the three texts must be non-blank, since a repeat answer is rebuilt from them.
  return !TrimSpace(e.reject_stage.Text()).empty() || !TrimSpace(e.request_status.Text()).empty() ||
         !TrimSpace(e.next_action.Text()).empty();
}

// Overwrites the decision fields and clears what would point to a branch, commit or pull request,
// so the answer cannot be read as work done. The base commit and parent number come from the
// intent, as nothing has been looked up for them here.
EvidenceResult ThrottledFollowUpRejectedAttemptEvidence(EvidenceResult e, const StructuredIntent& intent) {
  e.decision = core::Decision::kBlocked;
  e.reject_stage = core::RejectStage::kRejectedAttemptRateLimit;
  e.request_status = core::RequestStatus::kBlocked;
  e.reason = "too many active rejected follow-up attempts were observed; retry after cooldown/backoff";
  e = WithNextAction(std::move(e), core::NextAction::kRetryAfterBackoff);
  e.base_sha = std::string(TrimSpace(intent.expected_parent_head_commit));
  e.pull_request_number = intent.parent_pr_number;
  e.replay_status.clear();
  e.created_branch.clear();
  e.head_sha.clear();
  e.pr_url.clear();
  e.reused_existing_pr = false;
  return e;
}

// Rebuilds the earlier refusal from its stored texts, filling the gaps a record may have, so the
// caller gets the same stage and next action without the checks running again.
EvidenceResult RepeatedFollowUpRejectedAttemptEvidence(EvidenceResult e, const StructuredIntent& intent,
                                                       const core::RejectedAttemptRecord& record) {
  e.decision = core::DecisionValue::FromText(FirstNonEmpty({record.decision.Text(), "Blocked"}));
  e.reject_stage = core::RejectStageValue::FromText(TrimSpace(record.reject_stage.Text()));
  // A record without a request status answers with its stage instead: a blank status and stage
  // "policy_scope" give the status "policy_scope".
  e.request_status =
      core::RequestStatusValue::FromText(FirstNonEmpty({record.request_status.Text(), record.reject_stage.Text()}));
  // Reads e.request_status, so it has to come after the assignment above.
  e.reason = fmt::format("repeated rejected follow-up attempt is within cooldown for {}",
                         Quote(FirstNonEmpty({record.reject_stage.Text(), e.request_status.Text(), "unknown"})));
  // The two flags are restored from the record along with the text, not derived anew from the
  // action's name.
  e.next_action = core::NextActionValue::FromStored(TrimSpace(record.required_next_action), record.retryable,
                                                    record.human_intervention_required);
  e.base_sha = std::string(TrimSpace(intent.expected_parent_head_commit));
  e.pull_request_number = intent.parent_pr_number;
  e.replay_status.clear();
  e.reused_existing_pr = false;
  return e;
}

// Each missing piece returns early with enabled still false, which turns the later steps into
// pass-throughs instead of failing the follow-up.
FollowUpRejectedAttemptContext FollowUpPipeline::PrepareFollowUpRejectedAttempt(const Context& ctx,
                                                                                const StructuredIntent& intent) const {
  FollowUpRejectedAttemptContext out;
  out.store = Capability<ports::RejectedAttemptStore>(deps_->store);
  if (out.store == nullptr) return out;
  auto key_id = core::AuthenticatedAPIKeyIDFromContext(ctx);
  if (!key_id) return out;
  auto fingerprint = core::BuildFollowUpRejectedAttemptFingerprint(*key_id, intent);
  if (!fingerprint || TrimSpace(fingerprint->fingerprint).empty()) return out;
  out.fingerprint = fingerprint->fingerprint;
  out.caller_key_hash = fingerprint->caller_key_hash;
  // Set last, so enabled implies a non-null store and a non-blank fingerprint. The store pointer
  // alone does not: it may be set in a disabled context.
  out.enabled = true;
  return out;
}

StageResult<> FollowUpPipeline::ThrottledFollowUpRejectedAttempts(const Context& ctx,
                                                                  const FollowUpRejectedAttemptContext& attempt,
                                                                  const StructuredIntent& intent,
                                                                  EvidenceResult evidence) const {
  if (!attempt.enabled) return StageResult<>::Proceed(std::move(evidence));
  // One clock reading serves the cleanup, the counts and the wait, so they agree on what is still
  // active.
  const core::UTCTime now = deps_->Now();
  (void)attempt.store->CleanupExpiredRejectedAttempts(ctx, now);
  auto counts = attempt.store->CountActiveRejectedAttempts(ctx, attempt.caller_key_hash, intent.target_repo,
                                                           intent.parent_pr_number, now);
  // A failed count lets the follow-up through; the throttle does not block on a store error.
  if (!counts) return StageResult<>::Proceed(std::move(evidence));
  // The throttle lifts no sooner than every count above its limit has lost its
  // first refusal; a count that cannot say when waits a refusal's whole lifetime.
  std::optional<core::UTCTime> lifts;
  // Keeps the latest lift time among the exceeded limits. With the caller's first expiry in 10
  // minutes and the parent's in 25, both over, the wait is 25 minutes. A count at or under its
  // limit adds nothing, and a default-constructed expiry means the time is unknown.
  auto over = [&](int64_t n, int64_t limit, core::UTCTime first_expiry) {
    if (n <= limit) return;
    const core::UTCTime at = first_expiry == core::UTCTime{} ? now + kFollowUpRejectedAttemptLifetime : first_expiry;
    lifts = std::max(lifts.value_or(at), at);
  };
  over(counts->by_caller_key_hash, kFollowUpThrottleByCallerKey, counts->first_expiry_by_caller_key_hash);
  over(counts->by_target_repo, kFollowUpThrottleByRepo, counts->first_expiry_by_target_repo);
  over(counts->by_parent_pr, kFollowUpThrottleByParentPR, counts->first_expiry_by_parent_pr);
  // Still empty when no limit was exceeded.
  if (!lifts) return StageResult<>::Proceed(std::move(evidence));
  // Rounded up so that the caller does not return too early: 90.2 seconds become 91. The floor of
  // one second covers an expiry that is already reached.
  core::NoteAnswerWait(ctx, std::max(std::chrono::ceil<std::chrono::seconds>(*lifts - now), std::chrono::seconds(1)));
  return StageResult<>::Finish(ThrottledFollowUpRejectedAttemptEvidence(std::move(evidence), intent));
}

// Looks the follow-up up by its fingerprint and, on a hit, ends the pipeline with the remembered
// answer.
StageResult<> FollowUpPipeline::RepeatedFollowUpRejectedAttempt(const Context& ctx,
                                                                const FollowUpRejectedAttemptContext& attempt,
                                                                const StructuredIntent& intent,
                                                                EvidenceResult evidence) const {
  if (!attempt.enabled) return StageResult<>::Proceed(std::move(evidence));
  const core::UTCTime now = deps_->Now();
  (void)attempt.store->CleanupExpiredRejectedAttempts(ctx, now);
  auto found = attempt.store->FindActiveRejectedAttempt(ctx, attempt.fingerprint, now);
  // Two layers are tested: the lookup may fail, or succeed and hold no record. Both let the
  // follow-up go on to the full checks.
  if (!found || !found->has_value()) return StageResult<>::Proceed(std::move(evidence));
  // Counted again; its cool-down and expiry stay as they were.
  (void)attempt.store->RecordRejectedAttempt(ctx, **found, now);
  return StageResult<>::Finish(RepeatedFollowUpRejectedAttemptEvidence(std::move(evidence), intent, **found));
}

// Returns the evidence unchanged whether or not anything is stored; a failed write costs only the
// later repeat answer and count.
EvidenceResult FollowUpPipeline::RecordFollowUpRejectedAttempt(const Context& ctx,
                                                               const FollowUpRejectedAttemptContext& attempt,
                                                               const StructuredIntent& intent,
                                                               EvidenceResult evidence) const {
  if (!attempt.enabled || !ShouldRecordFollowUpRejectedAttempt(evidence)) return evidence;
  const core::UTCTime now = deps_->Now();
  core::RejectedAttemptRecord record;
  record.fingerprint_hash = attempt.fingerprint;
  record.caller_key_hash = attempt.caller_key_hash;
  record.operation = std::string(core::ToText(core::Operation::kUpdateGatewayPRWriteSet));
  record.target_repo = std::string(TrimSpace(intent.target_repo));
  record.parent_pr_number = intent.parent_pr_number;
  record.decision = core::DecisionValue::FromText(TrimSpace(evidence.decision.Text()));
  record.request_status = core::RequestStatusValue::FromText(TrimSpace(evidence.request_status.Text()));
  record.reject_stage = core::RejectStageValue::FromText(TrimSpace(evidence.reject_stage.Text()));
  record.required_next_action = std::string(TrimSpace(evidence.next_action.Text()));
  // ShouldRecordFollowUpRejectedAttempt has let through only an explicit false, so this stores
  // false.
  record.retryable = evidence.next_action.Retryable().value_or(false);
  // An unset flag is stored as false, as the record holds a plain yes or no.
  record.human_intervention_required = evidence.next_action.NeedsPerson().value_or(false);
  // Both times start from the same reading: a refusal at 12:00:00 answers repeats until 12:01:00
  // and counts toward the throttle until 13:00:00.
  record.cooldown_until = now + kFollowUpRejectedAttemptCooldown;
  record.expires_at = now + kFollowUpRejectedAttemptLifetime;
  (void)attempt.store->RecordRejectedAttempt(ctx, record, now);
  return evidence;
}

}  // namespace gw::app

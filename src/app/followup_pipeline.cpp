// The road of a follow-up after the entry has dispatched it; its checks are in
// followup_policy.cpp, its remembered refusals in followup_rejected_attempts.cpp.

#include <fmt/core.h>

#include <optional>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/failure_answers.hpp"
#include "app/internal/followup.hpp"
#include "app/internal/followup_pipeline.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/verification.hpp"
#include "app/internal/write_set.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/outcome.hpp"

namespace gw::app {

using gocompat::EqualFold;
using gocompat::Quote;

// ---- the shapes of follow-up refusals ----

EvidenceResult FollowUpOperatorError(EvidenceResult e, core::RejectStage stage, std::string_view reason) {
  e = ErrorResult(std::move(e), stage, reason);
  // The request status repeats the stage's own text, so stage and status name the same cause. The
  // next action is set last and replaces whatever the evidence carried in.
  e.request_status = core::RequestStatusValue::FromText(core::ToText(stage));
  return WithNextAction(std::move(e), core::NextAction::kStopAndSurfaceToOperator);
}

namespace {

// A refusal that is no verdict on the follow-up: retryable, so it is never
// remembered under the fingerprint, and no person is needed.
EvidenceResult FollowUpRetryLater(EvidenceResult e) {
  // Only the next action changes; the error decision, stage and reason of the wrapped answer stay.
  // It must therefore be the outer call, or FollowUpOperatorError would put its stop action back.
  return WithNextAction(std::move(e), core::NextAction::kRetryAfterBackoff);
}

}  // namespace

// Blocked picks its own next action for policy, allowlist and content stages. The last line
// overrides that, so with this shape an operator is asked for whatever the stage.
EvidenceResult FollowUpOperatorBlocked(EvidenceResult e, core::RejectStage stage, std::string_view reason) {
  e = Blocked(std::move(e), stage, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(stage));
  return WithNextAction(std::move(e), core::NextAction::kStopAndSurfaceToOperator);
}

// Conflict sets no next action, so it is added here: the parent is no longer what the agent
// expected, and reading it again is what lets the agent form a new follow-up.
EvidenceResult FollowUpParentConflict(EvidenceResult e, core::RejectStage stage, std::string_view reason) {
  e = Conflict(std::move(e), stage, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(stage));
  return WithNextAction(std::move(e), core::NextAction::kReReadParentPR);
}

EvidenceResult FollowUpScopeBlocked(EvidenceResult e, std::string_view reason) {
  e = Blocked(std::move(e), core::RejectStage::kRepoAllowlist, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(core::RejectStage::kRepoAllowlist));
  return WithNextAction(std::move(e), core::NextAction::kReviewPolicyRules);
}

EvidenceResult FollowUpPolicyBlocked(EvidenceResult e, std::string_view reason) {
  e = Blocked(std::move(e), core::RejectStage::kPolicyScope, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(core::RejectStage::kPolicyScope));
  return WithNextAction(std::move(e), core::NextAction::kReviewPolicyRules);
}

namespace {

// The same text goes into the commit and into the first validation, which uses it to tell this
// follow-up's own commit from a foreign one. Both must keep calling this function: if the texts
// drifted apart, a retry after a lost answer could take its own commit for someone else's. Parent
// 42 gives a message ending in "PR #42".
std::string FollowUpCommitMessage(const StructuredIntent& intent) {
  return fmt::format("Velmora follow-up update for PR #{}", intent.parent_pr_number);
}

// `follow_up`: the first validation, which also tells whether a head past the
// expected one is this follow-up's own commit.
Result<core::ParentPullRequestValidationResult> ValidateParentPullRequestWith(const Context& ctx,
                                                                              ports::TargetWriter* writer,
                                                                              const StructuredIntent& intent,
                                                                              std::string_view expected_head,
                                                                              bool follow_up = false) {
  // The validator is a second interface of the writer object, found by the cast. A null writer and
  // a writer without that interface end in the same error, which callers handle like a failed
  // read.
  auto* validator = writer != nullptr ? dynamic_cast<ports::ParentPullRequestValidator*>(writer) : nullptr;
  if (validator == nullptr) return Fail(Error::New("parent pull request validator is not configured"));
  core::ParentPullRequestValidationRequest request{intent.target_repo, intent.parent_pr_number,
                                                   std::string(expected_head)};
  if (follow_up) {
    // The message and contents are sent only on the first validation; the read-back names an exact
    // head and needs no recognition. The mode is left empty because the policy binding that holds
    // the file modes is not filled yet at that point.
    request.follow_up_commit_message = FollowUpCommitMessage(intent);
    for (const auto& c : WriteSetChangeContexts(intent)) {
      request.follow_up_changes.push_back(
          core::WriteSetMaterializationChange{c.change.file_path, std::string(c.change.payload.View()), ""});
    }
  }
  return validator->ValidateParentPullRequest(ctx, request);
}

// The commit of a follow-up's changes onto the parent's head branch.
core::FollowUpWriteSetMaterializationRequest FollowUpMaterializationRequest(
    const StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
    const FollowUpPolicyBinding& binding) {
  core::FollowUpWriteSetMaterializationRequest request;
  request.target_repo = intent.target_repo;
  request.parent_pr_number = intent.parent_pr_number;
  request.expected_parent_head_commit = intent.expected_parent_head_commit;
  request.head_branch = parent.head_branch;
  request.base_branch = parent.base_branch;
  request.commit_message = FollowUpCommitMessage(intent);
  // Changes and modes are taken from the binding the checks worked on, not from the intent again,
  // so what is committed is what was checked.
  for (const auto& c : binding.changes) {
    request.changes.push_back(core::WriteSetMaterializationChange{
        c.change.file_path, std::string(c.change.payload.View()), FileModeOf(binding.file_modes, c.change.file_path)});
  }
  return request;
}

// The follow-up block of the parent's body once the new head is confirmed.
core::FollowUpPullRequestBodyUpdateRequest FollowUpBodyUpdate(const StructuredIntent& intent,
                                                              const core::ParentPullRequestValidationResult& parent,
                                                              const std::string& new_head) {
  core::FollowUpPullRequestBodyUpdateRequest body;
  // The body already says admitted and completed, although the evidence does not yet. That holds
  // because this update is the last stage that can refuse: once it succeeds, MaterializeOnParent
  // sets the same two values.
  body.decision = core::Decision::kAdmitted;
  body.request_status = core::RequestStatus::kFollowupCompleted;
  body.target_repo = intent.target_repo;
  body.pull_request_number = parent.pull_request_number;
  body.pull_request_url = parent.pull_request_url;
  body.branch_name = parent.head_branch;
  body.base_branch = parent.base_branch;
  body.parent_head_before = intent.expected_parent_head_commit;
  body.new_head_after = new_head;
  body.required_next_action = core::NextAction::kReviewUpdatedPullRequest;
  body.agent_message = intent.agent_message;
  return body;
}

}  // namespace

// ---- the pipeline ----

EvidenceResult FollowUpPipeline::Submit(const Context& ctx, const StructuredIntent& intent,
                                        EvidenceResult evidence) const {
  // A follow-up builds on the parent's head, so the expected head takes the place of the base
  // commit in the evidence. It is set before the first check, so every refusal carries it.
  evidence.base_sha = std::string(TrimSpace(intent.expected_parent_head_commit));
  auto activity = [&](EvidenceResult e) {
    return deps_->ReturnWithStructuredActivity(ctx, core::Operation::kUpdateGatewayPRWriteSet, intent.target_repo,
                                               std::move(e));
  };

  if (auto admitted = deps_->AdmitRepo(ctx, intent); !admitted) {
    return activity(Blocked(std::move(evidence), core::RejectStage::kRepoAllowlist, admitted.error().Message()));
  }
  // Prepared once, after the repository is admitted, then shared by the throttle, the lookup of a
  // repeated refusal and every later recording, so all of them speak of the same attempt.
  const FollowUpRejectedAttemptContext attempt = PrepareFollowUpRejectedAttempt(ctx, intent);
  auto throttled = ThrottledFollowUpRejectedAttempts(ctx, attempt, intent, std::move(evidence));
  if (throttled.IsFinal()) return activity(std::move(throttled).TakeFinal());
  auto repeated = RepeatedFollowUpRejectedAttempt(ctx, attempt, intent, std::move(throttled).TakeNext());
  // A repeated refusal is returned as found, without going through activity as the throttled
  // answer does.
  if (repeated.IsFinal()) return std::move(repeated).TakeFinal();
  evidence = std::move(repeated).TakeNext();

  // Every refusal from here on is remembered under the fingerprint.
  auto refuse = [&](EvidenceResult e) { return RecordFollowUpRejectedAttempt(ctx, attempt, intent, std::move(e)); };

  // The parent is read only after the throttle and the repeat lookup let the follow-up through, so
  // a follow-up they answer never reaches the validator. The Result is kept whole:
  // CheckParentPullRequest turns its failure into the answer, and later stages may dereference it
  // only because that check passed.
  const Result<core::ParentPullRequestValidationResult> validation =
      ValidateParentPullRequestWith(ctx, deps_->writer.get(), intent, intent.expected_parent_head_commit, true);
  FollowUpPolicyBinding binding;
  // Past the parent's check the validation answered: its findings are the parent.
  auto checked = CheckParentPullRequest(ctx, intent, validation, std::move(evidence)).Then([&](EvidenceResult e) {
    return CheckChanges(ctx, intent, *validation, binding, std::move(e));
  });
  if (checked.IsFinal()) return refuse(std::move(checked).TakeFinal());
  evidence = std::move(checked).TakeNext();

  // One follow-up of a pull request at a time from the base-branch re-read through the
  // body update: the body's block always describes the newest head.
  auto locks = deps_->submission_locks.Lock(
      ctx, "", "follow-up\n" + intent.target_repo + "\n" + std::to_string(intent.parent_pr_number));
  // The key joins the repository and the parent number, as in "follow-up", "owner/repo" and "42"
  // on three lines, so follow-ups of different pull requests do not share one. When the lock is
  // not obtained nothing has been written yet, and the failure is an ordinary refusal.
  if (!locks) {
    return refuse(FollowUpOperatorError(
        std::move(evidence), core::RejectStage::kMaterialization,
        "failed to materialize follow-up on existing parent pull request: " + locks.error().Message()));
  }
  // The binding was made before the wait for the lock and may be out of date by now, so the policy
  // snapshot is checked again while the lock is held. Moving this above the lock would reopen that
  // gap.
  auto revalidated = RevalidateFollowUpPolicySnapshot(ctx, intent, binding, std::move(evidence));
  if (revalidated.IsFinal()) return refuse(std::move(revalidated).TakeFinal());
  // The guard is passed by reference so that the success path can release it early. On a refusal
  // it stays held while the refusal is recorded, until locks goes out of scope here.
  return MaterializeOnParent(ctx, intent, attempt, *validation, binding, locks->effect,
                             std::move(revalidated).TakeNext());
}

// Judges the parent in a fixed order: the read itself, existence, open state, head branch, head
// commit, ownership. The order decides which stage is reported. A pull request that was not found
// may have no branch either, and must be reported as missing rather than as an unverifiable
// branch.
StageResult<> FollowUpPipeline::CheckParentPullRequest(
    const Context& ctx, const StructuredIntent& intent,
    const Result<core::ParentPullRequestValidationResult>& validation, EvidenceResult evidence) const {
  auto refused = [](EvidenceResult e) { return StageResult<>::Finish(std::move(e)); };
  if (!validation) {
    // The inner call sets stop-and-surface as the default, and AnswerReadFailure then softens it
    // to a retry when GitHub gave no verdict. Swapping the two would turn each passing outage into
    // a case for an operator.
    return refused(AnswerReadFailure(
        ctx,
        FollowUpOperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                              "failed to validate parent pull request: " + validation.error().Message()),
        validation.error()));
  }
  const core::ParentPullRequestValidationResult& parent = *validation;
  // Filled in before the checks, so each refusal below already names the pull request, its
  // branches and the head that was seen.
  evidence.pull_request_number = parent.pull_request_number;
  evidence.pr_url = parent.pull_request_url;
  evidence.created_branch = parent.head_branch;
  evidence.target_branch = parent.base_branch;
  evidence.head_sha = parent.observed_head_commit;
  const std::string parent_reason(TrimSpace(parent.reason));
  // The validator's own reason is preferred; the fixed sentence only stands in when that is blank.
  auto reason_or = [&](std::string_view fixed) { return parent_reason.empty() ? std::string(fixed) : parent_reason; };
  if (!parent.pull_request_exists) {
    return refused(FollowUpOperatorBlocked(std::move(evidence), core::RejectStage::kParentPRValidation,
                                           reason_or("parent pull request was not found in target repository")));
  }
  if (!parent.pull_request_open) {
    return refused(FollowUpOperatorBlocked(std::move(evidence), core::RejectStage::kParentPRValidation,
                                           reason_or("parent pull request is not open")));
  }
  // An error rather than a block: the pull request is open, but its branch could not be
  // established, which says nothing against the follow-up itself.
  if (TrimSpace(parent.head_branch).empty() || !parent.branch_exists) {
    return refused(FollowUpOperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                                         reason_or("parent pull request head branch could not be verified")));
  }
  // A head past the expected one is judged here, before any other check: only this
  // follow-up's own commit (an attempt whose answer was lost) goes on.
  if (!EqualFold(TrimSpace(parent.observed_head_commit), TrimSpace(intent.expected_parent_head_commit)) &&
      !parent.head_is_follow_up_commit) {
    // Outer spaces and letter case do not count, so an expected "ABC123" matches an observed
    // "abc123" and goes on. An observed "abc124" ends here, unless the validation found it to be
    // this follow-up's own commit.
    return refused(FollowUpParentConflict(
        std::move(evidence), core::RejectStage::kParentHeadRevalidation,
        reason_or(fmt::format("parent pull request head changed since expected commit {}; current head is {}",
                              Quote(intent.expected_parent_head_commit), Quote(parent.observed_head_commit)))));
  }
  // Ownership comes last, so a parent that both moved and lacks proof of ownership is reported as
  // moved.
  if (!parent.gateway_owned) {
    return refused(FollowUpOperatorBlocked(std::move(evidence), core::RejectStage::kParentPROwnershipValidation,
                                           reason_or("parent pull request ownership could not be proven from "
                                                     "existing Velmora markers")));
  }
  return StageResult<>::Proceed(std::move(evidence));
}

// ---- the commit onto the parent's branch ----

// What the stages past the checks share. From the commit on, confirming it, moving
// the parent's record, rewriting the body and recording the outcome run to their end
// even when the caller has gone, each bounded.
struct FollowUpPipeline::OnParent {
  // The caller's own context, which still ends the commit call when the caller goes away. The
  // references in this struct point at arguments of MaterializeOnParent, so it must not outlive
  // that call.
  const Context& ctx;
  Context after_impact;
  const StructuredIntent& intent;
  const FollowUpRejectedAttemptContext& attempt;
  const core::ParentPullRequestValidationResult& parent;
  const FollowUpPolicyBinding& binding;
  // Each call starts a new time limit, so a slow confirmation takes nothing from the time left for
  // the record, the body or the final recording.
  Context Bounded() const { return after_impact.WithTimeout(kAfterImpactBound); }
};

// The commit this follow-up put on the branch, and its read-back once made.
struct FollowUpPipeline::Applied {
  EvidenceResult evidence;
  std::string new_head;
  // Three states: nullopt means the branch was not read back yet, an error means the read failed,
  // and a value holds findings that may still say unverified.
  std::optional<Result<core::MaterializationVerificationResult>> verification;
};

namespace {
// Not a verdict on the follow-up: GitHub may hold part of it, or its head could not
// be told apart. Nothing is remembered, and the same follow-up may come again; it
// then finds its own commit and completes.
EvidenceResult FollowUpUnsettled(EvidenceResult e) {
  // The evidence looks like that of FollowUpRetryLater; the difference lies in the callers, which
  // return this one directly and never pass it to RecordFollowUpRejectedAttempt.
  return WithNextAction(std::move(e), core::NextAction::kRetryAfterBackoff);
}
}  // namespace

EvidenceResult FollowUpPipeline::RefuseOnParent(const OnParent& on, EvidenceResult evidence) const {
  // Recorded under a bounded context that ignores the caller's cancellation, because by now GitHub
  // may have been changed and the outcome should be kept even if nobody waits for it.
  return RecordFollowUpRejectedAttempt(on.Bounded(), on.attempt, on.intent, std::move(evidence));
}

// Runs four stages in order: commit, confirm, move the record, update the body. A stage that
// finishes ends the chain with its answer, and the later ones do not run. So the body never
// describes a head that was not confirmed first.
EvidenceResult FollowUpPipeline::MaterializeOnParent(const Context& ctx, const StructuredIntent& intent,
                                                     const FollowUpRejectedAttemptContext& attempt,
                                                     const core::ParentPullRequestValidationResult& parent,
                                                     const FollowUpPolicyBinding& binding,
                                                     KeyedMutex::Guard& effect_lock, EvidenceResult evidence) const {
  // Initialized by position, so these values must keep the order of the members in OnParent: the
  // caller's context first, then the one without cancellation.
  const OnParent on{ctx, ctx.WithoutCancel(), intent, attempt, parent, binding};
  auto done = CommitOnParent(on, std::move(evidence))
                  .Then([&](Applied a) { return ConfirmOnParent(on, std::move(a)); })
                  .Then([&](Applied a) { return MoveRecordOnParent(on, std::move(a)); })
                  .Then([&](Applied a) { return UpdateParentBody(on, std::move(a)); });
  if (done.IsFinal()) return std::move(done).TakeFinal();
  // Released once the body shows the new head, so the next follow-up of this pull request need not
  // wait for the activity to be recorded. Releasing it sooner would let an older body overwrite a
  // newer one.
  effect_lock.Unlock();

  Applied a = std::move(done).TakeNext();
  a.evidence.decision = core::Decision::kAdmitted;
  // Stage and reason are cleared so that an admitted answer carries nothing a refusal might have
  // left in the evidence.
  a.evidence.reject_stage.Clear();
  a.evidence.reason.clear();
  a.evidence.request_status = core::RequestStatus::kFollowupCompleted;
  a.evidence.head_sha = std::string(TrimSpace(a.new_head));
  return deps_->ReturnWithStructuredActivity(
      on.Bounded(), core::Operation::kUpdateGatewayPRWriteSet, intent.target_repo,
      WithNextAction(std::move(a.evidence), core::NextAction::kReviewUpdatedPullRequest));
}

// One commit without force on top of the expected head, or the earlier attempt's
// commit already there. A failure is answered from its reading; one that may have
// moved the branch is read back first.
FollowUpPipeline::AppliedStage FollowUpPipeline::CommitOnParent(const OnParent& on, EvidenceResult evidence) const {
  const core::ParentPullRequestValidationResult& parent = on.parent;
  // Nothing has been sent to GitHub at this point, so the refusal is recorded under the caller's
  // context instead of the one that outlives it.
  if (!deps_->writer) {
    return AppliedStage::Finish(RecordFollowUpRejectedAttempt(
        on.ctx, on.attempt, on.intent,
        FollowUpOperatorError(std::move(evidence), core::RejectStage::kMaterialization,
                              "failed to materialize follow-up on existing parent pull request: follow-up "
                              "materializer is not configured")));
  }
  if (parent.head_is_follow_up_commit) {
    // An earlier attempt's commit is the head already: nothing is written again.
    std::string head(TrimSpace(parent.observed_head_commit));
    // A blank head leaves the evidence as it was but is still passed on;
    // VerifyFollowUpMaterialization then reports it as unverified, so it cannot end as a success.
    if (!head.empty()) evidence.head_sha = head;
    return AppliedStage::Proceed(Applied{std::move(evidence), std::move(head), std::nullopt});
  }
  auto materialized =
      deps_->writer->MaterializeFollowUpWriteSet(on.ctx, FollowUpMaterializationRequest(on.intent, parent, on.binding));
  if (materialized) {
    const std::string& head = materialized->head_commit;
    if (!TrimSpace(head).empty()) evidence.head_sha = std::string(TrimSpace(head));
    return AppliedStage::Proceed(Applied{std::move(evidence), head, std::nullopt});
  }
  const Error& err = materialized.error();
  // A failed call can still have got as far as a commit. The reading says how far, and its
  // progress may name the new head, which is then shown in the evidence and used for the read-back
  // below.
  const core::GitHubImpactReading read = ReadFailureForAnswer(on.after_impact, err);
  const std::string new_head = read.progress.head;
  if (!TrimSpace(new_head).empty()) evidence.head_sha = std::string(TrimSpace(new_head));
  const std::string failed = "failed to materialize follow-up on existing parent pull request: " + err.Message();
  const FollowUpFailureAnswer answer = AnswerFollowUpFailure(read);
  switch (answer.route) {
    case FollowUpFailureRoute::kRememberRefusal:
      // Two cases share this route: a conflict, where the branch moved and the agent reads the
      // parent again, and an outright refusal with nothing made, which goes to an operator.
      if (read.Conflict()) {
        const std::string reason(TrimSpace(read.progress.conflict_reason));
        return AppliedStage::Finish(RefuseOnParent(
            on, FollowUpParentConflict(std::move(evidence), core::RejectStage::kParentHeadRevalidation,
                                       reason.empty() ? "parent pull request head changed before the gateway "
                                                        "could update the branch"
                                                      : reason)));
      }
      return AppliedStage::Finish(
          RefuseOnParent(on, FollowUpOperatorError(std::move(evidence), core::RejectStage::kMaterialization, failed)));
    // Nothing was made and GitHub gave no verdict. The answer still goes through the recorder, but
    // its retry action keeps it from being remembered as a refusal.
    case FollowUpFailureRoute::kRetryLater:
      return AppliedStage::Finish(RefuseOnParent(
          on,
          FollowUpRetryLater(FollowUpOperatorError(std::move(evidence), core::RejectStage::kMaterialization, failed))));
    // Something was made but nothing on the branch can be shown to point to it, so the answer
    // bypasses the recorder and the same follow-up may simply come again.
    case FollowUpFailureRoute::kUnsettled:
      return AppliedStage::Finish(
          FollowUpUnsettled(FollowUpOperatorError(std::move(evidence), core::RejectStage::kMaterialization, failed)));
    // The only route that leaves the switch: the commit may be on the branch, and only a look at
    // the branch can tell.
    case FollowUpFailureRoute::kReadBack:
      break;
  }
  // The branch is read back to learn whether GitHub made the commit.
  Result<core::MaterializationVerificationResult> verification =
      VerifyFollowUpMaterialization(on.Bounded(), on.intent, parent, new_head);
  if (!Confirmed(verification)) {
    // The answer gives the error of the write, not that of the read-back, since the write is what
    // failed first.
    return AppliedStage::Finish(
        FollowUpUnsettled(FollowUpOperatorError(std::move(evidence), core::RejectStage::kMaterialization, failed)));
  }
  // The read-back travels along, so ConfirmOnParent finds it filled and does not read the pull
  // request a second time.
  return AppliedStage::Proceed(Applied{std::move(evidence), new_head, std::move(verification)});
}

// The pull request read again with the new head: open, on its branches, ours.
FollowUpPipeline::AppliedStage FollowUpPipeline::ConfirmOnParent(const OnParent& on, Applied a) const {
  // Reads only when CommitOnParent did not, which is the case after a successful write and when an
  // earlier attempt's commit was found at the head.
  if (!a.verification) a.verification = VerifyFollowUpMaterialization(on.Bounded(), on.intent, on.parent, a.new_head);
  if (Confirmed(*a.verification)) return AppliedStage::Proceed(std::move(a));
  // The branch moved to the gateway's commit whether or not the pull request
  // confirms it: the parent's record follows before the refusal.
  MoveParentRecordForward(on.Bounded(), on.intent, on.binding.parent_record, a.new_head);
  // Only the evidence is moved out of a here; its verification and new head are still needed
  // below.
  EvidenceResult unconfirmed =
      FollowUpMaterializationVerificationFailureEvidence(*a.verification, std::move(a.evidence));
  // A confirmation that could not ask GitHub, or got no verdict from it, proved
  // nothing: the same follow-up comes again, finds its own commit at the head and
  // confirms it then. GitHub's refusal of the read is final.
  if (!*a.verification) {
    const core::GitHubImpactReading read = ReadFailureForAnswer(on.after_impact, a.verification->error());
    if (read.failure == nullptr || !read.verdict)
      return AppliedStage::Finish(FollowUpUnsettled(std::move(unconfirmed)));
  }
  // Reached when GitHub answered and the findings do not fit, such as a different head, or when it
  // refused the read for good. Both are recorded as refusals.
  return AppliedStage::Finish(RefuseOnParent(on, std::move(unconfirmed)));
}

// Never refuses: the record is best effort.
FollowUpPipeline::AppliedStage FollowUpPipeline::MoveRecordOnParent(const OnParent& on, Applied a) const {
  // On the confirmed path the record moves here; the call in ConfirmOnParent belongs to the
  // refused path, which ends there. So one follow-up moves the record at most once.
  MoveParentRecordForward(on.Bounded(), on.intent, on.binding.parent_record, a.new_head);
  return AppliedStage::Proceed(std::move(a));
}

// The managed block of the body, upserted.
FollowUpPipeline::AppliedStage FollowUpPipeline::UpdateParentBody(const OnParent& on, Applied a) const {
  // The writer needs no null check here, because CommitOnParent already ended the chain without
  // one.
  auto updated =
      deps_->writer->UpdateFollowUpPullRequestBody(on.Bounded(), FollowUpBodyUpdate(on.intent, on.parent, a.new_head));
  if (updated) return AppliedStage::Proceed(std::move(a));
  // The commit stays on the branch although the answer is an error. The evidence keeps the new
  // head, so the reader can see that only the body is behind.
  EvidenceResult refused = FollowUpOperatorError(std::move(a.evidence), core::RejectStage::kEvidenceMissing,
                                                 "follow-up commit was applied and revalidated, but the parent PR "
                                                 "body follow-up section could not be updated: " +
                                                     updated.error().Message());
  // An edit GitHub may have made is looked at again by the same follow-up; the
  // block is upserted, so the edit is safe to make again.
  const core::GitHubImpactReading edit = ReadFailureForAnswer(on.after_impact, updated.error());
  // When the follow-up comes again, the first validation can recognize its commit at the head;
  // CommitOnParent then writes nothing and the chain gets back to this edit.
  if (core::ReferenceMayExist(edit.impact)) return AppliedStage::Finish(FollowUpUnsettled(std::move(refused)));
  return AppliedStage::Finish(
      RefuseOnParent(on, edit.verdict ? std::move(refused) : FollowUpRetryLater(std::move(refused))));
}

// Brings the stored record of the parent up to the new head, so that it matches the branch for
// whoever reads it next. It reports nothing back: no store, no record id or a blank head simply
// means no move.
void FollowUpPipeline::MoveParentRecordForward(const Context& ctx, const StructuredIntent& intent,
                                               const core::WriteSetRecord& parent, std::string_view new_head) const {
  auto* store = ports::Capability<ports::WriteSetMaterializationStore>(deps_->store);
  const std::string head(TrimSpace(new_head));
  if (store == nullptr || parent.id <= 0 || head.empty()) return;
  // The record is moved only if it still names the head this follow-up started from. With a record
  // at "aaa" and an expected head "bbb", it describes some other state and is left alone.
  if (!EqualFold(TrimSpace(parent.head_commit), TrimSpace(intent.expected_parent_head_commit))) return;
  ports::WriteSetStatusSwap swap;
  swap.record_id = parent.id;
  // The status is swapped for itself, since only the head changes. Naming the old status and its
  // update time makes the swap conditional on the record being as it was read; a swap that loses
  // is dropped.
  swap.from = parent.materialization_status;
  swap.from_updated_at = parent.updated_at;
  swap.to = parent.materialization_status;
  // Carried over unchanged, so head_commit is the only field that gets a new value.
  swap.failure_stage = parent.failure_stage;
  swap.failure_reason = parent.failure_reason;
  swap.created_branch = parent.created_branch;
  swap.head_commit = head;
  swap.pull_request_number = parent.pull_request_number;
  swap.pull_request_url = parent.pull_request_url;
  (void)store->CompareAndSwapWriteSetMaterializationStatus(ctx, swap);
}

// ---- confirmation of the new head ----

Result<core::MaterializationVerificationResult> FollowUpPipeline::VerifyFollowUpMaterialization(
    const Context& ctx, const StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
    std::string_view new_head) const {
  core::MaterializationVerificationResult r;
  // Starts out unverified, and only the end of the method changes that, so an early return can
  // never count as a confirmation.
  r.verified = false;
  r.status = core::MaterializationStatus::kVerificationRequired;
  r.failure_stage = r.status.Text();
  r.pull_request_number = parent.pull_request_number;
  r.pull_request_url = parent.pull_request_url;
  r.pull_request_head = parent.head_branch;
  r.pull_request_base = parent.base_branch;
  const std::string head(TrimSpace(new_head));
  r.observed_branch_head = head;
  // Returned as a finding, not as a failure. ConfirmOnParent thus treats it as a settled refusal
  // to be recorded, not as a read worth repeating.
  if (head.empty()) {
    r.reason = "follow-up materialization did not return a new head commit";
    return r;
  }
  // The new head is passed as the expected one and follow_up stays false, so recognition of an own
  // commit plays no part: the head must match exactly.
  Result<core::ParentPullRequestValidationResult> observed =
      ValidateParentPullRequestWith(ctx, deps_->writer.get(), intent, head);
  if (!observed) {
    r.reason = "failed to verify updated parent pull request: " + observed.error().Message();
    // The partly filled findings travel inside the error, so the caller keeps the pull request and
    // head known so far even though the read failed.
    return Fail(core::WithGitHubFindings(std::move(observed).error(), std::move(r)));
  }
  const core::ParentPullRequestValidationResult& o = *observed;
  r.pull_request_exists = o.pull_request_exists;
  r.pull_request_open = o.pull_request_open;
  r.branch_exists = o.branch_exists;
  r.gateway_owned = o.gateway_owned;
  // What was just observed wins; the parent's earlier values only fill gaps, so an incomplete
  // observation still names the pull request in the evidence.
  r.pull_request_number = FirstNonZero({o.pull_request_number, parent.pull_request_number});
  r.pull_request_url = FirstNonEmpty({o.pull_request_url, parent.pull_request_url});
  r.pull_request_head = FirstNonEmpty({o.head_branch, parent.head_branch});
  r.pull_request_base = FirstNonEmpty({o.base_branch, parent.base_branch});
  r.observed_branch_head = FirstNonEmpty({o.observed_head_commit, head});
  const std::string reason(TrimSpace(o.reason));
  // Writes into r through the reference and returns a copy of it. The validator's reason is
  // preferred over the fixed text, and the stage is the text of the status.
  auto mark = [&](core::MaterializationStatus status, std::string_view fixed) {
    r.status = status;
    r.failure_stage = core::ToText(status);
    r.reason = reason.empty() ? std::string(fixed) : reason;
    return r;
  };
  constexpr auto kMismatch = core::MaterializationStatus::kBranchIntegrityMismatch;
  if (!o.pull_request_exists) {
    // A missing pull request only calls for verification, while the checks after it report a
    // mismatch: there the pull request was seen, and what was seen is wrong.
    return mark(core::MaterializationStatus::kVerificationRequired,
                "updated parent pull request was not found after follow-up ref update");
  }
  if (!o.pull_request_open) return mark(kMismatch, "updated parent pull request is not open");
  if (TrimSpace(o.head_branch).empty() || !o.branch_exists) {
    return mark(kMismatch, "updated parent pull request head branch could not be verified");
  }
  // This catches a branch that moved on between the commit and the read-back: with "c1" committed
  // and "c2" observed, the follow-up is not confirmed.
  if (!EqualFold(TrimSpace(o.observed_head_commit), head)) {
    return mark(kMismatch, fmt::format("updated parent pull request head mismatch: expected {}, observed {}",
                                       Quote(head), Quote(TrimSpace(o.observed_head_commit))));
  }
  // Branch names are identities: one differing in letter case is another branch.
  if (TrimSpace(o.head_branch) != TrimSpace(parent.head_branch)) {
    // Set by hand instead of through mark, so that the reason names both branches even when the
    // validator gave one of its own.
    r.status = kMismatch;
    r.failure_stage = core::ToText(kMismatch);
    r.reason = fmt::format("updated parent pull request head branch mismatch: expected {}, observed {}",
                           Quote(TrimSpace(parent.head_branch)), Quote(TrimSpace(o.head_branch)));
    return r;
  }
  // The base is compared too, because a pull request pointed at another base in the meantime is no
  // longer the one whose policy was checked.
  if (TrimSpace(o.base_branch) != TrimSpace(parent.base_branch)) {
    r.status = kMismatch;
    r.failure_stage = core::ToText(kMismatch);
    r.reason = fmt::format("updated parent pull request base branch mismatch: expected {}, observed {}",
                           Quote(TrimSpace(parent.base_branch)), Quote(TrimSpace(o.base_branch)));
    return r;
  }
  // Checked after all the others, so missing ownership evidence is reported only for a pull
  // request that otherwise matches.
  if (!o.gateway_owned) {
    return mark(core::MaterializationStatus::kEvidenceMissing,
                "updated parent pull request is missing verifiable Velmora ownership markers");
  }
  // Every check has passed. Stage and reason are cleared because the stage was filled in at the
  // start as if verification were still open.
  r.verified = true;
  r.status = core::MaterializationStatus::kCompleted;
  r.failure_stage.clear();
  r.reason.clear();
  return r;
}

}  // namespace gw::app

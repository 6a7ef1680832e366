// The road of a follow-up (update_gateway_pr_write_set) after the entry has
// dispatched it: throttling and repeat answers from remembered refusals, the parent
// pull request and its ownership, the caller's scope on the parent's base branch,
// the policy bound to the parent write set, the per-change checks, then one commit
// onto the parent's branch without force, its confirmation and the body's block.

#include <fmt/core.h>

#include "app/evidence_helpers.hpp"
#include "app/followup.hpp"
#include "app/service.hpp"
#include "app/verification.hpp"
#include "app/write_set.hpp"
#include "core/gocompat.hpp"
#include "core/rejected_attempt.hpp"
#include "core/request_context.hpp"
#include "core/validator.hpp"

namespace gw::app {

using core::EvidenceResult;
using core::StructuredIntent;
using gocompat::EqualFold;
using gocompat::Quote;
using gocompat::TrimSpace;

namespace {

constexpr std::string_view kOperationFollowUp = "update_gateway_pr_write_set";
constexpr std::string_view kStopAndSurface = "stop_and_surface_to_operator";
constexpr std::string_view kReReadParent = "re_read_parent_pr";

// Answer for a state that could not be established, such as a failed lookup or a missing port.
// Like its neighbours below, it copies the stage's text into request_status so that the two fields
// agree, and takes and returns the evidence by move.
EvidenceResult OperatorError(EvidenceResult e, core::RejectStage stage, std::string_view reason) {
  e = ErrorResult(std::move(e), stage, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(stage));
  return WithRunnerResponseAction(std::move(e), kStopAndSurface, false, true);
}

EvidenceResult OperatorBlocked(EvidenceResult e, core::RejectStage stage, std::string_view reason) {
  e = Blocked(std::move(e), stage, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(stage));
  return WithRunnerResponseAction(std::move(e), kStopAndSurface, false, true);
}

// For a parent that changed since it was recorded or read. The agent can build a new submission
// after reading the parent again, so this answer names a re-read rather than an operator.
EvidenceResult ParentConflict(EvidenceResult e, core::RejectStage stage, std::string_view reason) {
  e = Conflict(std::move(e), stage, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(stage));
  return WithRunnerResponseAction(std::move(e), kReReadParent, false, false);
}

// Refusal of the caller's scope. It is filed under the repository allow-list stage even when the
// base branch is what was not allowed.
EvidenceResult ScopeBlocked(EvidenceResult e, std::string_view reason) {
  e = Blocked(std::move(e), core::RejectStage::kRepoAllowlist, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(core::RejectStage::kRepoAllowlist));
  return WithRunnerResponseAction(std::move(e), "review_policy_rules", false, false);
}

EvidenceResult PolicyBlocked(EvidenceResult e, std::string_view reason) {
  e = Blocked(std::move(e), core::RejectStage::kPolicyScope, reason);
  e.request_status = core::RequestStatusValue::FromText(core::ToText(core::RejectStage::kPolicyScope));
  return WithRunnerResponseAction(std::move(e), "review_policy_rules", false, false);
}

// Reads the parent pull request through the writer and returns the findings beside an error, so
// the caller judges each fact itself. It runs twice for a completed follow-up: with the expected
// parent head before the write and with the new head afterwards.
core::ParentPullRequestValidation ValidateParentPullRequestWith(const Context& ctx, ports::TargetWriter* writer,
                                                                const StructuredIntent& intent,
                                                                std::string_view expected_head) {
  // The validator is an optional capability of the writer; a missing writer and one without the
  // capability give the same error.
  auto* validator = writer != nullptr ? dynamic_cast<ports::ParentPullRequestValidator*>(writer) : nullptr;
  if (validator == nullptr) return {{}, Error::New("parent pull request validator is not configured")};
  return validator->ValidateParentPullRequest(
      ctx, core::ParentPullRequestValidationRequest{intent.target_repo, intent.parent_pr_number,
                                                    std::string(expected_head)});
}

}  // namespace

// ---- rejected attempts ----

bool ShouldRecordFollowUpRejectedAttempt(const EvidenceResult& e) {
  // Decides which answers are remembered as refusals: admitted and reused ones are not refusals,
  // and an answer without a decision has nothing to repeat.
  const std::string_view decision = TrimSpace(e.decision.Text());
  if (decision.empty() || e.decision == core::Decision::kAdmitted || e.decision == core::Decision::kReused) {
    return false;
  }
  // Only an explicit false is remembered. An unset value counts as retryable here, so an answer
  // that may invite another try does not start a cool-down against it.
  if (!e.retryable.has_value() || *e.retryable) return false;
  // At least one of stage, status or next action must have text, since a repeat is answered from
  // these fields and a record without them could not explain itself.
  return !TrimSpace(e.reject_stage.Text()).empty() || !TrimSpace(e.request_status.Text()).empty() ||
         !TrimSpace(e.required_next_action).empty();
}

// Builds the throttling answer over the evidence already begun. SubmitFollowUp returns it through
// the activity record and not through refuse, so throttling is not itself remembered as another
// rejected attempt.
EvidenceResult ThrottledFollowUpRejectedAttemptEvidence(EvidenceResult e, const StructuredIntent& intent) {
  e.decision = core::Decision::kBlocked;
  e.reject_stage = core::RejectStage::kRejectedAttemptRateLimit;
  e.request_status = core::RequestStatus::kBlocked;
  e.reason = "too many active rejected follow-up attempts were observed; retry after cooldown/backoff";
  e = WithRunnerResponseAction(std::move(e), "retry_after_backoff", true, false);
  e.base_sha = std::string(TrimSpace(intent.expected_parent_head_commit));
  e.pull_request_number = intent.parent_pr_number;
  // Cleared so that the answer cannot look like a replay or point at a branch, commit or pull
  // request page that this submission did not produce.
  e.replay_status.clear();
  e.created_branch.clear();
  e.head_sha.clear();
  e.pr_url.clear();
  e.reused_existing_pr = false;
  return e;
}

// Rebuilds the earlier refusal from its record, without reading the parent pull request or the
// policy again. Empty text falls back step by step: a missing decision becomes Blocked, and a
// missing status takes the stage.
EvidenceResult RepeatedFollowUpRejectedAttemptEvidence(EvidenceResult e, const StructuredIntent& intent,
                                                       const core::RejectedAttemptRecord& record) {
  e.decision = core::DecisionValue::FromText(FirstNonEmpty({record.decision.Text(), "Blocked"}));
  e.reject_stage = core::RejectStageValue::FromText(TrimSpace(record.reject_stage.Text()));
  e.request_status =
      core::RequestStatusValue::FromText(FirstNonEmpty({record.request_status.Text(), record.reject_stage.Text()}));
  // The cause quoted is the recorded stage, else the status just set, else unknown, so
  // request_status must be assigned before this line.
  e.reason = fmt::format("repeated rejected follow-up attempt is within cooldown for {}",
                         Quote(FirstNonEmpty({record.reject_stage.Text(), e.request_status.Text(), "unknown"})));
  e.required_next_action = std::string(TrimSpace(record.required_next_action));
  e.retryable = record.retryable;
  e.human_intervention_required = record.human_intervention_required;
  e.base_sha = std::string(TrimSpace(intent.expected_parent_head_commit));
  e.pull_request_number = intent.parent_pr_number;
  e.replay_status.clear();
  e.reused_existing_pr = false;
  return e;
}

// Works out once whether this submission can be remembered and under which hashes. The early
// returns leave enabled as it was built; the steps that take the context test that flag and do
// nothing when it is off.
FollowUpRejectedAttemptContext IntentService::PrepareFollowUpRejectedAttempt(const Context& ctx,
                                                                             const StructuredIntent& intent) const {
  FollowUpRejectedAttemptContext out;
  out.store = Capability<ports::RejectedAttemptStore>(store_);
  if (out.store == nullptr) return out;
  auto key_id = core::AuthenticatedAPIKeyIDFromContext(ctx);
  if (!key_id) return out;
  auto fingerprint = core::BuildFollowUpRejectedAttemptFingerprint(*key_id, intent);
  if (!fingerprint || TrimSpace(fingerprint->fingerprint).empty()) return out;
  out.fingerprint = fingerprint->fingerprint;
  out.caller_key_hash = fingerprint->caller_key_hash;
  // Set last, when the store, the fingerprint and the caller hash are all in place: later steps
  // dereference the store on the strength of this flag alone.
  out.enabled = true;
  return out;
}

std::pair<EvidenceResult, bool> IntentService::ThrottledFollowUpRejectedAttempts(
    const Context& ctx, const FollowUpRejectedAttemptContext& attempt, const StructuredIntent& intent,
    EvidenceResult evidence) const {
  if (!attempt.enabled) return {std::move(evidence), false};
  // One reading of the clock serves the cleanup and the count, so both agree on what has expired.
  const core::UTCTime now = env_.now();
  (void)attempt.store->CleanupExpiredRejectedAttempts(ctx, now);
  auto counts = attempt.store->CountActiveRejectedAttempts(ctx, attempt.caller_key_hash, intent.target_repo,
                                                           intent.parent_pr_number, now);
  // A failed count does not refuse: the follow-up goes on to the full checks, which do not depend
  // on it.
  if (!counts) return {std::move(evidence), false};
  // Passing any one limit is enough, and the comparison is strict: with a limit of 5, say, a count
  // of 5 goes through and 6 is throttled.
  if (counts->by_caller_key_hash > kFollowUpThrottleByCallerKey || counts->by_target_repo > kFollowUpThrottleByRepo ||
      counts->by_parent_pr > kFollowUpThrottleByParentPR) {
    return {ThrottledFollowUpRejectedAttemptEvidence(std::move(evidence), intent), true};
  }
  return {std::move(evidence), false};
}

// Answers from memory when the same caller sends the same refused follow-up while its record is
// active. It runs after the throttle, so a throttled caller does not reach this lookup. A failed
// lookup is treated like no record, and the full checks follow.
std::pair<EvidenceResult, bool> IntentService::RepeatedFollowUpRejectedAttempt(
    const Context& ctx, const FollowUpRejectedAttemptContext& attempt, const StructuredIntent& intent,
    EvidenceResult evidence) const {
  if (!attempt.enabled) return {std::move(evidence), false};
  const core::UTCTime now = env_.now();
  (void)attempt.store->CleanupExpiredRejectedAttempts(ctx, now);
  auto found = attempt.store->FindActiveRejectedAttempt(ctx, attempt.fingerprint, now);
  if (!found || !found->has_value()) return {std::move(evidence), false};
  // Counted again; its cool-down and expiry stay as they were.
  (void)attempt.store->RecordRejectedAttempt(ctx, **found, now);
  return {RepeatedFollowUpRejectedAttemptEvidence(std::move(evidence), intent, **found), true};
}

// Stores a refusal if it qualifies and returns the evidence unchanged, which lets callers wrap
// their return value in it. A failed write is ignored, so the answer does not depend on the store.
EvidenceResult IntentService::RecordFollowUpRejectedAttempt(const Context& ctx,
                                                            const FollowUpRejectedAttemptContext& attempt,
                                                            const StructuredIntent& intent,
                                                            EvidenceResult evidence) const {
  if (!attempt.enabled || !ShouldRecordFollowUpRejectedAttempt(evidence)) return evidence;
  const core::UTCTime now = env_.now();
  core::RejectedAttemptRecord record;
  // The fingerprint is what a repeat is found by; the caller hash, repository and parent number
  // are what the throttle counts on.
  record.fingerprint_hash = attempt.fingerprint;
  record.caller_key_hash = attempt.caller_key_hash;
  record.operation = std::string(kOperationFollowUp);
  record.target_repo = std::string(TrimSpace(intent.target_repo));
  record.parent_pr_number = intent.parent_pr_number;
  record.decision = core::DecisionValue::FromText(TrimSpace(evidence.decision.Text()));
  record.request_status = core::RequestStatusValue::FromText(TrimSpace(evidence.request_status.Text()));
  record.reject_stage = core::RejectStageValue::FromText(TrimSpace(evidence.reject_stage.Text()));
  record.required_next_action = std::string(TrimSpace(evidence.required_next_action));
  // Evidence that gets this far has retryable set to false. Human intervention may still be unset,
  // and then counts as not required.
  record.retryable = evidence.retryable.value_or(false);
  record.human_intervention_required = evidence.human_intervention_required.value_or(false);
  record.cooldown_until = now + kFollowUpRejectedAttemptCooldown;
  record.expires_at = now + kFollowUpRejectedAttemptLifetime;
  (void)attempt.store->RecordRejectedAttempt(ctx, record, now);
  return evidence;
}

// ---- parent pull request and submit scope ----

std::pair<EvidenceResult, bool> IntentService::ValidateFollowUpSubmitScope(
    const Context& ctx, const StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
    EvidenceResult evidence) const {
  auto scope = core::AuthenticatedSubmitScopeFromContext(ctx);
  if (!scope) {
    // The authorizer leaves the branch check of a follow-up to this stage, so a
    // follow-up without an authenticated scope is refused, whatever the context holds.
    return {ScopeBlocked(std::move(evidence), "authenticated submit scope is required for follow-up authorization"),
            true};
  }
  // Normalised before the comparison, because the scope is matched against the normal form. A name
  // that cannot be normalised is refused like one outside the scope.
  auto repo = core::NormalizeTargetRepo(intent.target_repo);
  if (!repo || !EqualFold(TrimSpace(scope->target_repo), *repo)) {
    return {ScopeBlocked(std::move(evidence), "submit key is not allowed for target repository"), true};
  }
  // The branch comes from the parent as just read, not from the submission, so the scope is judged
  // on the branch the pull request really targets. A branch name that fails validation is an
  // operator's matter, not a scope refusal.
  auto base = core::ValidateTargetBranch(parent.base_branch);
  if (!base) {
    return {OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                          "parent pull request base branch could not be authorized: " + base.error().Message()),
            true};
  }
  if (!core::AllowsBranch(*scope, *base)) {
    return {ScopeBlocked(std::move(evidence), "submit key is not allowed for parent pull request base branch"), true};
  }
  return {std::move(evidence), false};
}

// ---- policy binding and change checks ----

std::pair<EvidenceResult, bool> IntentService::LoadFollowUpParentPolicyBinding(
    const Context& ctx, const StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
    EvidenceResult evidence, FollowUpPolicyBinding& binding) const {
  auto fail = [&](std::string_view reason) {
    return std::pair(OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired, reason), true);
  };
  // Ties the follow-up to the write set that opened the parent: branch and snapshot are taken from
  // its record, and ValidateFollowUpPolicy then requires the branch still to stand there. The
  // binding is filled only on success.
  auto* lookup = Capability<ports::ParentWriteSetRecordLookup>(store_);
  if (lookup == nullptr) return fail("follow-up parent Gateway PR record lookup is not configured");
  auto record = lookup->GetWriteSetRecordByPullRequestNumber(ctx, intent.target_repo, parent.pull_request_number);
  if (!record) {
    return fail("failed to load parent Gateway PR record for follow-up policy binding: " + record.error().Message());
  }
  if (!record->has_value()) {
    return fail(
        "parent write_set Gateway PR record is unavailable for follow-up policy binding; update_gateway_pr_write_set "
        "requires a PR originally created by write_set in this local Gateway state");
  }
  const core::WriteSetRecord& parent_record = **record;
  auto recorded_branch = core::ValidateTargetBranch(parent_record.target_branch);
  if (!recorded_branch) {
    return fail("parent Gateway PR record is missing a usable original target branch for follow-up policy binding: " +
                recorded_branch.error().Message());
  }
  auto base = core::ValidateTargetBranch(parent.base_branch);
  if (!base) {
    return fail("parent pull request base branch could not be used for follow-up policy binding: " +
                base.error().Message());
  }
  // The base of an open pull request can be changed on GitHub. Another base may have another
  // policy, so the recorded binding no longer applies and the agent is told to read the parent
  // again.
  if (!EqualFold(*recorded_branch, *base)) {
    return {ParentConflict(std::move(evidence), core::RejectStage::kBasePolicyRevalidation,
                           fmt::format("parent pull request base branch changed since original Gateway PR snapshot "
                                       "binding: expected {}, current {}",
                                       Quote(*recorded_branch), Quote(*base))),
            true};
  }
  auto snapshot = core::ValidateSnapshotHash(parent_record.snapshot_hash);
  if (!snapshot) {
    return fail("parent Gateway PR record is missing a usable original snapshot_hash for follow-up policy binding: " +
                snapshot.error().Message());
  }
  binding.branch = std::move(*recorded_branch);
  binding.snapshot = gocompat::ToLower(TrimSpace(*snapshot));
  return {std::move(evidence), false};
}

// Loads the policy for the bound branch and snapshot and judges the changes by it. The branch is
// read first and must still stand at the recorded snapshot; otherwise the policy might no longer
// be the one that governs it. This fills the policy and the changes in the binding, which the
// content, read-state and write steps use, so it must run before them.
std::pair<EvidenceResult, bool> IntentService::ValidateFollowUpPolicy(const Context& ctx,
                                                                      const StructuredIntent& intent,
                                                                      FollowUpPolicyBinding& binding,
                                                                      EvidenceResult evidence) const {
  if (!reader_ || !policy_) {
    return {PolicyBlocked(std::move(evidence), "follow-up policy validation dependencies are not configured"), true};
  }
  auto head = reader_->FetchSnapshot(ctx, intent.target_repo, binding.branch);
  if (!head) {
    return {OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                          "failed to fetch current parent pull request base branch snapshot for follow-up policy "
                          "binding: " +
                              head.error().Message()),
            true};
  }
  const std::string_view observed = TrimSpace(*head);
  if (observed.empty()) {
    return {
        OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                      "current parent pull request base branch snapshot is unavailable for follow-up policy binding"),
        true};
  }
  // Only snapshots are compared: a base recorded at abc and now at def is a conflict even when the
  // policy itself did not change.
  if (!EqualFold(observed, binding.snapshot)) {
    return {ParentConflict(std::move(evidence), core::RejectStage::kBasePolicyRevalidation,
                           fmt::format("parent pull request base branch policy snapshot changed since original Gateway "
                                       "PR snapshot binding: expected {}, current {}",
                                       Quote(binding.snapshot), Quote(*head))),
            true};
  }
  auto loaded = policy_->LoadPolicy(ctx, intent.target_repo, binding.branch, binding.snapshot);
  if (!loaded) {
    return {PolicyBlocked(std::move(evidence),
                          "failed to load parent pull request base branch policy: " + loaded.error().Message()),
            true};
  }
  binding.policy = std::move(*loaded);
  binding.policy.source_ref = binding.snapshot;
  // Set before the changes are judged, so a refusal below also names the policy it was based on.
  evidence.policy_hash = binding.policy.policy_hash;

  // Judged as a write of each path onto the bound base branch at the bound snapshot.
  StructuredIntent bound = intent;
  bound.target_branch = binding.branch;
  bound.snapshot_hash = binding.snapshot;
  binding.changes = WriteSetChangeContexts(intent);
  // The failures come back as a list, so an agent can correct them in one go; the reason gives
  // their number beside the number of changes, such as 2 of 5.
  if (auto failures = ValidateWriteSetPolicy(binding.changes, bound, binding.policy); !failures.empty()) {
    evidence = PolicyBlocked(std::move(evidence), fmt::format("follow-up policy validation failed for {} of {} changes",
                                                              failures.size(), binding.changes.size()));
    evidence.failed_changes = std::move(failures);
    return {std::move(evidence), true};
  }
  return {std::move(evidence), false};
}

// Reads the changes and policy that ValidateFollowUpPolicy put into the binding. It uses no port,
// so it runs before the read-state check, which makes a read for each path.
std::pair<EvidenceResult, bool> ValidateFollowUpContentSanity(const FollowUpPolicyBinding& binding,
                                                              EvidenceResult evidence) {
  auto failures = ValidateWriteSetContentSanity(binding.changes, binding.policy);
  if (failures.empty()) return {std::move(evidence), false};
  evidence = Blocked(
      std::move(evidence), core::RejectStage::kContentSanity,
      fmt::format("follow-up content sanity failed for {} of {} changes", failures.size(), binding.changes.size()));
  evidence.request_status = core::RequestStatusValue::FromText(core::ToText(core::RejectStage::kContentSanity));
  evidence.failed_changes = std::move(failures);
  return {std::move(evidence), true};
}

// Confirms that the agent's claims about each file hold at the parent head. Paths are read at that
// commit, not at the branch name, so the answers belong to one state even if the branch moves
// meanwhile. The first mismatch ends the check, unlike the policy stage, which gathers its
// failures.
std::pair<EvidenceResult, bool> IntentService::ValidateFollowUpReadState(const Context& ctx,
                                                                         const StructuredIntent& intent,
                                                                         const FollowUpPolicyBinding& binding,
                                                                         EvidenceResult evidence) const {
  const std::string head(TrimSpace(intent.expected_parent_head_commit));
  auto read_conflict = [&](const std::string& reason) {
    evidence = Conflict(std::move(evidence), core::RejectStage::kReadStateValidation, reason);
    return std::pair(WithRunnerResponseAction(std::move(evidence), "re_read_target_file", false, false), true);
  };
  for (const auto& c : binding.changes) {
    const std::string& path = c.change.file_path;
    // The reader is used without a test because ValidateFollowUpPolicy has already refused when it
    // is null, so this step must stay behind that one.
    auto state = reader_->ReadPathState(ctx, intent.target_repo, head, path);
    if (!state) {
      return {OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                            fmt::format("failed to verify read-state for {} at parent PR head {}: {}", Quote(path),
                                        Quote(head), state.error().Message())),
              true};
    }
    // A claim of absence allows only the creation of a file: anything found at the path is a
    // conflict, whatever its object type.
    if (c.change.source_state == "absent" && state->exists) {
      return read_conflict(fmt::format(
          "read-state validation failed for {}: file exists at parent PR head {} but source_state was absent",
          Quote(path), Quote(head)));
    }
    if (c.change.source_state == "present") {
      // A directory or other object that is not a blob counts as absent, because no file contents
      // can have been read from it.
      if (!state->exists || !EqualFold(TrimSpace(state->object_type), "blob")) {
        return read_conflict(fmt::format(
            "read-state validation failed for {}: file is absent at parent PR head {} but source_state was present",
            Quote(path), Quote(head)));
      }
      // The blob hash identifies the contents, so this catches an agent that read the file at
      // another commit than the parent head it names.
      if (!EqualFold(TrimSpace(c.change.read_blob_sha), TrimSpace(state->blob_sha))) {
        return read_conflict(fmt::format(
            "read-state validation failed for {}: submitted read_blob_sha {} does not match blob {} at parent PR "
            "head {}",
            Quote(path), Quote(TrimSpace(c.change.read_blob_sha)), Quote(TrimSpace(state->blob_sha)), Quote(head)));
      }
    }
  }
  return {std::move(evidence), false};
}

// Repeats the base-branch comparison of ValidateFollowUpPolicy, now with the submission lock held
// and just before the write. The read-state check and the wait for the lock may have taken long
// enough for the branch to move, which would leave the earlier checks resting on an old policy.
std::pair<EvidenceResult, bool> IntentService::RevalidateFollowUpPolicySnapshot(const Context& ctx,
                                                                                const StructuredIntent& intent,
                                                                                const FollowUpPolicyBinding& binding,
                                                                                EvidenceResult evidence) const {
  auto fail = [&](std::string_view reason) {
    return std::pair(OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired, reason), true);
  };
  if (!reader_) return fail("follow-up policy snapshot revalidation reader is not configured");
  const std::string_view bound = TrimSpace(binding.snapshot);
  if (bound.empty()) return fail("follow-up policy snapshot hash is unavailable for revalidation");
  auto head = reader_->FetchSnapshot(ctx, intent.target_repo, binding.branch);
  if (!head) {
    return fail("failed to re-read parent pull request base branch snapshot for policy revalidation: " +
                head.error().Message());
  }
  if (TrimSpace(*head).empty())
    return fail("parent pull request base branch snapshot is unavailable for policy revalidation");
  if (!EqualFold(TrimSpace(*head), bound)) {
    return {ParentConflict(std::move(evidence), core::RejectStage::kBasePolicyRevalidation,
                           fmt::format("parent pull request base branch policy snapshot changed since validation: "
                                       "expected {}, current {}",
                                       Quote(bound), Quote(*head))),
            true};
  }
  return {std::move(evidence), false};
}

// ---- confirmation of the new head ----

core::MaterializationVerification IntentService::VerifyFollowUpMaterialization(
    const Context& ctx, const StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
    std::string_view new_head) const {
  core::MaterializationVerification out;
  core::MaterializationVerificationResult& r = out.result;
  // Starts from the worst case: unverified, with the stage equal to the status and the parent's
  // known details filled in. The early returns then need to add little more than a reason, and
  // only the last lines set verified to true.
  r.verified = false;
  r.status = std::string(core::kMaterializationStatusVerificationRequired);
  r.failure_stage = r.status;
  r.pull_request_number = parent.pull_request_number;
  r.pull_request_url = parent.pull_request_url;
  r.pull_request_head = parent.head_branch;
  r.pull_request_base = parent.base_branch;
  const std::string head(TrimSpace(new_head));
  r.observed_branch_head = head;
  if (head.empty()) {
    r.reason = "follow-up materialization did not return a new head commit";
    return out;
  }
  core::ParentPullRequestValidation observed = ValidateParentPullRequestWith(ctx, writer_.get(), intent, head);
  if (observed.error) {
    r.reason = "failed to verify updated parent pull request: " + observed.error.Message();
    out.error = observed.error;
    return out;
  }
  const core::ParentPullRequestValidationResult& o = observed.result;
  r.pull_request_exists = o.pull_request_exists;
  r.pull_request_open = o.pull_request_open;
  r.branch_exists = o.branch_exists;
  r.gateway_owned = o.gateway_owned;
  // Observed values win and the parent's earlier ones fill the gaps, so the evidence stays usable
  // when the reading is partial.
  r.pull_request_number = FirstNonZero({o.pull_request_number, parent.pull_request_number});
  r.pull_request_url = FirstNonEmpty({o.pull_request_url, parent.pull_request_url});
  r.pull_request_head = FirstNonEmpty({o.head_branch, parent.head_branch});
  r.pull_request_base = FirstNonEmpty({o.base_branch, parent.base_branch});
  r.observed_branch_head = FirstNonEmpty({o.observed_head_commit, head});
  const std::string reason(TrimSpace(o.reason));
  // Sets status and stage together and returns a copy of the result. A reason given by the
  // validator is preferred to the fixed text.
  auto mark = [&](std::string_view status, std::string_view fixed) {
    r.status = std::string(status);
    r.failure_stage = std::string(status);
    r.reason = reason.empty() ? std::string(fixed) : reason;
    return out;
  };
  constexpr std::string_view kMismatch = core::kMaterializationStatusBranchIntegrityMismatch;
  // Existence is tested before state, branch and head, since the later facts mean little for a
  // pull request that was not found. Not being found asks for verification, whereas a closed pull
  // request or a wrong branch or head is an integrity mismatch.
  if (!o.pull_request_exists) {
    return mark(core::kMaterializationStatusVerificationRequired,
                "updated parent pull request was not found after follow-up ref update");
  }
  if (!o.pull_request_open) return mark(kMismatch, "updated parent pull request is not open");
  if (TrimSpace(o.head_branch).empty() || !o.branch_exists) {
    return mark(kMismatch, "updated parent pull request head branch could not be verified");
  }
  // The raw observed value is compared, not r.observed_branch_head: that one falls back to the new
  // head and would match itself when nothing was observed.
  if (!EqualFold(TrimSpace(o.observed_head_commit), head)) {
    return mark(kMismatch, fmt::format("updated parent pull request head mismatch: expected {}, observed {}",
                                       Quote(head), Quote(TrimSpace(o.observed_head_commit))));
  }
  // Written out instead of using mark, so the reason states both branch names even when the
  // validator supplied a text of its own.
  if (!EqualFold(TrimSpace(o.head_branch), TrimSpace(parent.head_branch))) {
    r.status = r.failure_stage = std::string(kMismatch);
    r.reason = fmt::format("updated parent pull request head branch mismatch: expected {}, observed {}",
                           Quote(TrimSpace(parent.head_branch)), Quote(TrimSpace(o.head_branch)));
    return out;
  }
  if (!EqualFold(TrimSpace(o.base_branch), TrimSpace(parent.base_branch))) {
    r.status = r.failure_stage = std::string(kMismatch);
    r.reason = fmt::format("updated parent pull request base branch mismatch: expected {}, observed {}",
                           Quote(TrimSpace(parent.base_branch)), Quote(TrimSpace(o.base_branch)));
    return out;
  }
  if (!o.gateway_owned) {
    return mark(core::kMaterializationStatusEvidenceMissing,
                "updated parent pull request is missing verifiable Velmora ownership markers");
  }
  r.verified = true;
  r.status = std::string(core::kMaterializationStatusCompleted);
  r.failure_stage.clear();
  r.reason.clear();
  return out;
}

// ---- the pipeline ----

EvidenceResult IntentService::SubmitFollowUp(const Context& ctx, const StructuredIntent& intent,
                                             EvidenceResult evidence) const {
  // A follow-up builds on the parent's head, so that commit is its base, not the snapshot of the
  // base branch.
  evidence.base_sha = std::string(TrimSpace(intent.expected_parent_head_commit));
  // The context is a parameter because the admitted answer at the end is recorded under one that
  // the caller's cancellation does not reach.
  auto activity = [&](const Context& c, EvidenceResult e) {
    return ReturnWithStructuredActivity(c, kOperationFollowUp, intent.target_repo, std::move(e));
  };

  // Comes before any look at remembered attempts, so a follow-up to a repository that is not
  // allowed is neither counted nor remembered.
  if (auto admitted = AdmitRepo(ctx, intent); !admitted) {
    return activity(ctx, Blocked(std::move(evidence), core::RejectStage::kRepoAllowlist, admitted.error().Message()));
  }
  const FollowUpRejectedAttemptContext attempt = PrepareFollowUpRejectedAttempt(ctx, intent);
  // The stage takes the evidence by move and hands it back, so the else branch must restore it
  // before the next stage reads it.
  if (auto [e, throttled] = ThrottledFollowUpRejectedAttempts(ctx, attempt, intent, std::move(evidence)); throttled) {
    return activity(ctx, std::move(e));
  } else {
    evidence = std::move(e);
  }
  // Returned as it is: RepeatedFollowUpRejectedAttempt has already recorded the repeat, so refuse
  // must not record it a second time.
  if (auto [e, repeated] = RepeatedFollowUpRejectedAttempt(ctx, attempt, intent, std::move(evidence)); repeated) {
    return e;
  } else {
    evidence = std::move(e);
  }
  // Every refusal from here on is remembered under the fingerprint.
  auto refuse = [&](const Context& c, EvidenceResult e) {
    return RecordFollowUpRejectedAttempt(c, attempt, intent, std::move(e));
  };

  // The parent pull request: exists, open, head branch present, at the expected head, ours.
  core::ParentPullRequestValidation validation =
      ValidateParentPullRequestWith(ctx, writer_.get(), intent, intent.expected_parent_head_commit);
  if (validation.error) {
    return refuse(ctx, OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                                     "failed to validate parent pull request: " + validation.error.Message()));
  }
  const core::ParentPullRequestValidationResult& parent = validation.result;
  evidence.pull_request_number = parent.pull_request_number;
  evidence.pr_url = parent.pull_request_url;
  evidence.created_branch = parent.head_branch;
  evidence.target_branch = parent.base_branch;
  evidence.head_sha = parent.observed_head_commit;
  const std::string parent_reason(TrimSpace(parent.reason));
  auto reason_or = [&](std::string_view fixed) { return parent_reason.empty() ? std::string(fixed) : parent_reason; };
  if (!parent.pull_request_exists) {
    return refuse(ctx, OperatorBlocked(std::move(evidence), core::RejectStage::kParentPRValidation,
                                       reason_or("parent pull request was not found in target repository")));
  }
  if (!parent.pull_request_open) {
    return refuse(ctx, OperatorBlocked(std::move(evidence), core::RejectStage::kParentPRValidation,
                                       reason_or("parent pull request is not open")));
  }
  if (TrimSpace(parent.head_branch).empty() || !parent.branch_exists) {
    return refuse(ctx, OperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                                     reason_or("parent pull request head branch could not be verified")));
  }
  // Another push may have come since the agent read the branch, and contents built on the old head
  // could undo it. An expected a1 with b2 observed is therefore a conflict that asks for a
  // re-read, not an error.
  if (!EqualFold(TrimSpace(parent.observed_head_commit), TrimSpace(intent.expected_parent_head_commit))) {
    return refuse(ctx, ParentConflict(std::move(evidence), core::RejectStage::kParentHeadRevalidation,
                                      reason_or(fmt::format("parent pull request head changed since expected commit "
                                                            "{}; current head is {}",
                                                            Quote(intent.expected_parent_head_commit),
                                                            Quote(parent.observed_head_commit)))));
  }
  if (!parent.gateway_owned) {
    return refuse(ctx, OperatorBlocked(std::move(evidence), core::RejectStage::kParentPROwnershipValidation,
                                       reason_or("parent pull request ownership could not be proven from existing "
                                                 "Velmora markers")));
  }

  // Stages that pass hand the evidence back unchanged; the first refusal ends the road.
  // run() puts each stage's evidence back into `evidence` before it is read again,
  // which bugprone-use-after-move cannot see through the lambda.
  // NOLINTBEGIN(bugprone-use-after-move)
  auto run = [&](std::pair<EvidenceResult, bool> stage) {
    evidence = std::move(stage.first);
    return stage.second;
  };
  // The scope waits until here because it is judged on the parent's base branch, which is known
  // only after the parent has been read.
  if (run(ValidateFollowUpSubmitScope(ctx, intent, parent, std::move(evidence)))) return refuse(ctx, evidence);
  // Filled in two steps: branch and snapshot by the binding load, then policy and changes by the
  // policy check. The stages after them only read it, so the order of these calls is fixed.
  FollowUpPolicyBinding binding;
  if (run(LoadFollowUpParentPolicyBinding(ctx, intent, parent, std::move(evidence), binding))) {
    return refuse(ctx, evidence);
  }
  if (run(ValidateFollowUpPolicy(ctx, intent, binding, std::move(evidence)))) return refuse(ctx, evidence);
  if (run(ValidateFollowUpContentSanity(binding, std::move(evidence)))) return refuse(ctx, evidence);
  if (run(ValidateFollowUpReadState(ctx, intent, binding, std::move(evidence)))) return refuse(ctx, evidence);

  // One follow-up of a pull request at a time from the base-branch re-read through the
  // body update: the body's block always describes the newest head.
  auto locks = submission_locks_->Lock(
      ctx, "", "follow-up\n" + intent.target_repo + "\n" + std::to_string(intent.parent_pr_number));
  // The empty first argument takes no key lock; the parent is locked as an effect, under a text
  // such as follow-up, o/r and 7 joined by newlines. The wait ends with an error once the
  // request's context is done, and that is reported as a failed materialization.
  if (!locks) {
    return refuse(ctx, OperatorError(std::move(evidence), core::RejectStage::kMaterialization,
                                     "failed to materialize follow-up on existing parent pull request: " +
                                         locks.error().Message()));
  }
  if (run(RevalidateFollowUpPolicySnapshot(ctx, intent, binding, std::move(evidence)))) {
    return refuse(ctx, evidence);
  }
  // NOLINTEND(bugprone-use-after-move)

  if (!writer_) {
    return refuse(ctx, OperatorError(std::move(evidence), core::RejectStage::kMaterialization,
                                     "failed to materialize follow-up on existing parent pull request: follow-up "
                                     "materializer is not configured"));
  }
  // The expected head travels with the request because the comparison made above may be out of
  // date by now; a move found during the write is handled below as a conflict.
  core::FollowUpWriteSetMaterializationRequest request;
  request.target_repo = intent.target_repo;
  request.parent_pr_number = intent.parent_pr_number;
  request.expected_parent_head_commit = intent.expected_parent_head_commit;
  request.head_branch = parent.head_branch;
  request.base_branch = parent.base_branch;
  request.commit_message = fmt::format("Velmora follow-up update for PR #{}", intent.parent_pr_number);
  for (const auto& c : binding.changes) {
    request.changes.push_back(
        core::WriteSetMaterializationChange{c.change.file_path, std::string(c.change.payload.View())});
  }
  core::FollowUpWriteSetMaterialization materialized = writer_->MaterializeFollowUpWriteSet(ctx, request);
  // From here the commit may be on the parent's branch: confirming it, rewriting the
  // body and recording the outcome run to their end even when the caller has gone.
  const Context after_impact = ctx.WithoutCancel();
  // Makes a fresh context at each use, so time spent confirming the head is not taken from the
  // body update or from recording the outcome.
  auto bounded = [&after_impact] { return after_impact.WithTimeout(kAfterImpactBound); };
  const std::string new_head = materialized.result.head_commit;
  // Taken over before the error is looked at: if a new head is reported along with a failure, the
  // evidence still names that commit.
  if (!TrimSpace(new_head).empty()) evidence.head_sha = std::string(TrimSpace(new_head));
  if (materialized.error) {
    // A moved head is the failure the agent can cure by reading the parent again; the rest go to
    // an operator.
    if (const auto* moved = materialized.error.As<core::MaterializationConflictError>()) {
      const std::string reason(TrimSpace(moved->Reason()));
      return refuse(bounded(), ParentConflict(std::move(evidence), core::RejectStage::kParentHeadRevalidation,
                                              reason.empty() ? "parent pull request head changed before the gateway "
                                                               "could update the branch"
                                                             : reason));
    }
    return refuse(bounded(), OperatorError(std::move(evidence), core::RejectStage::kMaterialization,
                                           "failed to materialize follow-up on existing parent pull request: " +
                                               materialized.error.Message()));
  }

  core::MaterializationVerification verification = VerifyFollowUpMaterialization(bounded(), intent, parent, new_head);
  if (!verification.Confirmed()) {
    return refuse(bounded(), FollowUpMaterializationVerificationFailureEvidence(verification, std::move(evidence)));
  }

  core::FollowUpPullRequestBodyUpdateRequest body;
  body.decision = core::Decision::kAdmitted;
  body.request_status = core::RequestStatus::kFollowupCompleted;
  body.target_repo = intent.target_repo;
  body.pull_request_number = parent.pull_request_number;
  body.pull_request_url = parent.pull_request_url;
  body.branch_name = parent.head_branch;
  body.base_branch = parent.base_branch;
  body.parent_head_before = intent.expected_parent_head_commit;
  body.new_head_after = new_head;
  body.required_next_action = "review_updated_pull_request";
  body.agent_message = intent.agent_message;
  // Done after the confirmation, so the pull request does not describe a head that was never
  // verified. On failure the commit stays on the branch and the evidence says so.
  if (auto updated = writer_->UpdateFollowUpPullRequestBody(bounded(), body); !updated) {
    return refuse(
        bounded(),
        OperatorError(std::move(evidence), core::RejectStage::kEvidenceMissing,
                      "follow-up commit was applied and revalidated, but the parent PR body follow-up section "
                      "could not be updated: " +
                          updated.error().Message()));
  }
  // Released early, since the activity record and the answer need no exclusion and the next
  // follow-up of this parent can go ahead.
  locks->effect.Unlock();

  evidence.decision = core::Decision::kAdmitted;
  evidence.reject_stage.Clear();
  evidence.reason.clear();
  evidence.request_status = core::RequestStatus::kFollowupCompleted;
  evidence.head_sha = std::string(TrimSpace(new_head));
  return activity(bounded(),
                  WithRunnerResponseAction(std::move(evidence), "review_updated_pull_request", false, false));
}

}  // namespace gw::app

// The follow-up's checks before its effect: the caller's scope on the parent's base
// branch, the policy bound to the parent write set at its recorded snapshot, and
// each change's path, content and read state at the parent's head.

#include <fmt/core.h>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/followup.hpp"
#include "app/internal/followup_pipeline.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/write_set.hpp"
#include "core/gocompat.hpp"
#include "core/outcome.hpp"
#include "core/request_context.hpp"
#include "core/validator.hpp"

namespace gw::app {

using gocompat::EqualFold;
using gocompat::Quote;

// Runs the checks as a chain in which each stage takes the evidence by move and either proceeds
// with it or finishes with an answer. The order matters because `binding` is filled along the way:
// the load stage sets branch, snapshot and parent record, the policy stage adds the policy and the
// changes, and the last two stages read those changes. Moving a stage ahead of the one that fills
// its fields would make it check an empty binding, and a loop over no changes passes.
StageResult<> FollowUpPipeline::CheckChanges(const Context& ctx, const StructuredIntent& intent,
                                             const core::ParentPullRequestValidationResult& parent,
                                             FollowUpPolicyBinding& binding, EvidenceResult evidence) const {
  return ValidateFollowUpSubmitScope(ctx, intent, parent, std::move(evidence))
      .Then(
          [&](EvidenceResult e) { return LoadFollowUpParentPolicyBinding(ctx, intent, parent, std::move(e), binding); })
      .Then([&](EvidenceResult e) { return ValidateFollowUpPolicy(ctx, intent, binding, std::move(e)); })
      .Then([&](EvidenceResult e) { return ValidateFollowUpContentSanity(binding, std::move(e)); })
      .Then([&](EvidenceResult e) { return ValidateFollowUpReadState(ctx, intent, binding, std::move(e)); });
}

// ---- submit scope ----

StageResult<> FollowUpPipeline::ValidateFollowUpSubmitScope(const Context& ctx, const StructuredIntent& intent,
                                                            const core::ParentPullRequestValidationResult& parent,
                                                            EvidenceResult evidence) const {
  // The scope comes from the request context, not from the intent, so the submitted fields can't
  // widen what the caller may do.
  auto scope = core::AuthenticatedSubmitScopeFromContext(ctx);
  if (!scope) {
    // The authorizer leaves the branch check of a follow-up to this stage, so a
    // follow-up without an authenticated scope is refused, whatever the context holds.
    return StageResult<>::Finish(FollowUpScopeBlocked(
        std::move(evidence), "authenticated submit scope is required for follow-up authorization"));
  }
  // The intent's repository is normalized before the comparison, and the scope's is trimmed and
  // compared without regard to case. A repository that can't be normalized gets the same refusal
  // as one that doesn't match.
  auto repo = core::NormalizeTargetRepo(intent.target_repo);
  if (!repo || !EqualFold(TrimSpace(scope->target_repo), *repo)) {
    return StageResult<>::Finish(
        FollowUpScopeBlocked(std::move(evidence), "submit key is not allowed for target repository"));
  }
  // The branch to authorize is the parent pull request's base, taken from the parent validation
  // result. A target branch in the intent plays no part here. A base that fails validation is an
  // operator error rather than a scope refusal, since the caller's permission was never judged.
  auto base = core::ValidateTargetBranch(parent.base_branch);
  if (!base) {
    return StageResult<>::Finish(
        FollowUpOperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                              "parent pull request base branch could not be authorized: " + base.error().Message()));
  }
  if (!core::AllowsBranch(*scope, *base)) {
    return StageResult<>::Finish(
        FollowUpScopeBlocked(std::move(evidence), "submit key is not allowed for parent pull request base branch"));
  }
  return StageResult<>::Proceed(std::move(evidence));
}

// ---- policy binding and change checks ----

StageResult<> FollowUpPipeline::LoadFollowUpParentPolicyBinding(const Context& ctx, const StructuredIntent& intent,
                                                                const core::ParentPullRequestValidationResult& parent,
                                                                EvidenceResult evidence,
                                                                FollowUpPolicyBinding& binding) const {
  // Moves the captured evidence into the answer, so it may be called once at most and its result
  // must be returned at once. Each use below does so.
  auto fail = [&](std::string_view reason) {
    return StageResult<>::Finish(
        FollowUpOperatorError(std::move(evidence), core::RejectStage::kVerificationRequired, reason));
  };
  auto* lookup = Capability<ports::ParentWriteSetRecordLookup>(deps_->store);
  if (lookup == nullptr) return fail("follow-up parent Gateway PR record lookup is not configured");
  auto record = lookup->GetWriteSetRecordByPullRequestNumber(ctx, intent.target_repo, parent.pull_request_number);
  if (!record) {
    return fail("failed to load parent Gateway PR record for follow-up policy binding: " + record.error().Message());
  }
  // Two layers are unwrapped here: the outer one holds a lookup error, handled above, and the
  // inner one is empty when the lookup worked but found no record. Only after both tests is
  // `**record` valid.
  if (!record->has_value()) {
    return fail(
        "parent write_set Gateway PR record is unavailable for follow-up policy binding; update_gateway_pr_write_set "
        "requires a PR originally created by write_set in this local Gateway state");
  }
  // A reference into `record`, so it is usable only while that local lives. What later stages need
  // is put into the binding before returning.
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
  // Branch names are identities: "Main" is another branch than "main".
  if (*recorded_branch != *base) {
    // A retargeted pull request is a parent conflict, not an operator error: the recorded snapshot
    // belongs to the old base, so policy loaded from it would say nothing about the new one.
    return StageResult<>::Finish(
        FollowUpParentConflict(std::move(evidence), core::RejectStage::kBasePolicyRevalidation,
                               fmt::format("parent pull request base branch changed since original Gateway PR snapshot "
                                           "binding: expected {}, current {}",
                                           Quote(*recorded_branch), Quote(*base))));
  }
  auto snapshot = core::ValidateSnapshotHash(parent_record.snapshot_hash);
  if (!snapshot) {
    return fail("parent Gateway PR record is missing a usable original snapshot_hash for follow-up policy binding: " +
                snapshot.error().Message());
  }
  // The binding is written only after every check in this stage has passed, so a failure leaves it
  // as the caller gave it. `recorded_branch` may be moved from here because the messages that
  // quote it are behind us.
  binding.branch = std::move(*recorded_branch);
  // Kept trimmed and in lower case, so a hash part recorded as `AB12` is held as `ab12`. This one
  // spelling is then used for the policy load, the policy's source_ref and the judged intent.
  binding.snapshot = gocompat::ToLower(TrimSpace(*snapshot));
  binding.parent_record = parent_record;
  return StageResult<>::Proceed(std::move(evidence));
}

StageResult<> FollowUpPipeline::ValidateFollowUpPolicy(const Context& ctx, const StructuredIntent& intent,
                                                       FollowUpPolicyBinding& binding, EvidenceResult evidence) const {
  // This is also the reader check that the read-state stage relies on: it uses `deps_->reader`
  // without testing it again, so it must run after this stage.
  if (!deps_->reader || !deps_->policy) {
    return StageResult<>::Finish(
        FollowUpPolicyBlocked(std::move(evidence), "follow-up policy validation dependencies are not configured"));
  }
  auto head = deps_->reader->FetchSnapshot(ctx, intent.target_repo, binding.branch);
  if (!head) {
    return StageResult<>::Finish(AnswerReadFailure(
        ctx,
        FollowUpOperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                              "failed to fetch current parent pull request base branch snapshot for follow-up policy "
                              "binding: " +
                                  head.error().Message()),
        head.error()));
  }
  // A view into `*head`, which therefore has to stay alive and unchanged until the comparison
  // below. A blank answer is refused separately, so it isn't reported as a changed snapshot.
  const std::string_view observed = TrimSpace(*head);
  if (observed.empty()) {
    return StageResult<>::Finish(FollowUpOperatorError(
        std::move(evidence), core::RejectStage::kVerificationRequired,
        "current parent pull request base branch snapshot is unavailable for follow-up policy binding"));
  }
  // The base branch must still stand at the snapshot recorded for the parent. If it has moved on
  // by even one commit, the follow-up is refused instead of being judged by a policy that may be
  // out of date. Case is ignored, so `AB12` and `ab12` count as equal.
  if (!EqualFold(observed, binding.snapshot)) {
    return StageResult<>::Finish(FollowUpParentConflict(
        std::move(evidence), core::RejectStage::kBasePolicyRevalidation,
        fmt::format("parent pull request base branch policy snapshot changed since original Gateway "
                    "PR snapshot binding: expected {}, current {}",
                    Quote(binding.snapshot), Quote(*head))));
  }
  // Loaded by the bound snapshot as well as the branch, so a push that lands after the comparison
  // above doesn't change which snapshot is asked for.
  auto loaded = deps_->policy->LoadPolicy(ctx, intent.target_repo, binding.branch, binding.snapshot);
  if (!loaded) {
    return StageResult<>::Finish(AnswerReadFailure(
        ctx,
        FollowUpPolicyBlocked(std::move(evidence),
                              "failed to load parent pull request base branch policy: " + loaded.error().Message()),
        loaded.error()));
  }
  binding.policy = std::move(*loaded);
  binding.policy.source_ref = binding.snapshot;
  // Recorded before the changes are judged, so the evidence handed to a refusal below already
  // names the policy that was applied.
  evidence.policy_hash = binding.policy.policy_hash;

  // Judged as a write of each path onto the bound base branch at the bound snapshot.
  StructuredIntent bound = intent;
  // Only the local copy is redirected to the bound branch and snapshot; the caller's intent stays
  // as submitted.
  bound.target_branch = binding.branch;
  bound.snapshot_hash = binding.snapshot;
  binding.changes = WriteSetChangeContexts(intent);
  // The failures come back as a list rather than one at a time, so the caller can see them
  // together. With three changes and one failure the message reads "1 of 3 changes".
  if (auto failures = ValidateWriteSetPolicy(binding.changes, bound, binding.policy); !failures.empty()) {
    evidence = FollowUpPolicyBlocked(
        std::move(evidence), fmt::format("follow-up policy validation failed for {} of {} changes", failures.size(),
                                         binding.changes.size()));
    // Attached after the message is built, because the message reads `failures.size()` and the
    // move empties the list.
    evidence.failed_changes = std::move(failures);
    return StageResult<>::Finish(std::move(evidence));
  }
  return StageResult<>::Proceed(std::move(evidence));
}

// Works from the binding alone, with no reads from the repository, so `changes` and `policy` must
// already have been set by the policy stage. Like that stage, it reports the failures as a list.
StageResult<> ValidateFollowUpContentSanity(const FollowUpPolicyBinding& binding, EvidenceResult evidence) {
  auto failures = ValidateWriteSetContentSanity(binding.changes, binding.policy);
  if (failures.empty()) return StageResult<>::Proceed(std::move(evidence));
  evidence = Blocked(
      std::move(evidence), core::RejectStage::kContentSanity,
      fmt::format("follow-up content sanity failed for {} of {} changes", failures.size(), binding.changes.size()));
  // Set after `Blocked` returns, so the content sanity stage's own text is the request status that
  // stands in the answer.
  evidence.request_status = core::RequestStatusValue::FromText(core::ToText(core::RejectStage::kContentSanity));
  evidence.failed_changes = std::move(failures);
  return StageResult<>::Finish(std::move(evidence));
}

// Compares what the caller said it had read with what is at the expected parent head commit, not
// with the base branch that the policy stage used. Unlike the list-based checks before it, it
// stops at the first path that fails, so later paths are not read. It also fills
// `binding.file_modes` as it goes.
StageResult<> FollowUpPipeline::ValidateFollowUpReadState(const Context& ctx, const StructuredIntent& intent,
                                                          FollowUpPolicyBinding& binding,
                                                          EvidenceResult evidence) const {
  const std::string head(TrimSpace(intent.expected_parent_head_commit));
  // For conflicts that the caller can settle by reading the file again, which is the next action
  // it attaches. It consumes the evidence, so its result must be returned at once.
  auto read_conflict = [&](const std::string& reason) {
    evidence = Conflict(std::move(evidence), core::RejectStage::kReadStateValidation, reason);
    return StageResult<>::Finish(WithNextAction(std::move(evidence), core::NextAction::kReReadTargetFile));
  };
  for (const auto& c : binding.changes) {
    const std::string& path = c.change.file_path;
    auto state = deps_->reader->ReadPathState(ctx, intent.target_repo, head, path);
    if (!state) {
      return StageResult<>::Finish(AnswerReadFailure(
          ctx,
          FollowUpOperatorError(std::move(evidence), core::RejectStage::kVerificationRequired,
                                fmt::format("failed to verify read-state for {} at parent PR head {}: {}", Quote(path),
                                            Quote(head), state.error().Message())),
          state.error()));
    }
    // This test and the next come before the source_state checks, so a path that can't be written
    // as a regular file is refused whatever the caller claimed about it. Both give a different
    // next action, since reading the file again would not change the kind of entry.
    if (auto through = NonTreePrefixReason(path, *state, " at parent PR head " + Quote(head))) {
      evidence = Conflict(std::move(evidence), core::RejectStage::kReadStateValidation,
                          fmt::format("read-state validation failed for {}: {}", Quote(path), *through));
      return StageResult<>::Finish(WithNextAction(std::move(evidence), kNonRegularEntryNextAction));
    }
    if (auto entry = core::FindNonRegularEntry(*state)) {
      evidence = Conflict(std::move(evidence), core::RejectStage::kReadStateValidation,
                          fmt::format("read-state validation failed for {}: path is a {} (mode {}) at parent PR head "
                                      "{}; the gateway writes regular files only",
                                      Quote(path), entry->kind, entry->mode, Quote(head)));
      return StageResult<>::Finish(WithNextAction(std::move(evidence), kNonRegularEntryNextAction));
    }
    // Only modes other than the regular one are stored, so a path missing from the map means the
    // regular mode. The key is the trimmed path, and a lookup has to trim in the same way to find
    // it.
    if (std::string_view mode = core::FileModeForChange(*state); mode != core::kFileModeRegular) {
      binding.file_modes[std::string(TrimSpace(path))] = std::string(mode);
    }
    if (c.change.source_state == "absent" && state->exists) {
      return read_conflict(fmt::format(
          "read-state validation failed for {}: file exists at parent PR head {} but source_state was absent",
          Quote(path), Quote(head)));
    }
    if (c.change.source_state == "present") {
      // Something that exists but isn't a blob, such as a tree, is treated like a missing file and
      // gets the same message.
      if (!state->exists || !EqualFold(TrimSpace(state->object_type), "blob")) {
        return read_conflict(fmt::format(
            "read-state validation failed for {}: file is absent at parent PR head {} but source_state was present",
            Quote(path), Quote(head)));
      }
      // The blob hash shows that the caller's copy is the content now at the parent head. Spaces
      // at the ends and case are ignored, so ` AB12 ` matches `ab12`; any other difference means
      // the edit was based on other content.
      if (!EqualFold(TrimSpace(c.change.read_blob_sha), TrimSpace(state->blob_sha))) {
        return read_conflict(fmt::format(
            "read-state validation failed for {}: submitted read_blob_sha {} does not match blob {} at parent PR "
            "head {}",
            Quote(path), Quote(TrimSpace(c.change.read_blob_sha)), Quote(TrimSpace(state->blob_sha)), Quote(head)));
      }
    }
  }
  return StageResult<>::Proceed(std::move(evidence));
}

// Repeats the snapshot comparison of the policy stage with a fresh read, to catch a base branch
// that moved after validation. It isn't part of the `CheckChanges` chain and needs a binding whose
// branch and snapshot are already set. The binding is const and the policy isn't loaded again,
// because an unchanged snapshot means the earlier judgement still applies.
StageResult<> FollowUpPipeline::RevalidateFollowUpPolicySnapshot(const Context& ctx, const StructuredIntent& intent,
                                                                 const FollowUpPolicyBinding& binding,
                                                                 EvidenceResult evidence) const {
  auto fail = [&](std::string_view reason) {
    return StageResult<>::Finish(
        FollowUpOperatorError(std::move(evidence), core::RejectStage::kVerificationRequired, reason));
  };
  if (!deps_->reader) return fail("follow-up policy snapshot revalidation reader is not configured");
  const std::string_view bound = TrimSpace(binding.snapshot);
  if (bound.empty()) return fail("follow-up policy snapshot hash is unavailable for revalidation");
  auto head = deps_->reader->FetchSnapshot(ctx, intent.target_repo, binding.branch);
  if (!head) {
    // `fail` has already moved the evidence into its result, so the answer is taken back out with
    // `TakeFinal` to be combined with the read error. Using `evidence` here instead would pass on
    // a moved-from value.
    auto refused = fail("failed to re-read parent pull request base branch snapshot for policy revalidation: " +
                        head.error().Message());
    return StageResult<>::Finish(AnswerReadFailure(ctx, std::move(refused).TakeFinal(), head.error()));
  }
  if (TrimSpace(*head).empty())
    return fail("parent pull request base branch snapshot is unavailable for policy revalidation");
  if (!EqualFold(TrimSpace(*head), bound)) {
    return StageResult<>::Finish(
        FollowUpParentConflict(std::move(evidence), core::RejectStage::kBasePolicyRevalidation,
                               fmt::format("parent pull request base branch policy snapshot changed since validation: "
                                           "expected {}, current {}",
                                           Quote(bound), Quote(*head))));
  }
  return StageResult<>::Proceed(std::move(evidence));
}

}  // namespace gw::app

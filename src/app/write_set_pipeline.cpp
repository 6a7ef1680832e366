// The road of a write set after the entry has parsed and dispatched it: every check
// that needs no repository effect, then the stored record's answer, the disabled
// answer, or materialization.

#include <fmt/core.h>

#include <chrono>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/verification.hpp"
#include "app/internal/write_set.hpp"
#include "app/internal/write_set_pipeline.hpp"
#include "core/content_sanity.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/policy.hpp"

namespace gw::app {

using core::ChangeFailure;

namespace {

// A wait for an identical write set leaves this much of the deadline to answer in.
constexpr auto kAnswerMargin = std::chrono::seconds(1);

// With a deadline ten seconds away, the returned context expires after nine. With less than a
// second left, its deadline already lies in the past, so there is no time for a wait at all. A
// context without a deadline comes back unchanged, and then this function puts no limit on the
// wait.
Context LockWaitContext(const Context& ctx) {
  auto deadline = ctx.Deadline();
  return deadline ? ctx.WithDeadline(*deadline - kAnswerMargin) : ctx;
}

// Carries the position twice, zero-based and one-based: the first change gives 0 and 1, the third
// 2 and 3.
ChangeFailure MakeChangeFailure(const WriteSetChangeContext& c, std::string code, std::string message) {
  return ChangeFailure{c.index, c.index + 1, c.change.file_path, std::move(code), std::move(message)};
}

// The one-file intent a change of a write set is judged as by the policy.
StructuredIntent WriteSetSingleFileIntent(const StructuredIntent& intent, const core::StructuredIntentChange& change) {
  // Starts from a default intent and copies fields one by one, so a field added to
  // StructuredIntent stays unseen by the per-file policy check until it is copied here too. The
  // operation becomes a plain write, because each change is judged alone.
  StructuredIntent single;
  single.target_repo = intent.target_repo;
  single.target_branch = intent.target_branch;
  single.snapshot_hash = intent.snapshot_hash;
  single.operation = core::IntentOperation(core::Operation::kWrite);
  single.file_path = change.file_path;
  single.source_state = change.source_state;
  single.read_blob_sha = change.read_blob_sha;
  single.payload = change.payload;
  return single;
}

}  // namespace

// Numbers the changes after normalization, so an index in a failure is a position in the
// normalized list, not necessarily in the list as submitted.
std::vector<WriteSetChangeContext> WriteSetChangeContexts(const StructuredIntent& intent) {
  std::vector<WriteSetChangeContext> out;
  int64_t i = 0;
  for (auto& change : core::NormalizedChanges(intent)) out.push_back({i++, std::move(change)});
  return out;
}

// Judges every change instead of stopping at the first refusal, so one answer can name all blocked
// files. An empty result means that nothing was blocked.
std::vector<ChangeFailure> ValidateWriteSetPolicy(const std::vector<WriteSetChangeContext>& changes,
                                                  const StructuredIntent& intent, const core::Policy& policy) {
  std::vector<ChangeFailure> failures;
  for (const auto& c : changes) {
    EvidenceResult evaluation = core::Evaluate(WriteSetSingleFileIntent(intent, c.change), policy);
    // Only kBlocked counts as a failure; any other decision lets the change through at this point.
    if (evaluation.decision == core::Decision::kBlocked)
      failures.push_back(MakeChangeFailure(c, "policy_scope", evaluation.reason));
  }
  return failures;
}

std::vector<ChangeFailure> ValidateWriteSetContentSanity(const std::vector<WriteSetChangeContext>& changes,
                                                         const core::Policy& policy) {
  std::vector<ChangeFailure> failures;
  for (const auto& c : changes) {
    // How strict the check is can depend on the policy's mode, so the policy must be loaded before
    // this runs.
    auto sane = core::ValidateContentSanity(c.change.file_path, c.change.payload.View(), policy.mode);
    if (!sane) failures.push_back(MakeChangeFailure(c, ContentSanityFailureCode(sane.error()), sane.error().Message()));
  }
  return failures;
}

std::string PayloadHashBytes(std::string_view payload) { return core::SHA256Hex(payload); }

// The facts of one write set that every admission stage reads.
struct WriteSetPipeline::Road {
  // These are references, not copies. They point at the caller's arguments and at a local of
  // AdmitWriteSetInMemory, so a Road must not be kept beyond that call.
  const Context& ctx;
  const StructuredIntent& intent;
  const std::vector<WriteSetChangeContext>& changes;  // in path order
};

// Compares what each change claims about its file with what the repository holds at the snapshot.
// A change adds at most one failure, and the loop goes on after it, so the answer covers the whole
// set. File modes are filled in along the way, even when the set is refused in the end.
StageResult<> WriteSetPipeline::ValidateWriteSetReadState(const Context& ctx,
                                                          const std::vector<WriteSetChangeContext>& changes,
                                                          const StructuredIntent& intent, EvidenceResult evidence,
                                                          FileModes& file_modes) const {
  std::vector<ChangeFailure> failures;
  bool non_regular = false;
  // The first failed read, while every refusal so far is a read that failed.
  Error unread;
  size_t unread_count = 0;
  for (const auto& c : changes) {
    auto state = deps_->reader->ReadPathState(ctx, intent.target_repo, intent.snapshot_hash, c.change.file_path);
    if (!state) {
      failures.push_back(MakeChangeFailure(c, "read_state_unverifiable",
                                           "read-state could not be verified at the requested snapshot"));
      // Keeps the first error only; later failed reads are counted but their errors are dropped.
      if (!unread) unread = state.error();
      ++unread_count;
      continue;
    }
    // Comes before the source_state checks, since such an entry is refused whichever state the
    // caller claimed. Skipping the rest also keeps it to one failure and records no mode for it.
    if (auto unwritable = UnwritablePathReason(c.change.file_path, *state)) {
      failures.push_back(MakeChangeFailure(c, std::string(kNonRegularEntryFailureCode), std::move(*unwritable)));
      non_regular = true;
      continue;
    }
    // Only modes other than the regular one are stored, so for an admitted set a path missing from
    // the map stands for a regular file. The key is the trimmed path, and a lookup has to trim in
    // the same way.
    if (std::string_view mode = core::FileModeForChange(*state); mode != core::kFileModeRegular) {
      file_modes[std::string(TrimSpace(c.change.file_path))] = std::string(mode);
    }
    if (c.change.source_state == "absent") {
      if (state->exists) {
        failures.push_back(
            MakeChangeFailure(c, "expected_absent_but_present", "target file exists but source_state was absent"));
      }
    } else if (c.change.source_state == "present") {
      // An entry that exists but is not a blob is answered like a missing file. The sha comparison
      // below runs only for a real blob and ignores case and surrounding spaces, so " AB12"
      // matches "ab12".
      if (!state->exists || !gocompat::EqualFold(TrimSpace(state->object_type), "blob")) {
        failures.push_back(
            MakeChangeFailure(c, "expected_present_but_absent", "target file is absent but source_state was present"));
      } else if (!gocompat::EqualFold(TrimSpace(c.change.read_blob_sha), TrimSpace(state->blob_sha))) {
        failures.push_back(MakeChangeFailure(c, "read_blob_sha_mismatch",
                                             "submitted read_blob_sha does not match file blob at requested snapshot"));
      }
    }
  }
  if (failures.empty()) return StageResult<>::Proceed(std::move(evidence));
  // Taken before the failures are moved into the evidence, which would leave nothing to count. Two
  // failed reads and no other failure give 2 == 2, so the read error shapes the answer. Two failed
  // reads plus one sha mismatch give 2 against 3, and the answer stays a conflict that asks for a
  // new read.
  const bool only_unread = unread_count == failures.size();
  evidence =
      Conflict(std::move(evidence), core::RejectStage::kReadStateValidation,
               fmt::format("read-state validation failed for {} of {} changes", failures.size(), changes.size()));
  evidence.failed_changes = std::move(failures);
  // Re-reading does not make a symlink or a submodule writable.
  evidence = WithNextAction(std::move(evidence),
                            non_regular ? kNonRegularEntryNextAction : core::NextAction::kReReadTargetFile);
  // Only reads that failed: the answer is the read's.
  if (only_unread) evidence = AnswerReadFailure(ctx, std::move(evidence), unread);
  return StageResult<>::Finish(std::move(evidence));
}

// ---- admission without effect ----

WriteSetPipeline::AdmissionStage WriteSetPipeline::AdmitWriteSetInMemory(const Context& ctx,
                                                                         const StructuredIntent& intent,
                                                                         EvidenceResult evidence) const {
  using Step = AdmissionStage (WriteSetPipeline::*)(const Road&, WriteSetAdmission) const;
  // The order matters. LoadPolicy fills the policy that CheckChanges and BindArtifact use.
  // CheckChanges needs no repository read, so it can refuse before the branch head and the files
  // are fetched. CheckDrift precedes CheckReadState, so files are compared only at a snapshot that
  // was just seen to be the head. BindArtifact comes last and hashes only what passed.
  static constexpr Step kSteps[] = {&WriteSetPipeline::LoadPolicy, &WriteSetPipeline::CheckChanges,
                                    &WriteSetPipeline::CheckDrift, &WriteSetPipeline::CheckReadState,
                                    &WriteSetPipeline::BindArtifact};
  if (auto admitted = deps_->AdmitRepo(ctx, intent); !admitted) {
    return AdmissionStage::Finish(
        Blocked(std::move(evidence), core::RejectStage::kRepoAllowlist, admitted.error().Message()));
  }
  if (auto ready = deps_->ValidateWriteSetDryRunDependencies(); !ready) {
    return AdmissionStage::Finish(
        Blocked(std::move(evidence), core::RejectStage::kArtifactBinding, ready.error().Message()));
  }
  // Must outlive the loop below, because the Road refers to this vector.
  const auto changes = WriteSetChangeContexts(intent);
  const Road road{ctx, intent, changes};
  AdmissionStage stage = AdmissionStage::Proceed(WriteSetAdmission{std::move(evidence), {}, {}, {}, {}});
  for (Step step : kSteps) {
    // A finished stage holds evidence and no admission, so once a step finishes there is nothing
    // to hand to the later ones and its answer is what the loop returns. Each step takes the
    // admission by value and passes it on, so no step can use it after handing it over.
    stage = std::move(stage).Then([&](WriteSetAdmission a) { return (this->*step)(road, std::move(a)); });
  }
  return stage;
}

WriteSetPipeline::AdmissionStage WriteSetPipeline::LoadPolicy(const Road& road, WriteSetAdmission a) const {
  const StructuredIntent& intent = road.intent;
  auto loaded = deps_->policy->LoadPolicy(road.ctx, intent.target_repo, intent.target_branch, intent.snapshot_hash);
  if (!loaded) {
    // The evidence is first blocked with the stage and message, then passed on together with the
    // error itself, so that the answer can depend on how the read failed.
    return AdmissionStage::Finish(AnswerReadFailure(road.ctx,
                                                    Blocked(std::move(a.evidence), core::RejectStage::kPolicyScope,
                                                            "failed to load policy: " + loaded.error().Message()),
                                                    loaded.error()));
  }
  a.policy = std::move(*loaded);
  // Ties the policy and the evidence to the submitted snapshot rather than to the branch's current
  // head. Set here, so that the later steps build their answers on evidence that already names
  // policy and base.
  a.policy.source_ref = intent.snapshot_hash;
  a.evidence.policy_hash = a.policy.policy_hash;
  a.evidence.base_sha = intent.snapshot_hash;
  return AdmissionStage::Proceed(std::move(a));
}

// Every change's path against the policy, then every change's content.
WriteSetPipeline::AdmissionStage WriteSetPipeline::CheckChanges(const Road& road, WriteSetAdmission a) const {
  const auto& changes = road.changes;
  // A path failure ends the step before any content is looked at. With five changes, two of them
  // outside the policy and a third with bad content, the answer says 2 of 5 and does not mention
  // the third.
  if (auto failures = ValidateWriteSetPolicy(changes, road.intent, a.policy); !failures.empty()) {
    a.evidence = Blocked(
        std::move(a.evidence), core::RejectStage::kPolicyScope,
        fmt::format("write_set policy validation failed for {} of {} changes", failures.size(), changes.size()));
    a.evidence.failed_changes = std::move(failures);
    return AdmissionStage::Finish(std::move(a.evidence));
  }
  if (auto failures = ValidateWriteSetContentSanity(changes, a.policy); !failures.empty()) {
    a.evidence =
        Blocked(std::move(a.evidence), core::RejectStage::kContentSanity,
                fmt::format("write_set content sanity failed for {} of {} changes", failures.size(), changes.size()));
    a.evidence.failed_changes = std::move(failures);
    return AdmissionStage::Finish(std::move(a.evidence));
  }
  return AdmissionStage::Proceed(std::move(a));
}

WriteSetPipeline::AdmissionStage WriteSetPipeline::CheckDrift(const Road& road, WriteSetAdmission a) const {
  const StructuredIntent& intent = road.intent;
  // Fetches the branch head anew, as the submitted hash only tells what the caller saw earlier.
  auto head = deps_->reader->FetchSnapshot(road.ctx, intent.target_repo, intent.target_branch);
  if (!head) {
    return AdmissionStage::Finish(
        AnswerTargetBranchReadFailure(road.ctx,
                                      Blocked(std::move(a.evidence), core::RejectStage::kSnapshotDrift,
                                              "failed to fetch target snapshot: " + head.error().Message()),
                                      head.error()));
  }
  // Set once the fetch has succeeded, so a matching head and a moved one both show the check as
  // done, while a failed fetch does not.
  a.evidence.fresh_drift_check_performed = true;
  const std::string_view observed = TrimSpace(*head);
  // An empty head is tested on its own, because it would otherwise equal an empty snapshot_hash
  // and pass as unmoved.
  if (observed.empty() || !gocompat::EqualFold(observed, TrimSpace(intent.snapshot_hash))) {
    a.evidence = Conflict(std::move(a.evidence), core::RejectStage::kSnapshotDrift,
                          fmt::format("target branch moved since snapshot_hash {}; current head is {}",
                                      gocompat::Quote(intent.snapshot_hash), gocompat::Quote(*head)));
    return AdmissionStage::Finish(WithNextAction(std::move(a.evidence), core::NextAction::kReReadTargetBranch));
  }
  return AdmissionStage::Proceed(std::move(a));
}

WriteSetPipeline::AdmissionStage WriteSetPipeline::CheckReadState(const Road& road, WriteSetAdmission a) const {
  // The evidence is moved out for the check and comes back through either the final answer or the
  // next value, so a.evidence must not be read until one of them is taken. The file modes are
  // written straight into the admission.
  auto checked = ValidateWriteSetReadState(road.ctx, road.changes, road.intent, std::move(a.evidence), a.file_modes);
  if (checked.IsFinal()) return AdmissionStage::Finish(std::move(checked).TakeFinal());
  a.evidence = std::move(checked).TakeNext();
  return AdmissionStage::Proceed(std::move(a));
}

WriteSetPipeline::AdmissionStage WriteSetPipeline::BindArtifact(const Road& road, WriteSetAdmission a) const {
  // Computed from the intent alone, whereas the binding hash below also takes the policy. The same
  // request thus keeps its effect hash under a changed policy and still finds its earlier record.
  a.evidence.requested_effect_hash = core::RequestedEffectHash(road.intent);
  auto binding = core::ArtifactBindingHash(road.intent, a.policy);
  if (!binding) {
    return AdmissionStage::Finish(Blocked(std::move(a.evidence), core::RejectStage::kArtifactBinding,
                                          "failed to bind write_set artifact integrity: " + binding.error().Message()));
  }
  // Copied here and moved two lines further down, so the two assignments cannot change places. The
  // evidence carries the hashes for the answer, the admission for the steps that follow.
  a.evidence.integrity_hash = *binding;
  a.requested_effect_hash = a.evidence.requested_effect_hash;
  a.artifact_binding_hash = std::move(*binding);
  return AdmissionStage::Proceed(std::move(a));
}

// ---- the pipeline ----

EvidenceResult WriteSetPipeline::Submit(const Context& ctx, const StructuredIntent& intent,
                                        EvidenceResult evidence) const {
  // Wraps every ending of Submit except two, the takeover and the materialization, which return
  // their results directly.
  auto activity = [&](EvidenceResult e) {
    return deps_->ReturnWithStructuredActivity(ctx, core::Operation::kWriteSet, intent.target_repo, std::move(e));
  };
  // Runs before the lock is taken: a refused write set waits for nobody, and the lock's key is a
  // hash that admission computes.
  auto admitted = AdmitWriteSetInMemory(ctx, intent, std::move(evidence));
  if (admitted.IsFinal()) return activity(std::move(admitted).TakeFinal());
  WriteSetAdmission admission = std::move(admitted).TakeNext();

  // Reads the admission by reference and copies its evidence, so it may only be called while the
  // admission has not been moved away.
  auto lookup_failed = [&](const Error& err) {
    EvidenceResult e = ErrorResult(admission.evidence, core::RejectStage::kIdempotency,
                                   "failed to check existing write_set state: " + err.Message());
    return activity(WithNextAction(std::move(e), core::NextAction::kRetryAfterBackoff));
  };

  // Held from the lookup to the end of the materialization: an identical write set
  // waits for the first and is answered from its record instead of acting on GitHub
  // beside it. The wait ends in time to answer within the caller's deadline.
  auto locks = deps_->submission_locks.Lock(LockWaitContext(ctx), "", admission.requested_effect_hash);
  // The wait ended without the lock, so nothing is looked up or written and the caller is asked to
  // come back later.
  if (!locks) {
    return activity(WriteSetInProgress(std::move(admission.evidence),
                                       "an identical write_set is still being materialized; retry after back-off"));
  }

  // A store without this capability skips the lookup and goes on as if no record had been found.
  if (auto* lookup = ports::Capability<ports::WriteSetStateLookup>(deps_->store)) {
    auto existing = lookup->GetWriteSetRecordByRequestedEffectHash(ctx, admission.requested_effect_hash);
    // A failed lookup must not pass for a missing record, or a write set that was already carried
    // out could be carried out again.
    if (!existing) return lookup_failed(existing.error());
    if (existing->has_value()) {
      const core::WriteSetRecord& record = **existing;
      // The lock stays held through the takeover, since it is released only when Submit returns.
      // The record is a reference into the lookup result, which lives equally long.
      if (CanTakeOver(record)) return TakeOverWriteSet(ctx, intent, std::move(admission), record);
      // Answering from the record needs no exclusion: the waiters check it side by side.
      locks->effect.Unlock();
      return activity(EvaluateExistingWriteSetState(ctx, record, ReuseExpectedChanges(intent)));
    }
  }

  // Tested after the lookup, so a write set with a stored record is answered from it even while
  // the switch is off.
  if (!deps_->config.enable_write_set_materialization) {
    EvidenceResult e = Blocked(std::move(admission.evidence), core::RejectStage::kNotImplementedBeforeMaterialization,
                               "write_set passed admission checks but service materialization is disabled; set "
                               "ENABLE_WRITE_SET_MATERIALIZATION=true to enable");
    return activity(WithNextAction(std::move(e), core::NextAction::kStopAndSurfaceToOperator));
  }

  // Not recorded as activity: the write-set record it leaves is what the feed shows.
  return ExecuteWriteSetMaterialization(ctx, intent, std::move(admission));
}

}  // namespace gw::app

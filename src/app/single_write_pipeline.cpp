// The road of a single-file write after the entry has parsed and dispatched it.

#include <fmt/core.h>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/failure_answers.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/single_write_pipeline.hpp"
#include "app/internal/verification.hpp"
#include "core/content_sanity.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/policy.hpp"

namespace gw::app {

// The facts of one submission that every stage under the key lock reads.
struct SingleWritePipeline::Road {
  const Context& ctx;
  const StructuredIntent& intent;
  const std::string& key;
  std::string_view caller_key;
  const std::string& intent_hash;
  const std::shared_ptr<ports::IdempotencyStore>& store;  // never null
  std::string requested_effect_hash;
};

struct SingleWritePipeline::Outcome {
  EvidenceResult evidence;
  After after = After::kPublish;
  // The snapshot the published intent names when not blank: the materialized head.
  std::string published_snapshot;
  // Set once GitHub has been written to: what follows runs to its end even when the
  // request's context ends meanwhile.
  bool detached = false;
};

// The evidence so far and what admission found on the way.
struct SingleWritePipeline::Admission {
  EvidenceResult evidence;
  core::Policy policy;    // source reference set to the intent's snapshot
  std::string head;       // the target branch's head, equal to the snapshot
  std::string binding;    // the artifact binding hash
  std::string file_mode;  // the mode the written file keeps
  std::string branch;     // the branch written to
};

// The evidence after the stored records, with the earlier attempt of the same
// effect whose materialization began, if any.
struct SingleWritePipeline::Looked {
  EvidenceResult evidence;
  std::optional<core::IdempotencyRecord> begun;
};

// A refusal before any effect, stored with its idempotency status.
struct SingleWritePipeline::Refusal {
  EvidenceResult evidence;
  core::IdempotencyStatus status;
};

namespace {
// The answer when materialization is not started: nothing reached GitHub, nothing is
// stored, and the same submission may simply be sent again.
EvidenceResult MaterializationNotStarted(EvidenceResult evidence, const Error& why) {
  evidence = ErrorResult(std::move(evidence), core::RejectStage::kMaterialization,
                         "materialization was not started: " + why.Message());
  evidence.request_status = core::RequestStatus::kFailedBeforeImpact;
  return WithNextAction(std::move(evidence), core::NextAction::kRetryAfterBackoff);
}

// After a failure that GitHub may have acted on anyway (a lost answer, a stall, a
// failed read-back), the record is stored as not final and the agent told to retry:
// the retry runs materialization again and finds the branch and pull request.
EvidenceResult RetryAfterPossibleImpact(EvidenceResult evidence) {
  return WithNextAction(std::move(evidence), core::NextAction::kRetryAfterBackoff);
}
}  // namespace

EvidenceResult AddFastModeContentWarnings(std::string_view execution_mode, EvidenceResult evidence,
                                          const StructuredIntent& intent) {
  auto mode = core::NormalizeExecutionMode(execution_mode);
  if (!mode || *mode != core::kExecutionModeFast) return evidence;
  auto strict = core::ValidateContentSanity(intent.file_path, intent.payload.View(), core::kExecutionModeGuarded);
  if (strict) return evidence;
  if (strict.error().Is(core::ErrContentSanityRejectedInvalidYAML())) {
    return WithWarningDetail(std::move(evidence), "fast_mode_content_validation_relaxed",
                             "payload was admitted in fast mode even though YAML is not parseable", "warning");
  }
  if (strict.error().Is(core::ErrContentSanityRejectedInvalidJSON())) {
    return WithWarningDetail(std::move(evidence), "fast_mode_content_validation_relaxed",
                             "payload was admitted in fast mode even though JSON is not parseable", "warning");
  }
  return evidence;
}

// ---- the pipeline ----

EvidenceResult SingleWritePipeline::Submit(const Context& ctx, const StructuredIntent& intent, EvidenceResult evidence,
                                           std::string_view caller_key) const {
  if (auto admitted = deps_->AdmitRepo(ctx, intent); !admitted) {
    evidence = Blocked(std::move(evidence), core::RejectStage::kRepoAllowlist, admitted.error().Message());
    return deps_->ReturnWithStructuredActivity(ctx, core::Operation::kWrite, intent.target_repo, std::move(evidence));
  }

  // Without a caller's key the key is the intent hash itself. Hashed once: for a
  // large write the payload's Base64 is nearly all of that work.
  auto key = core::BuildIdempotencyKey(caller_key, intent);
  if (!key) {
    evidence = Blocked(std::move(evidence), core::RejectStage::kCoreValidation,
                       "invalid idempotency key: " + key.error().Message());
    return PublishVerdictBestEffort(ctx, "", intent, std::move(evidence));
  }
  evidence.intent_id = core::EvidenceIDForKey(*key);

  auto intent_hash = caller_key.empty() ? key : core::IntentHash(intent);
  if (!intent_hash) {
    evidence = Blocked(std::move(evidence), core::RejectStage::kIdempotency,
                       "failed to hash intent: " + intent_hash.error().Message());
    return PublishVerdictBestEffort(ctx, "", intent, std::move(evidence));
  }

  Outcome outcome;
  {
    // Held from the lookups to the store: a second submission under this key, or of
    // this effect under another key, waits and then finds the first one's record
    // (replayed or reused) instead of acting on GitHub again.
    auto guard = deps_->submission_locks.Lock(ctx, *key, evidence.requested_effect_hash);
    if (!guard) {
      evidence = Conflict(std::move(evidence), core::RejectStage::kIdempotency,
                          "failed to check idempotency: " + guard.error().Message());
      return PublishVerdictBestEffort(ctx, *intent_hash, intent, std::move(evidence));
    }
    static const std::shared_ptr<ports::IdempotencyStore> kNoStore = std::make_shared<NoopIdempotencyStore>();
    const Road road{ctx,
                    intent,
                    *key,
                    caller_key,
                    *intent_hash,
                    deps_->store ? deps_->store : kNoStore,
                    evidence.requested_effect_hash};
    outcome = RunFromLookup(road, std::move(evidence));
  }

  // Once GitHub holds the effect its verdict is published even if the client left.
  const Context after_ctx = outcome.detached ? ctx.WithoutCancel() : ctx;
  switch (outcome.after) {
    case After::kActivity:
      return deps_->ReturnWithStructuredActivity(after_ctx, core::Operation::kWrite, intent.target_repo,
                                                 std::move(outcome.evidence));
    case After::kNothing:
      return std::move(outcome.evidence);
    case After::kPublish:
      break;
  }
  std::string_view snapshot = TrimSpace(outcome.published_snapshot);
  if (snapshot.empty()) return PublishVerdictBestEffort(after_ctx, *intent_hash, intent, std::move(outcome.evidence));
  StructuredIntent published = intent;
  published.snapshot_hash = std::string(snapshot);
  return PublishVerdictBestEffort(after_ctx, *intent_hash, published, std::move(outcome.evidence));
}

SingleWritePipeline::Outcome SingleWritePipeline::RunFromLookup(const Road& road, EvidenceResult evidence) const {
  // One statement for the three records where the store offers it.
  std::optional<ports::SingleWriteRecords> read;
  if (auto* all = ports::Capability<ports::SingleWriteRecordsLookup>(road.store)) {
    read = all->FindSingleWriteRecords(road.ctx, road.key, road.requested_effect_hash);
  }
  ports::SingleWriteRecords* records = read ? &*read : nullptr;
  auto looked_up = AnswerFromOwnRecord(road, records, std::move(evidence)).Then([&](EvidenceResult e) {
    return AnswerFromSameEffect(road, records, std::move(e));
  });
  if (looked_up.IsFinal()) return std::move(looked_up).TakeFinal();
  Looked looked = std::move(looked_up).TakeNext();

  auto admitted = AdmitInMemory(road, std::move(looked.evidence));
  if (admitted.IsFinal()) {
    Refusal refusal = std::move(admitted).TakeFinal();
    // A read GitHub gave no verdict on decides nothing: the answer keeps its stage's
    // status, and the record is not final, so the same key runs again.
    if (refusal.evidence.next_action.Retryable() == true) {
      refusal.evidence.request_status = core::RequestStatusValue::FromText(core::ToText(refusal.status));
      refusal.status = core::IdempotencyStatus::kRetryable;
    }
    return Store(road, std::move(refusal.evidence), refusal.status);
  }
  Admission a = std::move(admitted).TakeNext();
  a.branch = BranchToWrite(road, a.evidence, looked.begun);
  return Materialize(road, std::move(a));
}

namespace {
// The branch an earlier attempt wrote to: the one its materialization named, the
// one it recorded as its reference when it failed, or, for a record stored before
// attempts recorded it, the one named from that submission.
std::string EarlierAttemptBranch(const core::IdempotencyRecord& record, const StructuredIntent& intent) {
  if (std::string_view named = TrimSpace(record.evidence.created_branch); !named.empty()) return std::string(named);
  std::string_view ref = TrimSpace(record.materialization_ref);
  if (!ref.empty() && TrimSpace(record.evidence.pr_url).empty() && TrimSpace(record.evidence.head_sha).empty()) {
    return std::string(ref);
  }
  return core::SingleWriteBranchName(intent, record.evidence.intent_id, record.key, record.intent_hash);
}
}  // namespace

// An earlier attempt whose materialization began may have left a branch and a pull
// request, whatever it answered: the same change under any key continues that branch
// instead of naming one of its own, so that the effect has one pull request.
std::string SingleWritePipeline::BranchToWrite(const Road& road, const EvidenceResult& evidence,
                                               const std::optional<core::IdempotencyRecord>& begun) const {
  std::string own = core::SingleWriteBranchName(road.intent, evidence.intent_id, road.key, road.intent_hash);
  if (!begun) return own;
  // At another snapshot the commit is another one: that branch cannot carry it.
  if (TrimSpace(begun->evidence.base_sha) != TrimSpace(road.intent.snapshot_hash)) return own;
  return EarlierAttemptBranch(*begun, road.intent);
}

SingleWritePipeline::Outcome SingleWritePipeline::Store(const Road& road, EvidenceResult evidence,
                                                        core::IdempotencyStatus status,
                                                        std::string materialization_ref) const {
  StoredResultBundle bundle{road.intent_hash, road.requested_effect_hash,    road.intent, std::move(evidence),
                            status,           std::move(materialization_ref)};
  return Outcome{
      StoreSingleWriteResult(road.ctx, *road.store, road.key, road.caller_key, std::move(bundle)), After::kPublish, {}};
}

// ---- the stored records ----

// A record under the same key answers again, without a new repository effect; one
// left by a materialization that may have reached GitHub is run again instead.
SingleWritePipeline::LookupStage SingleWritePipeline::AnswerFromOwnRecord(const Road& road,
                                                                          ports::SingleWriteRecords* read,
                                                                          EvidenceResult evidence) const {
  auto published = [](EvidenceResult e) { return LookupStage::Finish(Outcome{std::move(e), After::kPublish, {}}); };
  auto existing = read ? std::move(read->own) : road.store->FindExisting(road.ctx, road.key);
  if (!existing) {
    return published(Conflict(std::move(evidence), core::RejectStage::kIdempotency,
                              "failed to check idempotency: " + existing.error().Message()));
  }
  if (!existing->has_value()) return LookupStage::Proceed(std::move(evidence));
  const core::IdempotencyRecord& record = **existing;
  const bool run_again = record.status == core::IdempotencyStatus::kRetryable &&
                         (TrimSpace(record.intent_hash).empty() || record.intent_hash == road.intent_hash);
  if (run_again) return LookupStage::Proceed(std::move(evidence));
  EvidenceResult replay = ReplayExisting(road.intent_hash, record, std::move(evidence));
  if (replay.decision != core::Decision::kReused) return published(std::move(replay));
  replay = VerifySingleFileReuse(road.ctx, road.intent, std::move(replay));
  if (replay.decision != core::Decision::kReused) {
    return LookupStage::Finish(Outcome{std::move(replay), After::kActivity, {}});
  }
  return published(std::move(replay));
}

// An admitted result for the same effect under another key is reused once its pull
// request still verifies; so is the pull request of an earlier attempt whose
// materialization began, whatever it answered then (a refusal at verification whose
// cause is gone, for one). A begun attempt whose pull request does not verify, or
// that has none, is continued by the materialization instead.
SingleWritePipeline::SameEffectStage SingleWritePipeline::AnswerFromSameEffect(const Road& road,
                                                                               ports::SingleWriteRecords* read,
                                                                               EvidenceResult evidence) const {
  auto lookup_failed = [&](const Error& why) {
    return SameEffectStage::Finish(Outcome{Conflict(std::move(evidence), core::RejectStage::kIdempotency,
                                                    "failed to check requested effect reuse: " + why.Message()),
                                           After::kPublish,
                                           {}});
  };
  auto* by_effect = read ? nullptr : ports::Capability<ports::RequestedEffectLookup>(road.store);
  if (read || by_effect) {
    auto earlier = read ? std::move(read->admitted)
                        : by_effect->FindExistingByRequestedEffectHash(road.ctx, evidence.requested_effect_hash);
    if (!earlier) return lookup_failed(earlier.error());
    if (earlier->has_value()) {
      const core::IdempotencyRecord& record = **earlier;
      bool elsewhere = false;
      EvidenceResult reuse =
          VerifySingleFileReuse(road.ctx, road.intent, ReuseRequestedEffect(record, evidence), &elsewhere);
      if (reuse.decision != core::Decision::kReused) {
        return SameEffectStage::Finish(Outcome{std::move(reuse), After::kActivity, {}});
      }
      return SameEffectStage::Finish(
          Store(road, std::move(reuse), core::IdempotencyStatus::kReused,
                FirstNonEmpty({record.materialization_ref, DeriveMaterializationRef(record.evidence)})));
    }
  }
  auto* by_attempt = read ? nullptr : ports::Capability<ports::BegunAttemptLookup>(road.store);
  if (!read && by_attempt == nullptr) return SameEffectStage::Proceed(Looked{std::move(evidence), {}});
  auto begun = read ? std::move(read->begun)
                    : by_attempt->FindBegunAttemptByRequestedEffectHash(road.ctx, road.requested_effect_hash);
  if (!begun) return lookup_failed(begun.error());
  if (!begun->has_value()) return SameEffectStage::Proceed(Looked{std::move(evidence), {}});
  const core::IdempotencyRecord& record = **begun;
  // This key's own attempt is run again, not reused: its answer becomes the outcome.
  if (record.evidence.pull_request_number > 0 && record.key != road.key) {
    bool elsewhere = false;
    EvidenceResult reuse =
        VerifySingleFileReuse(road.ctx, road.intent, ReuseRequestedEffect(record, evidence), &elsewhere);
    if (reuse.decision == core::Decision::kReused) {
      return SameEffectStage::Finish(
          Store(road, std::move(reuse), core::IdempotencyStatus::kReused,
                FirstNonEmpty({record.materialization_ref, DeriveMaterializationRef(record.evidence)})));
    }
    // Continuing that branch would open a second pull request for the change, or
    // write over what was put on it since.
    if (elsewhere) return SameEffectStage::Finish(Outcome{std::move(reuse), After::kActivity, {}});
  }
  return SameEffectStage::Proceed(Looked{std::move(evidence), std::move(*begun)});
}

// ---- admission in memory ----

SingleWritePipeline::AdmissionStage SingleWritePipeline::AdmitInMemory(const Road& road,
                                                                       EvidenceResult evidence) const {
  using Step = AdmissionStage (SingleWritePipeline::*)(const Road&, Admission) const;
  static constexpr Step kSteps[] = {
      &SingleWritePipeline::LoadPolicy,         &SingleWritePipeline::EvaluatePolicy,
      &SingleWritePipeline::CheckContentSanity, &SingleWritePipeline::CheckReadState,
      &SingleWritePipeline::CheckDrift,         &SingleWritePipeline::BindArtifact,
      &SingleWritePipeline::MarkAdmitted,
  };
  if (auto ready = deps_->ValidateDependencies(); !ready) {
    return AdmissionStage::Finish(
        {Blocked(std::move(evidence), core::RejectStage::kArtifactBinding, ready.error().Message()),
         core::IdempotencyStatus::kBlocked});
  }
  AdmissionStage stage = AdmissionStage::Proceed(Admission{std::move(evidence), {}, {}, {}, {}, {}});
  for (Step step : kSteps) {
    stage = std::move(stage).Then([&](Admission a) { return (this->*step)(road, std::move(a)); });
  }
  return stage;
}

SingleWritePipeline::AdmissionStage SingleWritePipeline::LoadPolicy(const Road& road, Admission a) const {
  const StructuredIntent& intent = road.intent;
  auto loaded = deps_->policy->LoadPolicy(road.ctx, intent.target_repo, intent.target_branch, intent.snapshot_hash);
  if (!loaded) {
    return AdmissionStage::Finish({AnswerReadFailure(road.ctx,
                                                     Blocked(std::move(a.evidence), core::RejectStage::kPolicyScope,
                                                             "failed to load policy: " + loaded.error().Message()),
                                                     loaded.error()),
                                   core::IdempotencyStatus::kBlocked});
  }
  a.policy = std::move(*loaded);
  a.policy.source_ref = intent.snapshot_hash;
  a.evidence.policy_hash = a.policy.policy_hash;
  a.evidence.base_sha = intent.snapshot_hash;
  return AdmissionStage::Proceed(std::move(a));
}

SingleWritePipeline::AdmissionStage SingleWritePipeline::EvaluatePolicy(const Road& road, Admission a) const {
  EvidenceResult evaluation = core::Evaluate(road.intent, a.policy);
  a.evidence.decision = evaluation.decision;
  a.evidence.reject_stage = evaluation.reject_stage;
  a.evidence.reason = evaluation.reason;
  if (evaluation.decision != core::Decision::kAdmitted) {
    return AdmissionStage::Finish({std::move(a.evidence), core::IdempotencyStatus::kBlocked});
  }
  return AdmissionStage::Proceed(std::move(a));
}

SingleWritePipeline::AdmissionStage SingleWritePipeline::CheckContentSanity(const Road& road, Admission a) const {
  const StructuredIntent& intent = road.intent;
  if (auto sane = core::ValidateContentSanity(intent.file_path, intent.payload.View(), a.policy.mode); !sane) {
    return AdmissionStage::Finish({Blocked(std::move(a.evidence), core::RejectStage::kContentSanity,
                                           "content sanity failed: " + sane.error().Message()),
                                   core::IdempotencyStatus::kBlocked});
  }
  a.evidence = AddFastModeContentWarnings(a.policy.mode, std::move(a.evidence), intent);
  return AdmissionStage::Proceed(std::move(a));
}

// The agent's view of the path is checked at the snapshot it read, not at the head.
SingleWritePipeline::AdmissionStage SingleWritePipeline::CheckReadState(const Road& road, Admission a) const {
  auto checked = ValidateReadState(road.ctx, road.intent, std::move(a.evidence));
  if (checked.IsFinal())
    return AdmissionStage::Finish({std::move(checked).TakeFinal(), core::IdempotencyStatus::kConflict});
  ReadStateChecked next = std::move(checked).TakeNext();
  a.evidence = std::move(next.evidence);
  a.file_mode = std::move(next.file_mode);
  return AdmissionStage::Proceed(std::move(a));
}

StageResult<SingleWritePipeline::ReadStateChecked> SingleWritePipeline::ValidateReadState(
    const Context& ctx, const StructuredIntent& intent, EvidenceResult evidence) const {
  using Checked = StageResult<ReadStateChecked>;
  auto refuse = [&](std::string_view reason) {
    evidence = Conflict(std::move(evidence), core::RejectStage::kReadStateValidation, reason);
    return Checked::Finish(WithNextAction(std::move(evidence), core::NextAction::kReReadTargetFile));
  };
  constexpr std::string_view kPresentButAbsent = "target file is absent but source_state was present";
  auto state = deps_->reader->ReadPathState(ctx, intent.target_repo, intent.snapshot_hash, intent.file_path);
  if (!state) {
    auto refused = refuse("read-state could not be verified at the requested snapshot");
    return Checked::Finish(AnswerReadFailure(ctx, std::move(refused).TakeFinal(), state.error()));
  }
  if (auto unwritable = UnwritablePathReason(intent.file_path, *state)) {
    evidence = Conflict(std::move(evidence), core::RejectStage::kReadStateValidation, *unwritable);
    return Checked::Finish(WithNextAction(std::move(evidence), kNonRegularEntryNextAction));
  }
  std::string file_mode(core::FileModeForChange(*state));
  if (intent.source_state == "absent") {
    if (state->exists) return refuse("target file exists but source_state was absent");
    return Checked::Proceed({std::move(evidence), std::move(file_mode)});
  }
  if (intent.source_state != "present") {
    // Parsing admits only the two states; anything else cannot be checked.
    return refuse("read-state could not be verified at the requested snapshot");
  }
  if (!state->exists) return refuse(kPresentButAbsent);
  if (!gocompat::EqualFold(TrimSpace(state->object_type), "blob")) return refuse(kPresentButAbsent);
  if (!gocompat::EqualFold(TrimSpace(intent.read_blob_sha), TrimSpace(state->blob_sha))) {
    return refuse("submitted read_blob_sha does not match file blob at requested snapshot");
  }
  return Checked::Proceed({std::move(evidence), std::move(file_mode)});
}

SingleWritePipeline::AdmissionStage SingleWritePipeline::CheckDrift(const Road& road, Admission a) const {
  const StructuredIntent& intent = road.intent;
  auto head = deps_->reader->FetchSnapshot(road.ctx, intent.target_repo, intent.target_branch);
  if (!head) {
    return AdmissionStage::Finish(
        {AnswerTargetBranchReadFailure(road.ctx,
                                       Blocked(std::move(a.evidence), core::RejectStage::kDriftRevalidation,
                                               "failed to fetch target snapshot: " + head.error().Message()),
                                       head.error()),
         core::IdempotencyStatus::kBlocked});
  }
  a.evidence.fresh_drift_check_performed = true;
  const std::string_view observed = TrimSpace(*head);
  if (observed.empty() || !gocompat::EqualFold(observed, TrimSpace(intent.snapshot_hash))) {
    a.evidence = Conflict(std::move(a.evidence), core::RejectStage::kDriftRevalidation,
                          fmt::format("target branch has drifted from snapshot {} to {}",
                                      gocompat::Quote(intent.snapshot_hash), gocompat::Quote(*head)));
    return AdmissionStage::Finish({WithNextAction(std::move(a.evidence), core::NextAction::kReReadTargetBranch),
                                   core::IdempotencyStatus::kConflict});
  }
  a.head = std::move(*head);
  return AdmissionStage::Proceed(std::move(a));
}

SingleWritePipeline::AdmissionStage SingleWritePipeline::BindArtifact(const Road& road, Admission a) const {
  auto binding = core::ArtifactBindingHash(road.intent, a.policy);
  if (!binding) {
    return AdmissionStage::Finish({Blocked(std::move(a.evidence), core::RejectStage::kArtifactBinding,
                                           "failed to bind artifact integrity: " + binding.error().Message()),
                                   core::IdempotencyStatus::kBlocked});
  }
  a.binding = std::move(*binding);
  return AdmissionStage::Proceed(std::move(a));
}

// The warnings decide between the two admitted request statuses.
SingleWritePipeline::AdmissionStage SingleWritePipeline::MarkAdmitted(const Road& road, Admission a) const {
  a.evidence.decision = core::Decision::kAdmitted;
  a.evidence.integrity_hash = a.binding;
  a.evidence.request_status = RequestStatusForStoredResult(core::IdempotencyStatus::kAdmitted, a.evidence);
  a.evidence = AddOpenPRContextWarnings(road.ctx, road.store, road.intent, std::move(a.evidence));
  a.evidence.request_status = RequestStatusForStoredResult(core::IdempotencyStatus::kAdmitted, a.evidence);
  return AdmissionStage::Proceed(std::move(a));
}

EvidenceResult SingleWritePipeline::AddOpenPRContextWarnings(const Context& ctx,
                                                             const std::shared_ptr<ports::IdempotencyStore>& store,
                                                             const StructuredIntent& intent,
                                                             EvidenceResult evidence) const {
  auto* lookup = ports::Capability<ports::OpenPRContextLookup>(store);
  if (lookup == nullptr) return evidence;
  const std::string base = FirstNonEmpty({evidence.base_sha, intent.snapshot_hash});
  auto found = lookup->FindOpenPRContext(ctx, intent.target_repo, intent.target_branch, base,
                                         evidence.requested_effect_hash, intent.file_path);
  if (!found) return evidence;  // the warnings are advisory
  if (found->has_base_sibling_pr) {
    evidence = WithWarningDetail(std::move(evidence), "pending_base_sibling_pr",
                                 "Another Velmora pull request already exists from the same base snapshot. If it is "
                                 "merged first, this change may require revalidation.",
                                 "warning");
  }
  if (found->has_same_path_pr) {
    evidence = WithWarningDetail(std::move(evidence), "pending_same_path_pr",
                                 "Another open Velmora pull request already modifies this target path. Review "
                                 "ordering before merge.",
                                 "warning");
  }
  return evidence;
}

// ---- the effect ----

// Up to here a done context stops the road; past here GitHub is written to, and the
// materialization, its check, the record and the verdict run to their end under a
// context without the request's cancellation and deadline (each GitHub call stays
// bounded by the client's own limits).
SingleWritePipeline::Outcome SingleWritePipeline::Materialize(const Road& road, Admission a) const {
  if (Error blocker = deps_->MaterializationStartBlocker(road.ctx)) {
    return Outcome{MaterializationNotStarted(std::move(a.evidence), blocker), After::kActivity, {}};
  }
  const Context effect_ctx = road.ctx.WithoutCancel();

  // The policy is not read again past here: the change takes it. The evidence
  // is lent to the change and taken back once it is made.
  core::AdmittedChange change{road.intent,      std::move(a.policy),       road.key, std::move(a.evidence),
                              road.intent_hash, road.intent.snapshot_hash, a.head,   std::move(a.file_mode),
                              a.branch};
  auto ref = deps_->writer->MaterializeChange(effect_ctx, change);
  EvidenceResult evidence = std::move(change.evidence);
  if (!ref) {
    evidence = ErrorResult(std::move(evidence), core::RejectStage::kArtifactBinding,
                           "failed to materialize admitted change: " + ref.error().Message());
    // Not "admitted": nothing was made that a reader of the record could review.
    evidence.request_status = core::RequestStatus::kMaterializationError;
    const SingleWriteFailureAnswer answer = AnswerSingleWriteFailure(ReadFailureForAnswer(effect_ctx, ref.error()));
    // A record that names the branch lets the same change under another key continue it.
    return StoreAfterImpact(road, effect_ctx, WithNextAction(std::move(evidence), answer.next), answer.status,
                            answer.names_branch ? change.branch_name : std::string(), After::kPublish);
  }
  return ConfirmMaterialized(road, effect_ctx, std::move(evidence), *ref, a.binding);
}

SingleWritePipeline::Outcome SingleWritePipeline::ConfirmMaterialized(const Road& road, const Context& effect_ctx,
                                                                      EvidenceResult evidence,
                                                                      const core::MaterializationRef& ref,
                                                                      const std::string& binding) const {
  evidence.created_branch = ref.branch_name;
  evidence.head_sha = ref.commit_sha;
  evidence.pull_request_number = ref.pull_request_number;
  evidence.pr_url = ref.pull_request_url;
  evidence.request_status = RequestStatusForStoredResult(core::IdempotencyStatus::kAdmitted, evidence);
  const std::string materialized =
      MaterializationRefText(ref.branch_name, ref.commit_sha, ref.pull_request_number, ref.pull_request_url);

  core::MaterializationVerificationRequest check;
  check.operation = std::string(core::ToText(core::Operation::kWrite));
  check.target_repo = road.intent.target_repo;
  check.target_branch = road.intent.target_branch;
  check.branch_name = ref.branch_name;
  check.expected_head_commit = ref.commit_sha;
  check.pull_request_number = ref.pull_request_number;
  check.pull_request_url = ref.pull_request_url;
  check.requested_effect_hash = evidence.requested_effect_hash;
  check.artifact_binding_hash = binding;
  Result<core::MaterializationVerificationResult> verification = deps_->VerifyMaterialization(effect_ctx, check);
  if (!Confirmed(verification)) {
    evidence = MaterializationVerificationFailureEvidence(verification, std::move(evidence));
    // No check run for an unconfirmed pull request. A verifier that could not read
    // GitHub proved nothing either way: the retry materializes (reusing what is
    // there) and checks again. A verifier's answer is final.
    if (VerificationCouldNotLook(effect_ctx, verification, deps_->writer)) {
      return StoreAfterImpact(road, effect_ctx, RetryAfterPossibleImpact(std::move(evidence)),
                              core::IdempotencyStatus::kRetryable, materialized, After::kNothing);
    }
    const auto status = evidence.decision == core::Decision::kConflict ? core::IdempotencyStatus::kConflict
                                                                       : core::IdempotencyStatus::kBlocked;
    return StoreAfterImpact(road, effect_ctx, std::move(evidence), status, materialized, After::kNothing);
  }

  evidence = WithNextAction(std::move(evidence), core::NextAction::kReviewPullRequest);
  return StoreAfterImpact(road, effect_ctx, std::move(evidence), core::IdempotencyStatus::kAdmitted, materialized,
                          After::kPublish, ref.commit_sha);
}

SingleWritePipeline::Outcome SingleWritePipeline::StoreAfterImpact(const Road& road, const Context& effect_ctx,
                                                                   EvidenceResult evidence,
                                                                   core::IdempotencyStatus status,
                                                                   std::string materialization_ref, After after,
                                                                   std::string snapshot) const {
  // Once the evidence names the pull request, GitHub holds the effect.
  const bool held = evidence.pull_request_number > 0 || !TrimSpace(evidence.pr_url).empty();
  StoredResultBundle bundle{road.intent_hash, road.requested_effect_hash,     road.intent, std::move(evidence),
                            status,           std::move(materialization_ref), held};
  return Outcome{StoreSingleWriteResult(effect_ctx, *road.store, road.key, road.caller_key, std::move(bundle)), after,
                 std::move(snapshot), true};
}

}  // namespace gw::app

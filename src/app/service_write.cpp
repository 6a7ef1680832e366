// The road of a single-file write after the entry has parsed and dispatched it.

#include <fmt/core.h>

#include "app/evidence_helpers.hpp"
#include "app/internal/single_write.hpp"
#include "app/service.hpp"
#include "app/verification.hpp"
#include "core/content_sanity.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/policy.hpp"

namespace gw::app {

using core::EvidenceResult;
using core::StructuredIntent;
using gocompat::TrimSpace;

namespace {
constexpr std::string_view kOperationWrite = "write";
}  // namespace

// What happens once the stages under the key lock are over: the stored evidence is
// published, or recorded as activity, or neither.
struct IntentService::SingleWriteOutcome {
  enum class After { kPublish, kActivity, kNothing };
  EvidenceResult evidence;
  After after = After::kPublish;
  // The snapshot the published intent names when not blank: the materialized head.
  std::string published_snapshot;
  // Set once GitHub has been written to: what follows runs to its end even when the
  // request's context ends meanwhile.
  bool detached = false;
};

namespace {
// The answer when materialization is not started: nothing reached GitHub, nothing is
// stored, and the same submission may simply be sent again.
EvidenceResult MaterializationNotStarted(EvidenceResult evidence, const Error& why) {
  evidence = ErrorResult(std::move(evidence), core::RejectStage::kMaterialization,
                         "materialization was not started: " + why.Message());
  evidence.request_status = core::RequestStatus::kFailedBeforeImpact;
  return WithRunnerResponseAction(std::move(evidence), "retry_after_backoff", true, false);
}

// After a failure that GitHub may have acted on anyway (a lost answer, a stall, a
// failed read-back), the record is stored as not final and the agent told to retry:
// the retry runs materialization again and finds the branch and pull request.
EvidenceResult RetryAfterPossibleImpact(EvidenceResult evidence) {
  return WithRunnerResponseAction(std::move(evidence), "retry_after_backoff", true, false);
}
}  // namespace

Error IntentService::MaterializationStartBlocker(const Context& ctx) const {
  if (Error done = ctx.Err()) return done;
  auto deadline = ctx.Deadline();
  if (!deadline) return Error();
  const auto left = *deadline - Context::Clock::now();
  if (left >= materialization_deadline_margin_) return Error();
  return Error::New(
      fmt::format("less than {}s left before the request deadline",
                  std::chrono::duration_cast<std::chrono::seconds>(materialization_deadline_margin_).count()));
}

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

std::pair<EvidenceResult, bool> IntentService::ValidateReadState(const Context& ctx, const StructuredIntent& intent,
                                                                 EvidenceResult evidence) const {
  auto refuse = [&](std::string_view reason) {
    evidence = Conflict(std::move(evidence), core::RejectStage::kReadStateValidation, reason);
    return std::pair(WithRunnerResponseAction(std::move(evidence), "re_read_target_file", false, false), true);
  };
  constexpr std::string_view kPresentButAbsent = "target file is absent but source_state was present";
  auto state = reader_->ReadPathState(ctx, intent.target_repo, intent.snapshot_hash, intent.file_path);
  if (!state) return refuse("read-state could not be verified at the requested snapshot");
  if (intent.source_state == "absent") {
    if (state->exists) return refuse("target file exists but source_state was absent");
    return {std::move(evidence), false};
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
  return {std::move(evidence), false};
}

EvidenceResult IntentService::AddOpenPRContextWarnings(const Context& ctx,
                                                       const std::shared_ptr<ports::IdempotencyStore>& store,
                                                       const StructuredIntent& intent, EvidenceResult evidence) const {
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

EvidenceResult IntentService::SubmitSingleWrite(const Context& ctx, const StructuredIntent& intent,
                                                EvidenceResult evidence, std::string_view caller_key) const {
  if (auto admitted = AdmitRepo(ctx, intent); !admitted) {
    evidence = Blocked(std::move(evidence), core::RejectStage::kRepoAllowlist, admitted.error().Message());
    return ReturnWithStructuredActivity(ctx, kOperationWrite, intent.target_repo, std::move(evidence));
  }

  auto key = core::BuildIdempotencyKey(caller_key, intent);
  if (!key) {
    evidence = Blocked(std::move(evidence), core::RejectStage::kCoreValidation,
                       "invalid idempotency key: " + key.error().Message());
    return PublishVerdictBestEffort(ctx, "", intent, std::move(evidence));
  }
  evidence.intent_id = core::EvidenceIDForKey(*key);

  auto intent_hash = core::IntentHash(intent);
  if (!intent_hash) {
    evidence = Blocked(std::move(evidence), core::RejectStage::kIdempotency,
                       "failed to hash intent: " + intent_hash.error().Message());
    return PublishVerdictBestEffort(ctx, "", intent, std::move(evidence));
  }

  SingleWriteOutcome outcome;
  {
    // Held from the lookups to the store: a second submission under this key, or of
    // this effect under another key, waits and then finds the first one's record
    // (replayed or reused) instead of acting on GitHub again.
    auto guard = submission_locks_->Lock(ctx, *key, evidence.requested_effect_hash);
    if (!guard) {
      evidence = Conflict(std::move(evidence), core::RejectStage::kIdempotency,
                          "failed to check idempotency: " + guard.error().Message());
      return PublishVerdictBestEffort(ctx, *intent_hash, intent, std::move(evidence));
    }
    outcome = RunSingleWriteFromLookup(ctx, intent, std::move(evidence), *key, caller_key, *intent_hash);
  }

  // Once GitHub holds the effect its verdict is published even if the client left.
  const Context after_ctx = outcome.detached ? ctx.WithoutCancel() : ctx;
  switch (outcome.after) {
    case SingleWriteOutcome::After::kActivity:
      return ReturnWithStructuredActivity(after_ctx, kOperationWrite, intent.target_repo, std::move(outcome.evidence));
    case SingleWriteOutcome::After::kNothing:
      return std::move(outcome.evidence);
    case SingleWriteOutcome::After::kPublish:
      break;
  }
  std::string_view snapshot = TrimSpace(outcome.published_snapshot);
  if (snapshot.empty()) return PublishVerdictBestEffort(after_ctx, *intent_hash, intent, std::move(outcome.evidence));
  StructuredIntent published = intent;
  published.snapshot_hash = std::string(snapshot);
  return PublishVerdictBestEffort(after_ctx, *intent_hash, published, std::move(outcome.evidence));
}

IntentService::SingleWriteOutcome IntentService::RunSingleWriteFromLookup(
    const Context& ctx, const StructuredIntent& intent, EvidenceResult evidence, const std::string& key,
    std::string_view caller_key, const std::string& intent_hash) const {
  using After = SingleWriteOutcome::After;
  static const std::shared_ptr<ports::IdempotencyStore> kNoStore = std::make_shared<NoopIdempotencyStore>();
  const std::shared_ptr<ports::IdempotencyStore>& store = store_ ? store_ : kNoStore;
  const std::string requested_effect_hash = evidence.requested_effect_hash;

  auto published = [](EvidenceResult e) { return SingleWriteOutcome{std::move(e), After::kPublish, {}}; };
  // Stores the outcome; publication follows once the key is released.
  auto stored = [&](EvidenceResult e, std::string_view status, std::string ref = {}, After after = After::kPublish,
                    std::string snapshot = {}) {
    StoredResultBundle bundle{intent_hash,  requested_effect_hash, intent,
                              std::move(e), std::string(status),   std::move(ref)};
    return SingleWriteOutcome{StoreSingleWriteResult(ctx, *store, key, caller_key, std::move(bundle)), after,
                              std::move(snapshot)};
  };

  // A record under the same key answers again, without a new repository effect;
  // one left by a materialization that may have reached GitHub is run again instead.
  auto existing = store->FindExisting(ctx, key);
  if (!existing) {
    return published(Conflict(std::move(evidence), core::RejectStage::kIdempotency,
                              "failed to check idempotency: " + existing.error().Message()));
  }
  const bool run_again = existing->has_value() && (*existing)->status == core::kIdempotencyStatusRetryable &&
                         (TrimSpace((*existing)->intent_hash).empty() || (*existing)->intent_hash == intent_hash);
  if (existing->has_value() && !run_again) {
    EvidenceResult replay = ReplayExisting(intent_hash, **existing, std::move(evidence));
    if (replay.decision != core::Decision::kReused) return published(std::move(replay));
    replay = VerifySingleFileReuse(ctx, intent, std::move(replay));
    if (replay.decision != core::Decision::kReused) return SingleWriteOutcome{std::move(replay), After::kActivity, {}};
    return published(std::move(replay));
  }

  // An admitted result for the same effect under another key is reused once its pull
  // request still verifies.
  if (auto* by_effect = ports::Capability<ports::RequestedEffectLookup>(store)) {
    auto earlier = by_effect->FindExistingByRequestedEffectHash(ctx, evidence.requested_effect_hash);
    if (!earlier) {
      return published(Conflict(std::move(evidence), core::RejectStage::kIdempotency,
                                "failed to check requested effect reuse: " + earlier.error().Message()));
    }
    if (earlier->has_value()) {
      const core::IdempotencyRecord& record = **earlier;
      EvidenceResult reuse = VerifySingleFileReuse(ctx, intent, ReuseRequestedEffect(record, evidence));
      if (reuse.decision != core::Decision::kReused) return SingleWriteOutcome{std::move(reuse), After::kActivity, {}};
      return stored(std::move(reuse), core::kIdempotencyStatusReused,
                    FirstNonEmpty({record.materialization_ref, DeriveMaterializationRef(record.evidence)}));
    }
  }

  if (auto ready = ValidateDependencies(); !ready) {
    return stored(Blocked(std::move(evidence), core::RejectStage::kArtifactBinding, ready.error().Message()),
                  core::kIdempotencyStatusBlocked);
  }

  auto loaded = policy_->LoadPolicy(ctx, intent.target_repo, intent.target_branch, intent.snapshot_hash);
  if (!loaded) {
    return stored(Blocked(std::move(evidence), core::RejectStage::kPolicyScope,
                          "failed to load policy: " + loaded.error().Message()),
                  core::kIdempotencyStatusBlocked);
  }
  core::Policy policy = std::move(*loaded);
  policy.source_ref = intent.snapshot_hash;
  evidence.policy_hash = policy.policy_hash;
  evidence.base_sha = intent.snapshot_hash;

  EvidenceResult evaluation = core::Evaluate(intent, policy);
  evidence.decision = evaluation.decision;
  evidence.reject_stage = evaluation.reject_stage;
  evidence.reason = evaluation.reason;
  if (evaluation.decision != core::Decision::kAdmitted)
    return stored(std::move(evidence), core::kIdempotencyStatusBlocked);

  if (auto sane = core::ValidateContentSanity(intent.file_path, intent.payload.View(), policy.mode); !sane) {
    return stored(Blocked(std::move(evidence), core::RejectStage::kContentSanity,
                          "content sanity failed: " + sane.error().Message()),
                  core::kIdempotencyStatusBlocked);
  }

  evidence = AddFastModeContentWarnings(policy.mode, std::move(evidence), intent);

  // The agent's view of the path is checked at the snapshot it read, not at the head.
  auto [read_checked, read_conflict] = ValidateReadState(ctx, intent, std::move(evidence));
  evidence = std::move(read_checked);
  if (read_conflict) return stored(std::move(evidence), core::kIdempotencyStatusConflict);

  auto head = reader_->FetchSnapshot(ctx, intent.target_repo, intent.target_branch);
  if (!head) {
    return stored(Blocked(std::move(evidence), core::RejectStage::kDriftRevalidation,
                          "failed to fetch target snapshot: " + head.error().Message()),
                  core::kIdempotencyStatusBlocked);
  }
  evidence.fresh_drift_check_performed = true;
  const std::string_view observed = TrimSpace(*head);
  if (observed.empty() || !gocompat::EqualFold(observed, TrimSpace(intent.snapshot_hash))) {
    evidence = Conflict(std::move(evidence), core::RejectStage::kDriftRevalidation,
                        fmt::format("target branch has drifted from snapshot {} to {}",
                                    gocompat::Quote(intent.snapshot_hash), gocompat::Quote(*head)));
    return stored(WithRunnerResponseAction(std::move(evidence), "re_read_target_branch", false, false),
                  core::kIdempotencyStatusConflict);
  }

  auto binding = core::ArtifactBindingHash(intent, policy);
  if (!binding) {
    return stored(Blocked(std::move(evidence), core::RejectStage::kArtifactBinding,
                          "failed to bind artifact integrity: " + binding.error().Message()),
                  core::kIdempotencyStatusBlocked);
  }

  // Admitted in memory; the warnings decide between the two admitted request statuses.
  evidence.decision = core::Decision::kAdmitted;
  evidence.integrity_hash = *binding;
  evidence.request_status = RequestStatusForStoredResult(core::kIdempotencyStatusAdmitted, evidence);
  evidence = AddOpenPRContextWarnings(ctx, store, intent, std::move(evidence));
  evidence.request_status = RequestStatusForStoredResult(core::kIdempotencyStatusAdmitted, evidence);

  // Up to here a done context stops the road; past here GitHub is written to, and
  // the materialization, its check, the record and the verdict run to their end
  // under a context without the request's cancellation and deadline (each GitHub
  // call stays bounded by the client's own limits).
  if (Error blocker = MaterializationStartBlocker(ctx)) {
    return SingleWriteOutcome{MaterializationNotStarted(std::move(evidence), blocker), After::kActivity, {}};
  }
  const Context effect_ctx = ctx.WithoutCancel();
  auto stored_after_impact = [&](EvidenceResult e, std::string_view status, std::string ref, After after,
                                 std::string snapshot = {}) {
    StoredResultBundle bundle{intent_hash,  requested_effect_hash, intent,
                              std::move(e), std::string(status),   std::move(ref)};
    return SingleWriteOutcome{StoreSingleWriteResult(effect_ctx, *store, key, caller_key, std::move(bundle)), after,
                              std::move(snapshot), true};
  };

  // The policy is not read again past here: the change takes it. The evidence
  // is lent to the change and taken back once it is made.
  core::AdmittedChange change{intent,      std::move(policy),    key,  std::move(evidence),
                              intent_hash, intent.snapshot_hash, *head};
  auto ref = writer_->MaterializeChange(effect_ctx, change);
  evidence = std::move(change.evidence);
  if (!ref) {
    evidence = ErrorResult(std::move(evidence), core::RejectStage::kArtifactBinding,
                           "failed to materialize admitted change: " + ref.error().Message());
    // Not "admitted": nothing was made that a reader of the record could review.
    evidence.request_status = core::RequestStatus::kMaterializationError;
    // Final when nothing a retry could find was written, or when the branch or pull
    // request of this change's name carries something else.
    if (core::IsBeforeImpact(ref.error()) || ref.error().Is(core::ErrGitHubMaterializationConflict())) {
      return stored_after_impact(std::move(evidence), core::kIdempotencyStatusBlocked, {}, After::kPublish);
    }
    return stored_after_impact(RetryAfterPossibleImpact(std::move(evidence)), core::kIdempotencyStatusRetryable, {},
                               After::kPublish);
  }
  evidence.created_branch = ref->branch_name;
  evidence.head_sha = ref->commit_sha;
  evidence.pull_request_number = ref->pull_request_number;
  evidence.pr_url = ref->pull_request_url;
  evidence.request_status = RequestStatusForStoredResult(core::kIdempotencyStatusAdmitted, evidence);
  const std::string materialized =
      MaterializationRefText(ref->branch_name, ref->commit_sha, ref->pull_request_number, ref->pull_request_url);

  core::MaterializationVerificationRequest check;
  check.operation = std::string(kOperationWrite);
  check.target_repo = intent.target_repo;
  check.target_branch = intent.target_branch;
  check.branch_name = ref->branch_name;
  check.expected_head_commit = ref->commit_sha;
  check.pull_request_number = ref->pull_request_number;
  check.pull_request_url = ref->pull_request_url;
  check.requested_effect_hash = evidence.requested_effect_hash;
  check.artifact_binding_hash = *binding;
  core::MaterializationVerification verification = VerifyMaterialization(effect_ctx, check);
  if (!verification.Confirmed()) {
    evidence = MaterializationVerificationFailureEvidence(verification, std::move(evidence));
    // No check run for an unconfirmed pull request. A verifier that could not read
    // GitHub proved nothing either way: the retry materializes (reusing what is
    // there) and checks again. A verifier's answer is final.
    if (verification.error && ports::Capability<ports::MaterializationVerifier>(writer_) != nullptr) {
      return stored_after_impact(RetryAfterPossibleImpact(std::move(evidence)), core::kIdempotencyStatusRetryable,
                                 materialized, After::kNothing);
    }
    const auto status = evidence.decision == core::Decision::kConflict ? core::kIdempotencyStatusConflict
                                                                       : core::kIdempotencyStatusBlocked;
    return stored_after_impact(std::move(evidence), status, materialized, After::kNothing);
  }

  evidence = WithRunnerResponseAction(std::move(evidence), "review_pull_request", false, false);
  return stored_after_impact(std::move(evidence), core::kIdempotencyStatusAdmitted, materialized, After::kPublish,
                             ref->commit_sha);
}

}  // namespace gw::app

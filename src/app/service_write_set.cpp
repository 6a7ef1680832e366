// The road of a write set after the entry has parsed and dispatched it: every check
// that needs no repository effect, then the stored record's answer, the disabled
// answer, or materialization.

#include <fmt/core.h>

#include "app/evidence_helpers.hpp"
#include "app/service.hpp"
#include "app/write_set.hpp"
#include "core/content_sanity.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/policy.hpp"

namespace gw::app {

using core::ChangeFailure;
using core::EvidenceResult;
using core::StructuredIntent;
using gocompat::TrimSpace;

namespace {

constexpr std::string_view kOperationWriteSet = "write_set";

// Carries both the zero-based position and the one-based one: the second change of a set has index
// 1 and is reported as 1 and 2.
ChangeFailure MakeChangeFailure(const WriteSetChangeContext& c, std::string code, std::string message) {
  return ChangeFailure{c.index, c.index + 1, c.change.file_path, std::move(code), std::move(message)};
}

// The one-file intent a change of a write set is judged as by the policy.
StructuredIntent WriteSetSingleFileIntent(const StructuredIntent& intent, const core::StructuredIntentChange& change) {
  // Repository, branch and snapshot come from the set; path, state, blob and payload from the
  // change. The operation is fixed to "write", so each change is judged like a single-file write,
  // whatever operation the set itself names.
  StructuredIntent single;
  single.target_repo = intent.target_repo;
  single.target_branch = intent.target_branch;
  single.snapshot_hash = intent.snapshot_hash;
  single.operation = "write";
  single.file_path = change.file_path;
  single.source_state = change.source_state;
  single.read_blob_sha = change.read_blob_sha;
  single.payload = change.payload;
  return single;
}

}  // namespace

// Numbers the changes from 0 in the order NormalizedChanges returns them. The later checks report
// failures by these indexes, so the list must not be reordered or filtered between the checks.
std::vector<WriteSetChangeContext> WriteSetChangeContexts(const StructuredIntent& intent) {
  std::vector<WriteSetChangeContext> out;
  int64_t i = 0;
  for (auto& change : core::NormalizedChanges(intent)) out.push_back({i++, std::move(change)});
  return out;
}

// Judges each change on its own and does not stop at the first refusal, so the agent learns of
// every blocked path in one answer. An empty result means that no change was blocked.
std::vector<ChangeFailure> ValidateWriteSetPolicy(const std::vector<WriteSetChangeContext>& changes,
                                                  const StructuredIntent& intent, const core::Policy& policy) {
  std::vector<ChangeFailure> failures;
  for (const auto& c : changes) {
    EvidenceResult evaluation = core::Evaluate(WriteSetSingleFileIntent(intent, c.change), policy);
    if (evaluation.decision == core::Decision::kBlocked)
      failures.push_back(MakeChangeFailure(c, "policy_scope", evaluation.reason));
  }
  return failures;
}

// Like the policy check, gathers all failures before answering. The strictness comes from the
// policy's mode, and the failure code is derived from the error, so different content faults can
// carry different codes.
std::vector<ChangeFailure> ValidateWriteSetContentSanity(const std::vector<WriteSetChangeContext>& changes,
                                                         const core::Policy& policy) {
  std::vector<ChangeFailure> failures;
  for (const auto& c : changes) {
    auto sane = core::ValidateContentSanity(c.change.file_path, c.change.payload.View(), policy.mode);
    if (!sane) failures.push_back(MakeChangeFailure(c, ContentSanityFailureCode(sane.error()), sane.error().Message()));
  }
  return failures;
}

std::string PayloadHashBytes(std::string_view payload) { return core::SHA256Hex(payload); }

// The returned flag is true on conflict, the reverse of the flag of AdmitWriteSetInMemory, where
// true means passed. Paths are read at the snapshot the intent names, since that is the state the
// agent claims to have seen.
std::pair<EvidenceResult, bool> IntentService::ValidateWriteSetReadState(
    const Context& ctx, const std::vector<WriteSetChangeContext>& changes, const StructuredIntent& intent,
    EvidenceResult evidence) const {
  std::vector<ChangeFailure> failures;
  for (const auto& c : changes) {
    auto state = reader_->ReadPathState(ctx, intent.target_repo, intent.snapshot_hash, c.change.file_path);
    // A path that cannot be read fails its own change only; the remaining changes are still
    // checked. The continue also keeps the failed state from being dereferenced below.
    if (!state) {
      failures.push_back(MakeChangeFailure(c, "read_state_unverifiable",
                                           "read-state could not be verified at the requested snapshot"));
      continue;
    }
    if (c.change.source_state == "absent") {
      if (state->exists) {
        failures.push_back(
            MakeChangeFailure(c, "expected_absent_but_present", "target file exists but source_state was absent"));
      }
    } else if (c.change.source_state == "present") {
      // Something that exists but is not a blob, such as a directory, counts as absent here,
      // because only a file has contents the agent could have read. The blob comparison ignores
      // case and surrounding blanks, so "AB12 " matches "ab12".
      if (!state->exists || !gocompat::EqualFold(TrimSpace(state->object_type), "blob")) {
        failures.push_back(
            MakeChangeFailure(c, "expected_present_but_absent", "target file is absent but source_state was present"));
      } else if (!gocompat::EqualFold(TrimSpace(c.change.read_blob_sha), TrimSpace(state->blob_sha))) {
        failures.push_back(MakeChangeFailure(c, "read_blob_sha_mismatch",
                                             "submitted read_blob_sha does not match file blob at requested snapshot"));
      }
    }
  }
  if (failures.empty()) return {std::move(evidence), false};
  // A change adds at most one failure, so the size counts failing changes: two bad paths out of
  // five read "failed for 2 of 5 changes". The text must be built before the list is moved into
  // the evidence.
  evidence =
      Conflict(std::move(evidence), core::RejectStage::kReadStateValidation,
               fmt::format("read-state validation failed for {} of {} changes", failures.size(), changes.size()));
  evidence.failed_changes = std::move(failures);
  return {WithRunnerResponseAction(std::move(evidence), "re_read_target_file", false, false), true};
}

// Runs the checks in order and stops at the first stage that fails. On refusal the admission is
// default-constructed and only the evidence has meaning; callers must test the flag before using
// the admission. Nothing is stored here.
std::tuple<WriteSetAdmission, EvidenceResult, bool> IntentService::AdmitWriteSetInMemory(
    const Context& ctx, const StructuredIntent& intent, EvidenceResult evidence) const {
  auto refuse = [](EvidenceResult e) { return std::tuple(WriteSetAdmission{}, std::move(e), false); };

  if (auto admitted = AdmitRepo(ctx, intent); !admitted) {
    return refuse(Blocked(std::move(evidence), core::RejectStage::kRepoAllowlist, admitted.error().Message()));
  }
  if (auto ready = ValidateWriteSetDryRunDependencies(); !ready) {
    return refuse(Blocked(std::move(evidence), core::RejectStage::kArtifactBinding, ready.error().Message()));
  }

  auto loaded = policy_->LoadPolicy(ctx, intent.target_repo, intent.target_branch, intent.snapshot_hash);
  if (!loaded) {
    return refuse(Blocked(std::move(evidence), core::RejectStage::kPolicyScope,
                          "failed to load policy: " + loaded.error().Message()));
  }
  core::Policy policy = std::move(*loaded);
  // Set before the policy goes to ArtifactBindingHash and into the admission, so both receive the
  // policy tied to the snapshot it was loaded for.
  policy.source_ref = intent.snapshot_hash;
  evidence.policy_hash = policy.policy_hash;
  evidence.base_sha = intent.snapshot_hash;

  const auto changes = WriteSetChangeContexts(intent);
  if (auto failures = ValidateWriteSetPolicy(changes, intent, policy); !failures.empty()) {
    evidence = Blocked(
        std::move(evidence), core::RejectStage::kPolicyScope,
        fmt::format("write_set policy validation failed for {} of {} changes", failures.size(), changes.size()));
    evidence.failed_changes = std::move(failures);
    return refuse(std::move(evidence));
  }
  if (auto failures = ValidateWriteSetContentSanity(changes, policy); !failures.empty()) {
    evidence =
        Blocked(std::move(evidence), core::RejectStage::kContentSanity,
                fmt::format("write_set content sanity failed for {} of {} changes", failures.size(), changes.size()));
    evidence.failed_changes = std::move(failures);
    return refuse(std::move(evidence));
  }

  auto head = reader_->FetchSnapshot(ctx, intent.target_repo, intent.target_branch);
  if (!head) {
    return refuse(Blocked(std::move(evidence), core::RejectStage::kSnapshotDrift,
                          "failed to fetch target snapshot: " + head.error().Message()));
  }
  // Set only once the head has been fetched, so it holds for a drift conflict too, but a failed
  // fetch does not set it.
  evidence.fresh_drift_check_performed = true;
  const std::string_view observed = TrimSpace(*head);
  // The empty test is needed on its own: a blank head would otherwise equal a blank snapshot_hash
  // and pass as no drift.
  if (observed.empty() || !gocompat::EqualFold(observed, TrimSpace(intent.snapshot_hash))) {
    evidence = Conflict(std::move(evidence), core::RejectStage::kSnapshotDrift,
                        fmt::format("target branch moved since snapshot_hash {}; current head is {}",
                                    gocompat::Quote(intent.snapshot_hash), gocompat::Quote(*head)));
    return refuse(WithRunnerResponseAction(std::move(evidence), "re_read_target_branch", false, false));
  }

  auto [read_checked, read_conflict] = ValidateWriteSetReadState(ctx, changes, intent, std::move(evidence));
  if (read_conflict) return refuse(std::move(read_checked));
  evidence = std::move(read_checked);

  // This hash is what SubmitWriteSet locks on and looks up earlier records by, so it has to be in
  // place before the admission is built.
  evidence.requested_effect_hash = core::RequestedEffectHash(intent);
  auto binding = core::ArtifactBindingHash(intent, policy);
  if (!binding) {
    return refuse(Blocked(std::move(evidence), core::RejectStage::kArtifactBinding,
                          "failed to bind write_set artifact integrity: " + binding.error().Message()));
  }
  evidence.integrity_hash = *binding;
  // The evidence is copied, not moved, because it is also returned beside the admission. The
  // policy is moved, so the binding hash has to be computed before this line.
  WriteSetAdmission admission{evidence, std::move(policy), evidence.requested_effect_hash, *binding};
  return {std::move(admission), std::move(evidence), true};
}

EvidenceResult IntentService::SubmitWriteSet(const Context& ctx, const StructuredIntent& intent,
                                             EvidenceResult evidence) const {
  auto activity = [&](EvidenceResult e) {
    return ReturnWithStructuredActivity(ctx, kOperationWriteSet, intent.target_repo, std::move(e));
  };
  // After a pass the work continues from admission.evidence; the separate evidence is used only
  // for a refusal.
  auto [admission, admitted, passed] = AdmitWriteSetInMemory(ctx, intent, std::move(evidence));
  if (!passed) return activity(std::move(admitted));

  // Copies the evidence instead of moving it, so the admission stays whole. Serves both a lock
  // that was not obtained and a lookup that failed; neither has touched the repository.
  auto lookup_failed = [&](const Error& err) {
    EvidenceResult e = ErrorResult(admission.evidence, core::RejectStage::kIdempotency,
                                   "failed to check existing write_set state: " + err.Message());
    return activity(WithRunnerResponseAction(std::move(e), "retry_after_backoff", true, false));
  };

  // Held from the lookup until the pending record is saved: two identical write sets
  // never both find no record and both act on one branch.
  auto locks = submission_locks_->Lock(ctx, "", admission.requested_effect_hash);
  if (!locks) return lookup_failed(locks.error());

  // With a store that lacks this capability the lookup is skipped and the set is handled as new.
  if (auto* lookup = ports::Capability<ports::WriteSetStateLookup>(store_)) {
    auto existing = lookup->GetWriteSetRecordByRequestedEffectHash(ctx, admission.requested_effect_hash);
    if (!existing) return lookup_failed(existing.error());
    if (existing->has_value()) {
      // The record is already in hand, so the lock is released before the answer is worked out,
      // and an identical set that is waiting can go on to its own lookup.
      locks->effect.Unlock();
      return activity(EvaluateExistingWriteSetState(ctx, **existing));
    }
  }

  // Comes after the lookup on purpose: a set that already has a record is answered from it even
  // while materialization is disabled.
  if (!enable_write_set_materialization_) {
    locks->effect.Unlock();
    EvidenceResult e = Blocked(std::move(admission.evidence), core::RejectStage::kNotImplementedBeforeMaterialization,
                               "write_set passed admission checks but service materialization is disabled; set "
                               "ENABLE_WRITE_SET_MATERIALIZATION=true to enable");
    return activity(WithRunnerResponseAction(std::move(e), "stop_and_surface_to_operator", false, true));
  }

  // Not recorded as activity: the write-set record it leaves is what the feed shows.
  return ExecuteWriteSetMaterialization(ctx, intent, std::move(admission), locks->effect);
}

}  // namespace gw::app

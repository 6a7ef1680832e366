// A write set that passed admission turned into a branch, one commit and one pull
// request, with a record saved as "pending" before anything reaches GitHub and moved
// on by compare-and-swap afterwards, so its status always says how far it got.

#include <fmt/core.h>

#include <optional>
#include <string>
#include <vector>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/failure_answers.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/write_set.hpp"
#include "app/internal/write_set_pipeline.hpp"
#include "app/internal/write_set_records.hpp"
#include "core/answer_wait.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/outcome.hpp"
#include "core/types.hpp"

namespace gw::app {

namespace {

constexpr size_t kMaxTitleBytes = 120;
// 117 bytes plus the three dots make exactly kMaxTitleBytes; change the two constants together.
constexpr size_t kTitleCutBytes = 117;
constexpr std::string_view kPersistenceNote =
    "; additionally failed to record write_set materialization failure state: ";

// The failure recorders' note on a swap that did not happen; the stored reason never
// carries it.
EvidenceResult AppendWriteSetFailurePersistenceError(EvidenceResult evidence, const Result<bool>& swapped) {
  // A swap can fail in two ways: the store returns an error, or it answers false because the
  // record no longer matched the state the swap started from. Both are only added to the reason;
  // the decision stays that of the original failure.
  if (!swapped) {
    evidence.reason += std::string(kPersistenceNote) + swapped.error().Message();
  } else if (!*swapped) {
    evidence.reason += std::string(kPersistenceNote) + "stale materialization status transition";
  }
  return evidence;
}

EvidenceResult OperatorAnswer(EvidenceResult evidence) {
  return WithNextAction(std::move(evidence), core::NextAction::kStopAndSurfaceToOperator);
}

// The answer to a failure that a repeat of the same write set carries on from: it
// takes the record over and finds on GitHub whatever this attempt made.
EvidenceResult RetryAnswer(EvidenceResult evidence) {
  return WithNextAction(std::move(evidence), core::NextAction::kRetryAfterBackoff);
}

// The store of one record whose branch a takeover made at the intent's snapshot,
// not at the one first recorded: every swap also names that snapshot, binding and
// the intent's items (what it read at each path), so that the record says what
// GitHub holds.
class RebindingStore final : public ports::WriteSetMaterializationStore {
 public:
  // Keeps a reference to the inner store, which therefore has to outlive this object.
  RebindingStore(ports::WriteSetMaterializationStore& inner, std::string snapshot, std::string binding,
                 std::vector<core::WriteSetRecordItem> items)
      : inner_(inner), snapshot_(std::move(snapshot)), binding_(std::move(binding)), items_(std::move(items)) {}
  Result<bool> CompareAndSwapWriteSetMaterializationStatus(const Context& ctx,
                                                           const ports::WriteSetStatusSwap& swap) override {
    // Only these three fields are replaced; the status, stage, reason and GitHub names pass
    // through as the caller set them.
    ports::WriteSetStatusSwap rebound = swap;
    rebound.snapshot_hash = snapshot_;
    rebound.artifact_binding_hash = binding_;
    rebound.items = items_;
    return inner_.CompareAndSwapWriteSetMaterializationStatus(ctx, rebound);
  }
  // Passed on unchanged: only swaps are rebound.
  Result<int64_t> SaveWriteSetRecordWithItems(const Context& ctx, const core::WriteSetRecord& record,
                                              const std::vector<core::WriteSetRecordItem>& items) override {
    return inner_.SaveWriteSetRecordWithItems(ctx, record, items);
  }

 private:
  ports::WriteSetMaterializationStore& inner_;
  std::string snapshot_;
  std::string binding_;
  std::vector<core::WriteSetRecordItem> items_;
};

// The record moves on from "pending" only by compare-and-swap.
ports::WriteSetStatusSwap SwapFromPending(int64_t record_id, core::MaterializationStatus to) {
  // Sets just the record and the two statuses; callers add what they know. Unlike the takeover
  // swap, it names no update time.
  ports::WriteSetStatusSwap swap;
  swap.record_id = record_id;
  swap.from = core::MaterializationStatus::kPending;
  swap.to = to;
  return swap;
}

}  // namespace

// Makes text usable inside a branch name: " Release/2.0" becomes "release-2.0". Dashes and dots
// are stripped at both ends but underscores are kept, so "..é" turns into "..-" and then into
// nothing. Callers need a fallback for an empty result.
std::string SanitizeBranchComponent(std::string_view text) {
  const std::string lowered = gocompat::ToLower(TrimSpace(text));
  std::string out;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    auto d = gocompat::DecodeRune(rest);
    const char32_t r = d.rune;
    // A multi-byte character or an invalid byte is one character: one "-".
    if (d.width == 1 && ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_' || r == '.')) {
      out += static_cast<char>(r);
    } else {
      out += '-';
    }
    // Moves on by the whole decoded width, so the later bytes of a character are not turned into
    // dashes of their own.
    rest.remove_prefix(static_cast<size_t>(d.width));
  }
  const size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "";
  const size_t e = out.find_last_not_of("-.");
  return out.substr(b, e - b + 1);
}

// The name depends only on the target branch and the effect hash, with no clock or random part, so
// a repeat of the same write set arrives at the same branch. For "main" and a hash of
// "0123456789abcdef" it ends in "main-0123456789ab".
std::string WriteSetMaterializationBranchName(std::string_view requested_effect_hash, const StructuredIntent& intent) {
  std::string component = SanitizeBranchComponent(intent.target_branch);
  if (component.empty()) component = "target";
  std::string_view hash = TrimSpace(requested_effect_hash);
  // A hash shorter than 12 characters is used whole, since substr stops at the end of the text.
  std::string suffix = hash.empty() ? std::string("unknown") : std::string(hash.substr(0, 12));
  return "velmora/write-set-" + component + "-" + suffix;
}

// Limits the title by bytes, not characters. A 130-byte ASCII title becomes its first 117 bytes
// plus the dots, 120 in all. If byte 117 lies in the middle of a two-byte character, the cut moves
// back to 116.
std::string TruncatePullRequestTitle(std::string_view title) {
  title = TrimSpace(title);
  if (title.size() <= kMaxTitleBytes) return std::string(title);
  // Cut at a character boundary: half a character would be invalid text that the
  // JSON writer of the pull-request call then refuses.
  size_t cut = kTitleCutBytes;
  while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
  // Trimmed again because the cut may fall just after a space; the result can then be shorter than
  // the limit.
  return std::string(TrimSpace(title.substr(0, cut))) + "...";
}

// Names one or two files in full and otherwise the first plus a count: three changes starting with
// a.txt read "a.txt and 2 more files". Long paths are shortened at the end, so the whole title
// stays within the limit.
std::string WriteSetPullRequestTitle(const StructuredIntent& intent) {
  const auto changes = core::NormalizedChangeRefs(intent);
  if (changes.empty()) return "Velmora: update repository files";
  auto path = [&](size_t i) { return std::string(TrimSpace(changes[i]->file_path)); };
  std::string title;
  if (changes.size() == 1) {
    std::string first = path(0);
    title = "Velmora: update " + (first.empty() ? std::string("repository files") : first);
  } else if (changes.size() == 2) {
    std::string second = path(1);
    title = "Velmora: update " + path(0) + " and " + (second.empty() ? std::string("another file") : second);
  } else {
    title = fmt::format("Velmora: update {} and {} more files", path(0), changes.size() - 1);
  }
  return TruncatePullRequestTitle(title);
}

// Builds the stored rows, one per normalized change and numbered from 0 in that order. The payload
// is kept only as a hash.
std::vector<core::WriteSetRecordItem> WriteSetRecordItems(const StructuredIntent& intent) {
  std::vector<core::WriteSetRecordItem> items;
  int64_t i = 0;
  for (const core::StructuredIntentChange* c : core::NormalizedChangeRefs(intent)) {
    core::WriteSetRecordItem item;
    item.item_index = i++;
    item.file_path = std::string(TrimSpace(c->file_path));
    item.payload_hash = PayloadHashBytes(c->payload.View());
    item.source_state = c->source_state;
    item.read_blob_sha = std::string(TrimSpace(c->read_blob_sha));
    // Both results are written as passed without a check here, so this must be called only for a
    // write set that has already been admitted.
    item.content_status = "PASS";
    item.read_state_status = "PASS";
    items.push_back(std::move(item));
  }
  return items;
}

// Gathers what the writer needs to make the branch, commit and pull request. Paths, modes and
// contents come from the same normalized list as the stored rows, so both describe the same files
// in the same order.
core::WriteSetMaterializationRequest BuildWriteSetMaterializationRequest(std::string_view requested_effect_hash,
                                                                         const StructuredIntent& intent,
                                                                         const EvidenceResult& evidence,
                                                                         const FileModes& file_modes) {
  core::WriteSetMaterializationRequest req;
  req.target_repo = std::string(TrimSpace(intent.target_repo));
  req.target_branch = std::string(TrimSpace(intent.target_branch));
  // The commit is based on the snapshot the intent was made against, not on wherever the target
  // branch points now.
  req.base_commit_sha = std::string(TrimSpace(intent.snapshot_hash));
  req.new_branch_name = WriteSetMaterializationBranchName(requested_effect_hash, intent);
  req.commit_message = std::string(kWriteSetCommitMessage);
  req.pr_title = WriteSetPullRequestTitle(intent);
  req.pr_body = std::string(kWriteSetPRBody);
  req.intent = intent;
  req.evidence = evidence;
  for (const core::StructuredIntentChange* c : core::NormalizedChangeRefs(intent)) {
    std::string path(TrimSpace(c->file_path));
    // Looked up before `path` is moved into the change below.
    std::string mode = FileModeOf(file_modes, path);
    req.changes.push_back({std::move(path), std::string(c->payload.View()), std::move(mode)});
  }
  return req;
}

// A path without a recorded mode counts as a regular file.
std::string FileModeOf(const FileModes& file_modes, std::string_view path) {
  auto it = file_modes.find(TrimSpace(path));
  return std::string(it == file_modes.end() ? core::kFileModeRegular : std::string_view(it->second));
}

// Drops the caller's cancellation but keeps its deadline. If a caller with a 30-second deadline
// goes away after 5 seconds, the GitHub steps still have the remaining 25. Without a deadline, no
// limit is set here.
Context WriteSetEffectContext(const Context& ctx) {
  const Context detached = ctx.WithoutCancel();
  if (auto deadline = ctx.Deadline()) return detached.WithDeadline(*deadline);
  return detached;
}

// Tells the caller that another attempt holds the record, or that taking it over failed, and that
// a later repeat is the way on.
EvidenceResult WriteSetInProgress(EvidenceResult evidence, std::string_view reason) {
  evidence = ErrorResult(std::move(evidence), core::RejectStage::kInProgress, reason);
  evidence.request_status = core::RequestStatus::kInProgress;
  return WithNextAction(std::move(evidence), core::NextAction::kRetryAfterBackoff);
}

// Used directly while there is no record to update: no writer, no suitable store, or a failed
// first save. Once a record exists, RecordWriteSetFailedBeforeImpact wraps this and may replace
// the operator action with another.
EvidenceResult WriteSetFailedBeforeImpact(EvidenceResult evidence, std::string_view reason) {
  evidence = ErrorResult(std::move(evidence), core::RejectStage::kMaterialization, reason);
  evidence.request_status = core::RequestStatus::kFailedBeforeImpact;
  return OperatorAnswer(std::move(evidence));
}

// Moves the record to kFailedBeforeImpact and answers with the same reason and next action. If the
// swap fails, the caller still gets the original failure with a note added.
EvidenceResult RecordWriteSetFailedBeforeImpact(const Context& ctx, ports::WriteSetMaterializationStore& store,
                                                int64_t record_id, const Error& err, EvidenceResult evidence,
                                                const core::GitHubProgress& progress, core::NextAction next) {
  ports::WriteSetStatusSwap swap = SwapFromPending(record_id, core::MaterializationStatus::kFailedBeforeImpact);
  swap.failure_stage = FirstNonEmpty({progress.stage.Text(), "materialization"});
  swap.failure_reason = "failed to materialize write_set before repository impact: " + err.Message();
  swap.required_next_action = std::string(core::ToText(next));
  auto swapped = store.CompareAndSwapWriteSetMaterializationStatus(ctx, swap);
  // The inner call sets the operator action; the outer one replaces it with `next`, so the answer
  // agrees with what the swap stored.
  evidence = WithNextAction(WriteSetFailedBeforeImpact(std::move(evidence), swap.failure_reason), next);
  return AppendWriteSetFailurePersistenceError(std::move(evidence), swapped);
}

// Records a failure after which GitHub may hold part of the work. Branch, head and pull request
// are stored as far as the progress names them, so that a takeover can find them again.
EvidenceResult RecordWriteSetPartialMaterializationFailure(const Context& ctx,
                                                           ports::WriteSetMaterializationStore& store,
                                                           int64_t record_id, const Error& err,
                                                           const core::GitHubProgress& progress,
                                                           EvidenceResult evidence, core::NextAction next) {
  ports::WriteSetStatusSwap swap = SwapFromPending(record_id, core::MaterializationStatus::kPartialError);
  // Before the branch step, the GitHub step whose outcome is unknown.
  const core::GitHubFailure* failed = core::AsGitHubFailure(err);
  // The stage is the first of these that is known: the progress reached, the GitHub step that
  // failed, or plain "materialization".
  swap.failure_stage =
      FirstNonEmpty({progress.stage.Text(), failed != nullptr ? core::ToText(failed->Step()) : "", "materialization"});
  swap.created_branch = FirstNonEmpty({progress.branch});
  swap.head_commit = FirstNonEmpty({progress.head});
  swap.pull_request_number = progress.pr_number;
  swap.pull_request_url = FirstNonEmpty({progress.pr_url});
  swap.failure_reason = "write_set materialization partially failed: " + err.Message();
  swap.required_next_action = std::string(core::ToText(next));
  auto swapped = store.CompareAndSwapWriteSetMaterializationStatus(ctx, swap);

  evidence = ErrorResult(std::move(evidence), core::RejectStage::kMaterialization, swap.failure_reason);
  evidence.request_status = core::RequestStatus::kPartialError;
  // Taken from the swap and not from the earlier evidence, so the answer names just what the
  // record was asked to hold, blanks included.
  evidence.created_branch = swap.created_branch;
  evidence.head_sha = swap.head_commit;
  evidence.pull_request_number = swap.pull_request_number;
  evidence.pr_url = swap.pull_request_url;
  return AppendWriteSetFailurePersistenceError(WithNextAction(std::move(evidence), next), swapped);
}

// Handles a branch whose content is not the gateway's own. The answer is a conflict for an
// operator, and CanTakeOver refuses this status, so a repeat does not write over that content.
EvidenceResult RecordWriteSetForeignState(const Context& ctx, ports::WriteSetMaterializationStore& store,
                                          int64_t record_id, const Error& err, EvidenceResult evidence) {
  ports::WriteSetStatusSwap swap = SwapFromPending(record_id, core::MaterializationStatus::kBranchIntegrityMismatch);
  swap.failure_stage = core::ToText(core::MaterializationStatus::kBranchIntegrityMismatch);
  swap.failure_reason = "write_set branch on GitHub carries what the gateway did not make: " + err.Message();
  swap.required_next_action = std::string(core::ToText(core::NextAction::kStopAndSurfaceToOperator));
  auto swapped = store.CompareAndSwapWriteSetMaterializationStatus(ctx, swap);
  evidence = Conflict(std::move(evidence), core::RejectStage::kBranchIntegrityMismatch, swap.failure_reason);
  evidence.request_status = core::RequestStatus::kBranchIntegrityMismatch;
  return AppendWriteSetFailurePersistenceError(OperatorAnswer(std::move(evidence)), swapped);
}

// Sorts a writer error into one of three recorded outcomes. The reading of the error supplies the
// progress, and AnswerWriteSetFailure picks status and next action from that reading and
// `carries_on`. Each recorder makes its own swap from kPending, so only one may run per attempt.
EvidenceResult RecordWriteSetMaterializationFailure(const Context& ctx, ports::WriteSetMaterializationStore& store,
                                                    int64_t record_id, const Error& err, EvidenceResult evidence,
                                                    bool carries_on) {
  const core::GitHubImpactReading read = ReadFailureForAnswer(ctx, err);
  const WriteSetFailureAnswer answer = AnswerWriteSetFailure(read, carries_on);
  using core::MaterializationStatus;
  switch (answer.status) {
    case MaterializationStatus::kBranchIntegrityMismatch:
      return RecordWriteSetForeignState(ctx, store, record_id, err, std::move(evidence));
    case MaterializationStatus::kFailedBeforeImpact:
      return RecordWriteSetFailedBeforeImpact(ctx, store, record_id, err, std::move(evidence), read.progress,
                                              answer.next);
    case MaterializationStatus::kPartialError:
    // Not answers of a failed materialization: recorded as a partial one, which
    // claims no less than GitHub may hold.
    case MaterializationStatus::kEmpty:
    case MaterializationStatus::kNone:
    case MaterializationStatus::kPending:
    case MaterializationStatus::kCommitCreated:
    case MaterializationStatus::kBranchCreated:
    case MaterializationStatus::kPRCreated:
    case MaterializationStatus::kCompleted:
    case MaterializationStatus::kVerificationRequired:
    case MaterializationStatus::kEvidenceMissing:
    case MaterializationStatus::kAbandoned:
    case MaterializationStatus::kOther:
      break;
  }
  // The default is the cautious one: the record admits that GitHub may hold something, and
  // CanTakeOver lets a repeat carry on from it.
  return RecordWriteSetPartialMaterializationFailure(ctx, store, record_id, err, read.progress, std::move(evidence),
                                                     answer.next);
}

// Records that the pull request was made but not confirmed. The evidence is built first because
// the swap reads its stage, reason and next action.
EvidenceResult RecordWriteSetVerificationFailure(const Context& ctx, ports::WriteSetMaterializationStore& store,
                                                 int64_t record_id,
                                                 const Result<core::MaterializationVerificationResult>& verification,
                                                 EvidenceResult evidence,
                                                 const core::WriteSetMaterializationResult& result, bool look_again) {
  evidence = MaterializationVerificationFailureEvidence(verification, std::move(evidence));
  // Must come before the swap, which copies the next action out of the evidence; set later, the
  // record would still send the caller to an operator.
  if (look_again) evidence = RetryAnswer(std::move(evidence));
  const core::MaterializationVerificationResult found = core::FindingsOf(verification);
  // The same normalization as in the evidence, so the stored status and the answered one agree.
  const core::MaterializationStatus status = NormalizeVerificationFailureStatus(found.status);
  ports::WriteSetStatusSwap swap = SwapFromPending(record_id, status);
  swap.failure_stage = FirstNonEmpty({found.failure_stage, evidence.reject_stage.Text(), core::ToText(status)});
  swap.failure_reason = FirstNonEmpty({found.reason, evidence.reason, kVerificationDidNotProveInvariants});
  if (!verification) {
    const std::string text = verification.error().Message();
    // Added only when the text is not already there; the findings often repeat the error's own
    // message.
    if (swap.failure_reason.find(text) == std::string::npos) swap.failure_reason += ": " + text;
  }
  // These are the names the writer returned for what it made, not what the verifier observed, so a
  // later attempt looks for the gateway's own branch and commit.
  swap.created_branch = result.created_branch;
  swap.head_commit = result.head_commit;
  // A result without a pull request number is stored as 0.
  swap.pull_request_number = result.pr_number.value_or(0);
  swap.pull_request_url = result.pr_url;
  swap.required_next_action = std::string(evidence.next_action.Text());
  auto swapped = store.CompareAndSwapWriteSetMaterializationStatus(ctx, swap);
  return AppendWriteSetFailurePersistenceError(std::move(evidence), swapped);
}

namespace {

// The record saved before anything reaches GitHub.
core::WriteSetRecord PendingWriteSetRecord(const StructuredIntent& intent, const WriteSetAdmission& admission,
                                           core::UTCTime now) {
  core::WriteSetRecord pending;
  pending.operation = std::string(core::ToText(core::Operation::kWriteSet));
  pending.target_repo = intent.target_repo;
  pending.target_branch = intent.target_branch;
  pending.snapshot_hash = intent.snapshot_hash;
  pending.requested_effect_hash = admission.requested_effect_hash;
  pending.artifact_binding_hash = admission.artifact_binding_hash;
  // Two separate facts: the request is already admitted, while its materialization has yet to
  // begin.
  pending.decision = core::Decision::kAdmitted;
  pending.request_status = core::RequestStatus::kAdmitted;
  pending.materialization_status = core::MaterializationStatus::kPending;
  pending.created_at = now;
  // Starts the clock that UntilTakeOver and CanTakeOver measure a pending record against.
  pending.updated_at = now;
  return pending;
}

// The evidence of an admitted write set about to be materialized.
EvidenceResult AdmittedWriteSetEvidence(const StructuredIntent& intent, const WriteSetAdmission& admission,
                                        EvidenceResult evidence) {
  // Clears any refusal left in the evidence, so that an answer built from it does not show an old
  // stage or reason beside an admitted decision.
  evidence.decision = core::Decision::kAdmitted;
  evidence.reject_stage.Clear();
  evidence.reason.clear();
  // A base that is already known is kept; only a blank one takes the intent's snapshot.
  if (TrimSpace(evidence.base_sha).empty()) evidence.base_sha = intent.snapshot_hash;
  evidence.requested_effect_hash = admission.requested_effect_hash;
  evidence.integrity_hash = admission.artifact_binding_hash;
  evidence.request_status = core::RequestStatus::kAdmitted;
  return evidence;
}

}  // namespace

// Runs a write set for the first time. Writer and store are checked before anything is saved, and
// the pending record is saved before the writer is called, so a crash in between leaves a record
// that a repeat can take over.
EvidenceResult WriteSetPipeline::ExecuteWriteSetMaterialization(const Context& ctx, const StructuredIntent& intent,
                                                                WriteSetAdmission admission) const {
  EvidenceResult evidence = std::move(admission.evidence);
  if (TrimSpace(evidence.target_branch).empty()) evidence.target_branch = intent.target_branch;

  if (!deps_->writer)
    return WriteSetFailedBeforeImpact(std::move(evidence), "write_set materialization writer is not configured");
  auto* store = ports::Capability<ports::WriteSetMaterializationStore>(deps_->store);
  if (store == nullptr) {
    return WriteSetFailedBeforeImpact(std::move(evidence),
                                      "write_set materialization store does not support atomic write_set persistence");
  }

  evidence = AdmittedWriteSetEvidence(intent, admission, std::move(evidence));
  const core::WriteSetRecord pending = PendingWriteSetRecord(intent, admission, deps_->Now());

  auto saved = store->SaveWriteSetRecordWithItems(ctx, pending, WriteSetRecordItems(intent));
  // Without a saved record the write is not attempted, since nothing would then tell a repeat what
  // GitHub may hold.
  if (!saved) {
    return WriteSetFailedBeforeImpact(
        std::move(evidence), "failed to persist pending write_set materialization: " + saved.error().Message());
  }
  // The null pointer marks a first attempt: there is no earlier work to reconcile with.
  return MaterializeFromPending(ctx, intent, admission, *store, *saved, std::move(evidence), nullptr);
}

// Time left before a pending record counts as abandoned. With a deadline of 60 seconds, a grace of
// 30 and a last update 20 seconds ago, the result is 70. It rounds up so a caller is not sent back
// too early, and is zero or negative once the time has passed.
std::chrono::seconds WriteSetPipeline::UntilTakeOver(const core::WriteSetRecord& record) const {
  const auto stale = record.updated_at + deps_->config.write_deadline + kStalePendingGrace;
  return std::chrono::ceil<std::chrono::seconds>(stale - deps_->Now());
}

// Decides whether a repeat may continue an existing record. It also requires the feature to be
// enabled and both writer and store to be usable, which TakeOverWriteSet relies on without testing
// again.
bool WriteSetPipeline::CanTakeOver(const core::WriteSetRecord& record) const {
  if (!deps_->config.enable_write_set_materialization || !deps_->writer) return false;
  if (ports::Capability<ports::WriteSetMaterializationStore>(deps_->store) == nullptr) return false;
  using core::MaterializationStatus;
  switch (record.materialization_status.Code()) {
    case MaterializationStatus::kPartialError:
    case MaterializationStatus::kVerificationRequired:
    // Nothing was made: running it again is safe, and is how it converges once
    // GitHub lets it through.
    case MaterializationStatus::kFailedBeforeImpact:
      return true;
    case MaterializationStatus::kPending:
      // A pending record may belong to a request that is still running, so it is left alone until
      // the write deadline plus the grace has passed. At exactly that limit it is still the
      // earlier request's.
      return deps_->Now() - record.updated_at > deps_->config.write_deadline + kStalePendingGrace;
    // Not resumed: among these, a completed record has nothing left to do, and a mismatched branch
    // is left to the operator its record names.
    case MaterializationStatus::kEmpty:
    case MaterializationStatus::kNone:
    case MaterializationStatus::kCommitCreated:
    case MaterializationStatus::kBranchCreated:
    case MaterializationStatus::kPRCreated:
    case MaterializationStatus::kCompleted:
    case MaterializationStatus::kBranchIntegrityMismatch:
    case MaterializationStatus::kEvidenceMissing:
    case MaterializationStatus::kAbandoned:
    case MaterializationStatus::kOther:
      return false;
  }
  return false;
}

// Claims an earlier record by compare-and-swap, then runs the materialization again on the same
// record id. Call it only after CanTakeOver has agreed: the store pointer is used without a null
// check.
EvidenceResult WriteSetPipeline::TakeOverWriteSet(const Context& ctx, const StructuredIntent& intent,
                                                  WriteSetAdmission admission,
                                                  const core::WriteSetRecord& record) const {
  // Losing the record is answered from the record itself, so the caller sees the state of the
  // attempt that holds it and not that of its own admission.
  auto busy = [&](std::string_view reason) {
    return deps_->ReturnWithStructuredActivity(ctx, core::Operation::kWriteSet, intent.target_repo,
                                               WriteSetInProgress(WriteSetEvidenceFromRecord(record), reason));
  };
  auto* store = ports::Capability<ports::WriteSetMaterializationStore>(deps_->store);
  ports::WriteSetStatusSwap take;
  take.record_id = record.id;
  take.from = record.materialization_status;
  // The status alone is not enough. Taking over a stale pending record swaps pending for pending,
  // and only the update time tells the record that was read from one claimed again since.
  take.from_updated_at = record.updated_at;
  take.to = core::MaterializationStatus::kPending;
  // What the earlier attempt left on GitHub is named again, so that the claim itself does not lose
  // track of it.
  take.created_branch = record.created_branch;
  take.head_commit = record.head_commit;
  take.pull_request_number = record.pull_request_number;
  take.pull_request_url = record.pull_request_url;
  auto taken = store->CompareAndSwapWriteSetMaterializationStatus(ctx, take);
  // A store error leaves it unknown who holds the record, so nothing is sent to GitHub and the
  // caller is asked to retry.
  if (!taken) return busy("failed to take over the write_set record: " + taken.error().Message());
  if (!*taken) {
    // Another request has just taken it over: it is this one's to take once that one's
    // time has run out.
    core::NoteAnswerWait(ctx,
                         std::chrono::ceil<std::chrono::seconds>(deps_->config.write_deadline) + kStalePendingGrace);
    return busy(kWriteSetStillInProgress);
  }

  EvidenceResult evidence = std::move(admission.evidence);
  if (TrimSpace(evidence.target_branch).empty()) evidence.target_branch = intent.target_branch;
  evidence = AdmittedWriteSetEvidence(intent, admission, std::move(evidence));
  // Passing the earlier record is what switches the writer to reconciling with work that may
  // already exist.
  return MaterializeFromPending(ctx, intent, admission, *store, record.id, std::move(evidence), &record);
}

// The path shared by first attempts and takeovers: build the request, call the writer, settle
// which snapshot the record should name, then record the failure or confirm the result. The record
// must already be pending, because each later swap starts from there.
EvidenceResult WriteSetPipeline::MaterializeFromPending(const Context& ctx, const StructuredIntent& intent,
                                                        const WriteSetAdmission& admission,
                                                        ports::WriteSetMaterializationStore& store, int64_t record_id,
                                                        EvidenceResult evidence,
                                                        const core::WriteSetRecord* earlier) const {
  core::WriteSetMaterializationRequest request =
      BuildWriteSetMaterializationRequest(admission.requested_effect_hash, intent, evidence, admission.file_modes);
  // Tells the writer that a branch or pull request may already exist. The earlier base and binding
  // go along, so it can recognise work made from a different snapshot.
  request.reconcile = earlier != nullptr;
  if (earlier != nullptr) {
    request.earlier_base_commit_sha = std::string(TrimSpace(earlier->snapshot_hash));
    request.earlier_artifact_binding_hash = std::string(TrimSpace(earlier->artifact_binding_hash));
  }
  evidence.record_id = record_id;

  // From here GitHub may hold the effect: the steps run to their end even when the
  // caller has gone, and the outcome is verified and saved even when its deadline
  // passed, each within its own bound.
  auto materialized = deps_->writer->MaterializeWriteSet(WriteSetEffectContext(ctx), request);
  // A takeover records the snapshot its commit is on: the intent's when it made one
  // there, the earlier attempt's when it carried that attempt's branch on.
  std::optional<RebindingStore> rebound;
  // Declared out here because `bound` may point to it until the confirmation at the end.
  WriteSetAdmission carried_on;
  const WriteSetAdmission* bound = &admission;
  if (earlier != nullptr) {
    std::string_view base;
    if (materialized) {
      base = TrimSpace(materialized->base_commit_sha);
    } else if (const core::GitHubProgress* reached = core::AsGitHubProgress(materialized.error())) {
      base = TrimSpace(reached->base);
    }
    const std::string_view recorded = TrimSpace(earlier->snapshot_hash);
    const std::string_view intended = TrimSpace(intent.snapshot_hash);
    // Needed only when the two attempts differ in snapshot and the base in use is known. With
    // "aaa" recorded and "bbb" intended, a base of "bbb" rebinds the record and "aaa" carries the
    // old binding on. Another base, or a blank one, changes nothing.
    if (!base.empty() && !gocompat::EqualFold(recorded, intended)) {
      if (gocompat::EqualFold(base, intended)) {
        // The new commit stands on this intent's snapshot, so from here each swap also replaces
        // the snapshot, binding and items that the earlier attempt saved.
        rebound.emplace(store, std::string(intended), admission.artifact_binding_hash, WriteSetRecordItems(intent));
      } else if (gocompat::EqualFold(base, recorded)) {
        // Only these two hashes are set, because they are all that ConfirmWriteSet reads from its
        // admission; if it comes to read more, fill that in here too.
        carried_on.requested_effect_hash = admission.requested_effect_hash;
        carried_on.artifact_binding_hash = earlier->artifact_binding_hash;
        bound = &carried_on;
        // The answer has to name the base and binding the carried-on branch was made with, or it
        // would disagree with both the record and the verification.
        evidence.base_sha = std::string(recorded);
        evidence.integrity_hash = earlier->artifact_binding_hash;
      }
    }
  }
  // Later swaps go through the wrapper if one was made. It holds a reference to `store`, and both
  // last until this function returns.
  ports::WriteSetMaterializationStore& records = rebound ? *rebound : store;
  if (!materialized) {
    Error err = materialized.error();
    // What the earlier attempt recorded stays named until this one knows better.
    if (earlier != nullptr) {
      const core::GitHubProgress* reached = core::AsGitHubProgress(err);
      core::GitHubProgress p = reached != nullptr ? *reached : core::GitHubProgress{};
      // This attempt's own findings come first and the earlier record only fills gaps, so an early
      // failure does not blank out a branch that is known to exist.
      p.branch = FirstNonEmpty({p.branch, earlier->created_branch});
      p.head = FirstNonEmpty({p.head, earlier->head_commit});
      // The earlier URL is borrowed only along with its number, so a new pull request 12 is not
      // paired with the link of an old 9.
      if (p.pr_number <= 0 && earlier->pull_request_number > 0) {
        p.pr_number = earlier->pull_request_number;
        p.pr_url = FirstNonEmpty({p.pr_url, earlier->pull_request_url});
      }
      // Put back on the error because the failure recorder reads progress from there and takes no
      // separate argument for it.
      err = core::WithGitHubProgress(std::move(err), std::move(p));
    }
    // An earlier attempt that failed before impact left nothing to stand on.
    const bool carries_on =
        earlier != nullptr && earlier->materialization_status != core::MaterializationStatus::kFailedBeforeImpact;
    // The caller's context may be cancelled or past its deadline by now, so the outcome is saved
    // under a fresh time limit of its own.
    return RecordWriteSetMaterializationFailure(ctx.WithoutCancel().WithTimeout(kAfterImpactBound), records, record_id,
                                                err, std::move(evidence), carries_on);
  }
  return ConfirmWriteSet(ctx, intent, *bound, records, record_id, std::move(evidence), *materialized);
}

// The new pull request confirmed on GitHub, then the record moved to "completed".
EvidenceResult WriteSetPipeline::ConfirmWriteSet(const Context& ctx, const StructuredIntent& intent,
                                                 const WriteSetAdmission& admission,
                                                 ports::WriteSetMaterializationStore& store, int64_t record_id,
                                                 EvidenceResult evidence,
                                                 const core::WriteSetMaterializationResult& result) const {
  // Makes a new context at each call, so a slow verification does not use up the time left for
  // saving the outcome.
  auto after_impact = [&ctx] { return ctx.WithoutCancel().WithTimeout(kAfterImpactBound); };
  // Set before the check, so that a failure answer also names the branch and pull request that now
  // exist.
  evidence.created_branch = result.created_branch;
  evidence.head_sha = result.head_commit;
  evidence.pull_request_number = result.pr_number.value_or(0);
  evidence.pr_url = result.pr_url;

  core::MaterializationVerificationRequest check;
  check.operation = std::string(core::ToText(core::Operation::kWriteSet));
  check.target_repo = intent.target_repo;
  check.target_branch = intent.target_branch;
  check.branch_name = result.created_branch;
  check.expected_head_commit = result.head_commit;
  check.pull_request_number = evidence.pull_request_number;
  check.pull_request_url = result.pr_url;
  // Both hashes come from the admission passed in, which for a carried-on branch holds the earlier
  // attempt's binding; the current intent's would not match that branch.
  check.requested_effect_hash = admission.requested_effect_hash;
  check.artifact_binding_hash = admission.artifact_binding_hash;
  Result<core::MaterializationVerificationResult> verification = deps_->VerifyMaterialization(after_impact(), check);
  if (!Confirmed(verification)) {
    // A verifier that could not look proved nothing either way: a repeat takes the
    // record over and looks again. Its findings, and a missing verifier, are final.
    const bool look_again = VerificationCouldNotLook(after_impact(), verification, deps_->writer);
    return RecordWriteSetVerificationFailure(after_impact(), store, record_id, verification, std::move(evidence),
                                             result, look_again);
  }

  // The record reaches kCompleted only after the check has passed, so a completed record stands
  // for a confirmed pull request.
  ports::WriteSetStatusSwap done = SwapFromPending(record_id, core::MaterializationStatus::kCompleted);
  done.created_branch = result.created_branch;
  done.head_commit = result.head_commit;
  done.pull_request_number = evidence.pull_request_number;
  done.pull_request_url = result.pr_url;
  auto swapped = store.CompareAndSwapWriteSetMaterializationStatus(after_impact(), done);
  // Both parts matter: the store must have answered, and it must have made the swap. A false
  // answer means the record was no longer as expected, for example because another request moved
  // it on.
  if (swapped && *swapped) {
    return WithNextAction(std::move(evidence), core::NextAction::kReviewPullRequest);
  }
  // The pull request exists and is confirmed, but the record does not say so. The answer turns
  // into an error for an operator, while the evidence still names the branch, head and pull
  // request so that they can be found.
  std::string reason = "write_set materialization completed but status persistence failed after repository impact";
  reason += swapped ? ": stale materialization status transition" : ": " + swapped.error().Message();
  evidence = ErrorResult(std::move(evidence), core::RejectStage::kPersistenceAfterImpact, reason);
  evidence.request_status = core::RequestStatus::kPersistenceAfterImpact;
  return OperatorAnswer(std::move(evidence));
}

}  // namespace gw::app

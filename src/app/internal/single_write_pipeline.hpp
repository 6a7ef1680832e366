#pragma once
// The road of a single-file write once the entry has parsed and dispatched it: the
// allow-list, the idempotency key and its lock, the stored records (replay, reuse),
// admission in memory (policy, content, read state, drift, binding), then the
// materialization, its confirmation, the record and the published verdict.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/single_write.hpp"
#include "app/internal/stage_result.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

struct PipelineDeps;

class SingleWritePipeline {
 public:
  explicit SingleWritePipeline(std::shared_ptr<const PipelineDeps> deps) : deps_(std::move(deps)) {}

  core::EvidenceResult Submit(const Context& ctx, const core::StructuredIntent& intent, core::EvidenceResult evidence,
                              std::string_view caller_key) const;

 private:
  // What follows once the key lock is released: the stored evidence is published, or
  // recorded as activity, or neither.
  enum class After { kPublish, kActivity, kNothing };
  struct Road;
  struct Outcome;
  struct Admission;
  struct Refusal;
  struct Looked;
  using LookupStage = StageResult<core::EvidenceResult, Outcome>;
  using SameEffectStage = StageResult<Looked, Outcome>;
  using AdmissionStage = StageResult<Admission, Refusal>;

  // Everything between taking the submission locks and releasing them.
  Outcome RunFromLookup(const Road& road, core::EvidenceResult evidence) const;
  // Stores the outcome under the key; publication follows once the key is released.
  Outcome Store(const Road& road, core::EvidenceResult evidence, core::IdempotencyStatus status,
                std::string materialization_ref = {}) const;

  // The stored records: one under the same key, then an admitted one of the same
  // effect, then an earlier attempt of it whose materialization began. read holds
  // all three when the store read them in one statement, else null and each is
  // looked up when it is needed.
  LookupStage AnswerFromOwnRecord(const Road& road, ports::SingleWriteRecords* read,
                                  core::EvidenceResult evidence) const;
  SameEffectStage AnswerFromSameEffect(const Road& road, ports::SingleWriteRecords* read,
                                       core::EvidenceResult evidence) const;

  // The branch to write: the begun earlier attempt's, else the one named from this
  // submission.
  std::string BranchToWrite(const Road& road, const core::EvidenceResult& evidence,
                            const std::optional<core::IdempotencyRecord>& begun) const;

  // Admission in memory, in this order; each refusal is stored with its status.
  AdmissionStage AdmitInMemory(const Road& road, core::EvidenceResult evidence) const;
  AdmissionStage LoadPolicy(const Road& road, Admission admission) const;
  AdmissionStage EvaluatePolicy(const Road& road, Admission admission) const;
  AdmissionStage CheckContentSanity(const Road& road, Admission admission) const;
  AdmissionStage CheckReadState(const Road& road, Admission admission) const;
  AdmissionStage CheckDrift(const Road& road, Admission admission) const;
  AdmissionStage BindArtifact(const Road& road, Admission admission) const;
  // Goes on with the evidence and the mode the written file keeps.
  struct ReadStateChecked {
    core::EvidenceResult evidence;
    std::string file_mode;
  };
  StageResult<ReadStateChecked> ValidateReadState(const Context& ctx, const core::StructuredIntent& intent,
                                                  core::EvidenceResult evidence) const;
  core::EvidenceResult AddOpenPRContextWarnings(const Context& ctx,
                                                const std::shared_ptr<ports::IdempotencyStore>& store,
                                                const core::StructuredIntent& intent,
                                                core::EvidenceResult evidence) const;

  // Admitted in memory: the request status and the advisory open-pull-request warnings.
  AdmissionStage MarkAdmitted(const Road& road, Admission admission) const;

  // From here GitHub is written to: the change, its confirmation and the record, all
  // under effect_ctx, which the request's end does not cancel.
  Outcome Materialize(const Road& road, Admission admission) const;
  Outcome ConfirmMaterialized(const Road& road, const Context& effect_ctx, core::EvidenceResult evidence,
                              const core::MaterializationRef& ref, const std::string& binding) const;
  Outcome StoreAfterImpact(const Road& road, const Context& effect_ctx, core::EvidenceResult evidence,
                           core::IdempotencyStatus status, std::string materialization_ref, After after,
                           std::string snapshot = {}) const;

  // Replay, reuse, storing and publication (single_write_replay.cpp).
  // With `no_longer_held` (a reuse of the same effect, not a replay) the pull
  // request's head must also hold the change; it is set when the pull request is
  // closed or changed, an answer of its own (ReuseNoLongerHeld).
  core::EvidenceResult VerifySingleFileReuse(const Context& ctx, const core::StructuredIntent& intent,
                                             core::EvidenceResult evidence, bool* no_longer_held = nullptr) const;
  core::EvidenceResult StoreSingleWriteResult(const Context& ctx, ports::IdempotencyStore& store,
                                              std::string_view idempotency_key, std::string_view caller_key,
                                              StoredResultBundle bundle) const;
  core::EvidenceResult PublishVerdictBestEffort(const Context& ctx, std::string_view intent_hash,
                                                const core::StructuredIntent& intent,
                                                core::EvidenceResult evidence) const;
  Status TryPublishVerdict(const Context& ctx, std::string_view intent_hash, const core::StructuredIntent& intent,
                           const core::EvidenceResult& evidence) const;

  std::shared_ptr<const PipelineDeps> deps_;
};

}  // namespace gw::app

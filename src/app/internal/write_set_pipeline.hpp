#pragma once
// The road of a write set once the entry has dispatched it: every check that needs
// no repository effect, then the stored record's answer, the disabled answer, or
// materialization with a record saved before GitHub is touched.

#include <chrono>
#include <memory>
#include <vector>

#include "app/internal/keyed_mutex.hpp"
#include "app/internal/stage_result.hpp"
#include "app/internal/write_set.hpp"
#include "core/context.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

struct PipelineDeps;

class WriteSetPipeline {
 public:
  explicit WriteSetPipeline(std::shared_ptr<const PipelineDeps> deps) : deps_(std::move(deps)) {}

  core::EvidenceResult Submit(const Context& ctx, const core::StructuredIntent& intent,
                              core::EvidenceResult evidence) const;

  // The answers from a stored write-set record of the same requested effect
  // (write_set_records.cpp). A completed record is reused only while its pull
  // request's head holds `expected` (ReuseExpectedChanges of the intent).
  core::EvidenceResult EvaluateExistingWriteSetState(
      const Context& ctx, const core::WriteSetRecord& record,
      std::vector<core::WriteSetMaterializationChange> expected = {}) const;
  core::EvidenceResult EvaluateCompletedWriteSetRecord(
      const Context& ctx, const core::WriteSetRecord& record, core::EvidenceResult evidence,
      std::vector<core::WriteSetMaterializationChange> expected = {}) const;

 private:
  struct Road;
  using AdmissionStage = StageResult<WriteSetAdmission>;

  // Admission without effect, in this order; the first refusal is the answer.
  AdmissionStage AdmitWriteSetInMemory(const Context& ctx, const core::StructuredIntent& intent,
                                       core::EvidenceResult evidence) const;
  AdmissionStage LoadPolicy(const Road& road, WriteSetAdmission admission) const;
  AdmissionStage CheckChanges(const Road& road, WriteSetAdmission admission) const;
  AdmissionStage CheckDrift(const Road& road, WriteSetAdmission admission) const;
  AdmissionStage CheckReadState(const Road& road, WriteSetAdmission admission) const;
  AdmissionStage BindArtifact(const Road& road, WriteSetAdmission admission) const;
  // Also gives the mode each changed file keeps.
  StageResult<> ValidateWriteSetReadState(const Context& ctx, const std::vector<WriteSetChangeContext>& changes,
                                          const core::StructuredIntent& intent, core::EvidenceResult evidence,
                                          FileModes& file_modes) const;

  // Materialization (write_set_materialization.cpp).
  core::EvidenceResult ExecuteWriteSetMaterialization(const Context& ctx, const core::StructuredIntent& intent,
                                                      WriteSetAdmission admission) const;
  // A record that a repeat carries on from what GitHub holds: one whose attempt failed
  // in a way a retry can finish, or one left pending by an attempt that has ended.
  bool CanTakeOver(const core::WriteSetRecord& record) const;
  // The time until a pending record is stale enough to be taken over.
  std::chrono::seconds UntilTakeOver(const core::WriteSetRecord& record) const;
  // Moves the record back to "pending" by compare-and-swap and materializes again,
  // looking up first what an earlier attempt made; a lost swap answers in progress.
  core::EvidenceResult TakeOverWriteSet(const Context& ctx, const core::StructuredIntent& intent,
                                        WriteSetAdmission admission, const core::WriteSetRecord& record) const;
  // The GitHub steps, their confirmation and the record's final move, from a saved
  // pending record; `earlier` is the record as a taken-over attempt left it (null for
  // a first attempt), whose branch and pull request are looked up before anything is made.
  core::EvidenceResult MaterializeFromPending(const Context& ctx, const core::StructuredIntent& intent,
                                              const WriteSetAdmission& admission,
                                              ports::WriteSetMaterializationStore& store, int64_t record_id,
                                              core::EvidenceResult evidence, const core::WriteSetRecord* earlier) const;
  core::EvidenceResult ConfirmWriteSet(const Context& ctx, const core::StructuredIntent& intent,
                                       const WriteSetAdmission& admission, ports::WriteSetMaterializationStore& store,
                                       int64_t record_id, core::EvidenceResult evidence,
                                       const core::WriteSetMaterializationResult& result) const;

  std::shared_ptr<const PipelineDeps> deps_;
};

}  // namespace gw::app

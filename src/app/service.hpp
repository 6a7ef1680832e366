#pragma once
// The admission service: takes the raw body of one submission and returns one
// evidence result for it, whatever happens. It keeps no state between calls;
// everything it remembers goes through its ports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/evidence_helpers.hpp"
#include "app/followup.hpp"
#include "app/keyed_mutex.hpp"
#include "app/write_set.hpp"
#include "core/context.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

struct MaterializationVerification;
struct StoredResultBundle;

// What the service reads from outside itself, injectable so tests are deterministic.
struct ServiceEnvironment {
  std::function<core::UTCTime()> now;                                  // UTC
  std::function<std::optional<std::string>(std::string_view)> getenv;  // nullopt when unset
  std::function<bool(unsigned char*, size_t)> random;                  // false on failure

  static ServiceEnvironment System();
};

struct IntentServiceConfig {
  bool enable_write_set_materialization = false;
  // A materialization is not started with less than this left before the request's
  // deadline: once started it runs to its end whatever the deadline, so starting
  // late would leave the agent without an answer.
  std::chrono::nanoseconds materialization_deadline_margin = std::chrono::seconds(30);
};

class IntentService {
 public:
  IntentService(std::shared_ptr<ports::TargetReader> reader, std::shared_ptr<ports::RepoAdmission> admission,
                std::shared_ptr<ports::TargetWriter> writer, std::shared_ptr<ports::PolicyProvider> policy,
                std::shared_ptr<ports::IdempotencyStore> store, IntentServiceConfig config, ServiceEnvironment env);

  core::EvidenceResult SubmitIntentWithKey(const Context& ctx, std::string_view body,
                                           std::string_view caller_idempotency_key) const;

  bool enable_write_set_materialization() const { return enable_write_set_materialization_; }

  // Shared by the pipelines.
  Status admitRepo(const Context& ctx, const core::StructuredIntent& intent) const;
  Status validateDependencies() const;
  Status validateWriteSetDryRunDependencies() const;
  void recordGatewayActivityBestEffort(const Context& ctx, std::string_view operation, std::string_view target_repo,
                                       const core::EvidenceResult& evidence) const;
  core::EvidenceResult returnWithStructuredActivity(const Context& ctx, std::string_view operation,
                                                    std::string_view target_repo, core::EvidenceResult evidence) const;
  std::string newRequestID() const;
  std::chrono::nanoseconds idempotencyTTL() const;
  core::UTCTime now() const { return env_.now(); }

  // Confirmation of what was materialized, and the answers from stored write-set records.
  MaterializationVerification verifyMaterialization(const Context& ctx,
                                                    const core::MaterializationVerificationRequest& request) const;
  core::EvidenceResult evaluateExistingWriteSetState(const Context& ctx, const core::WriteSetRecord& record) const;
  core::EvidenceResult evaluateCompletedWriteSetRecord(const Context& ctx, const core::WriteSetRecord& record,
                                                       core::EvidenceResult evidence) const;

 private:
  // The three pipelines, each in its own source file.
  core::EvidenceResult submitSingleWrite(const Context& ctx, const core::StructuredIntent& intent,
                                         core::EvidenceResult evidence, std::string_view caller_key) const;
  core::EvidenceResult submitWriteSet(const Context& ctx, const core::StructuredIntent& intent,
                                      core::EvidenceResult evidence) const;
  core::EvidenceResult submitFollowUp(const Context& ctx, const core::StructuredIntent& intent,
                                      core::EvidenceResult evidence) const;

  // Follow-up stages: remembered refusals, the submit scope, the policy bound to the
  // parent write set, the per-change checks and the confirmation of the new head.
  followUpRejectedAttemptContext prepareFollowUpRejectedAttempt(const Context& ctx,
                                                                const core::StructuredIntent& intent) const;
  std::pair<core::EvidenceResult, bool> throttledFollowUpRejectedAttempts(const Context& ctx,
                                                                          const followUpRejectedAttemptContext& attempt,
                                                                          const core::StructuredIntent& intent,
                                                                          core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> repeatedFollowUpRejectedAttempt(const Context& ctx,
                                                                        const followUpRejectedAttemptContext& attempt,
                                                                        const core::StructuredIntent& intent,
                                                                        core::EvidenceResult evidence) const;
  core::EvidenceResult recordFollowUpRejectedAttempt(const Context& ctx, const followUpRejectedAttemptContext& attempt,
                                                     const core::StructuredIntent& intent,
                                                     core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> validateFollowUpSubmitScope(
      const Context& ctx, const core::StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
      core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> loadFollowUpParentPolicyBinding(
      const Context& ctx, const core::StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
      core::EvidenceResult evidence, followUpPolicyBinding& binding) const;
  std::pair<core::EvidenceResult, bool> validateFollowUpPolicy(const Context& ctx, const core::StructuredIntent& intent,
                                                               followUpPolicyBinding& binding,
                                                               core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> validateFollowUpReadState(const Context& ctx,
                                                                  const core::StructuredIntent& intent,
                                                                  const followUpPolicyBinding& binding,
                                                                  core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> revalidateFollowUpPolicySnapshot(const Context& ctx,
                                                                         const core::StructuredIntent& intent,
                                                                         const followUpPolicyBinding& binding,
                                                                         core::EvidenceResult evidence) const;
  core::MaterializationVerification verifyFollowUpMaterialization(const Context& ctx,
                                                                  const core::StructuredIntent& intent,
                                                                  const core::ParentPullRequestValidationResult& parent,
                                                                  std::string_view new_head) const;

  // Single-write stages and the storing and publication of their outcomes.
  struct SingleWriteOutcome;
  SingleWriteOutcome runSingleWriteFromLookup(const Context& ctx, const core::StructuredIntent& intent,
                                              core::EvidenceResult evidence, const std::string& idempotency_key,
                                              std::string_view caller_key, const std::string& intent_hash) const;
  // Write-set stages: admission without effect, then materialization with its record.
  std::tuple<writeSetAdmission, core::EvidenceResult, bool> admitWriteSetInMemory(const Context& ctx,
                                                                                  const core::StructuredIntent& intent,
                                                                                  core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> validateWriteSetReadState(const Context& ctx,
                                                                  const std::vector<writeSetChangeContext>& changes,
                                                                  const core::StructuredIntent& intent,
                                                                  core::EvidenceResult evidence) const;
  // Releases effect_lock once the pending record is saved.
  core::EvidenceResult executeWriteSetMaterialization(const Context& ctx, const core::StructuredIntent& intent,
                                                      writeSetAdmission admission,
                                                      KeyedMutex::Guard& effect_lock) const;
  std::pair<core::EvidenceResult, bool> validateReadState(const Context& ctx, const core::StructuredIntent& intent,
                                                          core::EvidenceResult evidence) const;
  core::EvidenceResult addOpenPRContextWarnings(const Context& ctx,
                                                const std::shared_ptr<ports::IdempotencyStore>& store,
                                                const core::StructuredIntent& intent,
                                                core::EvidenceResult evidence) const;
  core::EvidenceResult verifySingleFileReuse(const Context& ctx, const core::StructuredIntent& intent,
                                             core::EvidenceResult evidence) const;
  core::EvidenceResult storeSingleWriteResult(const Context& ctx, ports::IdempotencyStore& store,
                                              std::string_view idempotency_key, std::string_view caller_key,
                                              const StoredResultBundle& bundle) const;
  // Null when a materialization may start now; else why not (the context is done, or
  // too little of its deadline is left).
  Error MaterializationStartBlocker(const Context& ctx) const;
  core::EvidenceResult publishVerdictBestEffort(const Context& ctx, std::string_view intent_hash,
                                                const core::StructuredIntent& intent,
                                                core::EvidenceResult evidence) const;
  Status tryPublishVerdict(const Context& ctx, std::string_view intent_hash, const core::StructuredIntent& intent,
                           const core::EvidenceResult& evidence) const;

  std::shared_ptr<ports::TargetReader> reader_;
  std::shared_ptr<ports::RepoAdmission> admission_;
  std::shared_ptr<ports::TargetWriter> writer_;
  std::shared_ptr<ports::PolicyProvider> policy_;
  std::shared_ptr<ports::IdempotencyStore> store_;
  bool enable_write_set_materialization_ = false;
  std::chrono::nanoseconds materialization_deadline_margin_;
  ServiceEnvironment env_;
  // Two submissions under one idempotency key, or of one requested effect, never run
  // from their lookups to the store at the same time, so neither acts on GitHub
  // unseen by the other. Shared by the pipelines that act on GitHub.
  std::shared_ptr<SubmissionLocks> submission_locks_ = std::make_shared<SubmissionLocks>();
};

// Reads ENABLE_WRITE_SET_MATERIALIZATION once and builds the service. Any port may be null.
std::shared_ptr<IntentService> NewIntentService(std::shared_ptr<ports::TargetReader> reader,
                                                std::shared_ptr<ports::TargetWriter> writer,
                                                std::shared_ptr<ports::PolicyProvider> policy,
                                                std::shared_ptr<ports::IdempotencyStore> store,
                                                std::shared_ptr<ports::RepoAdmission> admission,
                                                ServiceEnvironment env = ServiceEnvironment::System());
std::shared_ptr<IntentService> NewIntentServiceWithConfig(std::shared_ptr<ports::TargetReader> reader,
                                                          std::shared_ptr<ports::TargetWriter> writer,
                                                          std::shared_ptr<ports::PolicyProvider> policy,
                                                          std::shared_ptr<ports::IdempotencyStore> store,
                                                          std::shared_ptr<ports::RepoAdmission> admission,
                                                          IntentServiceConfig config,
                                                          ServiceEnvironment env = ServiceEnvironment::System());

// ENABLE_WRITE_SET_MATERIALIZATION trimmed and lower-cased is "1" or "true".
bool enableWriteSetMaterializationFromEnv(const ServiceEnvironment& env);
// CORVANE_IDEMPOTENCY_TTL_HOURS as a positive number of hours, else 24 hours.
std::chrono::nanoseconds idempotencyTTLFromEnv(const ServiceEnvironment& env);

// Finds nothing and stores nothing: the single write's store when the service has none.
class noopIdempotencyStore final : public ports::IdempotencyStore {
 public:
  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context&, const core::IdempotencyKey&) override {
    return std::optional<core::IdempotencyRecord>();
  }
  Status RecordExecution(const Context&, const core::IdempotencyRecord&) override { return {}; }
};

}  // namespace gw::app

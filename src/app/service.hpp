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
  // The same, freeing the body once the intent is read: a body of up to 5 MiB
  // need not stay beside its decoded payload while GitHub is called.
  core::EvidenceResult SubmitOwnedIntentWithKey(const Context& ctx, std::string body,
                                                std::string_view caller_idempotency_key) const;

  bool EnableWriteSetMaterialization() const { return enable_write_set_materialization_; }

  // Shared by the pipelines.
  Status AdmitRepo(const Context& ctx, const core::StructuredIntent& intent) const;
  Status ValidateDependencies() const;
  Status ValidateWriteSetDryRunDependencies() const;
  void RecordGatewayActivityBestEffort(const Context& ctx, std::string_view operation, std::string_view target_repo,
                                       const core::EvidenceResult& evidence) const;
  core::EvidenceResult ReturnWithStructuredActivity(const Context& ctx, std::string_view operation,
                                                    std::string_view target_repo, core::EvidenceResult evidence) const;
  std::string NewRequestID() const;
  std::chrono::nanoseconds IdempotencyTTL() const;
  core::UTCTime Now() const { return env_.now(); }

  // Confirmation of what was materialized, and the answers from stored write-set records.
  core::MaterializationVerification VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) const;
  core::EvidenceResult EvaluateExistingWriteSetState(const Context& ctx, const core::WriteSetRecord& record) const;
  core::EvidenceResult EvaluateCompletedWriteSetRecord(const Context& ctx, const core::WriteSetRecord& record,
                                                       core::EvidenceResult evidence) const;

 private:
  core::EvidenceResult Submit(const Context& ctx, std::string_view caller_idempotency_key,
                              const std::function<Result<core::StructuredIntent>()>& parse) const;
  // The three pipelines, each in its own source file.
  core::EvidenceResult SubmitSingleWrite(const Context& ctx, const core::StructuredIntent& intent,
                                         core::EvidenceResult evidence, std::string_view caller_key) const;
  core::EvidenceResult SubmitWriteSet(const Context& ctx, const core::StructuredIntent& intent,
                                      core::EvidenceResult evidence) const;
  core::EvidenceResult SubmitFollowUp(const Context& ctx, const core::StructuredIntent& intent,
                                      core::EvidenceResult evidence) const;

  // Follow-up stages: remembered refusals, the submit scope, the policy bound to the
  // parent write set, the per-change checks and the confirmation of the new head.
  FollowUpRejectedAttemptContext PrepareFollowUpRejectedAttempt(const Context& ctx,
                                                                const core::StructuredIntent& intent) const;
  std::pair<core::EvidenceResult, bool> ThrottledFollowUpRejectedAttempts(const Context& ctx,
                                                                          const FollowUpRejectedAttemptContext& attempt,
                                                                          const core::StructuredIntent& intent,
                                                                          core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> RepeatedFollowUpRejectedAttempt(const Context& ctx,
                                                                        const FollowUpRejectedAttemptContext& attempt,
                                                                        const core::StructuredIntent& intent,
                                                                        core::EvidenceResult evidence) const;
  core::EvidenceResult RecordFollowUpRejectedAttempt(const Context& ctx, const FollowUpRejectedAttemptContext& attempt,
                                                     const core::StructuredIntent& intent,
                                                     core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> ValidateFollowUpSubmitScope(
      const Context& ctx, const core::StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
      core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> LoadFollowUpParentPolicyBinding(
      const Context& ctx, const core::StructuredIntent& intent, const core::ParentPullRequestValidationResult& parent,
      core::EvidenceResult evidence, FollowUpPolicyBinding& binding) const;
  std::pair<core::EvidenceResult, bool> ValidateFollowUpPolicy(const Context& ctx, const core::StructuredIntent& intent,
                                                               FollowUpPolicyBinding& binding,
                                                               core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> ValidateFollowUpReadState(const Context& ctx,
                                                                  const core::StructuredIntent& intent,
                                                                  const FollowUpPolicyBinding& binding,
                                                                  core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> RevalidateFollowUpPolicySnapshot(const Context& ctx,
                                                                         const core::StructuredIntent& intent,
                                                                         const FollowUpPolicyBinding& binding,
                                                                         core::EvidenceResult evidence) const;
  core::MaterializationVerification VerifyFollowUpMaterialization(const Context& ctx,
                                                                  const core::StructuredIntent& intent,
                                                                  const core::ParentPullRequestValidationResult& parent,
                                                                  std::string_view new_head) const;

  // Single-write stages and the storing and publication of their outcomes.
  struct SingleWriteOutcome;
  SingleWriteOutcome RunSingleWriteFromLookup(const Context& ctx, const core::StructuredIntent& intent,
                                              core::EvidenceResult evidence, const std::string& idempotency_key,
                                              std::string_view caller_key, const std::string& intent_hash) const;
  // Write-set stages: admission without effect, then materialization with its record.
  std::tuple<WriteSetAdmission, core::EvidenceResult, bool> AdmitWriteSetInMemory(const Context& ctx,
                                                                                  const core::StructuredIntent& intent,
                                                                                  core::EvidenceResult evidence) const;
  std::pair<core::EvidenceResult, bool> ValidateWriteSetReadState(const Context& ctx,
                                                                  const std::vector<WriteSetChangeContext>& changes,
                                                                  const core::StructuredIntent& intent,
                                                                  core::EvidenceResult evidence) const;
  // Releases effect_lock once the pending record is saved.
  core::EvidenceResult ExecuteWriteSetMaterialization(const Context& ctx, const core::StructuredIntent& intent,
                                                      WriteSetAdmission admission,
                                                      KeyedMutex::Guard& effect_lock) const;
  std::pair<core::EvidenceResult, bool> ValidateReadState(const Context& ctx, const core::StructuredIntent& intent,
                                                          core::EvidenceResult evidence) const;
  core::EvidenceResult AddOpenPRContextWarnings(const Context& ctx,
                                                const std::shared_ptr<ports::IdempotencyStore>& store,
                                                const core::StructuredIntent& intent,
                                                core::EvidenceResult evidence) const;
  core::EvidenceResult VerifySingleFileReuse(const Context& ctx, const core::StructuredIntent& intent,
                                             core::EvidenceResult evidence) const;
  core::EvidenceResult StoreSingleWriteResult(const Context& ctx, ports::IdempotencyStore& store,
                                              std::string_view idempotency_key, std::string_view caller_key,
                                              StoredResultBundle bundle) const;
  // Null when a materialization may start now; else why not (the context is done, or
  // too little of its deadline is left).
  Error MaterializationStartBlocker(const Context& ctx) const;
  core::EvidenceResult PublishVerdictBestEffort(const Context& ctx, std::string_view intent_hash,
                                                const core::StructuredIntent& intent,
                                                core::EvidenceResult evidence) const;
  Status TryPublishVerdict(const Context& ctx, std::string_view intent_hash, const core::StructuredIntent& intent,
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
bool EnableWriteSetMaterializationFromEnv(const ServiceEnvironment& env);
// CORVANE_IDEMPOTENCY_TTL_HOURS as a positive number of hours, else 24 hours.
std::chrono::nanoseconds IdempotencyTTLFromEnv(const ServiceEnvironment& env);

// Finds nothing and stores nothing: the single write's store when the service has none.
class NoopIdempotencyStore final : public ports::IdempotencyStore {
 public:
  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context&, const core::IdempotencyKey&) override {
    return std::optional<core::IdempotencyRecord>();
  }
  Status RecordExecution(const Context&, const core::IdempotencyRecord&) override { return {}; }
};

}  // namespace gw::app

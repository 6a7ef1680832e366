/*
 * Declares abstract interfaces that separate the admission logic from its adapters, with failures
 * carried in Result or Status and a Context passed to each call. The main ports are held as shared
 * pointers, while optional abilities are separate interfaces that an adapter may inherit as well.
 * Capability finds such an ability by a run-time cast on the port object, so a caller must be
 * ready for null and choose its own fallback. Record lookups return an optional inside a Result,
 * which keeps a failed lookup apart from one that found nothing.
 */
#pragma once
// The ports through which the admission service reaches the repository, GitHub,
// the policy file and the state store, and the optional capabilities it looks
// for on the store and the writer at run time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/activity_cursor.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "core/types.hpp"

namespace gw::app {

class TargetReader {
 public:
  virtual ~TargetReader() = default;
  virtual Result<std::string> FetchSnapshot(const Context& ctx, std::string_view target_repo,
                                            std::string_view branch) = 0;
  // The ref may be a commit rather than a branch: the follow-up checks pass the parent's expected
  // head here. Callers expect a missing path to show as exists being false, and take an error to
  // mean that the read itself failed.
  virtual Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view target_repo,
                                                      std::string_view ref, std::string_view file_path) = 0;
};

class TargetWriter {
 public:
  virtual ~TargetWriter() = default;
  virtual Result<core::MaterializationRef> MaterializeChange(const Context& ctx,
                                                             const core::AdmittedChange& change) = 0;
  // The request carries the parent head the caller validated, and the caller looks for a
  // core::MaterializationConflictError to tell a moved head from other failures.
  virtual Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) = 0;
  virtual Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) = 0;
  virtual Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent,
                                const core::EvidenceResult& evidence, std::string_view intent_hash) = 0;
  virtual Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                               const core::FollowUpPullRequestBodyUpdateRequest& request) = 0;
};

class PolicyProvider {
 public:
  virtual ~PolicyProvider() = default;
  // The snapshot hash ties the policy to one state of the branch. The follow-up code first checks
  // that the branch still stands at that snapshot, then asks for the policy.
  virtual Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view target_repo,
                                          std::string_view target_branch, std::string_view snapshot_hash) = 0;
};

class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;
  virtual Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context& ctx,
                                                                      const core::IdempotencyKey& key) = 0;
  virtual Status RecordExecution(const Context& ctx, const core::IdempotencyRecord& record) = 0;
};

class RepoAdmission {
 public:
  virtual ~RepoAdmission() = default;
  // No error means admitted.
  virtual Status AdmitRepo(const Context& ctx, std::string_view target_repo) = 0;
};

// Filled by the store: other admitted single writes with an open pull request on the
// same repository, branch and base snapshot.
struct OpenPRContext {
  bool has_base_sibling_pr = false;
  bool has_same_path_pr = false;
  bool operator==(const OpenPRContext&) const = default;
};

// Optional capabilities of the store port.
class RequestedEffectLookup {
 public:
  virtual ~RequestedEffectLookup() = default;
  virtual Result<std::optional<core::IdempotencyRecord>> FindExistingByRequestedEffectHash(
      const Context& ctx, std::string_view requested_effect_hash) = 0;
};

class IntentMetadataRecorder {
 public:
  virtual ~IntentMetadataRecorder() = default;
  virtual Status RecordExecutionDetailed(const Context& ctx, const core::IdempotencyRecord& record,
                                         const core::StructuredIntent& intent) = 0;
};

class WriteSetStateLookup {
 public:
  virtual ~WriteSetStateLookup() = default;
  virtual Result<std::optional<core::WriteSetRecord>> GetWriteSetRecordByRequestedEffectHash(
      const Context& ctx, std::string_view requested_effect_hash) = 0;
};

class GatewayActivityRecorder {
 public:
  virtual ~GatewayActivityRecorder() = default;
  virtual Status RecordGatewayActivity(const Context& ctx, const core::GatewayActivity& activity) = 0;
};

// Memory of refused follow-ups. Callers pass the time in, so the cleanup and the count or lookup
// that follows it agree on what has expired.
class RejectedAttemptStore {
 public:
  virtual ~RejectedAttemptStore() = default;
  virtual Status CleanupExpiredRejectedAttempts(const Context& ctx, core::UTCTime now) = 0;
  // Gives counts by caller key, by repository and by parent pull request; the caller compares each
  // with its own limit.
  virtual Result<core::RejectedAttemptThrottleCounts> CountActiveRejectedAttempts(const Context& ctx,
                                                                                  std::string_view caller_key_hash,
                                                                                  std::string_view target_repo,
                                                                                  int64_t parent_pr_number,
                                                                                  core::UTCTime now) = 0;
  virtual Result<std::optional<core::RejectedAttemptRecord>> FindActiveRejectedAttempt(
      const Context& ctx, std::string_view fingerprint_hash, core::UTCTime now) = 0;
  // Also called with a record that FindActiveRejectedAttempt has just returned, to count a repeat,
  // so an implementation must accept a fingerprint it already holds.
  virtual Status RecordRejectedAttempt(const Context& ctx, const core::RejectedAttemptRecord& record,
                                       core::UTCTime now) = 0;
};

class ParentWriteSetRecordLookup {
 public:
  virtual ~ParentWriteSetRecordLookup() = default;
  // The repository goes with the number because pull request numbers are unique only within a
  // repository.
  virtual Result<std::optional<core::WriteSetRecord>> GetWriteSetRecordByPullRequestNumber(
      const Context& ctx, std::string_view target_repo, int64_t pull_request_number) = 0;
};

// One status transition with the details that go with it. The expected current status is in from,
// so of two callers attempting the same transition from the same state only one is told it
// succeeded.
struct WriteSetStatusSwap {
  int64_t record_id = 0;
  core::MaterializationStatus from;
  core::MaterializationStatus to;
  std::string failure_stage;
  std::string failure_reason;
  std::string created_branch;
  std::string head_commit;
  int64_t pull_request_number = 0;
  std::string pull_request_url;
};

class WriteSetMaterializationStore {
 public:
  virtual ~WriteSetMaterializationStore() = default;
  // True when the record was in `from` and is now in `to`.
  virtual Result<bool> CompareAndSwapWriteSetMaterializationStatus(const Context& ctx,
                                                                   const WriteSetStatusSwap& swap) = 0;
  virtual Result<int64_t> SaveWriteSetRecordWithItems(const Context& ctx, const core::WriteSetRecord& record,
                                                      const std::vector<core::WriteSetRecordItem>& items) = 0;
};

class OpenPRContextLookup {
 public:
  virtual ~OpenPRContextLookup() = default;
  virtual Result<OpenPRContext> FindOpenPRContext(const Context& ctx, std::string_view target_repo,
                                                  std::string_view target_branch, std::string_view base_sha,
                                                  std::string_view requested_effect_hash,
                                                  std::string_view file_path) = 0;
};

// Optional capabilities of the writer port.
class MaterializationVerifier {
 public:
  virtual ~MaterializationVerifier() = default;
  virtual Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) = 0;
};

// Used twice by a follow-up: before the write with the expected parent head, and after it with the
// new head.
class ParentPullRequestValidator {
 public:
  virtual ~ParentPullRequestValidator() = default;
  virtual Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& request) = 0;
};

// Everything the service may ask of a GitHub adapter: the three ports and both writer
// capabilities. A decorator of an adapter derives from this, so the compiler refuses
// one that forgets to forward a capability.
class GitHubPorts : public TargetReader,
                    public TargetWriter,
                    public PolicyProvider,
                    public MaterializationVerifier,
                    public ParentPullRequestValidator {};

// The capability `C` of a port object, or null when the port is absent or lacks it.
template <class C, class P>
C* Capability(const std::shared_ptr<P>& port) {
  // The cast works on the object's real type, so C need not be related to P: a store held as
  // IdempotencyStore that also derives from RejectedAttemptStore yields the latter. The pointer
  // does not own the object and is valid only while a shared pointer keeps it alive.
  return port ? dynamic_cast<C*>(port.get()) : nullptr;
}

}  // namespace gw::app

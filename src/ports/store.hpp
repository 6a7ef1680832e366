#pragma once
// The state store as the admission service sees it: the idempotency store port
// and the optional capabilities the service looks for on it at run time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity_cursor.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"

namespace gw::ports {

class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;
  virtual Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context& ctx,
                                                                      const core::IdempotencyKey& key) = 0;
  virtual Status RecordExecution(const Context& ctx, const core::IdempotencyRecord& record) = 0;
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

// The newest unexpired single-write record of this requested effect, under any key
// and in any status, whose materialization began (a branch of it may exist): the
// same change continues its branch and pull request.
class BegunAttemptLookup {
 public:
  virtual ~BegunAttemptLookup() = default;
  virtual Result<std::optional<core::IdempotencyRecord>> FindBegunAttemptByRequestedEffectHash(
      const Context& ctx, std::string_view requested_effect_hash) = 0;
};

// The three records a single write looks up before it admits, read together:
// the record under the key (FindExisting), the admitted record of the requested
// effect (RequestedEffectLookup) and its begun attempt (BegunAttemptLookup),
// each as that lookup answers. Each slot carries its own failure (a stored
// record that does not decode), so a slot the write never reads decides nothing.
struct SingleWriteRecords {
  Result<std::optional<core::IdempotencyRecord>> own;
  Result<std::optional<core::IdempotencyRecord>> admitted;
  Result<std::optional<core::IdempotencyRecord>> begun;
};

class SingleWriteRecordsLookup {
 public:
  virtual ~SingleWriteRecordsLookup() = default;
  virtual SingleWriteRecords FindSingleWriteRecords(const Context& ctx, const core::IdempotencyKey& key,
                                                    std::string_view requested_effect_hash) = 0;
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

class RejectedAttemptStore {
 public:
  virtual ~RejectedAttemptStore() = default;
  virtual Status CleanupExpiredRejectedAttempts(const Context& ctx, core::UTCTime now) = 0;
  virtual Result<core::RejectedAttemptThrottleCounts> CountActiveRejectedAttempts(const Context& ctx,
                                                                                  std::string_view caller_key_hash,
                                                                                  std::string_view target_repo,
                                                                                  int64_t parent_pr_number,
                                                                                  core::UTCTime now) = 0;
  virtual Result<std::optional<core::RejectedAttemptRecord>> FindActiveRejectedAttempt(
      const Context& ctx, std::string_view fingerprint_hash, core::UTCTime now) = 0;
  virtual Status RecordRejectedAttempt(const Context& ctx, const core::RejectedAttemptRecord& record,
                                       core::UTCTime now) = 0;
};

class ParentWriteSetRecordLookup {
 public:
  virtual ~ParentWriteSetRecordLookup() = default;
  virtual Result<std::optional<core::WriteSetRecord>> GetWriteSetRecordByPullRequestNumber(
      const Context& ctx, std::string_view target_repo, int64_t pull_request_number) = 0;
};

struct WriteSetStatusSwap {
  int64_t record_id = 0;
  core::MaterializationStatusValue from;
  // When set, the record must also still carry this update time (as stored, to the
  // millisecond): of two movers that read the same record, only one swaps it.
  core::UTCTime from_updated_at{};
  core::MaterializationStatusValue to;
  std::string failure_stage;
  std::string failure_reason;
  std::string created_branch;
  std::string head_commit;
  int64_t pull_request_number = 0;
  std::string pull_request_url;
  // When set, the record's snapshot and artifact binding become these: a takeover
  // that made the branch at another snapshot than the one first recorded.
  std::string snapshot_hash;
  std::string artifact_binding_hash;
  // When set, the record's items become these in the same transaction as the move:
  // a takeover's intent read its paths at its own snapshot.
  std::optional<std::vector<core::WriteSetRecordItem>> items;
  // The next action of the answer that moved the record (the feed shows it).
  std::string required_next_action;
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

}  // namespace gw::ports

#pragma once
// The state store: every persistent record of the service in one SQLite file,
// reached through a write pool of one connection and a read pool of up to eight.
// Safe for concurrent use; keeps no cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/apikey.hpp"
#include "core/activity_cursor.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/text.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"
#include "store/sqlite.hpp"

namespace gw::store {

// "sqlite store is not configured"
const Error& ErrNotConfigured();

// Whether other open pull requests of the service start from the same base.
using ports::OpenPRContext;

using Clock = std::function<core::UTCTime()>;

struct Options {
  // The wall clock of "now"; tests inject their own.
  Clock now;
};

class Store;

// One audit event of an idempotency record. ID and IdempotencyRecordID are filled
// when read and ignored when recorded.
struct AuditEvent {
  int64_t id = 0;
  int64_t idempotency_record_id = 0;
  std::string event_type;
  std::string message;
  std::string details_json;  // any JSON value; "{}" when none is given
  core::UTCTime created_at;  // the zero time means now when recorded
};

// Opens (creating when missing) and migrates the database at path.
Result<std::shared_ptr<Store>> NewSQLiteStore(std::string_view path);
Result<std::shared_ptr<Store>> NewSQLiteStore(std::string_view path, Options options);

// The key writes of Store::InAPIKeyTransaction, on its transaction's connection.
class APIKeyTransaction {
 public:
  APIKeyTransaction(sqlite::Conn& conn, int64_t now_ms) : conn_(conn), now_(now_ms) {}
  Result<auth::RepositoryRecord> UpsertRepository(const Context& ctx, const auth::RepositoryRecord& repo);
  Result<auth::APIKeyRecord> UpsertAPIKey(const Context& ctx, const auth::APIKeyRecord& key);
  Status UpsertAPIKeyRepositoryGrant(const Context& ctx, const auth::RepositoryGrant& grant);

 private:
  sqlite::Conn& conn_;
  int64_t now_;
};

// The store offers the admission service its port and every capability it keeps
// records for, and the authorizer its snapshot loads.
class Store final : public ports::IdempotencyStore,
                    public ports::RequestedEffectLookup,
                    public ports::BegunAttemptLookup,
                    public ports::SingleWriteRecordsLookup,
                    public ports::IntentMetadataRecorder,
                    public ports::OpenPRContextLookup,
                    public ports::RejectedAttemptStore,
                    public ports::WriteSetStateLookup,
                    public ports::ParentWriteSetRecordLookup,
                    public ports::WriteSetMaterializationStore,
                    public ports::GatewayActivityRecorder,
                    public auth::SnapshotLoader {
 public:
  static constexpr int kReadPoolSize = 8;
  static constexpr int kBusyTimeoutMillis = 5000;

  // An unconfigured store: every operation fails with ErrNotConfigured.
  Store() = default;
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the read pool, then the write pool, once; both failures joined.
  Error Close();
  Status CheckHealth(const Context& ctx);

  // Idempotency records of single writes.
  Status RecordExecution(const Context& ctx, const core::IdempotencyRecord& record) override;
  Status RecordExecutionDetailed(const Context& ctx, const core::IdempotencyRecord& record,
                                 const core::StructuredIntent& intent) override;
  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context& ctx,
                                                              const core::IdempotencyKey& key) override;
  Result<std::optional<core::IdempotencyRecord>> FindExistingByRequestedEffectHash(const Context& ctx,
                                                                                   std::string_view hash) override;
  Result<std::optional<core::IdempotencyRecord>> FindBegunAttemptByRequestedEffectHash(const Context& ctx,
                                                                                       std::string_view hash) override;
  ports::SingleWriteRecords FindSingleWriteRecords(const Context& ctx, const core::IdempotencyKey& key,
                                                   std::string_view requested_effect_hash) override;
  Result<OpenPRContext> FindOpenPRContext(const Context& ctx, std::string_view target_repo,
                                          std::string_view target_branch, std::string_view base_sha,
                                          std::string_view requested_effect_hash, std::string_view file_path) override;
  // The row id of the record stored under key, expired or not (audit events hang off it).
  Result<int64_t> LookupRecordID(const Context& ctx, std::string_view key);

  // Runner keys, repositories and grants.
  Result<std::vector<auth::APIKeyRecord>> LoadAPIKeys(const Context& ctx) override;
  Result<std::vector<auth::RepositoryRecord>> LoadRepositories(const Context& ctx) override;
  Result<std::vector<auth::RepositoryGrant>> LoadAPIKeyRepositoryGrants(const Context& ctx) override;
  Result<auth::RepositoryRecord> UpsertRepository(const Context& ctx, const auth::RepositoryRecord& repo);
  Result<auth::APIKeyRecord> UpsertAPIKey(const Context& ctx, const auth::APIKeyRecord& key);
  Status UpsertAPIKeyRepositoryGrant(const Context& ctx, const auth::RepositoryGrant& grant);
  // Runs body on one write transaction and commits only when it succeeds, so the
  // repository, a key and its grant are stored together or not at all.
  Status InAPIKeyTransaction(const Context& ctx, const std::function<Status(APIKeyTransaction&)>& body);

  // Fingerprinted refused follow-ups. A zero `now` means the current time.
  Result<std::optional<core::RejectedAttemptRecord>> FindActiveRejectedAttempt(const Context& ctx,
                                                                               std::string_view fingerprint,
                                                                               core::UTCTime now) override;
  Result<core::RejectedAttemptThrottleCounts> CountActiveRejectedAttempts(const Context& ctx,
                                                                          std::string_view caller_key_hash,
                                                                          std::string_view target_repo,
                                                                          int64_t parent_pr_number,
                                                                          core::UTCTime now) override;
  Status RecordRejectedAttempt(const Context& ctx, const core::RejectedAttemptRecord& record,
                               core::UTCTime now) override;
  Status CleanupExpiredRejectedAttempts(const Context& ctx, core::UTCTime now) override;

  // Write-set records and their items; statuses move only along the transition table.
  Result<int64_t> SaveWriteSetRecordWithItems(const Context& ctx, const core::WriteSetRecord& record,
                                              const std::vector<core::WriteSetRecordItem>& items) override;
  Result<int64_t> SaveWriteSetRecord(const Context& ctx, const core::WriteSetRecord& record);
  // Replaces every item of the record, in one transaction.
  Status SaveWriteSetItems(const Context& ctx, int64_t record_id, const std::vector<core::WriteSetRecordItem>& items);
  Result<std::optional<core::WriteSetRecord>> GetWriteSetRecordByID(const Context& ctx, int64_t id);
  // The newest record (by update time, then id) with that hash.
  Result<std::optional<core::WriteSetRecord>> GetWriteSetRecordByRequestedEffectHash(
      const Context& ctx, std::string_view requested_effect_hash) override;
  Result<std::optional<core::WriteSetRecord>> GetWriteSetRecordByPullRequestNumber(
      const Context& ctx, std::string_view target_repo, int64_t pull_request_number) override;
  Result<std::vector<core::WriteSetRecordItem>> GetWriteSetItems(const Context& ctx, int64_t record_id);
  // Records still "pending" and not updated after the cutoff, oldest first.
  Result<std::vector<core::WriteSetRecord>> ListStalePendingWriteSetRecords(const Context& ctx, core::UTCTime cutoff);
  // Moves the record from swap.from to swap.to; false when it was not in swap.from.
  Result<bool> CompareAndSwapWriteSetMaterializationStatus(const Context& ctx,
                                                           const ports::WriteSetStatusSwap& swap) override;
  // Moves the record from whatever status it holds to update.to (update.from is not
  // used). The status is read and written in one transaction, so a concurrent
  // compare-and-swap is never overwritten unseen.
  Status UpdateWriteSetMaterializationStatus(const Context& ctx, const ports::WriteSetStatusSwap& update);
  // Reclassifies an unfinished or failed record to a verdict status; keeps branch,
  // head and pull request.
  Result<bool> ReclassifyWriteSetMaterializationStatus(const Context& ctx, int64_t id,
                                                       const core::MaterializationStatusValue& expected_status,
                                                       const core::MaterializationStatusValue& new_status,
                                                       std::string_view failure_stage, std::string_view failure_reason);

  // Explicit activity events, and the feed merged from every source: newest
  // first without an after-cursor, oldest first after one.
  Status RecordGatewayActivity(const Context& ctx, const core::GatewayActivity& activity) override;
  Result<std::vector<core::GatewayActivity>> ListRecentGatewayActivity(const Context& ctx,
                                                                       const core::GatewayActivityQuery& query);

  // Audit events hang off an idempotency record, expired or not, and go with it.
  Status RecordAuditEvent(const Context& ctx, const core::IdempotencyKey& key, const AuditEvent& event);
  // Oldest first (then by row id); empty for a blank key or one without a record.
  Result<std::vector<AuditEvent>> ListAuditEvents(const Context& ctx, const core::IdempotencyKey& key);

  // The absolute path of the database file.
  const std::string& Path() const { return path_; }

  // Reaches the pools (store/internal/helpers.hpp).
  struct Internal;

 private:
  friend Result<std::shared_ptr<Store>> NewSQLiteStore(std::string_view path, Options options);

  // Common checks: the context, then the pool the operation needs.
  Result<sqlite::Lease> ReadLease(const Context& ctx);
  Result<sqlite::Lease> WriteLease(const Context& ctx);
  Status Check(const Context& ctx, bool write) const;
  int64_t NowMillis() const;

  Status Migrate(const Context& ctx);
  Status MigrateExistingSchema(const Context& ctx);
  Status BackfillRequestedEffectHashes(const Context& ctx, sqlite::Conn& write_conn);

  Status RecordExecutionImpl(const Context& ctx, const core::StructuredIntent* intent,
                             const core::IdempotencyRecord& record);
  // sql: a whole-record lookup (RecordQuery in idempotency_records.cpp).
  Result<std::optional<core::IdempotencyRecord>> FindRecord(const Context& ctx, std::string_view sql,
                                                            const sqlite::Args& args);
  Result<std::optional<core::WriteSetRecord>> QueryWriteSetRecord(const Context& ctx, std::string_view where_order,
                                                                  const sqlite::Args& args);
  Result<bool> UpdateWriteSetMaterializationStatusImpl(const Context& ctx, const ports::WriteSetStatusSwap& swap,
                                                       bool compare);

  std::string path_;
  std::shared_ptr<sqlite::Pool> read_db_;
  std::shared_ptr<sqlite::Pool> write_db_;
  std::once_flag close_once_;
  Clock now_;
};

}  // namespace gw::store

// Write-set records and their items, and the state machine of a record's
// materialization status.

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "core/gocompat.hpp"
#include "core/operation.hpp"
#include "core/record_status.hpp"
#include "core/text.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"

namespace gw::store {

namespace {

using sqlite::NullableInt;
using sqlite::NullableString;

using core::Trimmed;

using core::MaterializationStatus;
using core::MaterializationStatusValue;

// A set of materialization statuses.
class StatusSet {
 public:
  // Sets one bit per listed status, so listing a status twice changes nothing and an empty list
  // gives a set that contains nothing. Being constexpr, it lets the tables below be built during
  // constant evaluation.
  constexpr StatusSet(std::initializer_list<MaterializationStatus> statuses) {
    for (MaterializationStatus s : statuses) bits_ |= Bit(s);
  }
  constexpr bool Contains(MaterializationStatus s) const { return (bits_ & Bit(s)) != 0; }

 private:
  // The enumerator's number is the bit position: a status numbered 3 gets 1 << 3 = 8, and a set of
  // the statuses numbered 1 and 3 is 2 | 8 = 10. The numbers serve only this in-memory mask; the
  // database holds the status texts, so renumbering the enum does not touch stored rows.
  static constexpr uint32_t Bit(MaterializationStatus s) { return uint32_t{1} << static_cast<unsigned>(s); }
  uint32_t bits_ = 0;
};
// Shifting a 32-bit value by 32 or more is undefined, so status numbers must stay below 32.
// Testing kOther covers the whole enum only while it stays the last enumerator; a new status
// belongs before it.
static_assert(static_cast<unsigned>(MaterializationStatus::kOther) < 32);

// The state machine: the statuses a record may move to from each status. The
// statuses it lists are also those a record may be saved with; an empty status
// (read as "none" before any lookup) and a text outside the set have no moves.
constexpr std::optional<StatusSet> MovesFrom(MaterializationStatus from) {
  using enum MaterializationStatus;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a status added to the enum but not placed here.
  switch (from) {
    case kNone:
      // Work has to pass through "pending" first: none -> completed is refused. Each supported
      // status also lists itself, so writing the same status again, for instance to refresh the
      // failure fields, is a legal move.
      return StatusSet{kNone, kPending};
    case kPending:
      // "none" is missing on purpose of the table: once a record is pending, no move in this table
      // leads back to "none".
      return StatusSet{kPending,
                       kCommitCreated,
                       kBranchCreated,
                       kPRCreated,
                       kCompleted,
                       kPartialError,
                       kFailedBeforeImpact,
                       kVerificationRequired,
                       kBranchIntegrityMismatch,
                       kEvidenceMissing,
                       kAbandoned};
    case kCommitCreated:
      // Progress may skip steps but not go back. From a created commit a record may jump straight
      // to kPRCreated, while kPRCreated -> kCommitCreated is refused. kFailedBeforeImpact is
      // absent from here on, because a commit already exists.
      return StatusSet{kCommitCreated, kBranchCreated, kPRCreated, kCompleted, kPartialError, kAbandoned};
    case kBranchCreated:
      return StatusSet{kBranchCreated, kPRCreated, kCompleted, kPartialError, kAbandoned};
    case kPRCreated:
      return StatusSet{kPRCreated, kCompleted, kPartialError, kAbandoned};
    case kCompleted:
      // Completed is final in both tables: it cannot even be abandoned, and ReclassificationsFrom
      // offers nothing for it either.
      return StatusSet{kCompleted};
    // A repeat of the write set takes over what a retry can finish: it moves the
    // record back to "pending" and carries the materialization on from GitHub. A
    // failure before impact left nothing: running it again is safe.
    case kPartialError:
    case kVerificationRequired:
    case kFailedBeforeImpact:
      // Three cases share this line, so "from" stands for the status itself. None of them may go
      // straight to kCompleted here: a partial error has to return to "pending" first, or be
      // settled through the reclassification table.
      return StatusSet{from, kPending, kAbandoned};
    // Final: what is there is for an operator.
    case kBranchIntegrityMismatch:
    case kEvidenceMissing:
      // There is no way back to "pending", so a retry cannot pick these up. Apart from being
      // abandoned, such a record leaves its status only by reclassification.
      return StatusSet{from, kAbandoned};
    case kAbandoned:
      return StatusSet{kAbandoned};
    case kEmpty:
    case kOther:
      // An empty optional is not the same as a set holding only the status itself. It marks the
      // status as unsupported, which makes ValidateWriteSetMaterializationStatusValue refuse it
      // and gives CheckMove its "not supported" text instead of "not allowed".
      return std::nullopt;
  }
  // Reached only when the enum holds a number that none of the cases names; such a value is
  // treated as unsupported too.
  return std::nullopt;
}

// A record's status reclassified after a fresh look at GitHub: from the statuses
// that may hide a finished or a broken materialization, to one of the verdicts.
constexpr std::optional<StatusSet> ReclassificationsFrom(MaterializationStatus from) {
  using enum MaterializationStatus;
  // Kept apart from MovesFrom because it allows what the normal flow forbids, such as
  // kEvidenceMissing -> kCompleted. Adding those pairs to MovesFrom instead would open them to the
  // ordinary status updates as well.
  switch (from) {
    case kCommitCreated:
    case kBranchCreated:
    case kPRCreated:
    case kPartialError:
    case kVerificationRequired:
    case kBranchIntegrityMismatch:
    case kEvidenceMissing:
      // The same four verdicts apply to each status above. Three of the verdicts are also starting
      // points, so kEvidenceMissing -> kEvidenceMissing passes and can refresh the failure fields,
      // while kPartialError -> kPartialError is refused.
      return StatusSet{kCompleted, kBranchIntegrityMismatch, kEvidenceMissing, kVerificationRequired};
    case kNone:
    case kPending:
    case kCompleted:
    case kFailedBeforeImpact:
    case kAbandoned:
    case kEmpty:
    case kOther:
      // A pending record cannot be reclassified, nor can one that was completed, abandoned or
      // failed before impact; those change through MovesFrom or not at all.
      return std::nullopt;
  }
  return std::nullopt;
}

// A move allowed by table, or the refusal naming both statuses; what is the
// step's name in the texts ("status transition", "reclassification").
Status CheckMove(std::optional<StatusSet> (*table)(MaterializationStatus), std::string_view what,
                 const MaterializationStatusValue& from, const MaterializationStatusValue& to) {
  // The table is asked by code, but the error texts below quote the status text, so an unknown
  // status shows up in the message exactly as it was given.
  const std::optional<StatusSet> moves = table(from.Code());
  if (!moves) {
    return Fail(Error::New(
        fmt::format("write_set materialization {} from {} is not supported", what, gocompat::Quote(from.Text()))));
  }
  // For example, with MovesFrom a move from kCompleted to kPending finds a set holding just
  // kCompleted and ends here, whereas a start of kOther has already been refused above.
  if (!moves->Contains(to.Code())) {
    return Fail(Error::New(fmt::format("write_set materialization {} {} -> {} is not allowed", what,
                                       gocompat::Quote(from.Text()), gocompat::Quote(to.Text()))));
  }
  return {};
}

// Whether a write-set record's operation is one this table stores.
bool HoldsWriteSet(std::string_view operation) {
  // A text that names no known operation gives an empty optional and so counts as not a write set,
  // rather than as an error.
  const std::optional<core::Operation> op = core::OperationFromFoldedText(operation);
  return op && core::IsWriteSet(*op);
}

// The checked and normalized values of a record, ready for binding. Fields that need no check
// beyond being non-blank, such as decision and request_status, are not copied here;
// InsertWriteSetRecord takes them from the original record, so both must be passed together.
struct ValidatedRecord {
  std::string operation, target_repo, target_branch, snapshot_hash, requested_effect_hash;
  MaterializationStatusValue status;
  int64_t created_ms = 0, updated_ms = 0;
};

// Works on values alone, without the database, so callers run it before they take the write
// connection. It stops at the first problem and returns that one error.
Result<ValidatedRecord> ValidateWriteSetRecord(const core::WriteSetRecord& r, int64_t now_ms) {
  ValidatedRecord v;
  // The operation is stored as given (trimmed); a blank one is a write set's.
  constexpr std::string_view kWriteSet = core::ToText(core::Operation::kWriteSet);
  v.operation = Trimmed(r.operation);
  // Tested after trimming, so an operation of only spaces also falls back to the write set text.
  if (v.operation.empty()) {
    v.operation = std::string(kWriteSet);
  } else if (!HoldsWriteSet(v.operation)) {
    return Fail(Error::New("write_set record operation must be " + gocompat::Quote(kWriteSet)));
  }
  v.target_repo = Trimmed(r.target_repo);
  v.target_branch = Trimmed(r.target_branch);
  v.snapshot_hash = Trimmed(r.snapshot_hash);
  v.requested_effect_hash = Trimmed(r.requested_effect_hash);
  // The values are already trimmed, so one made of whitespace counts as missing.
  if (v.target_repo.empty() || v.target_branch.empty() || v.snapshot_hash.empty() || v.requested_effect_hash.empty()) {
    return Fail(
        Error::New("write_set record requires target_repo, target_branch, snapshot_hash, and requested_effect_hash"));
  }
  // The columns are NOT NULL: refuse here with a clear text rather than at the insert.
  if (gocompat::TrimSpace(r.decision.Text()).empty() || gocompat::TrimSpace(r.request_status.Text()).empty()) {
    return Fail(Error::New("write_set record requires decision and request_status"));
  }
  // Has to run before the check on the next line: a blank status has no entry in the move table
  // and would be refused, while as "none" it is accepted.
  v.status = detail::NormalizeWriteSetMaterializationStatus(r.materialization_status);
  // Checks only that the status is one the table supports. There is no earlier row to move from,
  // so a record may be saved for the first time as, say, kCompleted.
  if (auto s = detail::ValidateWriteSetMaterializationStatusValue(v.status); !s) return Fail(s.error());
  // Both times get the same fallback, so a record that carries neither starts with equal created
  // and updated times.
  v.created_ms = detail::ToEpochMillisecondsOr(r.created_at, now_ms);
  v.updated_ms = detail::ToEpochMillisecondsOr(r.updated_at, now_ms);
  return v;
}

// The bound values follow the column list by position: 17 columns, 17 placeholders, 17 values. A
// new column has to be added at the same place in all three, or values land in the wrong columns.
// The caller reads the new row's id with InsertedRowID.
Status InsertWriteSetRecord(const Context& ctx, sqlite::Conn& conn, const core::WriteSetRecord& r,
                            const ValidatedRecord& v) {
  auto inserted = conn.Exec(
      ctx,
      "INSERT INTO write_set_records (operation, target_repo, target_branch, snapshot_hash, requested_effect_hash, "
      "artifact_binding_hash, decision, request_status, materialization_status, failure_stage, failure_reason, "
      "created_branch, head_commit, pr_number, pr_url, created_at_ms, updated_at_ms) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {v.operation, v.target_repo, v.target_branch, v.snapshot_hash, v.requested_effect_hash,
       NullableString(r.artifact_binding_hash), Trimmed(r.decision.Text()), Trimmed(r.request_status.Text()),
       std::string(v.status.Text()), NullableString(r.failure_stage), NullableString(r.failure_reason),
       NullableString(r.created_branch), NullableString(r.head_commit), NullableInt(r.pull_request_number),
       NullableString(r.pull_request_url), v.created_ms, v.updated_ms});
  if (!inserted) return Fail(Error::Wrap("insert write_set record", inserted.error()));
  return {};
}

// SQLite keeps the last row id per connection, so this must run on the connection that did the
// insert and before another insert on it. A failed insert leaves the previous id in place, which
// is why callers check the insert's result first.
Result<int64_t> InsertedRowID(sqlite::Conn& conn) {
  int64_t id = sqlite3_last_insert_rowid(conn.Handle());
  // SQLite reports 0 when the connection has not inserted a row yet; that becomes an error instead
  // of an id that matches no record.
  if (id <= 0) return Fail(Error::Wrap("read write_set record id", sqlite::ErrNoRows()));
  return id;
}

// Makes the given list the record's complete set of items by deleting the old rows and inserting
// the new ones. It opens no transaction itself: callers must hold one, or a failure halfway would
// leave the record with some or none of its items. An empty list just clears them.
Status ReplaceWriteSetItems(const Context& ctx, sqlite::Conn& conn, int64_t record_id,
                            const std::vector<core::WriteSetRecordItem>& items, int64_t now_ms) {
  if (auto r = conn.Exec(ctx, "DELETE FROM write_set_record_items WHERE write_set_record_id = ?", {record_id}); !r) {
    return Fail(Error::Wrap("clear existing write_set items", r.error()));
  }
  // Rows are tied to the record_id argument; the id and write_set_record_id inside an item are
  // ignored, so items read from one record can be saved under another.
  for (const auto& item : items) {
    auto r = conn.Exec(
        ctx,
        "INSERT INTO write_set_record_items (write_set_record_id, item_index, file_path, payload_hash, source_state, "
        "read_blob_sha, content_status, read_state_status, failure_code, failure_message, created_at_ms, "
        "updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {record_id, item.item_index, Trimmed(item.file_path), Trimmed(item.payload_hash), Trimmed(item.source_state),
         NullableString(item.read_blob_sha), NullableString(item.content_status),
         NullableString(item.read_state_status), NullableString(item.failure_code),
         NullableString(item.failure_message), detail::ToEpochMillisecondsOr(item.created_at, now_ms),
         detail::ToEpochMillisecondsOr(item.updated_at, now_ms)});
    // Returns at the first failing item and names its index. The deletion and the earlier inserts
    // are undone when the caller leaves without committing.
    if (!r) return Fail(Error::Wrap(fmt::format("insert write_set item {}", item.item_index), r.error()));
  }
  return {};
}

// The one list of columns for reading a record. QueryWriteSetRecord builds its SELECT from it and
// ScanWriteSetRecord looks positions up in it by name, so the order can change here without values
// being mixed up.
constexpr detail::Columns kWriteSetRecordColumns{
    "id",
    "operation",
    "target_repo",
    "target_branch",
    "snapshot_hash",
    "requested_effect_hash",
    "artifact_binding_hash",
    "decision",
    "request_status",
    "materialization_status",
    "failure_stage",
    "failure_reason",
    "created_branch",
    "head_commit",
    "pr_number",
    "pr_url",
    "created_at_ms",
    "updated_at_ms",
};

// Expects a row selected with kWriteSetRecordColumns. A column added to that list also needs a
// line here to reach the record. The record's items live in their own table and are filled in by
// QueryWriteSetRecord.
Status ScanWriteSetRecord(const sqlite::Stmt& st, core::WriteSetRecord& r) {
  constexpr const auto& c = kWriteSetRecordColumns;
  return detail::RowScan(st)
      .Required(c["id"], r.id)
      .Nullable(c["operation"], r.operation)
      .Nullable(c["target_repo"], r.target_repo)
      .Nullable(c["target_branch"], r.target_branch)
      .Nullable(c["snapshot_hash"], r.snapshot_hash)
      .Nullable(c["requested_effect_hash"], r.requested_effect_hash)
      .Nullable(c["artifact_binding_hash"], r.artifact_binding_hash)
      .Nullable(c["decision"], r.decision)
      .Nullable(c["request_status"], r.request_status)
      .Nullable(c["materialization_status"], r.materialization_status)
      .Nullable(c["failure_stage"], r.failure_stage)
      .Nullable(c["failure_reason"], r.failure_reason)
      .Nullable(c["created_branch"], r.created_branch)
      .Nullable(c["head_commit"], r.head_commit)
      .Nullable(c["pr_number"], r.pull_request_number)
      .Nullable(c["pr_url"], r.pull_request_url)
      .Nullable(c["created_at_ms"], r.created_at)
      .Nullable(c["updated_at_ms"], r.updated_at)
      .Done();
}

// Shared in the same way by the SELECT in GetWriteSetItems and the scan below.
constexpr detail::Columns kWriteSetItemColumns{
    "id",
    "write_set_record_id",
    "item_index",
    "file_path",
    "payload_hash",
    "source_state",
    "read_blob_sha",
    "content_status",
    "read_state_status",
    "failure_code",
    "failure_message",
    "created_at_ms",
    "updated_at_ms",
};

// The item's id, its record's id and its index are required because they give the item its
// identity and place; the remaining columns are read as nullable.
Status ScanWriteSetItem(const sqlite::Stmt& st, core::WriteSetRecordItem& item) {
  constexpr const auto& c = kWriteSetItemColumns;
  return detail::RowScan(st)
      .Required(c["id"], item.id)
      .Required(c["write_set_record_id"], item.write_set_record_id)
      .Required(c["item_index"], item.item_index)
      .Nullable(c["file_path"], item.file_path)
      .Nullable(c["payload_hash"], item.payload_hash)
      .Nullable(c["source_state"], item.source_state)
      .Nullable(c["read_blob_sha"], item.read_blob_sha)
      .Nullable(c["content_status"], item.content_status)
      .Nullable(c["read_state_status"], item.read_state_status)
      .Nullable(c["failure_code"], item.failure_code)
      .Nullable(c["failure_message"], item.failure_message)
      .Nullable(c["created_at_ms"], item.created_at)
      .Nullable(c["updated_at_ms"], item.updated_at)
      .Done();
}

}  // namespace

namespace detail {

// Only a blank status is changed. An unsupported text passes through untouched, so the validation
// that follows can refuse it and quote it.
MaterializationStatusValue NormalizeWriteSetMaterializationStatus(const MaterializationStatusValue& status) {
  if (gocompat::TrimSpace(status.Text()).empty()) return MaterializationStatus::kNone;
  return status;
}

// A status counts as valid when the move table has an entry for it, even one that leads nowhere
// else: kAbandoned passes. This keeps the savable statuses and the state machine in one place.
Status ValidateWriteSetMaterializationStatusValue(const MaterializationStatusValue& status) {
  if (!MovesFrom(status.Code())) {
    return Fail(Error::New(
        fmt::format("write_set materialization status {} is not supported", gocompat::Quote(status.Text()))));
  }
  return {};
}

// Expects both statuses to be normalized already. A blank start would be refused as not supported,
// although it means "none" everywhere a record is stored.
Status ValidateWriteSetMaterializationTransition(const MaterializationStatusValue& from,
                                                 const MaterializationStatusValue& to) {
  return CheckMove(MovesFrom, "status transition", from, to);
}

// Uses the verdict table instead of the normal moves, with the same rule that the caller
// normalizes both statuses first.
Status ValidateWriteSetReclassificationTransition(const MaterializationStatusValue& from,
                                                  const MaterializationStatusValue& to) {
  return CheckMove(ReclassificationsFrom, "reclassification", from, to);
}

// The list is derived from the move table rather than written out, so it cannot drift from what
// validation accepts. It is built on the first call, and the returned reference stays valid for
// the rest of the program.
const std::vector<std::string_view>& WriteSetMaterializationStatuses() {
  static const std::vector<std::string_view> kStatuses = [] {
    std::vector<std::string_view> out;
    // Walks the enum by number, which requires the enumerators to run without gaps from 0 up to
    // kOther; kOther itself is left out by the loop's bound.
    for (int i = 0; i < static_cast<int>(MaterializationStatus::kOther); ++i) {
      const auto s = static_cast<MaterializationStatus>(i);
      // Drops kEmpty, which has no moves. The texts come out in the order of the enum.
      if (MovesFrom(s)) out.push_back(core::ToText(s));
    }
    return out;
  }();
  return kStatuses;
}

}  // namespace detail

// Stores a new record and its items as one unit and returns the record's id. The data is checked
// before the write connection is taken, so a bad record does not hold up other writers.
Result<int64_t> Store::SaveWriteSetRecordWithItems(const Context& ctx, const core::WriteSetRecord& record,
                                                   const std::vector<core::WriteSetRecordItem>& items) {
  // The flag passed to Check is true in the methods that write and false in those that only read.
  if (auto s = Check(ctx, true); !s) return Fail(s.error());
  // One clock reading serves the record and its items, so rows that bring no times of their own
  // get identical ones.
  const int64_t now = NowMillis();
  auto v = ValidateWriteSetRecord(record, now);
  if (!v) return Fail(v.error());

  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("begin write_set record transaction", lease.error()));
  // The lease moves into the transaction, so from here on the connection must be reached through
  // tx->Conn() and no longer through lease.
  auto tx = sqlite::Tx::Begin(ctx, std::move(*lease));
  if (!tx) return Fail(Error::Wrap("begin write_set record transaction", tx.error()));
  // Every way out below without Commit rolls the transaction back.
  if (auto s = InsertWriteSetRecord(ctx, tx->Conn(), record, *v); !s) return Fail(s.error());
  // Must come before the items are inserted: each item insert changes the connection's last row
  // id, and the items would then be tied to the wrong number.
  auto id = InsertedRowID(tx->Conn());
  if (!id) return Fail(id.error());
  if (auto s = ReplaceWriteSetItems(ctx, tx->Conn(), *id, items, now); !s) return Fail(s.error());
  if (auto c = tx->Commit(ctx); !c) return Fail(Error::Wrap("commit write_set record with items", c.error()));
  return *id;
}

// Stores the record alone. A single INSERT is atomic by itself, so no explicit transaction is
// opened; the items field of the record is not written.
Result<int64_t> Store::SaveWriteSetRecord(const Context& ctx, const core::WriteSetRecord& record) {
  if (auto s = Check(ctx, true); !s) return Fail(s.error());
  auto v = ValidateWriteSetRecord(record, NowMillis());
  if (!v) return Fail(v.error());
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("insert write_set record", lease.error()));
  if (auto s = InsertWriteSetRecord(ctx, **lease, record, *v); !s) return Fail(s.error());
  // The lease is still held here, so the id is read on the very connection that did the insert.
  return InsertedRowID(**lease);
}

// Replaces the record's items instead of adding to them: with three items stored and one passed,
// one remains, and an empty list removes all three. The record's own row, including its updated
// time, is not touched.
Status Store::SaveWriteSetItems(const Context& ctx, int64_t record_id,
                                const std::vector<core::WriteSetRecordItem>& items) {
  if (auto s = Check(ctx, true); !s) return s;
  if (record_id <= 0) return Fail(Error::New("write_set record id is required"));
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("begin write_set item transaction", lease.error()));
  auto tx = sqlite::Tx::Begin(ctx, std::move(*lease));
  if (!tx) return Fail(Error::Wrap("begin write_set item transaction", tx.error()));
  if (auto s = ReplaceWriteSetItems(ctx, tx->Conn(), record_id, items, NowMillis()); !s) return s;
  if (auto c = tx->Commit(ctx); !c) return Fail(Error::Wrap("commit write_set items", c.error()));
  return {};
}

// Shared by the single-record lookups: runs the query, then loads the items. where_order is pasted
// into the SQL text, so it must be fixed SQL, with the values going through args. The public
// callers have already run Check.
Result<std::optional<core::WriteSetRecord>> Store::QueryWriteSetRecord(const Context& ctx, std::string_view where_order,
                                                                       const sqlite::Args& args) {
  constexpr std::string_view kPrefix = "query write_set record";
  core::WriteSetRecord record;
  {
    // The read connection goes back before the items are loaded on another one.
    auto lease = ReadLease(ctx);
    if (!lease) return Fail(Error::Wrap(kPrefix, lease.error()));
    // With LIMIT 1 the ORDER BY in where_order decides which of several matches is returned.
    std::string sql =
        fmt::format("SELECT {} FROM write_set_records {} LIMIT 1", kWriteSetRecordColumns.List(), where_order);
    auto found = detail::QueryRow(ctx, **lease, sql, args, kWriteSetRecordColumns, kPrefix,
                                  [&](const sqlite::Stmt& st) { return ScanWriteSetRecord(st, record); });
    if (!found) return Fail(found.error());
    // No match is a successful result with an empty optional, so callers can tell "not there" from
    // a failed query.
    if (!*found) return std::optional<core::WriteSetRecord>();
  }
  auto items = GetWriteSetItems(ctx, record.id);
  if (!items) return Fail(items.error());
  record.items = std::move(*items);
  return std::optional<core::WriteSetRecord>(std::move(record));
}

Result<std::optional<core::WriteSetRecord>> Store::GetWriteSetRecordByID(const Context& ctx, int64_t id) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  // The same check on writing refuses ids below 1 as an error; a lookup simply finds nothing and
  // skips the query.
  if (id <= 0) return std::optional<core::WriteSetRecord>();
  return QueryWriteSetRecord(ctx, "WHERE id = ?", {id});
}

// Several records may share a hash; the one updated last wins, and on equal times the higher id.
// Of records 4 and 7, both updated at 1000, record 7 is returned.
Result<std::optional<core::WriteSetRecord>> Store::GetWriteSetRecordByRequestedEffectHash(
    const Context& ctx, std::string_view requested_effect_hash) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string hash = Trimmed(requested_effect_hash);
  if (hash.empty()) return std::optional<core::WriteSetRecord>();
  return QueryWriteSetRecord(ctx, "WHERE requested_effect_hash = ? ORDER BY updated_at_ms DESC, id DESC", {hash});
}

// Pull request numbers are unique only within a repository, so both parts are needed to find a
// record. Ties are settled as in the lookup by hash.
Result<std::optional<core::WriteSetRecord>> Store::GetWriteSetRecordByPullRequestNumber(const Context& ctx,
                                                                                        std::string_view target_repo,
                                                                                        int64_t pull_request_number) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string repo = Trimmed(target_repo);
  if (repo.empty() || pull_request_number <= 0) return std::optional<core::WriteSetRecord>();
  return QueryWriteSetRecord(ctx, "WHERE target_repo = ? AND pr_number = ? ORDER BY updated_at_ms DESC, id DESC",
                             {repo, pull_request_number});
}

// Returns the items by index, with the row id settling equal indexes so the order stays the same
// between calls. A record without items and an id below 1 both give an empty list, not an error.
Result<std::vector<core::WriteSetRecordItem>> Store::GetWriteSetItems(const Context& ctx, int64_t record_id) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::vector<core::WriteSetRecordItem> items;
  if (record_id < 1) return items;
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap("query write_set items", lease.error()));
  // The text does not depend on the arguments, so it is built once and reused by later calls.
  static const std::string kSQL =
      fmt::format("SELECT {} FROM write_set_record_items WHERE write_set_record_id = ? ORDER BY item_index ASC, id ASC",
                  kWriteSetItemColumns.List());
  auto st = detail::ForEachRow(ctx, **lease, kSQL, {record_id}, kWriteSetItemColumns,
                               {"query write_set items", "scan write_set item", "iterate write_set items"},
                               [&](const sqlite::Stmt& row) -> Status {
                                 // A new item for each row, so no value carries over from the row
                                 // before.
                                 core::WriteSetRecordItem item;
                                 if (auto s = ScanWriteSetItem(row, item); !s) return s;
                                 items.push_back(std::move(item));
                                 return {};
                               });
  if (!st) return Fail(st.error());
  return items;
}

// The cutoff is inclusive: with a cutoff of 5000 ms a record updated at 5000 is listed and one
// updated at 5001 is not. The oldest come first.
Result<std::vector<core::WriteSetRecord>> Store::ListStalePendingWriteSetRecords(const Context& ctx,
                                                                                 core::UTCTime cutoff) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::vector<int64_t> ids;
  static constexpr detail::Columns kID{"id"};
  {
    // The ids first, with the connection given back before any record is loaded:
    // loading while holding it would need a second read connection per caller, and
    // enough concurrent callers would exhaust the pool and wait on each other forever.
    auto lease = ReadLease(ctx);
    if (!lease) return Fail(Error::Wrap("query stale pending write_set records", lease.error()));
    auto st = detail::ForEachRow(
        ctx, **lease,
        "SELECT id FROM write_set_records WHERE materialization_status = ? AND updated_at_ms <= ? "
        "ORDER BY updated_at_ms ASC, id ASC",
        {std::string(core::ToText(MaterializationStatus::kPending)), detail::ToEpochMilliseconds(cutoff)}, kID,
        {"query stale pending write_set records", "scan stale pending write_set record id",
         "iterate stale pending write_set records"},
        [&](const sqlite::Stmt& row) -> Status {
          int64_t id = 0;
          if (Status s = detail::RowScan(row).Required(kID["id"], id).Done(); !s) {
            return s;
          }
          ids.push_back(id);
          return {};
        });
    if (!st) return Fail(st.error());
  }
  std::vector<core::WriteSetRecord> records;
  for (int64_t id : ids) {
    // This second read goes by id alone, so a record that moved on since the first query is
    // returned with its current status. Callers should act on the status in the result, for
    // example through the compare-and-swap.
    auto record = GetWriteSetRecordByID(ctx, id);
    // One record that cannot be loaded fails the whole call; no partial list is returned.
    if (!record) return Fail(record.error());
    if (*record) records.push_back(std::move(**record));  // gone meanwhile: skipped
  }
  return records;
}

// Returns true when the row was changed. False means that no row matched, because the id does not
// exist or the status or time is no longer the expected one; that is a normal lost race and not an
// error. A move the table forbids is an error.
Result<bool> Store::CompareAndSwapWriteSetMaterializationStatus(const Context& ctx,
                                                                const ports::WriteSetStatusSwap& swap) {
  if (auto s = Check(ctx, true); !s) return Fail(s.error());
  return UpdateWriteSetMaterializationStatusImpl(ctx, swap, true);
}

// Ignores the from fields of the update: the starting status is read from the row itself. The move
// still has to be allowed by the state machine.
Status Store::UpdateWriteSetMaterializationStatus(const Context& ctx, const ports::WriteSetStatusSwap& update) {
  if (auto s = Check(ctx, true); !s) return s;
  auto changed = UpdateWriteSetMaterializationStatusImpl(ctx, update, false);
  if (!changed) return Fail(changed.error());
  if (!*changed) return Fail(Error::New(fmt::format("write_set record {} not found", update.record_id)));
  return {};
}

// Carries out both kinds of status update, relying on the callers for Check. With compare set, the
// expected status goes into the WHERE clause; without it, the stored status is read first and
// validated inside a transaction.
Result<bool> Store::UpdateWriteSetMaterializationStatusImpl(const Context& ctx, const ports::WriteSetStatusSwap& swap,
                                                            bool compare) {
  if (swap.record_id <= 0) return Fail(Error::New("write_set record id is required"));
  const MaterializationStatusValue to = detail::NormalizeWriteSetMaterializationStatus(swap.to);
  // The two hashes keep their stored value when NULL is bound. The other columns are overwritten
  // with whatever the swap carries, so a caller that wants to keep the branch or pull request
  // fields has to pass them again.
  const std::string update_sql =
      "UPDATE write_set_records SET materialization_status = ?, failure_stage = ?, failure_reason = ?, "
      "created_branch = ?, head_commit = ?, pr_number = ?, pr_url = ?, required_next_action = ?, "
      "snapshot_hash = COALESCE(?, snapshot_hash), artifact_binding_hash = COALESCE(?, artifact_binding_hash), "
      "updated_at_ms = ? WHERE id = ?";
  // The twelve values follow the order of the placeholders and end with the id. The compare branch
  // appends its conditions after "WHERE id = ?", so their values must be added behind the id.
  sqlite::Args args = {std::string(to.Text()),
                       NullableString(swap.failure_stage),
                       NullableString(swap.failure_reason),
                       NullableString(swap.created_branch),
                       NullableString(swap.head_commit),
                       NullableInt(swap.pull_request_number),
                       NullableString(swap.pull_request_url),
                       NullableString(swap.required_next_action),
                       NullableString(Trimmed(swap.snapshot_hash)),
                       NullableString(Trimmed(swap.artifact_binding_hash)),
                       NowMillis(),
                       swap.record_id};

  if (compare) {
    const MaterializationStatusValue from = detail::NormalizeWriteSetMaterializationStatus(swap.from);
    // Checks the move from the expected status, not the stored one. That is enough because the
    // WHERE clause lets the update through only when the stored status equals the expected one.
    if (auto s = detail::ValidateWriteSetMaterializationTransition(from, to); !s) return Fail(s.error());
    auto lease = WriteLease(ctx);
    if (!lease) return Fail(Error::Wrap("update write_set materialization status", lease.error()));
    args.emplace_back(std::string(from.Text()));
    std::string where = " AND materialization_status = ?";
    // The time is compared only when the caller gives one. It catches a record that was updated in
    // between but has the same status again, such as pending -> partial error -> pending, which
    // the status alone would not reveal.
    if (swap.from_updated_at != core::UTCTime{}) {
      where += " AND updated_at_ms = ?";
      args.emplace_back(detail::ToEpochMilliseconds(swap.from_updated_at));
    }
    // Without items in the swap the stored ones stay as they are, and the single UPDATE is atomic
    // by itself. A list that is present but empty takes the other path and clears them.
    if (!swap.items) {
      auto changed = (*lease)->Exec(ctx, update_sql + where, args);
      if (!changed) return Fail(Error::Wrap("update write_set materialization status", changed.error()));
      return *changed > 0;
    }
    // The items change with the status or not at all.
    auto tx = sqlite::Tx::Begin(ctx, std::move(*lease));
    if (!tx) return Fail(Error::Wrap("update write_set materialization status", tx.error()));
    auto changed = tx->Conn().Exec(ctx, update_sql + where, args);
    if (!changed) return Fail(Error::Wrap("update write_set materialization status", changed.error()));
    // The race was lost, so the items must not be replaced: they now belong to whatever state the
    // other writer left. Leaving without Commit ends the transaction with nothing changed.
    if (*changed == 0) return false;
    if (auto st = ReplaceWriteSetItems(ctx, tx->Conn(), swap.record_id, *swap.items, NowMillis()); !st) {
      return Fail(Error::Wrap("update write_set materialization status", st.error()));
    }
    if (auto c = tx->Commit(ctx); !c) return Fail(Error::Wrap("update write_set materialization status", c.error()));
    return true;
  }

  // The unconditional move reads the current status and writes in one transaction on
  // the write connection, so no compare-and-swap can land between the two.
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("lookup write_set materialization status", lease.error()));
  auto tx = sqlite::Tx::Begin(ctx, std::move(*lease));
  if (!tx) return Fail(Error::Wrap("lookup write_set materialization status", tx.error()));
  std::string current;
  static constexpr detail::Columns kStatus{"materialization_status"};
  auto found = detail::QueryRow(
      ctx, tx->Conn(), "SELECT materialization_status FROM write_set_records WHERE id = ?", {swap.record_id}, kStatus,
      "lookup write_set materialization status", [&](const sqlite::Stmt& st) -> Status {
        return detail::RowScan(st).Nullable(kStatus["materialization_status"], current).Done();
      });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Error::New(fmt::format("write_set record {} not found", swap.record_id)));
  // A stored blank status is read as "none", the same way as on saving, so such a row can still
  // move to "pending".
  const MaterializationStatusValue from =
      detail::NormalizeWriteSetMaterializationStatus(MaterializationStatusValue::FromText(current));
  // Runs inside the transaction, so the status it judges is the one the UPDATE below replaces;
  // that is why the UPDATE needs no status condition.
  if (auto s = detail::ValidateWriteSetMaterializationTransition(from, to); !s) return Fail(s.error());
  auto changed = tx->Conn().Exec(ctx, update_sql, args);
  if (!changed) return Fail(Error::Wrap("update write_set materialization status", changed.error()));
  if (swap.items && *changed > 0) {
    if (auto st = ReplaceWriteSetItems(ctx, tx->Conn(), swap.record_id, *swap.items, NowMillis()); !st) {
      return Fail(Error::Wrap("update write_set materialization status", st.error()));
    }
  }
  if (auto c = tx->Commit(ctx); !c) return Fail(Error::Wrap("update write_set materialization status", c.error()));
  return *changed > 0;
}

// Records a verdict on a record whose status may be wrong, using the reclassification table and a
// compare-and-swap on the expected status. It changes the status, the failure fields and the
// updated time; the branch, commit, pull request, hashes and items stay as they were.
Result<bool> Store::ReclassifyWriteSetMaterializationStatus(const Context& ctx, int64_t id,
                                                            const MaterializationStatusValue& expected_status,
                                                            const MaterializationStatusValue& new_status,
                                                            std::string_view failure_stage,
                                                            std::string_view failure_reason) {
  if (auto s = Check(ctx, true); !s) return Fail(s.error());
  if (id <= 0) return Fail(Error::New("write_set record id is required"));
  const MaterializationStatusValue from = detail::NormalizeWriteSetMaterializationStatus(expected_status);
  const MaterializationStatusValue to = detail::NormalizeWriteSetMaterializationStatus(new_status);
  if (auto s = detail::ValidateWriteSetReclassificationTransition(from, to); !s) return Fail(s.error());
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("reclassify write_set materialization status", lease.error()));
  // The status condition makes this one statement both the test and the write, so no transaction
  // is needed.
  auto changed = (*lease)->Exec(ctx,
                                "UPDATE write_set_records SET materialization_status = ?, failure_stage = ?, "
                                "failure_reason = ?, updated_at_ms = ? WHERE id = ? AND materialization_status = ?",
                                {std::string(to.Text()), NullableString(failure_stage), NullableString(failure_reason),
                                 NowMillis(), id, std::string(from.Text())});
  if (!changed) return Fail(Error::Wrap("reclassify write_set materialization status", changed.error()));
  // False means the record is missing or no longer has the expected status; the caller should read
  // it again before deciding anew.
  return *changed > 0;
}

}  // namespace gw::store

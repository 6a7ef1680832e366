// Idempotency records of single writes: the upsert, the four lookups and the
// record id used by audit events.

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/json.hpp"
#include "core/materialization.hpp"
#include "core/outcome.hpp"
#include "core/text.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"

namespace gw::store {

namespace {

using detail::FirstNonEmpty;
using sqlite::NullableInt;
using sqlite::NullableString;

using core::DeriveMaterializationRef;
using core::Trimmed;

// Writes one row per idempotency key and turns rows back into records, whose evidence comes from
// the stored JSON or, when that is blank, from the plain columns. Both write entry points meet in
// RecordExecutionImpl, which trims the key, derives hashes and fallbacks and then runs a single
// upsert. Reads take a connection lease, scan a row into RecordRow and pass it to DecodeRecordRow.
// The WHERE fragments and argument builders are shared, so a lookup run alone and the same lookup
// inside the combined statement apply one rule. Column lists, SQL placeholders and argument lists
// are matched by position and have to change together.
struct IntentMetadata {
  std::string target_repo, target_branch, file_path, operation, source_state, read_blob_sha, payload_hash,
      snapshot_hash;
};

// A null intent gives a struct of empty strings, so the caller needs no branch of its own. The
// payload hash is computed from the whole intent here; the other members are trimmed copies of its
// fields.
IntentMetadata MetadataFromIntent(const core::StructuredIntent* intent) {
  IntentMetadata m;
  if (intent == nullptr) return m;
  m.target_repo = Trimmed(intent->target_repo);
  m.target_branch = Trimmed(intent->target_branch);
  m.file_path = Trimmed(intent->file_path);
  m.operation = Trimmed(intent->operation.Text());
  m.source_state = Trimmed(intent->source_state);
  m.read_blob_sha = Trimmed(intent->read_blob_sha);
  m.payload_hash = Trimmed(core::PayloadHash(*intent));
  m.snapshot_hash = Trimmed(intent->snapshot_hash);
  return m;
}

// An empty list is written as "[]" and not as blank text, so the column holds a JSON array after
// each write, which is the form DecodeWarnings expects.
std::string NormalizeWarnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "[]";
  json::Writer w;
  w.BeginArray();
  for (const auto& s : warnings) w.String(s);
  w.EndArray();
  return w.Take();
}

// Blank text and a JSON null both mean no warnings. Any other value that is not an array, or an
// array holding something other than strings and nulls, fails the whole decode instead of dropping
// entries.
Result<std::vector<std::string>> DecodeWarnings(std::string_view text) {
  std::vector<std::string> out;
  if (gocompat::TrimSpace(text).empty()) return out;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->kind == json::Kind::Null) return out;
  if (v->kind != json::Kind::Array) return Fail(Error::New("warnings_json is not a JSON array"));
  for (const auto& item : v->items) {
    // A null element becomes an empty string so that the later warnings keep their positions:
    // ["a", null, "b"] decodes to three entries, the middle one empty.
    if (item.kind == json::Kind::Null) {
      out.emplace_back();
      continue;
    }
    if (item.kind != json::Kind::String) return Fail(Error::New("warnings_json holds a value that is not a string"));
    out.emplace_back(item.Text());
  }
  return out;
}

// What a whole-record lookup reads.
constexpr detail::Columns kIdempotencyRecordLookupColumns{
    "requested_effect_hash",
    "idempotency_key",
    "request_id",
    "intent_hash",
    "materialization_ref",
    "status",
    "evidence_json",
    "decision",
    "reject_stage",
    "reason",
    "policy_hash",
    "base_sha",
    "head_sha",
    "created_branch",
    "pull_request_number",
    "pull_request_url",
    "request_status",
    "replay_status",
    "warnings_json",
    "created_at_ms",
    "expires_at_ms",
};

// A lookup of whole records; built once per call site, so that the statement
// cache finds it without formatting it again.
std::string RecordQuery(std::string_view where_and_order) {
  // The fragment is pasted in unescaped, so pass constant SQL and leave values to placeholders.
  // The SELECT list comes from the same column constant that FindRecord hands to QueryRow, whose
  // column check would otherwise refuse the statement.
  return fmt::format("SELECT {} FROM idempotency_records WHERE {}", kIdempotencyRecordLookupColumns.List(),
                     where_and_order);
}

// The conflict branch rewrites each listed column except the key itself, created_at_ms included,
// so a repeated write also moves the record in the newest-first lookups. The row's id is not in
// the list and survives, so an id handed out by LookupRecordID stays valid. A new column needs an
// entry in the insert list, a placeholder, a SET line and an argument at the same position in
// RecordExecutionImpl.
constexpr std::string_view kUpsertSQL = R"(INSERT INTO idempotency_records (
  api_key_id, repository_id, idempotency_key, request_id, intent_hash, requested_effect_hash, payload_hash,
  decision, reject_stage, reason, target_repo, target_branch, target_path, operation, source_state, read_blob_sha,
  policy_hash, base_sha, head_sha, created_branch, pull_request_number, pull_request_url, request_status,
  replay_status, warnings_json, materialization_ref, evidence_json, created_at_ms, updated_at_ms, expires_at_ms, status
) VALUES (NULL, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(idempotency_key) DO UPDATE SET
  api_key_id = excluded.api_key_id,
  repository_id = excluded.repository_id,
  request_id = excluded.request_id,
  intent_hash = excluded.intent_hash,
  requested_effect_hash = excluded.requested_effect_hash,
  payload_hash = excluded.payload_hash,
  decision = excluded.decision,
  reject_stage = excluded.reject_stage,
  reason = excluded.reason,
  target_repo = excluded.target_repo,
  target_branch = excluded.target_branch,
  target_path = excluded.target_path,
  operation = excluded.operation,
  source_state = excluded.source_state,
  read_blob_sha = excluded.read_blob_sha,
  policy_hash = excluded.policy_hash,
  base_sha = excluded.base_sha,
  head_sha = excluded.head_sha,
  created_branch = excluded.created_branch,
  pull_request_number = excluded.pull_request_number,
  pull_request_url = excluded.pull_request_url,
  request_status = excluded.request_status,
  replay_status = excluded.replay_status,
  warnings_json = excluded.warnings_json,
  materialization_ref = excluded.materialization_ref,
  evidence_json = excluded.evidence_json,
  created_at_ms = excluded.created_at_ms,
  updated_at_ms = excluded.updated_at_ms,
  expires_at_ms = excluded.expires_at_ms,
  status = excluded.status)";

}  // namespace

// Without an intent the target columns and the payload hash carry no value. FindOpenPRContext
// compares target_repo with a non-empty name, so it cannot see such a row. Using this form on a
// key first stored with an intent replaces the earlier target values too.
Status Store::RecordExecution(const Context& ctx, const core::IdempotencyRecord& record) {
  return RecordExecutionImpl(ctx, nullptr, record);
}

// Passes the intent on by address; it is read during this call and not kept.
Status Store::RecordExecutionDetailed(const Context& ctx, const core::IdempotencyRecord& record,
                                      const core::StructuredIntent& intent) {
  return RecordExecutionImpl(ctx, &intent, record);
}

// Everything that can be computed is prepared first and the write connection is taken last. A
// blank key is refused, since it is the conflict target that decides between insert and update.
Status Store::RecordExecutionImpl(const Context& ctx, const core::StructuredIntent* intent,
                                  const core::IdempotencyRecord& record) {
  if (auto s = Check(ctx, true); !s) return s;
  std::string key = Trimmed(record.key);
  if (key.empty()) return Fail(Error::New("idempotency key is required"));

  const core::EvidenceResult& ev = record.evidence;
  std::string warnings_json = NormalizeWarnings(ev.warnings);
  std::string evidence_json = core::ToJSON(ev);

  // One clock reading serves both time columns, so a record without its own creation time gets
  // equal created_at_ms and updated_at_ms.
  int64_t now = NowMillis();
  int64_t created = detail::ToEpochMillisecondsOr(record.created_at, now);
  // The lookups treat a NULL expires_at_ms as a record that does not expire.
  sqlite::Arg expires = detail::NullableEpochMilliseconds(record.expires_at);

  IntentMetadata m = MetadataFromIntent(intent);
  // The intent's own effect hash (a second hash of its payload) only when neither
  // the record nor its evidence carries one.
  std::string requested_effect_hash = FirstNonEmpty({record.requested_effect_hash, ev.requested_effect_hash});
  // If no intent is given either, the hash stays empty. The lookups by effect hash then cannot
  // find the row, while FindOpenPRContext counts a missing hash as a different effect.
  if (requested_effect_hash.empty() && intent != nullptr) {
    requested_effect_hash = Trimmed(core::RequestedEffectHash(*intent));
  }

  // The order here is the order of the placeholders in kUpsertSQL, which starts with two literal
  // NULLs that take no argument. Several values have a fallback: with a blank evidence base_sha
  // and an intent snapshot_hash of "abc", the base_sha column gets "abc". The evidence JSON is
  // serialised before this and does not receive that fallback. The status is bound as plain text
  // because ScanRecordRow requires it to be non-NULL.
  sqlite::Args args = {
      key,
      NullableString(record.request_id),
      NullableString(record.intent_hash),
      NullableString(requested_effect_hash),
      NullableString(m.payload_hash),
      NullableString(ev.decision.Text()),
      NullableString(ev.reject_stage.Text()),
      NullableString(ev.reason),
      NullableString(m.target_repo),
      NullableString(m.target_branch),
      NullableString(m.file_path),
      NullableString(m.operation),
      NullableString(m.source_state),
      NullableString(m.read_blob_sha),
      NullableString(ev.policy_hash),
      NullableString(FirstNonEmpty({ev.base_sha, m.snapshot_hash})),
      NullableString(ev.head_sha),
      NullableString(ev.created_branch),
      NullableInt(ev.pull_request_number),
      NullableString(ev.pr_url),
      NullableString(FirstNonEmpty({ev.request_status.Text(), record.status.Text()})),
      NullableString(ev.replay_status),
      warnings_json,
      NullableString(FirstNonEmpty({record.materialization_ref, DeriveMaterializationRef(ev)})),
      evidence_json,
      created,
      now,
      expires,
      std::string(record.status.Text()),
  };

  // Hashing and JSON work is already done, so the write connection is held for little more than
  // the one statement.
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("upsert idempotency record", lease.error()));
  if (auto r = (*lease)->Exec(ctx, kUpsertSQL, args); !r) {
    return Fail(Error::Wrap("upsert idempotency record", r.error()));
  }
  return {};
}

namespace {

// One stored record as its row holds it.
struct RecordRow {
  // Nullable text columns arrive here as empty strings, so after the scan NULL and empty text can
  // no longer be told apart. The key and the status are the two texts that must be present.
  std::string requested_effect_hash, key, request_id, intent_hash, materialization_ref, status, evidence_json, decision,
      reject_stage, reason, policy_hash, base_sha, head_sha, created_branch, pull_request_url, request_status,
      replay_status, warnings_json;
  // A NULL pull request number or expiry is read as 0; created_at_ms must not be NULL.
  int64_t pull_request_number = 0, created_at_ms = 0, expires_at_ms = 0;
};

// Reads the record columns of a row of any query that selects them (by name in C).
template <const auto& C>
Status ScanRecordRow(const sqlite::Stmt& st, RecordRow& row) {
  // C is a reference to a constexpr column list, which lets each C["name"] become a fixed index
  // during compilation. The same body therefore serves the plain lookup and the combined one with
  // its extra column. The chain stops reading at the first failure and Done() reports it.
  return detail::RowScan(st)
      .Nullable(C["requested_effect_hash"], row.requested_effect_hash)
      .Required(C["idempotency_key"], row.key)
      .Nullable(C["request_id"], row.request_id)
      .Nullable(C["intent_hash"], row.intent_hash)
      .Nullable(C["materialization_ref"], row.materialization_ref)
      .Required(C["status"], row.status)
      .Nullable(C["evidence_json"], row.evidence_json)
      .Nullable(C["decision"], row.decision)
      .Nullable(C["reject_stage"], row.reject_stage)
      .Nullable(C["reason"], row.reason)
      .Nullable(C["policy_hash"], row.policy_hash)
      .Nullable(C["base_sha"], row.base_sha)
      .Nullable(C["head_sha"], row.head_sha)
      .Nullable(C["created_branch"], row.created_branch)
      .Nullable(C["pull_request_number"], row.pull_request_number)
      .Nullable(C["pull_request_url"], row.pull_request_url)
      .Nullable(C["request_status"], row.request_status)
      .Nullable(C["replay_status"], row.replay_status)
      .Nullable(C["warnings_json"], row.warnings_json)
      .Required(C["created_at_ms"], row.created_at_ms)
      .Nullable(C["expires_at_ms"], row.expires_at_ms)
      .Done();
}

// Success always carries a record; the optional matches the return type of the lookups, where an
// empty one means no row. The row is taken by value because its callers are finished with it and
// move it in.
Result<std::optional<core::IdempotencyRecord>> DecodeRecordRow(RecordRow row) {
  // Names the key in the error, so one undecodable row can be found in the table.
  auto decode_failure = [&](const Error& cause) {
    return Fail(Error::Wrap(fmt::format("decode stored evidence for {}", gocompat::Quote(row.key)), cause));
  };

  core::EvidenceResult ev;
  // Stored evidence JSON wins over the columns. Text that is present but does not parse is an
  // error, and the columns are not used as a substitute for it.
  if (!gocompat::TrimSpace(row.evidence_json).empty()) {
    auto decoded = core::EvidenceResultFromJSON(row.evidence_json);
    if (!decoded) return decode_failure(decoded.error());
    ev = std::move(*decoded);
    // Just the request id and the effect hash are filled in from the columns when the JSON has
    // them blank. Other evidence fields stay as the JSON gives them, even where a column differs.
    if (gocompat::TrimSpace(ev.request_id).empty()) ev.request_id = row.request_id;
    if (gocompat::TrimSpace(ev.requested_effect_hash).empty()) ev.requested_effect_hash = row.requested_effect_hash;
  } else {
    // warnings_json is decoded in this branch alone, so a malformed value there does not fail a
    // row that has evidence JSON.
    auto warnings = DecodeWarnings(row.warnings_json);
    if (!warnings) return decode_failure(warnings.error());
    ev.request_id = row.request_id;
    ev.decision = core::DecisionValue::FromText(row.decision);
    ev.reject_stage = core::RejectStageValue::FromText(row.reject_stage);
    ev.reason = row.reason;
    ev.warnings = std::move(*warnings);
    ev.policy_hash = row.policy_hash;
    ev.base_sha = row.base_sha;
    ev.head_sha = row.head_sha;
    ev.created_branch = row.created_branch;
    ev.pull_request_number = row.pull_request_number;
    ev.pr_url = row.pull_request_url;
    ev.requested_effect_hash = row.requested_effect_hash;
    ev.request_status = core::RequestStatusValue::FromText(row.request_status);
    ev.replay_status = row.replay_status;
  }

  core::IdempotencyRecord rec;
  rec.key = row.key;
  rec.request_id = row.request_id;
  rec.intent_hash = row.intent_hash;
  rec.requested_effect_hash = row.requested_effect_hash;
  rec.status = core::IdempotencyStatusValue::FromText(row.status);
  // Has to run before ev is moved into the record on the next line. A row with a blank stored
  // reference still gets one if its evidence yields it.
  rec.materialization_ref = FirstNonEmpty({row.materialization_ref, DeriveMaterializationRef(ev)});
  rec.evidence = std::move(ev);
  rec.created_at = detail::FromEpochMilliseconds(row.created_at_ms);
  rec.expires_at = detail::FromEpochMilliseconds(row.expires_at_ms);
  return std::optional<core::IdempotencyRecord>(std::move(rec));
}

// The three lookups of a single write. Each is a statement of its own and a part
// of the one statement that reads all three.
constexpr std::string_view kByKeyWhere = "idempotency_key = ? AND (expires_at_ms IS NULL OR expires_at_ms > ?) LIMIT 1";
// A pull request counts by number or by a URL that is more than whitespace: a NULL number with a
// URL of one space and a newline is no match. Expiry is strict, so a record expiring at 1000 is
// already gone when now is 1000. Among several matches the latest created_at_ms wins, and the
// higher id breaks a tie.
constexpr std::string_view kAdmittedWhere =
    "requested_effect_hash = ? AND status = ? AND (expires_at_ms IS NULL OR expires_at_ms > ?) "
    "AND (pull_request_number IS NOT NULL OR TRIM(COALESCE(pull_request_url, ''), "
    "char(32,9,10,11,12,13)) <> '') "
    "ORDER BY created_at_ms DESC, id DESC LIMIT 1";
// Begun: the record names what its materialization made or may have made (a
// branch, a commit, a pull request), whatever its status, a refusal at
// verification or at pull-request creation included. A record left by a
// failed materialization before failures recorded their branch names none;
// a refusal before materialization never does.
constexpr std::string_view kBegunWhere =
    "requested_effect_hash = ? AND (TRIM(COALESCE(materialization_ref, ''), char(32,9,10,11,12,13)) <> '' "
    "OR (status = ? AND decision = ? AND reject_stage = ?)) AND (expires_at_ms IS NULL OR expires_at_ms > ?) "
    "ORDER BY created_at_ms DESC, id DESC LIMIT 1";

// The order follows the placeholders of kAdmittedWhere: hash, status, current time. The hash is an
// Arg rather than a string so that the combined lookup can bind NULL for a blank one.
sqlite::Args AdmittedArgs(sqlite::Arg hash, int64_t now) {
  return {std::move(hash), std::string(core::ToText(core::IdempotencyStatus::kAdmitted)), now};
}
// The order follows kBegunWhere: hash, then the status, decision and reject stage of its second
// alternative, then the current time. That alternative admits a row that has no materialization
// reference.
sqlite::Args BegunArgs(sqlite::Arg hash, int64_t now) {
  return {std::move(hash), std::string(core::ToText(core::IdempotencyStatus::kRetryable)),
          std::string(core::ToText(core::Decision::kError)),
          std::string(core::ToText(core::RejectStage::kArtifactBinding)), now};
}

// The record columns and which of the three lookups found the row.
template <std::size_t N>
constexpr detail::Columns<N + 1> WithColumn(const detail::Columns<N>& c, std::string_view extra) {
  // The new name goes last, so the existing columns keep their indexes: the 21 record columns stay
  // at 0 to 20 and lookup_slot lands at 21.
  detail::Columns<N + 1> out{};
  for (std::size_t i = 0; i < N; ++i) out.names[i] = c.names[i];
  out.names[N] = extra;
  return out;
}
// The combined statement has to select its columns in exactly this order, with the slot after the
// record columns, or the column check in ForEachRow rejects it.
constexpr auto kSingleWriteRecordsColumns = WithColumn(kIdempotencyRecordLookupColumns, "lookup_slot");

}  // namespace

// Gives three outcomes: an error, an empty optional when no row matched, or a decoded record. The
// SQL must select the lookup columns in their declared order, as RecordQuery does. Callers have
// already run Check and turned away blank input.
Result<std::optional<core::IdempotencyRecord>> Store::FindRecord(const Context& ctx, std::string_view sql,
                                                                 const sqlite::Args& args) {
  constexpr std::string_view kPrefix = "query idempotency record";
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap(kPrefix, lease.error()));
  RecordRow row;
  auto found =
      detail::QueryRow(ctx, **lease, sql, args, kIdempotencyRecordLookupColumns, kPrefix,
                       [&](const sqlite::Stmt& st) { return ScanRecordRow<kIdempotencyRecordLookupColumns>(st, row); });
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<core::IdempotencyRecord>();
  return DecodeRecordRow(std::move(row));
}

// Answers the three lookups with one statement, so they see the same state of the database and the
// same current time; separate calls could have a write land between them. A failure to run the
// query or scan a row is reported in all three results, whereas evidence that does not decode
// spoils just its own result.
ports::SingleWriteRecords Store::FindSingleWriteRecords(const Context& ctx, const core::IdempotencyKey& key,
                                                        std::string_view requested_effect_hash) {
  using Found = Result<std::optional<core::IdempotencyRecord>>;
  auto all_fail = [](const Error& e) { return ports::SingleWriteRecords{Fail(e), Fail(e), Fail(e)}; };
  if (auto s = Check(ctx, false); !s) return all_fail(s.error());
  constexpr std::string_view kPrefix = "query idempotency record";
  auto lease = ReadLease(ctx);
  if (!lease) return all_fail(Error::Wrap(kPrefix, lease.error()));
  // Built on the first call and reused. Each part sits in a subquery because SQLite allows ORDER
  // BY and LIMIT in a compound SELECT only after its last member, and here each part needs its
  // own.
  static const std::string kSQL = [] {
    const std::string cols = kIdempotencyRecordLookupColumns.List();
    auto part = [&](int slot, std::string_view where) {
      return fmt::format("SELECT {}, {} AS lookup_slot FROM (SELECT {} FROM idempotency_records WHERE {})", cols, slot,
                         cols, where);
    };
    // One record may satisfy several lookups and then appears once per slot. Each part is limited
    // to one row, so at most three come back.
    return fmt::format("{} UNION ALL {} UNION ALL {}", part(0, kByKeyWhere), part(1, kAdmittedWhere),
                       part(2, kBegunWhere));
  }();
  // A blank key or hash binds NULL, which matches no row: no record, as the
  // lookups one by one answer.
  const int64_t now = NowMillis();
  auto text_or_null = [](std::string t) { return t.empty() ? sqlite::Arg(nullptr) : sqlite::Arg(std::move(t)); };
  const std::string hash = Trimmed(requested_effect_hash);
  // Arguments follow the parts in order: key and time, then three for the admitted lookup, then
  // five for the begun one, ten in all. Reordering the parts of the SQL means reordering these.
  sqlite::Args args{text_or_null(Trimmed(key)), now};
  for (auto& a : AdmittedArgs(text_or_null(hash), now)) args.push_back(std::move(a));
  for (auto& a : BegunArgs(text_or_null(hash), now)) args.push_back(std::move(a));

  // Indexed by slot, so the result does not depend on the order in which the rows arrive. An entry
  // left empty means that lookup matched nothing.
  std::array<std::optional<RecordRow>, 3> rows;
  constexpr const auto& c = kSingleWriteRecordsColumns;
  auto read = detail::ForEachRow(ctx, **lease, kSQL, args, c, {kPrefix, kPrefix, kPrefix},
                                 [&](const sqlite::Stmt& st) -> Status {
                                   int64_t slot = 0;
                                   if (Status s = detail::RowScan(st).Required(c["lookup_slot"], slot).Done(); !s) {
                                     return s;
                                   }
                                   // Checked before the number is used as an array index, so a
                                   // part added to the SQL without a larger array ends in an error
                                   // and not in a write past the end.
                                   if (slot < 0 || slot >= int64_t(rows.size()))
                                     return Fail(Error::New("unknown lookup slot"));
                                   RecordRow row;
                                   if (Status s = ScanRecordRow<kSingleWriteRecordsColumns>(st, row); !s) return s;
                                   rows[size_t(slot)] = std::move(row);
                                   return {};
                                 });
  if (!read) return all_fail(read.error());
  // Runs once per slot after the whole read has succeeded, which is what keeps a decoding error
  // within its own lookup.
  auto decoded = [&](std::optional<RecordRow>& row) -> Found {
    if (!row) return std::optional<core::IdempotencyRecord>();
    return DecodeRecordRow(std::move(*row));
  };
  return ports::SingleWriteRecords{decoded(rows[0]), decoded(rows[1]), decoded(rows[2])};
}

// The key is trimmed as it was on writing, so " k " finds the record stored under "k". A blank key
// is answered with no record and without a query. An expired record is not returned, though its
// row may still be there.
Result<std::optional<core::IdempotencyRecord>> Store::FindExisting(const Context& ctx,
                                                                   const core::IdempotencyKey& key) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string k = Trimmed(key);
  if (k.empty()) return std::optional<core::IdempotencyRecord>();
  static const std::string kSQL = RecordQuery(kByKeyWhere);
  return FindRecord(ctx, kSQL, {k, NowMillis()});
}

// Finds an unexpired admitted record that has a pull request, under whatever key it was stored.
// This is how the same effect sent again with a new key can be recognised.
Result<std::optional<core::IdempotencyRecord>> Store::FindExistingByRequestedEffectHash(const Context& ctx,
                                                                                        std::string_view hash) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string h = Trimmed(hash);
  if (h.empty()) return std::optional<core::IdempotencyRecord>();
  static const std::string kSQL = RecordQuery(kAdmittedWhere);
  return FindRecord(ctx, kSQL, AdmittedArgs(h, NowMillis()));
}

// Wider than the admitted lookup in status and in what it accepts as proof: a materialization
// reference is enough, with no pull request needed.
Result<std::optional<core::IdempotencyRecord>> Store::FindBegunAttemptByRequestedEffectHash(const Context& ctx,
                                                                                            std::string_view hash) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string h = Trimmed(hash);
  if (h.empty()) return std::optional<core::IdempotencyRecord>();
  static const std::string kSQL = RecordQuery(kBegunWhere);
  return FindRecord(ctx, kSQL, BegunArgs(h, NowMillis()));
}

// Reports whether other effects already have an admitted, unexpired pull request on the same
// repository, branch and base, and whether one of them touches the same path. If any of the first
// four values is blank, the answer is the default context without a query. A blank path does not
// end the call early; it is compared as it is.
Result<OpenPRContext> Store::FindOpenPRContext(const Context& ctx, std::string_view target_repo,
                                               std::string_view target_branch, std::string_view base_sha,
                                               std::string_view requested_effect_hash, std::string_view file_path) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string repo = Trimmed(target_repo), branch = Trimmed(target_branch), base = Trimmed(base_sha),
              effect = Trimmed(requested_effect_hash), path = Trimmed(file_path);
  OpenPRContext out;
  if (repo.empty() || branch.empty() || base.empty() || effect.empty()) return out;

  constexpr std::string_view kPrefix = "query open PR context";
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap(kPrefix, lease.error()));
  // A record without a requested-effect hash is another effect, so it counts.
  // Two EXISTS rather than one COUNT: each stops at its first match in the
  // target index instead of walking every record of the base.
  constexpr std::string_view kSibling =
      "FROM idempotency_records "
      "WHERE target_repo = ? AND target_branch = ? AND base_sha = ? AND status = ? "
      "AND COALESCE(requested_effect_hash, '') <> ? "
      "AND (expires_at_ms IS NULL OR expires_at_ms > ?) "
      "AND (pull_request_number IS NOT NULL OR TRIM(COALESCE(pull_request_url, ''), char(32,9,10,11,12,13)) <> '')";
  static constexpr detail::Columns kFlags{"has_base_sibling_pr", "has_same_path_pr"};
  // The shared fragment appears twice, so its six arguments are bound twice in the same order,
  // with the path last for the extra condition. The second test only narrows the first, so a
  // same-path match implies a base sibling.
  static const std::string kSQL = fmt::format(
      "SELECT EXISTS(SELECT 1 {0}) AS has_base_sibling_pr, EXISTS(SELECT 1 {0} AND target_path = ?) AS "
      "has_same_path_pr",
      kSibling);
  const int64_t now = NowMillis();
  const std::string status(core::ToText(core::IdempotencyStatus::kAdmitted));
  int64_t count = 0, same_path = 0;
  auto found = detail::QueryRow(
      ctx, **lease, kSQL, {repo, branch, base, status, effect, now, repo, branch, base, status, effect, now, path},
      kFlags, kPrefix, [&](const sqlite::Stmt& st) -> Status {
        return detail::RowScan(st)
            .Nullable(kFlags["has_base_sibling_pr"], count)
            .Nullable(kFlags["has_same_path_pr"], same_path)
            .Done();
      });
  // Whether a row was found needs no check: a SELECT of two EXISTS without a FROM clause yields
  // exactly one row, each value being 0 or 1.
  if (!found) return Fail(found.error());
  out.has_base_sibling_pr = count > 0;
  out.has_same_path_pr = same_path > 0;
  return out;
}

// Unlike the record lookups, this ignores expiry, so the id of an expired record is still returned
// as long as its row exists. A blank key and an unknown key are both errors here, since the caller
// needs an actual id.
Result<int64_t> Store::LookupRecordID(const Context& ctx, std::string_view key) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string k = Trimmed(key);
  if (k.empty()) return Fail(Error::New("idempotency key is required"));
  // Quotes the trimmed key, the value really searched for, so stray spaces in the input do not
  // show up in the error.
  std::string prefix = fmt::format("lookup idempotency record {}", gocompat::Quote(k));
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap(prefix, lease.error()));
  int64_t id = 0;
  static constexpr detail::Columns kID{"id"};
  auto found = detail::QueryRow(
      ctx, **lease, "SELECT id FROM idempotency_records WHERE idempotency_key = ? LIMIT 1", {k}, kID, prefix,
      [&](const sqlite::Stmt& st) -> Status { return detail::RowScan(st).Required(kID["id"], id).Done(); });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Error::New(fmt::format("idempotency record {} not found", gocompat::Quote(k))));
  return id;
}

}  // namespace gw::store

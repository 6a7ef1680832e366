// Schema creation and the in-place upgrade of databases written by earlier versions.

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"

namespace gw::store {

namespace detail {

// Tables and indexes for a new database. IF NOT EXISTS makes a rerun harmless but also leaves an
// existing table exactly as it is, so a column added here must be listed in MigrationColumns too.
// An index on such a column belongs in MigrationIndexes: these statements run first, when an older
// table may still lack the column, and the failure would roll back the whole creation step.
const std::vector<std::string_view>& SchemaStatements() {
  static const std::vector<std::string_view> statements = {
      R"(CREATE TABLE IF NOT EXISTS github_installations (
  id INTEGER PRIMARY KEY,
  installation_id INTEGER NOT NULL UNIQUE,
  account_login TEXT NOT NULL DEFAULT '',
  account_type TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS repositories (
  id INTEGER PRIMARY KEY,
  github_installation_id INTEGER,
  full_name TEXT NOT NULL UNIQUE,
  owner TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  default_branch TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  FOREIGN KEY (github_installation_id) REFERENCES github_installations(id)
))",
      R"(CREATE TABLE IF NOT EXISTS api_keys (
  id INTEGER PRIMARY KEY,
  key_id TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  secret_digest TEXT NOT NULL DEFAULT '',
  pepper_version INTEGER NOT NULL DEFAULT 1,
  revoked_at_ms INTEGER,
  expires_at_ms INTEGER,
  active INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS api_key_repository_grants (
  id INTEGER PRIMARY KEY,
  api_key_id INTEGER NOT NULL,
  repository_id INTEGER NOT NULL,
  allowed_branches_json TEXT NOT NULL DEFAULT '[]',
  can_submit_intent INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  UNIQUE (api_key_id, repository_id),
  FOREIGN KEY (api_key_id) REFERENCES api_keys(id) ON DELETE CASCADE,
  FOREIGN KEY (repository_id) REFERENCES repositories(id) ON DELETE CASCADE
))",
      R"(CREATE TABLE IF NOT EXISTS idempotency_records (
  id INTEGER PRIMARY KEY,
  api_key_id INTEGER,
  repository_id INTEGER,
  idempotency_key TEXT NOT NULL UNIQUE,
  request_id TEXT,
  intent_hash TEXT,
  requested_effect_hash TEXT,
  payload_hash TEXT,
  decision TEXT,
  reject_stage TEXT,
  reason TEXT,
  target_repo TEXT,
  target_branch TEXT,
  target_path TEXT,
  operation TEXT,
  source_state TEXT,
  read_blob_sha TEXT,
  policy_hash TEXT,
  base_sha TEXT,
  head_sha TEXT,
  created_branch TEXT,
  pull_request_number INTEGER,
  pull_request_url TEXT,
  request_status TEXT,
  replay_status TEXT,
  warnings_json TEXT NOT NULL DEFAULT '[]',
  materialization_ref TEXT,
  evidence_json TEXT NOT NULL DEFAULT '{}',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER,
  status TEXT NOT NULL,
  FOREIGN KEY (api_key_id) REFERENCES api_keys(id) ON DELETE SET NULL,
  FOREIGN KEY (repository_id) REFERENCES repositories(id) ON DELETE SET NULL
))",
      "CREATE INDEX IF NOT EXISTS idx_idempotency_records_expires_at_ms ON idempotency_records (expires_at_ms)",
      R"(CREATE TABLE IF NOT EXISTS write_set_records (
  id INTEGER PRIMARY KEY,
  operation TEXT NOT NULL,
  target_repo TEXT NOT NULL,
  target_branch TEXT NOT NULL,
  snapshot_hash TEXT NOT NULL,
  requested_effect_hash TEXT NOT NULL,
  artifact_binding_hash TEXT,
  decision TEXT NOT NULL DEFAULT '',
  request_status TEXT NOT NULL DEFAULT '',
  materialization_status TEXT NOT NULL DEFAULT 'none',
  failure_stage TEXT,
  failure_reason TEXT,
  created_branch TEXT,
  head_commit TEXT,
  pr_number INTEGER,
  pr_url TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  required_next_action TEXT
))",
      "CREATE INDEX IF NOT EXISTS idx_write_set_records_effect_hash ON write_set_records (requested_effect_hash)",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): long statements are split on purpose
      "CREATE INDEX IF NOT EXISTS idx_write_set_records_repo_pr_number ON write_set_records "
      "(target_repo, pr_number, updated_at_ms, id)",
      "CREATE INDEX IF NOT EXISTS idx_write_set_records_status_updated_at ON write_set_records "
      "(materialization_status, updated_at_ms, id)",
      R"(CREATE TABLE IF NOT EXISTS write_set_record_items (
  id INTEGER PRIMARY KEY,
  write_set_record_id INTEGER NOT NULL,
  item_index INTEGER NOT NULL,
  file_path TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  source_state TEXT NOT NULL,
  read_blob_sha TEXT,
  content_status TEXT,
  read_state_status TEXT,
  failure_code TEXT,
  failure_message TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (write_set_record_id, item_index),
  FOREIGN KEY (write_set_record_id) REFERENCES write_set_records(id) ON DELETE CASCADE
))",
      "CREATE INDEX IF NOT EXISTS idx_write_set_record_items_parent_item ON write_set_record_items "
      "(write_set_record_id, item_index)",
      R"(CREATE TABLE IF NOT EXISTS audit_events (
  id INTEGER PRIMARY KEY,
  idempotency_record_id INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  message TEXT NOT NULL,
  details_json TEXT NOT NULL DEFAULT '{}',
  created_at_ms INTEGER NOT NULL,
  FOREIGN KEY (idempotency_record_id) REFERENCES idempotency_records(id) ON DELETE CASCADE
))",
      "CREATE INDEX IF NOT EXISTS idx_audit_events_record_created_at ON audit_events "
      "(idempotency_record_id, created_at_ms, id)",
      R"(CREATE TABLE IF NOT EXISTS gateway_activity_events (
  id INTEGER PRIMARY KEY,
  operation TEXT NOT NULL,
  decision TEXT NOT NULL DEFAULT '',
  request_status TEXT,
  reject_stage TEXT,
  required_next_action TEXT,
  target_repo TEXT,
  target_branch TEXT,
  head_sha TEXT,
  created_branch TEXT,
  pull_request_number INTEGER,
  pull_request_url TEXT,
  created_at_ms INTEGER NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS idx_gateway_activity_events_created_at ON gateway_activity_events "
      "(created_at_ms, id)",
      R"(CREATE TABLE IF NOT EXISTS rejected_attempts (
  id INTEGER PRIMARY KEY,
  fingerprint_hash TEXT NOT NULL UNIQUE,
  caller_key_hash TEXT NOT NULL DEFAULT '',
  operation TEXT NOT NULL,
  target_repo TEXT NOT NULL,
  parent_pr_number INTEGER NOT NULL,
  decision TEXT NOT NULL DEFAULT '',
  request_status TEXT NOT NULL DEFAULT '',
  reject_stage TEXT NOT NULL DEFAULT '',
  required_next_action TEXT NOT NULL DEFAULT '',
  retryable INTEGER NOT NULL DEFAULT 0,
  human_intervention_required INTEGER NOT NULL DEFAULT 0,
  first_seen_at_ms INTEGER NOT NULL,
  last_seen_at_ms INTEGER NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  cooldown_until_ms INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS idx_rejected_attempts_expires_at_ms ON rejected_attempts (expires_at_ms)",
      "CREATE INDEX IF NOT EXISTS idx_rejected_attempts_target_repo ON rejected_attempts "
      "(target_repo, expires_at_ms)",
      "CREATE INDEX IF NOT EXISTS idx_rejected_attempts_repo_pr ON rejected_attempts "
      "(target_repo, parent_pr_number, expires_at_ms)",
  };
  return statements;
}

Result<bool> TableHasColumn(const Context& ctx, sqlite::Conn& conn, std::string_view table, std::string_view column) {
  // Table names come from the fixed lists of this file only.
  std::string sql = fmt::format("PRAGMA table_info({})", table);
  // Three prefixes keep apart where a failure happened: starting the statement, reading a value or
  // moving to the next row.
  std::string load = fmt::format("load table info for {}", table);
  std::string scan = fmt::format("scan table info for {}", table);
  std::string iterate = fmt::format("iterate table info for {}", table);

  static constexpr Columns kTableInfo{"cid", "name", "type", "notnull", "dflt_value", "pk"};
  // Prepare and Step don't look at the context beforehand, so it is checked here; the scope then
  // lets a cancellation interrupt the statement. The scope is declared before the statement and so
  // outlives it.
  if (Error e = ctx.Err()) return Fail(Error::Wrap(load, e));
  sqlite::Conn::ContextScope scope(conn, ctx);
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(Error::Wrap(load, stmt.error()));
  // The name is read by position, which holds only if the result has the declared columns in the
  // declared order.
  if (auto c = stmt->ExpectColumns(kTableInfo.names); !c) return Fail(Error::Wrap(load, c.error()));
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(Error::Wrap(iterate, row.error()));
    if (!*row) return false;
    auto name = stmt->Text(kTableInfo["name"]);
    if (!name) return Fail(Error::Wrap(scan, name.error()));
    // SQLite treats column names without regard to case, so Secret_Digest and secret_digest must
    // count as the same column. Returning in the middle of the rows is fine, since the statement's
    // destructor resets it and no open read is left in the way of a following ALTER TABLE.
    if (gocompat::EqualFold(*name, column)) return true;
  }
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so the column is looked up first on the same
// connection. A column that is present is left alone, even if its declaration differs from the one
// given here.
Status EnsureColumn(const Context& ctx, sqlite::Conn& conn, std::string_view table, std::string_view column,
                    std::string_view declaration) {
  auto has = TableHasColumn(ctx, conn, table, column);
  if (!has) return Fail(has.error());
  if (*has) return {};
  // Identifiers and declarations can't be bound as parameters, so they are formatted into the
  // text; the caller in this file passes entries of MigrationColumns.
  std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
  if (auto r = conn.Exec(ctx, sql); !r) {
    return Fail(Error::Wrap(fmt::format("add column {}.{}", table, column), r.error()));
  }
  return {};
}

// Columns added to tables that may predate them. The declarations repeat those in
// SchemaStatements, so that new and upgraded databases agree, and both places must change
// together. SQLite refuses to add a NOT NULL column without a non-null default, hence the defaults
// here. Existing rows take that default, so an old key gets pepper_version 1; a column without a
// default reads as NULL in them. An added column goes to the end of the table, so column order can
// differ between databases and queries should name their columns.
const std::vector<MigrationColumn>& MigrationColumns() {
  static const std::vector<MigrationColumn> columns = {
      {"api_keys", "secret_digest", "TEXT NOT NULL DEFAULT ''"},
      {"api_keys", "pepper_version", "INTEGER NOT NULL DEFAULT 1"},
      {"api_keys", "revoked_at_ms", "INTEGER"},
      {"api_keys", "expires_at_ms", "INTEGER"},
      {"api_key_repository_grants", "allowed_branches_json", "TEXT NOT NULL DEFAULT '[]'"},
      {"api_key_repository_grants", "can_submit_intent", "INTEGER NOT NULL DEFAULT 1"},
      {"rejected_attempts", "caller_key_hash", "TEXT NOT NULL DEFAULT ''"},
      {"idempotency_records", "source_state", "TEXT"},
      {"idempotency_records", "read_blob_sha", "TEXT"},
      {"idempotency_records", "requested_effect_hash", "TEXT"},
      // The next action the last answer on a write set gave, for the feed.
      {"write_set_records", "required_next_action", "TEXT"},
  };
  return columns;
}

// Indexes made once the columns above exist, because some of them name added columns such as
// caller_key_hash. Each entry carries the step text that prefixes its error. IF NOT EXISTS goes by
// the name alone, so changing the columns of an index that keeps its name has no effect on an
// existing database unless the old index is dropped first, as is done for the target index.
const std::vector<MigrationIndex>& MigrationIndexes() {
  static const std::vector<MigrationIndex> indexes = {
      {"idx_rejected_attempts_caller_key_hash",
       "CREATE INDEX IF NOT EXISTS idx_rejected_attempts_caller_key_hash ON rejected_attempts "
       "(caller_key_hash, expires_at_ms)",
       "create rejected attempts caller key hash index"},
      {"idx_idempotency_effect",
       "CREATE INDEX IF NOT EXISTS idx_idempotency_effect ON idempotency_records (requested_effect_hash)",
       "create requested effect index"},
      // Every single write asks whether an admitted record shares its repository,
      // branch and base, and one its path too: with status and path in the index
      // both are a seek, not a walk over every record of that base.
      {"idx_idempotency_records_target",
       "CREATE INDEX IF NOT EXISTS idx_idempotency_records_target ON idempotency_records "
       "(target_repo, target_branch, base_sha, status, target_path)",
       "create idempotency target index"},
      // The activity feed pages each source by (time column, id); without these a
      // page scans and sorts the whole table.
      {"idx_idempotency_records_updated_at",
       "CREATE INDEX IF NOT EXISTS idx_idempotency_records_updated_at ON idempotency_records (updated_at_ms, id)",
       "create idempotency records activity index"},
      {"idx_write_set_records_updated_at",
       "CREATE INDEX IF NOT EXISTS idx_write_set_records_updated_at ON write_set_records (updated_at_ms, id)",
       "create write_set records activity index"},
      {"idx_rejected_attempts_last_seen_at",
       "CREATE INDEX IF NOT EXISTS idx_rejected_attempts_last_seen_at ON rejected_attempts (last_seen_at_ms, id)",
       "create rejected attempts activity index"},
  };
  return indexes;
}

}  // namespace detail

namespace {

// SQL for "blank after trimming": NULL, or only ASCII white space.
constexpr std::string_view kBlankTrim = "char(32,9,10,11,12,13)";

// TRIM without a second argument strips spaces only, so the character set is passed explicitly: a
// value of one space and one tab trims to '' and counts as blank. NULL needs its own test, because
// comparing it with '' gives NULL and not true. The column name is spliced into the SQL and must
// be a fixed identifier.
std::string IsBlank(std::string_view column) {
  return fmt::format("({0} IS NULL OR TRIM({0}, {1}) = '')", column, kBlankTrim);
}
// The exact opposite of IsBlank. For NULL the first test is false and decides the whole
// expression, so the result is false and not NULL.
std::string NotBlank(std::string_view column) {
  return fmt::format("({0} IS NOT NULL AND TRIM({0}, {1}) <> '')", column, kBlankTrim);
}

}  // namespace

// Brings a database to the current schema in two phases: creation of what is absent, in one
// transaction, then the upgrade steps for existing tables. Both phases can be repeated, so calling
// this on a current database is allowed and leaves the schema as it is.
Status Store::Migrate(const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(e);
  // The read pool is needed as well, since the upgrade steps read through it.
  if (!write_db_ || !read_db_) return Fail(ErrNotConfigured());
  {
    // The inner block ends the transaction, and with it the write lease, before the second phase
    // asks for a write connection. Held any longer, a pool limited to one connection would wait
    // for itself.
    auto lease = write_db_->Acquire(ctx);
    if (!lease) return Fail(Error::Wrap("begin migration", lease.error()));
    // The lease moves into the transaction, so the connection goes back to the pool only after the
    // commit or rollback.
    auto tx = sqlite::Tx::Begin(ctx, std::move(*lease));
    if (!tx) return Fail(Error::Wrap("begin migration", tx.error()));
    for (auto stmt : detail::SchemaStatements()) {
      if (auto r = tx->Conn().Exec(ctx, stmt); !r) {
        return Fail(Error::Wrap("execute migration statement", r.error()));  // tx rolls back
      }
    }
    // The commit must come before the second phase: other connections, those of the read pool
    // among them, see the new tables only from here on.
    if (auto c = tx->Commit(ctx); !c) return Fail(Error::Wrap("commit migration", c.error()));
  }
  return MigrateExistingSchema(ctx);
}

// The order of steps matters: columns first, then the indexes that name them, then the backfills
// that read and fill them. Each step tests for or filters out what is already done, which is what
// makes a restart after a failure work.
Status Store::MigrateExistingSchema(const Context& ctx) {
  // One write connection for every step; each statement commits on its own, so
  // the steps before a failure stay applied and the next start completes the rest.
  auto lease = write_db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  sqlite::Conn& w = **lease;

  for (const auto& c : detail::MigrationColumns()) {
    if (auto s = detail::EnsureColumn(ctx, w, c.table, c.column, c.declaration); !s) return s;
  }
  // Databases written with the narrower target index of earlier versions get it
  // rebuilt.
  {
    // Must name the same columns in the same order as the index in MigrationIndexes. If the two
    // differ, the comparison below fails at every start and the index is dropped and rebuilt each
    // time.
    constexpr std::string_view kTargetColumns = "target_repo,target_branch,base_sha,status,target_path";
    std::string columns;
    static constexpr detail::Columns kIndexColumns{"columns"};
    // The inner ORDER BY feeds the names to group_concat in index order. An index that doesn't
    // exist has no rows, so the aggregate gives NULL, which the nullable read accepts.
    auto found =
        detail::QueryRow(ctx, w,
                         "SELECT group_concat(name, ',') AS columns FROM "
                         "(SELECT name FROM pragma_index_info('idx_idempotency_records_target') ORDER BY seqno)",
                         {}, kIndexColumns, "inspect idempotency target index", [&](const sqlite::Stmt& st) -> Status {
                           return detail::RowScan(st).Nullable(kIndexColumns["columns"], columns).Done();
                         });
    if (!found) return Fail(found.error());
    // An index on target_repo,target_branch,base_sha alone, for example, differs from the wanted
    // list and is dropped. An absent one differs too, and there IF EXISTS turns the drop into a
    // no-op.
    if (columns != kTargetColumns) {
      if (auto r = w.Exec(ctx, "DROP INDEX IF EXISTS idx_idempotency_records_target"); !r) {
        return Fail(Error::Wrap("create idempotency target index", r.error()));
      }
    }
  }
  // This also recreates the target index dropped above. Should the run stop between the two, the
  // next start finds no such index and creates it here.
  for (const auto& index : detail::MigrationIndexes()) {
    if (auto r = w.Exec(ctx, index.sql); !r) return Fail(Error::Wrap(index.step, r.error()));
  }

  // Has to follow the column step: the query filters on requested_effect_hash, and on a database
  // without that column it would fail to prepare.
  if (auto s = BackfillRequestedEffectHashes(ctx, w); !s) return s;

  // SchemaStatements doesn't create secret_hash, so a new database lacks it, and an UPDATE naming
  // a column that isn't there fails to prepare. Hence the probe before the copy.
  bool has_secret_hash = false;
  {
    auto rl = read_db_->Acquire(ctx);
    if (!rl) return Fail(Error::Wrap("load table info for api_keys", rl.error()));
    auto has = detail::TableHasColumn(ctx, **rl, "api_keys", "secret_hash");
    if (!has) return Fail(has.error());
    has_secret_hash = *has;
  }
  if (has_secret_hash) {
    // Only rows with a blank digest and a filled old value change, so a digest already present is
    // never overwritten and a second run finds nothing to copy. A digest column just added by the
    // column step holds '' and so qualifies.
    std::string sql = fmt::format("UPDATE api_keys SET secret_digest = secret_hash WHERE {} AND {}",
                                  IsBlank("secret_digest"), NotBlank("secret_hash"));
    if (auto r = w.Exec(ctx, sql); !r) {
      return Fail(Error::Wrap("backfill legacy secret_hash into secret_digest", r.error()));
    }
  }
  // Blank text is not valid JSON; the empty list is also the column's default for new rows.
  if (auto r = w.Exec(ctx, fmt::format("UPDATE api_key_repository_grants SET allowed_branches_json = '[]' WHERE {}",
                                       IsBlank("allowed_branches_json")));
      !r) {
    return Fail(Error::Wrap("backfill empty allowed_branches_json", r.error()));
  }
  // NULL becomes 1, the default of the column. An explicit 0 is not matched and stays 0.
  if (auto r =
          w.Exec(ctx, "UPDATE api_key_repository_grants SET can_submit_intent = 1 WHERE can_submit_intent IS NULL");
      !r) {
    return Fail(Error::Wrap("backfill null can_submit_intent", r.error()));
  }
  return {};
}

// Computes the missing effect hash of older idempotency records in two passes: collect the rows
// through the read pool, then update them one by one on the given write connection. All candidates
// are held in memory meanwhile, so the cost grows with the number of records still without a hash.
Status Store::BackfillRequestedEffectHashes(const Context& ctx, sqlite::Conn& write_conn) {
  struct BackfillRow {
    int64_t id = 0;
    std::string target_repo, target_branch, target_path, operation, payload_hash;
  };
  std::vector<BackfillRow> rows;
  {
    // The block gives the read connection back and closes its row loop before the first update, so
    // the updates don't run under an open read of the same table.
    auto rl = read_db_->Acquire(ctx);
    if (!rl) return Fail(Error::Wrap("query requested effect backfill rows", rl.error()));
    static constexpr detail::Columns c{"id",          "target_repo", "target_branch",
                                       "target_path", "operation",   "payload_hash"};
    // A row qualifies if its hash is blank and all five inputs are filled. A record with a hash
    // but no path, say, is passed over, and so is one with a path but no payload hash; the latter
    // keeps its blank hash and is tested again on the next run.
    std::string sql =
        fmt::format("SELECT {} FROM idempotency_records WHERE {} AND {} AND {} AND {} AND {} AND {}", c.List(),
                    IsBlank("requested_effect_hash"), NotBlank("target_repo"), NotBlank("target_branch"),
                    NotBlank("target_path"), NotBlank("operation"), NotBlank("payload_hash"));
    // The three texts prefix errors from the query, from reading a row and from moving between
    // rows.
    auto s = detail::ForEachRow(ctx, **rl, sql, {}, c,
                                {"query requested effect backfill rows", "scan requested effect backfill row",
                                 "iterate requested effect backfill rows"},
                                [&](const sqlite::Stmt& st) -> Status {
                                  BackfillRow r;
                                  if (Status s = detail::RowScan(st)
                                                     .Required(c["id"], r.id)
                                                     .Required(c["target_repo"], r.target_repo)
                                                     .Required(c["target_branch"], r.target_branch)
                                                     .Required(c["target_path"], r.target_path)
                                                     .Required(c["operation"], r.operation)
                                                     .Required(c["payload_hash"], r.payload_hash)
                                                     .Done();
                                      !s) {
                                    return s;
                                  }
                                  // The row is copied out whole, because the statement's column
                                  // values last only until the next step.
                                  rows.push_back(std::move(r));
                                  return {};
                                });
    if (!s) return s;
  }
  // Only the five stored inputs are set; the other fields of the intent keep their defaults.
  // Records that already have a hash are not recomputed, so a change to RequestedEffectHash would
  // leave old and new hashes side by side.
  for (const auto& r : rows) {
    core::StructuredIntent intent;
    intent.target_repo = r.target_repo;
    intent.target_branch = r.target_branch;
    intent.file_path = r.target_path;
    intent.operation = core::IntentOperation(r.operation);
    intent.payload_hash = r.payload_hash;
    std::string hash = core::RequestedEffectHash(intent);
    // No transaction is open here, so each update commits by itself. If the third of five rows
    // fails, the first two keep their hashes and the next run selects the other three.
    if (auto u =
            write_conn.Exec(ctx, "UPDATE idempotency_records SET requested_effect_hash = ? WHERE id = ?", {hash, r.id});
        !u) {
      return Fail(Error::Wrap(fmt::format("backfill requested effect hash for record {}", r.id), u.error()));
    }
  }
  return {};
}

}  // namespace gw::store

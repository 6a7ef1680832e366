// Opening databases written by earlier versions: columns added in place, indexes
// created, values back-filled, and a second start that changes nothing.

#include <map>
#include <set>

#include "store/internal/helpers.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace gw::store::migration_test {
namespace {

using testing::RawDB;
using testing::Rows;
using testing::StoreTest;

// The oldest layout still met in the field: keys with the earlier digest column
// and no pepper, revocation or expiry; grants without branch lists or the submit
// flag; records without read state or requested effect; attempts without caller.
constexpr const char* kOldestLayout = R"sql(
CREATE TABLE github_installations (
  id INTEGER PRIMARY KEY,
  installation_id INTEGER NOT NULL UNIQUE,
  account_login TEXT NOT NULL DEFAULT '',
  account_type TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE repositories (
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
);
CREATE TABLE api_keys (
  id INTEGER PRIMARY KEY,
  key_id TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  secret_hash TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE api_key_repository_grants (
  id INTEGER PRIMARY KEY,
  api_key_id INTEGER NOT NULL,
  repository_id INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  UNIQUE (api_key_id, repository_id),
  FOREIGN KEY (api_key_id) REFERENCES api_keys(id) ON DELETE CASCADE,
  FOREIGN KEY (repository_id) REFERENCES repositories(id) ON DELETE CASCADE
);
CREATE TABLE idempotency_records (
  id INTEGER PRIMARY KEY,
  api_key_id INTEGER,
  repository_id INTEGER,
  idempotency_key TEXT NOT NULL UNIQUE,
  request_id TEXT,
  intent_hash TEXT,
  payload_hash TEXT,
  decision TEXT,
  reject_stage TEXT,
  reason TEXT,
  target_repo TEXT,
  target_branch TEXT,
  target_path TEXT,
  operation TEXT,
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
  status TEXT NOT NULL
);
CREATE TABLE rejected_attempts (
  id INTEGER PRIMARY KEY,
  fingerprint_hash TEXT NOT NULL UNIQUE,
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
);

INSERT INTO repositories (id, full_name, owner, name, created_at_ms, updated_at_ms)
  VALUES (1, 'octo/repo', 'octo', 'repo', 10, 10);
INSERT INTO api_keys (id, key_id, display_name, secret_hash, created_at_ms, updated_at_ms) VALUES
  (1, 'k1', 'one', 'h1', 10, 10),
  (2, 'k2', 'two', '   ', 10, 10);
INSERT INTO api_key_repository_grants (id, api_key_id, repository_id, created_at_ms) VALUES (1, 1, 1, 10);
INSERT INTO idempotency_records (id, idempotency_key, payload_hash, target_repo, target_branch, target_path,
                                 operation, created_at_ms, updated_at_ms, status) VALUES
  (1, 'full', '2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824',
      'octo/repo', 'main', 'docs/a.md', 'write', 10, 10, 'admitted'),
  (2, 'padded', ' 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 ',
      ' octo/repo', 'main ', ' docs/a.md', 'write ', 10, 10, 'admitted'),
  (3, 'blank-branch', '2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824',
      'octo/repo', '   ', 'docs/a.md', 'write', 10, 10, 'blocked'),
  (4, 'no-payload-hash', NULL, 'octo/repo', 'main', 'docs/a.md', 'write', 10, 10, 'blocked');
INSERT INTO rejected_attempts (id, fingerprint_hash, operation, target_repo, parent_pr_number,
                               first_seen_at_ms, last_seen_at_ms, cooldown_until_ms, expires_at_ms)
  VALUES (1, 'fp', 'update_gateway_pr_write_set', 'octo/repo', 7, 10, 10, 20, 30);
)sql";

// The first layout of the tables the oldest layout lacked, as each was first made.
constexpr const char* kLaterTablesFirstLayout = R"sql(
CREATE TABLE write_set_records (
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
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE write_set_record_items (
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
);
CREATE TABLE audit_events (
  id INTEGER PRIMARY KEY,
  idempotency_record_id INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  message TEXT NOT NULL,
  details_json TEXT NOT NULL DEFAULT '{}',
  created_at_ms INTEGER NOT NULL,
  FOREIGN KEY (idempotency_record_id) REFERENCES idempotency_records(id) ON DELETE CASCADE
);
CREATE TABLE gateway_activity_events (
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
);
)sql";

// Every table's columns and indexes, keyed by "table.column" and "index name",
// each with its declaration, so a difference names what differs.
std::map<std::string, std::string> Schema(RawDB& raw) {
  // Columns are keyed by name and their position is left out on purpose of the comparison: ALTER
  // TABLE ADD COLUMN puts a column last, so an upgraded table may order them differently from a
  // fresh one. Foreign keys are not part of the result either.
  std::map<std::string, std::string> out;
  for (auto& t : raw.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string& table = *t[0];
    for (auto& c :
         raw.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')")) {
      // An "active INTEGER NOT NULL DEFAULT 1" column becomes "INTEGER NOT NULL DEFAULT 1", and
      // "id INTEGER PRIMARY KEY" becomes "INTEGER PK", as SQLite reports no NOT NULL for it. A
      // column without a default has an empty dflt_value cell, which is why c[3] is tested before
      // it is read.
      out[table + "." + *c[0]] =
          *c[1] + (*c[2] == "1" ? " NOT NULL" : "") + (c[3] ? " DEFAULT " + *c[3] : "") + (*c[4] != "0" ? " PK" : "");
    }
    // This list includes the indexes SQLite makes for UNIQUE constraints, so a constraint lost in
    // an upgrade shows up as a missing index.
    for (auto& i : raw.Query("SELECT name, \"unique\", partial FROM pragma_index_list('" + table + "')")) {
      // The inner ORDER BY keeps the columns in index order, so (a,b) and (b,a) count as
      // different. For idx_rejected_attempts_caller_key_hash the text starts "ON rejected_attempts
      // (caller_key_hash,expires_at_ms)". An index on expressions alone has no column names, which
      // makes group_concat NULL and the list empty. For a partial index only the fact is recorded,
      // not its condition.
      out["index " + *i[0]] = "ON " + table + " (" +
                              raw.One("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('" +
                                      *i[0] + "') ORDER BY seqno)")
                                  .value_or("") +
                              ")" + (*i[1] == "1" ? " UNIQUE" : "") + (*i[2] == "1" ? " PARTIAL" : "");
    }
  }
  return out;
}

void ExpectSameSchema(const std::map<std::string, std::string>& upgraded,
                      const std::map<std::string, std::string>& fresh, const std::string& layout) {
  // This pass finds what is missing or declared differently. ADD_FAILURE lets the loop go on, so a
  // single run names all the differences.
  for (const auto& [name, decl] : fresh) {
    auto it = upgraded.find(name);
    if (it == upgraded.end()) {
      ADD_FAILURE() << layout << ": " << name << " " << decl << " is missing after the upgrade";
    } else if (it->second != decl) {
      ADD_FAILURE() << layout << ": " << name << " is " << it->second << " after the upgrade, " << decl << " fresh";
    }
  }
  // Only names that a fresh database lacks are left to report; differing declarations were caught
  // by the first pass.
  for (const auto& [name, decl] : upgraded) {
    if (!fresh.contains(name)) ADD_FAILURE() << layout << ": " << name << " is not in a fresh database";
  }
}

// The oldest layouts, upgraded, are a fresh database: a column the schema gains
// without its migration step is missing here, by name.
TEST_F(StoreTest, OldestLayoutsUpgradeToTheFreshSchema) {
  std::map<std::string, std::string> fresh;
  {
    ::gw::testing::TempDir fresh_dir;
    // The fresh database gets its own directory, since db_path_ has to stay free for the old
    // layout.
    auto s = NewSQLiteStore(fresh_dir / "fresh.db", Options{clock_.Fn()});
    ASSERT_TRUE(s) << s.error().Message();
    // The store is closed first, so the raw connection reads a finished file. The schema is copied
    // into the map because the directory object ends with this block.
    ASSERT_FALSE((*s)->Close());
    RawDB raw(fresh_dir / "fresh.db");
    fresh = Schema(raw);
  }
  {
    RawDB raw(db_path_);
    raw.Exec(kOldestLayout);
    raw.Exec(kLaterTablesFirstLayout);
    std::set<std::string> tables;
    for (auto& t : raw.Query("SELECT name FROM sqlite_master WHERE type = 'table'")) tables.insert(*t[0]);
    // Guards the test itself. A table without an old layout here would be created whole by Open
    // and match the fresh schema without any migration step having run on it.
    for (const auto& [name, decl] : fresh) {
      if (name.starts_with("index ")) continue;
      // "api_keys.key_id" gives "api_keys". Index entries are skipped above because their keys
      // have no table in front.
      std::string table = name.substr(0, name.find('.'));
      EXPECT_TRUE(tables.contains(table)) << "table " << table << " has no first layout here";
    }
  }
  // The upgrade happens in this call, on the file filled above.
  Open();
  RawDB raw(db_path_);
  auto upgraded = Schema(raw);
  // The oldest layout's digest column stays, read by the back-fill.
  upgraded.erase("api_keys.secret_hash");
  ExpectSameSchema(upgraded, fresh, "oldest layouts");
}

// Every earlier layout, made from the current schema by taking away what the
// steps from one on add, upgrades to the current schema again.
TEST_F(StoreTest, EveryEarlierLayoutUpgradesToTheFreshSchema) {
  Open();
  std::map<std::string, std::string> fresh;
  {
    RawDB raw(db_path_);
    fresh = Schema(raw);
  }
  ASSERT_FALSE(store_->Close());
  // The steps form one numbered sequence, columns first and then indexes. With 10 columns and 6
  // indexes, say, step 3 would be columns[3] and step 12 would be indexes[2].
  const auto& columns = detail::MigrationColumns();
  const auto& indexes = detail::MigrationIndexes();
  const size_t steps = columns.size() + indexes.size();
  // Round 0 takes away everything the steps add, and the last round only the final index. Each
  // round starts from the schema that the round before upgraded, so when several rounds fail, look
  // at the first one.
  for (size_t first = 0; first < steps; ++first) {
    std::string layout = "layout before step " + std::to_string(first);
    {
      RawDB raw(db_path_);
      // While first is still among the columns, max starts this loop at the first index and all of
      // them go. After that only the indexes from step first on are dropped, and the column loop
      // below has nothing to do.
      for (size_t i = std::max(first, columns.size()); i < steps; ++i) {
        raw.Exec("DROP INDEX IF EXISTS " + std::string(indexes[i - columns.size()].name));
      }
      for (size_t i = first; i < columns.size(); ++i) {
        const std::string table(columns[i].table), column(columns[i].column);
        // An index on the column goes with it: SQLite refuses to drop an indexed column.
        for (auto& idx : raw.Query("SELECT DISTINCT l.name FROM pragma_index_list('" + table +
                                   "') AS l, pragma_index_info(l.name) AS c WHERE c.name = '" + column + "'")) {
          raw.Exec("DROP INDEX " + *idx[0]);
        }
        raw.Exec("ALTER TABLE " + table + " DROP COLUMN " + column);
      }
      // If a step removed nothing, the upgrade would have nothing to restore and the round would
      // pass without testing anything. This stops the test and names the step.
      auto before = Schema(raw);
      ASSERT_NE(before, fresh) << layout << " takes nothing away";
    }
    Open();
    ASSERT_FALSE(store_->Close());
    RawDB raw(db_path_);
    // The store is already closed here, so the schema is read from what it left in the file, and
    // the next round can drop parts without another connection in the way.
    ExpectSameSchema(Schema(raw), fresh, layout);
  }
}

// SHA-256 of "octo/repo", "main", "docs/a.md", "write" and the payload hash joined by NUL bytes.
constexpr const char* kEffectHash = "e4f12fd4ccd8430d62591e411d95c88d5e6a01aeb425793dcfcf409cf7254747";

// Every table's rows and the whole schema, as one text.
std::string Dump(RawDB& raw) {
  std::string out;
  // The sql of automatic indexes is NULL and is written as an empty string.
  for (auto& t : raw.Query("SELECT name, sql FROM sqlite_master ORDER BY name")) {
    out += *t[0] + ": " + t[1].value_or("") + "\n";
  }
  for (auto& t : raw.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // Sorting by id makes the text independent of the order in which SQLite returns rows. It also
    // means that each dumped table needs an id column.
    for (auto& row : raw.Query("SELECT * FROM " + *t[0] + " ORDER BY id")) {
      out += *t[0] + ":";
      // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      for (auto& c : row) out += " " + c.value_or("NULL");
#pragma GCC diagnostic pop
      out += "\n";
    }
  }
  return out;
}

// default_value holds the default as SQL text, quotes included: DEFAULT '' is stored as two quote
// characters, not as an empty string. It is empty only when the column declares no default.
struct ColumnInfo {
  std::string type;
  bool not_null;
  testing::Cell default_value;
};

std::optional<ColumnInfo> Column(RawDB& raw, const std::string& table, const std::string& column) {
  for (auto& r : raw.Query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('" + table + "')")) {
    if (*r[0] == column) return ColumnInfo{*r[1], *r[2] == "1", r[3]};
  }
  return std::nullopt;
}

TEST_F(StoreTest, UpgradesTheOldestLayout) {
  {
    RawDB raw(db_path_);
    raw.Exec(kOldestLayout);
  }
  Store& s = Open();
  // This connection stays open while the store is closed and opened again below, so the same
  // connection reads the dumps before and after.
  RawDB raw(db_path_);

  // The NOT NULL columns all have a default. SQLite refuses to add a NOT NULL column without one,
  // as the rows already there would have no value for it.
  struct Want {
    std::string table, column, type;
    bool not_null;
    testing::Cell default_value;
  } added[] = {
      {"api_keys", "secret_digest", "TEXT", true, "''"},
      {"api_keys", "pepper_version", "INTEGER", true, "1"},
      {"api_keys", "revoked_at_ms", "INTEGER", false, std::nullopt},
      {"api_keys", "expires_at_ms", "INTEGER", false, std::nullopt},
      {"api_key_repository_grants", "allowed_branches_json", "TEXT", true, "'[]'"},
      {"api_key_repository_grants", "can_submit_intent", "INTEGER", true, "1"},
      {"rejected_attempts", "caller_key_hash", "TEXT", true, "''"},
      {"idempotency_records", "source_state", "TEXT", false, std::nullopt},
      {"idempotency_records", "read_blob_sha", "TEXT", false, std::nullopt},
      {"idempotency_records", "requested_effect_hash", "TEXT", false, std::nullopt},
  };
  for (const auto& w : added) {
    auto c = Column(raw, w.table, w.column);
    // This must be an ASSERT, because the lines below read through c.
    ASSERT_TRUE(c) << w.table << "." << w.column;
    EXPECT_EQ(c->type, w.type) << w.column;
    EXPECT_EQ(c->not_null, w.not_null) << w.column;
    EXPECT_EQ(c->default_value, w.default_value) << w.column;
  }
  // The caller hash comes first, so the index can serve a lookup by caller that is narrowed by
  // expiry time.
  EXPECT_EQ(*raw.One("SELECT group_concat(name, ',') FROM pragma_index_info('idx_rejected_attempts_caller_key_hash')"),
            "caller_key_hash,expires_at_ms");
  EXPECT_EQ(*raw.One("SELECT group_concat(name, ',') FROM pragma_index_info('idx_idempotency_effect')"),
            "requested_effect_hash");
  // The tables this layout lacked are created.
  EXPECT_EQ(*raw.One("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "10");

  // Requested effects are back-filled from trimmed values; incomplete rows keep none.
  auto hashes = raw.Query("SELECT idempotency_key, requested_effect_hash FROM idempotency_records ORDER BY id");
  ASSERT_EQ(hashes.size(), 4u);
  // Row 2 holds the same values as row 1 with spaces around them, so an equal hash shows that they
  // are trimmed before hashing. Hashing " octo/repo" as stored would give a different result.
  EXPECT_EQ(hashes[0][1], kEffectHash);
  EXPECT_EQ(hashes[1][1], kEffectHash);
  // The branch of row 3 is three spaces, which trim to nothing and count as missing, just like the
  // NULL payload hash of row 4. Both keep NULL and do not get a hash of partial values.
  EXPECT_EQ(hashes[2][1], std::nullopt);
  EXPECT_EQ(hashes[3][1], std::nullopt);

  // Digests come over from the earlier column; a blank earlier digest is not copied.
  auto keys = s.LoadAPIKeys(ctx_);
  ASSERT_TRUE(keys) << keys.error().Message();
  // The count is checked before the lookups because operator[] makes an empty record for a key
  // that isn't there.
  ASSERT_EQ(keys->size(), 2u);
  std::map<std::string, auth::APIKeyRecord> by_id;
  for (auto& k : *keys) by_id[k.key_id] = k;
  EXPECT_EQ(by_id["k1"].secret_digest, "h1");
  EXPECT_EQ(by_id["k1"].pepper_version, 1);
  // The new revoked_at_ms column is NULL for old rows, and that loads as a default UTCTime.
  EXPECT_EQ(by_id["k1"].revoked_at, core::UTCTime{});
  EXPECT_EQ(by_id["k2"].secret_digest, "");

  auto grants = s.LoadAPIKeyRepositoryGrants(ctx_);
  ASSERT_TRUE(grants) << grants.error().Message();
  ASSERT_EQ(grants->size(), 1u);
  // The added columns default to '[]' and 1, so a grant from the old layout loads with no branch
  // list and keeps the right to submit.
  EXPECT_TRUE((*grants)[0].allowed_branches.empty());
  EXPECT_TRUE((*grants)[0].can_submit_intent);

  EXPECT_EQ(*raw.One("SELECT caller_key_hash FROM rejected_attempts"), "");

  // A second start finds nothing to do.
  std::string before = Dump(raw);
  // The dump covers rows and schema text, the counter covers a rebuild that ends in the same text.
  // Rows that stay incomplete, such as k2 with its blank digest, have to come through the second
  // start unchanged as well.
  std::string version = *raw.One("PRAGMA schema_version");
  ASSERT_FALSE(s.Close());
  Open();
  EXPECT_EQ(Dump(raw), before);
  EXPECT_EQ(*raw.One("PRAGMA schema_version"), version);
}

// A later layout where the columns exist but older writers left them blank.
constexpr const char* kBlankValuesLayout = R"sql(
CREATE TABLE api_keys (
  id INTEGER PRIMARY KEY,
  key_id TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  secret_hash TEXT,
  secret_digest TEXT,
  pepper_version INTEGER NOT NULL DEFAULT 1,
  revoked_at_ms INTEGER,
  expires_at_ms INTEGER,
  active INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE api_key_repository_grants (
  id INTEGER PRIMARY KEY,
  api_key_id INTEGER NOT NULL,
  repository_id INTEGER NOT NULL,
  allowed_branches_json TEXT,
  can_submit_intent INTEGER,
  created_at_ms INTEGER NOT NULL,
  UNIQUE (api_key_id, repository_id)
);
INSERT INTO api_keys (id, key_id, secret_hash, secret_digest, created_at_ms, updated_at_ms) VALUES
  (1, 'null-digest', 'h1', NULL, 1, 1),
  (2, 'set-digest', 'h2', 'd2', 1, 1),
  (3, 'blank-digest', 'h3', ' ', 1, 1),
  (4, 'both-blank', ' ', '', 1, 1);
INSERT INTO api_key_repository_grants (id, api_key_id, repository_id, allowed_branches_json, can_submit_intent,
                                       created_at_ms) VALUES
  (1, 1, 1, '  ', NULL, 1),
  (2, 2, 1, NULL, 0, 1),
  (3, 3, 1, '["main"]', 1, 1);
)sql";

TEST_F(StoreTest, BackfillsBlankValuesOfLaterLayouts) {
  {
    RawDB raw(db_path_);
    raw.Exec(kBlankValuesLayout);
  }
  // The columns exist already, so the changes checked below come from filling in values, not from
  // the defaults of newly added columns. Tables the layout lacks are created along the way.
  Open();
  RawDB raw(db_path_);
  auto digests = raw.Query("SELECT secret_digest FROM api_keys ORDER BY id");
  ASSERT_EQ(digests.size(), 4u);
  // A NULL digest takes the earlier value h1. The second key keeps d2 although its earlier column
  // says h2, so a digest that is set is never overwritten. A single space counts as blank and
  // gives way to h3. The last key has nothing usable in either column and stays empty.
  EXPECT_EQ(digests[0][0], "h1");
  EXPECT_EQ(digests[1][0], "d2");
  EXPECT_EQ(digests[2][0], "h3");
  EXPECT_EQ(digests[3][0], "");

  auto grants = raw.Query("SELECT allowed_branches_json, can_submit_intent FROM api_key_repository_grants ORDER BY id");
  ASSERT_EQ(grants.size(), 3u);
  // Blank text becomes an empty JSON list and a NULL flag becomes 1.
  EXPECT_EQ(grants[0], (std::vector<testing::Cell>{"[]", "1"}));
  // The 0 must survive: only NULL is filled in, so a grant that was denied submission does not
  // gain it through an upgrade.
  EXPECT_EQ(grants[1], (std::vector<testing::Cell>{"[]", "0"}));
  EXPECT_EQ(grants[2], (std::vector<testing::Cell>{"[\"main\"]", "1"}));
}

TEST_F(StoreTest, CurrentLayoutWithoutEarlierDigestColumnIsLeftAlone) {
  Open();
  {
    RawDB raw(db_path_);
    // A blank digest makes this the kind of row the back-fill looks for, but this layout has no
    // secret_hash to copy from. A statement that named the column anyway would fail, and so would
    // the opening.
    raw.Exec("INSERT INTO api_keys (key_id, secret_digest, created_at_ms, updated_at_ms) VALUES ('k', '', 1, 1)");
  }
  ASSERT_FALSE(store_->Close());
  Open();
  RawDB raw(db_path_);
  // The earlier column must not be added just to be read, and the blank digest stays as it was.
  EXPECT_FALSE(Column(raw, "api_keys", "secret_hash"));
  EXPECT_EQ(*raw.One("SELECT secret_digest FROM api_keys"), "");
}

TEST_F(StoreTest, NarrowTargetIndexOfEarlierVersionsIsRebuilt) {
  Open();
  ASSERT_FALSE(store_->Close());
  {
    RawDB raw(db_path_);
    // The index keeps its name but gets only the first three columns. Creating it with IF NOT
    // EXISTS would find the name taken and leave it narrow, so the upgrade has to go by the
    // columns.
    raw.Exec(
        "DROP INDEX idx_idempotency_records_target; "
        "CREATE INDEX idx_idempotency_records_target ON idempotency_records (target_repo, target_branch, base_sha)");
  }
  Open();
  RawDB raw(db_path_);
  // Ordering by seqno gives the columns in index order, which the comparison depends on.
  const char* kColumns =
      "SELECT group_concat(name, ',') FROM "
      "(SELECT name FROM pragma_index_info('idx_idempotency_records_target') ORDER BY seqno)";
  // The three old columns keep their places, and status and target_path follow them.
  EXPECT_EQ(*raw.One(kColumns), "target_repo,target_branch,base_sha,status,target_path");
  // Opening again leaves it as it is.
  ASSERT_FALSE(store_->Close());
  Open();
  EXPECT_EQ(*raw.One(kColumns), "target_repo,target_branch,base_sha,status,target_path");
}

}  // namespace
}  // namespace gw::store::migration_test

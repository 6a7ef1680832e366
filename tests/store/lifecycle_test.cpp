/*
 * Exercises the life of a SQLite store, from turning a path into a database file to what calls
 * return once it is closed or was never configured. The path helpers are called directly, while
 * file modes and schema are read from outside, through stat and a second raw connection, so they
 * don't rest on the store's own word. Pool tests reach in through Store::Internal and hold
 * connections by lease; a connection counts as taken until its lease is destroyed. Umask and
 * working directory belong to the whole process, so tests that change them restore them before any
 * assertion that could return early.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "store/internal/helpers.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace gw::store {
namespace {

using testing::RawDB;
using testing::StoreTest;

// A failed stat gives 0, so a missing file fails a comparison with a real mode instead of stopping
// the test. The mask drops the file type bits: a regular file's 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Space, '?', '#' and '%' in a path must be escaped, or they would end the path part or start an
// escape, while '/' stays as it is. The relative case shows that a slash is simply put in front:
// "rel/x.db" comes out as "/rel/x.db", so a relative path has to be made absolute before it gets
// here.
TEST(SQLiteDSN, EncodesPathAndPragmas) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/var/lib/gw/state.db",
       "file:///var/lib/gw/state.db?_pragma=journal_mode%28WAL%29&_pragma=busy_timeout%285000%29"
       "&_pragma=foreign_keys%28ON%29&_pragma=synchronous%28NORMAL%29"},
      {"/tmp/my dir/a?b#c%.db",
       "file:///tmp/my%20dir/a%3Fb%23c%25.db?_pragma=journal_mode%28WAL%29&_pragma=busy_timeout%285000%29"
       "&_pragma=foreign_keys%28ON%29&_pragma=synchronous%28NORMAL%29"},
      {"rel/x.db",
       "file:///rel/x.db?_pragma=journal_mode%28WAL%29&_pragma=busy_timeout%285000%29"
       "&_pragma=foreign_keys%28ON%29&_pragma=synchronous%28NORMAL%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::SQLiteDSN(c.path), c.want) << c.path;
}

TEST(NormalizeDBPath, TrimsResolvesAndCleans) {
  // Whitespace alone trims to nothing and is an error; it does not resolve to the working
  // directory.
  auto blank = detail::NormalizeDBPath(" \t\n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "sqlite path is required");

  // After trimming, "." and the doubled slash vanish and ".." takes away "b", which leaves
  // "/a/c.db".
  auto abs = detail::NormalizeDBPath("  /a/./b//../c.db  ");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "/a/c.db");

  auto rel = detail::NormalizeDBPath("data/../state.db");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, std::filesystem::current_path().string() + "/state.db");
}

TEST_F(StoreTest, BlankPathFails) {
  auto s = NewSQLiteStore("   ");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "sqlite path is required");
}

TEST_F(StoreTest, CreatesMissingDirectoriesAndOwnerOnlyFile) {
  // A fixed umask makes the expected modes the same on any machine: directories get 0777 less 022,
  // which is 0755. The same umask would let a file made with 0666 end up as 0644, so 0600 below
  // shows that the store narrows the mode itself.
  mode_t old = ::umask(022);
  std::string path = dir_ + "/a/b/state.db";
  auto s = NewSQLiteStore("  " + path + "  ");
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Message();
  // The path was passed with two spaces on each side, and Path() reports it without them.
  EXPECT_EQ((*s)->Path(), path);
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0755u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // The journal files follow the database file's mode.
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  // Close returns an Error, which is true when something went wrong, so EXPECT_FALSE means success
  // here. Results such as s are the other way round: true means a value is present.
  EXPECT_FALSE((*s)->Close());
}

TEST_F(StoreTest, RelativePathResolvesAgainstWorkingDirectory) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto s = NewSQLiteStore("sub dir/state.db");
  // The store is opened under dir_ but looked at after the change back, so the path must have been
  // made absolute during opening.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Path(), dir_ + "/sub dir/state.db");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/sub dir/state.db"));
}

TEST_F(StoreTest, ExistingFileKeepsItsMode) {
  {
    RawDB raw(db_path_);
    // Creating a table makes SQLite write the file, and the block closes this connection before
    // the mode is changed and the store opens.
    raw.Exec("CREATE TABLE t (x)");
  }
  ::chmod(db_path_.c_str(), 0640);
  Open();
  // 0640 differs from the 0600 a new file gets, so a store that reset the mode of an existing file
  // would show here.
  EXPECT_EQ(ModeOf(db_path_), 0640u);
}

TEST_F(StoreTest, OpenFailures) {
  // The parent "directory" is a file.
  std::string file = dir_ + "/plain";
  {
    RawDB raw(file);
    raw.Exec("CREATE TABLE t (x)");
  }
  auto s = NewSQLiteStore(file + "/state.db");
  ASSERT_FALSE(s);
  // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is compared, since the rest of
  // the message comes from below the store.
  EXPECT_EQ(s.error().Message().rfind("create sqlite parent directory: ", 0), 0u) << s.error().Message();

  // The path names a directory.
  auto d = NewSQLiteStore(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message().rfind("open sqlite write handle: ", 0), 0u) << d.error().Message();

  // Not a database.
  std::string junk = dir_ + "/junk.db";
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("this is not a database file, just some text that is long enough", f);
  std::fclose(f);
  auto j = NewSQLiteStore(junk);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message().rfind("open sqlite write handle: apply PRAGMA journal_mode=WAL: ", 0), 0u)
      << j.error().Message();
}

TEST_F(StoreTest, CreatesTenTablesAndTheirIndexes) {
  Open();
  RawDB raw(db_path_);
  auto tables = raw.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> names;
  for (auto& r : tables) names.push_back(*r[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"api_key_repository_grants", "api_keys", "audit_events",
                                             "gateway_activity_events", "github_installations", "idempotency_records",
                                             "rejected_attempts", "repositories", "write_set_record_items",
                                             "write_set_records"}));
  // Indexes that SQLite makes for UNIQUE constraints have no sql text, so this condition leaves
  // them out. Joining the name with the table also catches an index created on the wrong table.
  auto indexes = raw.Query(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
      "ORDER BY name");
  std::vector<std::string> idx;
  for (auto& r : indexes) idx.push_back(*r[0] + "@" + *r[1]);
  EXPECT_EQ(idx, (std::vector<std::string>{
                     "idx_audit_events_record_created_at@audit_events",
                     "idx_gateway_activity_events_created_at@gateway_activity_events",
                     "idx_idempotency_effect@idempotency_records",
                     "idx_idempotency_records_expires_at_ms@idempotency_records",
                     "idx_idempotency_records_target@idempotency_records",
                     "idx_idempotency_records_updated_at@idempotency_records",
                     "idx_rejected_attempts_caller_key_hash@rejected_attempts",
                     "idx_rejected_attempts_expires_at_ms@rejected_attempts",
                     "idx_rejected_attempts_last_seen_at@rejected_attempts",
                     "idx_rejected_attempts_repo_pr@rejected_attempts",
                     "idx_rejected_attempts_target_repo@rejected_attempts",
                     "idx_write_set_record_items_parent_item@write_set_record_items",
                     "idx_write_set_records_effect_hash@write_set_records",
                     "idx_write_set_records_repo_pr_number@write_set_records",
                     "idx_write_set_records_status_updated_at@write_set_records",
                     "idx_write_set_records_updated_at@write_set_records",
                 }));
  // Column order is part of the check: this index serves lookups by target_repo and pr_number
  // because those two come first.
  EXPECT_EQ(*raw.One("SELECT group_concat(name, ',') FROM pragma_index_info('idx_write_set_records_repo_pr_number')"),
            "target_repo,pr_number,updated_at_ms,id");
  // The database holds 10 tables and 16 named indexes, yet this list has 20 entries, so the
  // numbers are not meant to agree. Adding a statement to the list means changing this count.
  EXPECT_EQ(detail::SchemaStatements().size(), 20u);
}

TEST_F(StoreTest, PragmasHoldOnEveryConnection) {
  Store& s = Open();
  // Busy timeout, foreign keys and synchronous are settings of a single connection, not of the
  // file, so one good connection proves nothing about the next.
  auto check = [&](sqlite::Conn& c, const char* which) {
    auto one = [&](const char* sql) {
      auto st = c.Prepare(sql);
      EXPECT_TRUE(st);
      auto row = st->Step();
      // The outer value says that the step had no error, the inner one that it produced a row.
      EXPECT_TRUE(row && *row) << which << " " << sql;
      return st->NullableText(0);
    };
    EXPECT_EQ(one("PRAGMA journal_mode"), "wal") << which;
    EXPECT_EQ(one("PRAGMA busy_timeout"), "5000") << which;
    EXPECT_EQ(one("PRAGMA foreign_keys"), "1") << which;
    EXPECT_EQ(one("PRAGMA synchronous"), "1") << which;  // NORMAL
  };
  {
    auto w = Store::Internal::WritePool(s)->Acquire(ctx_);
    ASSERT_TRUE(w);
    check(**w, "write");
  }
  // Hold all eight read connections at once so that every lazily opened one is checked.
  std::vector<sqlite::Lease> leases;
  for (int i = 0; i < Store::kReadPoolSize; ++i) {
    auto r = Store::Internal::ReadPool(s)->Acquire(ctx_);
    ASSERT_TRUE(r) << r.error().Message();
    check(**r, "read");
    leases.push_back(std::move(*r));
  }
  // Eight open connections for eight leases shows that no connection was handed out twice. The
  // leases live on in the vector, so the request below finds none free.
  EXPECT_EQ(Store::Internal::ReadPool(s)->OpenCount(), Store::kReadPoolSize);
  EXPECT_EQ(Store::Internal::WritePool(s)->MaxOpen(), 1);
  // A ninth reader waits and gives up at its deadline.
  auto ninth = Store::Internal::ReadPool(s)->Acquire(ctx_.WithTimeout(std::chrono::milliseconds(30)));
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(ninth.error().Is(ErrContextDeadlineExceeded()));
}

// A request queued for the one write connection with no deadline ends when it
// is cancelled, and the connection handed back afterwards reaches the next one.
TEST_F(StoreTest, QueuedWriterEndsOnCancellationAndTheNextGetsTheConnection) {
  Store& s = Open();
  auto pool = Store::Internal::WritePool(s);
  auto held = pool->Acquire(ctx_);
  ASSERT_TRUE(held);
  auto [cancellable, cancel] = ctx_.WithCancel();
  // Written by the thread and read only after its join, so it needs no lock; next_got_it below
  // works the same way.
  Error cancelled_error;
  std::thread cancelled([&, c = cancellable] {
    auto r = pool->Acquire(c);
    cancelled_error = r ? Error::New("got a connection") : r.error();
  });
  bool next_got_it = false;
  // The ten seconds turn a connection that never arrives into a failed check instead of a hang.
  // The lease is a temporary, so the connection goes back at once and only the outcome is kept.
  std::thread next([&] { next_got_it = static_cast<bool>(pool->Acquire(ctx_.WithTimeout(std::chrono::seconds(10)))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are waiting by now, as a rule
  cancel();
  // Joining while held still has the connection proves that the cancellation ended this wait, not
  // a connection becoming free.
  cancelled.join();
  EXPECT_TRUE(cancelled_error.Is(ErrContextCanceled())) << cancelled_error.Message();
  { sqlite::Lease back = std::move(*held); }
  next.join();
  EXPECT_TRUE(next_got_it);
}

TEST_F(StoreTest, SecondOpeningChangesNothing) {
  Open();
  {
    RawDB raw(db_path_);
    // The two timestamps differ, so an opening that rewrote either of them would change the dump.
    raw.Exec("INSERT INTO repositories (full_name, created_at_ms, updated_at_ms) VALUES ('o/r', 1, 2)");
  }
  std::string schema_before, data_before, version_before;
  {
    RawDB raw(db_path_);
    // Automatic indexes have a NULL sql. Without coalesce their whole entry would become NULL, and
    // group_concat skips NULLs.
    schema_before = *raw.One(
        "SELECT group_concat(type || name || coalesce(sql, ''), ';') FROM "
        "(SELECT * FROM sqlite_master ORDER BY name)");
    // SQLite raises this counter with each schema change, so it also reveals something dropped and
    // created again with the same text.
    version_before = *raw.One("PRAGMA schema_version");
    data_before = *raw.One("SELECT group_concat(id || full_name || created_at_ms || updated_at_ms) FROM repositories");
  }
  ASSERT_FALSE(store_->Close());
  Open();
  RawDB raw(db_path_);
  EXPECT_EQ(*raw.One("SELECT group_concat(type || name || coalesce(sql, ''), ';') FROM "
                     "(SELECT * FROM sqlite_master ORDER BY name)"),
            schema_before);
  EXPECT_EQ(*raw.One("PRAGMA schema_version"), version_before);
  EXPECT_EQ(*raw.One("SELECT group_concat(id || full_name || created_at_ms || updated_at_ms) FROM repositories"),
            data_before);
}

TEST_F(StoreTest, CheckHealthAndClose) {
  Store& s = Open();
  EXPECT_TRUE(s.CheckHealth(ctx_));

  auto cancelled = s.CheckHealth(testing::Cancelled());
  ASSERT_FALSE(cancelled);
  // The context's error comes back as it is, hence ==. The error after closing carries a prefix,
  // so it is matched with Is, which finds the cause inside.
  EXPECT_TRUE(cancelled.error() == ErrContextCanceled());

  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(s.Close());  // the second call does nothing
  auto after = s.CheckHealth(ctx_);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "sqlite health query: sql: database is closed");
  EXPECT_TRUE(after.error().Is(sqlite::ErrDatabaseClosed()));
}

TEST_F(StoreTest, CloseFromManyThreads) {
  Store& s = Open();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Whichever thread does the closing, all eight calls must return no error, including those
      // that come second or overlap.
      if (s.Close()) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Store::Internal::ReadPool(s)->OpenCount(), 0);
  EXPECT_EQ(Store::Internal::WritePool(s)->OpenCount(), 0);
}

TEST(UnconfiguredStore, ContextFirstThenNotConfigured) {
  Store s;
  auto ctx = Context::Background();
  auto h = s.CheckHealth(ctx);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error() == ErrNotConfigured());
  EXPECT_EQ(h.error().Message(), "sqlite store is not configured");

  // Both conditions hold here, a cancelled context and no configuration, and the context's error
  // wins.
  auto c = s.CheckHealth(testing::Cancelled());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == ErrContextCanceled());

  // One operation of each kind.
  EXPECT_TRUE(s.FindExisting(ctx, "k").error() == ErrNotConfigured());
  EXPECT_TRUE(s.RecordExecution(ctx, {}).error() == ErrNotConfigured());
  EXPECT_TRUE(s.LoadAPIKeys(ctx).error() == ErrNotConfigured());
  EXPECT_TRUE(s.UpsertRepository(ctx, {}).error() == ErrNotConfigured());
  EXPECT_TRUE(s.RecordRejectedAttempt(ctx, {}, {}).error() == ErrNotConfigured());
  EXPECT_TRUE(s.CountActiveRejectedAttempts(ctx, "a", "b", 1, {}).error() == ErrNotConfigured());
  EXPECT_TRUE(s.LoadAPIKeys(testing::Cancelled()).error() == ErrContextCanceled());
  EXPECT_TRUE(s.UpsertAPIKey(testing::Cancelled(), {}).error() == ErrContextCanceled());
  // Closing a store that was never configured is no error.
  EXPECT_FALSE(s.Close());
}

}  // namespace
}  // namespace gw::store

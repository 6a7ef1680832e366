/*
 * Exercises the SQLite layer beneath the store: the connection pool, transactions, statements and
 * the helpers that read rows. The fixture opens a pool of one connection on the test's database
 * file and creates a small table in it. Tests lease that connection, work through it and, where
 * stored data matters, read it back over a separate raw connection. With a single connection, a
 * lease has to be returned before another Acquire can succeed.
 */
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>

#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace gw::store::sqlite {
namespace {

using testing::RawDB;

class PoolTest : public gw::store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The size of 1 matters: the tests on waiting rely on a second Acquire finding no free
    // connection.
    auto p = Pool::Open(detail::SQLiteDSN(db_path_), 1, true, detail::ApplyPragmas);
    ASSERT_TRUE(p) << p.error().Message();
    pool_ = *p;
    // This lease ends with SetUp and returns the connection; if it were kept, the first Acquire in
    // a test would wait for it.
    auto l = pool_->Acquire(ctx_);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->Exec(ctx_, "CREATE TABLE t (x INTEGER, s TEXT)"));
  }
  void TearDown() override {
    // The pool is null when SetUp stopped at a failed assertion before assigning it.
    if (pool_) (void)pool_->Close();
    StoreTest::TearDown();
  }
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, AcquireWaitsForTheLeaseAndHonoursTheDeadline) {
  auto held = pool_->Acquire(ctx_);
  ASSERT_TRUE(held);

  // Nothing returns the held lease meanwhile, so only the deadline can end this wait.
  auto timed_out = pool_->Acquire(ctx_.WithTimeout(std::chrono::milliseconds(30)));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error() == ErrContextDeadlineExceeded());

  // A cancellation without deadline ends the wait too.
  auto [cctx, cancel] = ctx_.WithCancel();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto cancelled = pool_->Acquire(cctx);
  // Joined before the assertions: an ASSERT that returned early would destroy a running
  // std::thread, which terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error() == ErrContextCanceled());

  // Releasing hands the connection to a waiter.
  std::thread releaser([l = std::move(*held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Overwriting the lease with an empty one gives the connection back, which needs the lambda to
    // be mutable.
    l = Lease();
  });
  // The generous limit is there so that a missed wake-up fails the test instead of hanging it.
  auto got = pool_->Acquire(ctx_.WithTimeout(std::chrono::seconds(10)));
  releaser.join();
  EXPECT_TRUE(got) << got.error().Message();
}

TEST_F(PoolTest, ClosedPoolRefusesAndClosesReturnedConnections) {
  auto held = pool_->Acquire(ctx_);
  ASSERT_TRUE(held);
  // Close returns an error that tests true when something failed, so both calls succeed and
  // closing twice is allowed.
  EXPECT_FALSE(pool_->Close());
  EXPECT_FALSE(pool_->Close());
  auto after = pool_->Acquire(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error() == ErrDatabaseClosed());
  // Closing the pool leaves a leased connection open for its holder; it is closed only when it
  // comes back, which takes the count from 1 to 0.
  EXPECT_EQ(pool_->OpenCount(), 1);
  *held = Lease();
  EXPECT_EQ(pool_->OpenCount(), 0);
}

TEST_F(PoolTest, TransactionRollsBackUnlessCommitted) {
  {
    auto l = pool_->Acquire(ctx_);
    // The transaction takes over the lease. Dropping it must both roll back and return the
    // connection, or the Acquire in the next block would never end.
    auto tx = Tx::Begin(ctx_, std::move(*l));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Conn().Exec(ctx_, "INSERT INTO t (x) VALUES (1)"));
  }  // dropped without commit
  {
    auto l = pool_->Acquire(ctx_);
    auto tx = Tx::Begin(ctx_, std::move(*l));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Conn().Exec(ctx_, "INSERT INTO t (x) VALUES (2)"));
    ASSERT_TRUE(tx->Commit(ctx_));
    EXPECT_FALSE(tx->Commit(ctx_));  // only once
  }
  RawDB raw(db_path_);
  // Just the committed 2 is left; a missed rollback would give "1,2".
  EXPECT_EQ(*raw.One("SELECT group_concat(x) FROM t"), "2");
}

TEST_F(PoolTest, BeginImmediateTakesTheWriteLockUpFront) {
  auto l = pool_->Acquire(ctx_);
  auto tx = Tx::Begin(ctx_, std::move(*l));
  ASSERT_TRUE(tx);
  // Another connection cannot start writing while the transaction is open.
  sqlite3* other = nullptr;
  // Opened directly instead of through the pool, whose one connection is taken. A plain handle has
  // no busy timeout, so the lock conflict is reported at once.
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  // The open transaction has not written anything yet, so the lock that blocks this must come from
  // Begin itself.
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  sqlite3_close(other);
}

// The three labels name the stage that failed: "query" for a statement refused before any row is
// read, "scan" for an error from the row callback and "iterate" for one raised while stepping to
// the next row.
TEST_F(PoolTest, StepFailureMidwayIsAnIterateError) {
  auto l = pool_->Acquire(ctx_);
  ASSERT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x) VALUES (1), (2), (3), (4)"));
  int seen = 0;
  // abs() of the smallest integer overflows when the third row is produced.
  constexpr detail::Columns kX{"x"};
  auto s =
      detail::ForEachRow(ctx_, **l, "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END AS x FROM t",
                         {}, kX, {"query t", "scan t", "iterate t"}, [&](const Stmt&) -> Status {
                           ++seen;
                           return {};
                         });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "iterate t: integer overflow");
  // Rows 1 and 2 reached the callback before the third failed, so a caller may have handled some
  // rows by the time it gets an error.
  EXPECT_EQ(seen, 2);

  auto scan = detail::ForEachRow(ctx_, **l, "SELECT x FROM t", {}, kX, {"query t", "scan t", "iterate t"},
                                 [&](const Stmt&) -> Status { return Fail(Error::New("boom")); });
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().Message(), "scan t: boom");

  auto query = detail::ForEachRow(ctx_, **l, "SELECT nope FROM t", {}, kX, {"query t", "scan t", "iterate t"},
                                  [&](const Stmt&) -> Status { return {}; });
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Message(), "query t: no such column: nope");
}

// Text and Int fail on NULL, while the nullable variants give "" and 0. Text that reads as a
// number converts ('42' to 42) but 'abc' is an error, a whole real such as 7.0 reads as 7, and
// Bool accepts 0 and 1 but refuses 2.
TEST_F(PoolTest, TypedReads) {
  auto l = pool_->Acquire(ctx_);
  auto st = (*l)->Prepare("SELECT NULL, 'abc', '42', 2, 1, 0, 7.0");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_FALSE(st->Text(0));
  EXPECT_EQ(st->NullableText(0), "");
  EXPECT_FALSE(st->Int(0));
  EXPECT_EQ(*st->NullableInt(0), 0);
  EXPECT_FALSE(st->Int(1));
  EXPECT_EQ(*st->Int(2), 42);
  EXPECT_FALSE(st->Bool(3));
  EXPECT_EQ(*st->Bool(4), true);
  EXPECT_EQ(*st->Bool(5), false);
  EXPECT_EQ(*st->Int(6), 7);
}

// Rows are read by column name, bound to the SELECT list it was made from: a
// declaration in another order reads the same values, and SQL that selects other
// columns than declared, or the same in another order, is refused before any row
// is read instead of moving values between fields.
TEST_F(PoolTest, ColumnsAreReadByName) {
  auto l = pool_->Acquire(ctx_);
  ASSERT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x, s) VALUES (7, 'seven')"));

  constexpr detail::Columns kXS{"x", "s"};
  constexpr detail::Columns kSX{"s", "x"};
  // Names resolve to positions at compile time, so using them costs nothing per row.
  static_assert(kXS["s"] == 1 && kSX["s"] == 0);
  EXPECT_EQ(kSX.List(), "s, x");
  EXPECT_EQ(kSX.List("t"), "t.s, t.x");
  // Returns either the row as "x/s" or the error message, so good and refused statements can be
  // checked through one helper.
  auto read = [&](std::string_view sql, std::span<const std::string_view> cols, int x_col, int s_col) {
    std::string got;
    auto st = detail::ForEachRow(ctx_, **l, sql, {}, cols, {"query t", "scan t", "iterate t"},
                                 [&](const Stmt& row) -> Status {
                                   got = std::to_string(*row.Int(x_col)) + "/" + *row.Text(s_col);
                                   return {};
                                 });
    if (!st) return st.error().Message();
    return got;
  };
  EXPECT_EQ(read("SELECT " + kXS.List() + " FROM t", kXS, kXS["x"], kXS["s"]), "7/seven");
  // The two columns swap positions, yet the result is the same, because the indexes come from the
  // same list as the SQL.
  EXPECT_EQ(read("SELECT " + kSX.List() + " FROM t", kSX, kSX["x"], kSX["s"]), "7/seven");

  const struct {
    std::string_view sql;
    // Names must match by position and an alias counts as the name. The last two cases start with
    // the right columns, so the number of columns is what refuses them.
    std::string want;
  } refused[] = {
      {"SELECT s, x FROM t", R"(query t: result column 0 is "s", not the declared "x")"},
      {"SELECT x, s AS label FROM t", R"(query t: result column 1 is "label", not the declared "s")"},
      {"SELECT x FROM t", "query t: statement returns 1 columns, not the 2 declared"},
      {"SELECT x, s, x + 1 AS y FROM t", "query t: statement returns 3 columns, not the 2 declared"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(read(c.sql, kXS, kXS["x"], kXS["s"]), c.want) << c.sql;
  }

  bool called = false;
  // The single-row helper makes the same check, and its callback must not run on a mismatch.
  auto one = detail::QueryRow(ctx_, **l, "SELECT s, x FROM t", {}, kXS, "query one", [&](const Stmt&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), R"(query one: result column 0 is "s", not the declared "x")");
  EXPECT_FALSE(called);
}

TEST_F(PoolTest, BindingCountsAndNullables) {
  auto l = pool_->Acquire(ctx_);
  // One value for two placeholders is refused instead of leaving the second one NULL.
  auto wrong = (*l)->Exec(ctx_, "INSERT INTO t (x, s) VALUES (?, ?)", {int64_t{1}});
  ASSERT_FALSE(wrong);
  // Zero and blank text are stored as NULL; the next insert shows that -3 is kept and " a " is
  // trimmed to "a".
  ASSERT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x, s) VALUES (?, ?)", {NullableInt(0), NullableString("  \t")}));
  ASSERT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x, s) VALUES (?, ?)", {NullableInt(-3), NullableString(" a ")}));
  RawDB raw(db_path_);
  auto rows = raw.Query("SELECT x, s FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], std::nullopt);
  EXPECT_EQ(rows[0][1], std::nullopt);
  EXPECT_EQ(rows[1][0], "-3");
  EXPECT_EQ(rows[1][1], "a");
}

TEST_F(PoolTest, ReusedStatementsStartClean) {
  auto l = pool_->Acquire(ctx_);
  ASSERT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x, s) VALUES (1, 'a'), (2, 'b')"));
  constexpr std::string_view kSQL = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  constexpr detail::Columns kX{"x"};
  // The same SQL inside its own row loop gets a statement of its own.
  std::vector<std::string> seen;
  // For x = 1 the inner loop yields 1 and 2, for x = 2 only 2. If both loops shared one statement,
  // the inner one would rebind and rewind the outer.
  auto outer = detail::ForEachRow(ctx_, **l, kSQL, {int64_t{1}}, kX, {"q", "s", "i"}, [&](const Stmt& o) -> Status {
    auto x = o.Int(kX["x"]);
    return detail::ForEachRow(ctx_, **l, kSQL, {*x}, kX, {"q", "s", "i"}, [&](const Stmt& in) -> Status {
      seen.push_back(std::to_string(*x) + ":" + std::to_string(*in.Int(kX["x"])));
      return {};
    });
  });
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "1:2", "2:2"}));

  // A statement dropped mid-way or after a failure starts from its first row,
  // with no binding left over.
  {
    // Dropped while standing on a row with 2 bound, the worst state for a statement about to be
    // reused.
    auto st = (*l)->Prepare(kSQL);
    ASSERT_TRUE(st && st->Bind({int64_t{2}}));
    ASSERT_TRUE(*st->Step());
  }
  {
    auto st = (*l)->Prepare(kSQL);
    ASSERT_TRUE(st);
    // A comparison with NULL is never true, so no row comes back; a leftover binding of 2 would
    // have produced one.
    EXPECT_FALSE(*st->Step());  // NULL bound: no row
  }
  EXPECT_FALSE((*l)->Exec(ctx_, "INSERT INTO t (x) VALUES (abs(-9223372036854775807 - 1))"));
  // Follows a failed insert on the same connection and must not inherit its error.
  EXPECT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x) VALUES (3)"));
  // A schema change reaches statements prepared before it.
  constexpr std::string_view kAll = "SELECT * FROM t ORDER BY x LIMIT 1";
  { ASSERT_TRUE((*l)->Prepare(kAll)); }
  ASSERT_TRUE((*l)->Exec(ctx_, "ALTER TABLE t ADD COLUMN y INTEGER"));
  auto st = (*l)->Prepare(kAll);
  ASSERT_TRUE(st && *st->Step());
  // SELECT * is expanded when a statement is compiled, so a stale one would still report the two
  // columns x and s; the third is the added y.
  EXPECT_EQ(st->ColumnCount(), 3);
}

TEST_F(PoolTest, ContextEndsALongStatement) {
  auto l = pool_->Acquire(ctx_);
  auto ctx = ctx_.WithTimeout(std::chrono::milliseconds(20));
  // The recursion counts to two billion before its single row appears, so the deadline has to
  // interrupt SQLite in the middle of a step; a check between rows would come far too late.
  auto r = (*l)->Exec(ctx,
                      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000000000) "
                      "SELECT count(*) FROM c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrContextDeadlineExceeded()) << r.error().Message();
  // The connection stays usable.
  EXPECT_TRUE((*l)->Exec(ctx_, "SELECT 1"));
}

}  // namespace
}  // namespace gw::store::sqlite

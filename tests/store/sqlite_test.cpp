#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <thread>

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
    auto p = Pool::Open(detail::SQLiteDSN(db_path_), 1, true, detail::ApplyPragmas);
    ASSERT_TRUE(p) << p.error().Message();
    pool_ = *p;
    auto l = pool_->Acquire(ctx_);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->Exec(ctx_, "CREATE TABLE t (x INTEGER, s TEXT)"));
  }
  void TearDown() override {
    if (pool_) (void)pool_->Close();
    StoreTest::TearDown();
  }
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, AcquireWaitsForTheLeaseAndHonoursTheDeadline) {
  auto held = pool_->Acquire(ctx_);
  ASSERT_TRUE(held);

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
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error() == ErrContextCanceled());

  // Releasing hands the connection to a waiter.
  std::thread releaser([l = std::move(*held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l = Lease();
  });
  auto got = pool_->Acquire(ctx_.WithTimeout(std::chrono::seconds(10)));
  releaser.join();
  EXPECT_TRUE(got) << got.error().Message();
}

TEST_F(PoolTest, ClosedPoolRefusesAndClosesReturnedConnections) {
  auto held = pool_->Acquire(ctx_);
  ASSERT_TRUE(held);
  EXPECT_FALSE(pool_->Close());
  EXPECT_FALSE(pool_->Close());
  auto after = pool_->Acquire(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error() == ErrDatabaseClosed());
  EXPECT_EQ(pool_->OpenCount(), 1);
  *held = Lease();
  EXPECT_EQ(pool_->OpenCount(), 0);
}

TEST_F(PoolTest, TransactionRollsBackUnlessCommitted) {
  {
    auto l = pool_->Acquire(ctx_);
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
  EXPECT_EQ(*raw.One("SELECT group_concat(x) FROM t"), "2");
}

TEST_F(PoolTest, BeginImmediateTakesTheWriteLockUpFront) {
  auto l = pool_->Acquire(ctx_);
  auto tx = Tx::Begin(ctx_, std::move(*l));
  ASSERT_TRUE(tx);
  // Another connection cannot start writing while the transaction is open.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  sqlite3_close(other);
}

TEST_F(PoolTest, StepFailureMidwayIsAnIterateError) {
  auto l = pool_->Acquire(ctx_);
  ASSERT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x) VALUES (1), (2), (3), (4)"));
  int seen = 0;
  // abs() of the smallest integer overflows when the third row is produced.
  auto s = detail::ForEachRow(ctx_, **l, "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END FROM t",
                              {}, {"query t", "scan t", "iterate t"}, [&](const Stmt&) -> Status {
                                ++seen;
                                return {};
                              });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "iterate t: integer overflow");
  EXPECT_EQ(seen, 2);

  auto scan = detail::ForEachRow(ctx_, **l, "SELECT x FROM t", {}, {"query t", "scan t", "iterate t"},
                                 [&](const Stmt&) -> Status { return Fail(Error::New("boom")); });
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().Message(), "scan t: boom");

  auto query = detail::ForEachRow(ctx_, **l, "SELECT nope FROM t", {}, {"query t", "scan t", "iterate t"},
                                  [&](const Stmt&) -> Status { return {}; });
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Message(), "query t: no such column: nope");
}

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

TEST_F(PoolTest, BindingCountsAndNullables) {
  auto l = pool_->Acquire(ctx_);
  auto wrong = (*l)->Exec(ctx_, "INSERT INTO t (x, s) VALUES (?, ?)", {int64_t{1}});
  ASSERT_FALSE(wrong);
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
  // The same SQL inside its own row loop gets a statement of its own.
  std::vector<std::string> seen;
  auto outer = detail::ForEachRow(ctx_, **l, kSQL, {int64_t{1}}, {"q", "s", "i"}, [&](const Stmt& o) -> Status {
    auto x = o.Int(0);
    return detail::ForEachRow(ctx_, **l, kSQL, {*x}, {"q", "s", "i"}, [&](const Stmt& in) -> Status {
      seen.push_back(std::to_string(*x) + ":" + std::to_string(*in.Int(0)));
      return {};
    });
  });
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "1:2", "2:2"}));

  // A statement dropped mid-way or after a failure starts from its first row,
  // with no binding left over.
  {
    auto st = (*l)->Prepare(kSQL);
    ASSERT_TRUE(st && st->Bind({int64_t{2}}));
    ASSERT_TRUE(*st->Step());
  }
  {
    auto st = (*l)->Prepare(kSQL);
    ASSERT_TRUE(st);
    EXPECT_FALSE(*st->Step());  // NULL bound: no row
  }
  EXPECT_FALSE((*l)->Exec(ctx_, "INSERT INTO t (x) VALUES (abs(-9223372036854775807 - 1))"));
  EXPECT_TRUE((*l)->Exec(ctx_, "INSERT INTO t (x) VALUES (3)"));
  // A schema change reaches statements prepared before it.
  constexpr std::string_view kAll = "SELECT * FROM t ORDER BY x LIMIT 1";
  { ASSERT_TRUE((*l)->Prepare(kAll)); }
  ASSERT_TRUE((*l)->Exec(ctx_, "ALTER TABLE t ADD COLUMN y INTEGER"));
  auto st = (*l)->Prepare(kAll);
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->ColumnCount(), 3);
}

TEST_F(PoolTest, ContextEndsALongStatement) {
  auto l = pool_->Acquire(ctx_);
  auto ctx = ctx_.WithTimeout(std::chrono::milliseconds(20));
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

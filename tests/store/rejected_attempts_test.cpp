/*
 * Exercises how the store records refused attempts, finds them again during their cooldown, counts
 * them for throttling and deletes them once expired. Nearly every call gets an explicit reference
 * time offset from one base instant, so results do not hang on the time of day. Where the store's
 * own calls cannot show what was written, a raw connection to the same database file reads the
 * table directly. Tests of a closed store come last in their test body, since the calls before
 * them need it open.
 */
#include <thread>

#include "core/outcome_enums.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace gw::store {
namespace {

using testing::Millis;
using testing::RawDB;
using testing::StoreTest;

constexpr int64_t kT0 = 1'700'000'000'000;

// Leaves first_seen_at, last_seen_at and count unset, so the store has to fill them in from the
// reference time. The cooldown ends at kT0 + 1000 and the record expires at kT0 + 5000, which
// leaves 4000 ms in which it is active but no longer cooling down.
core::RejectedAttemptRecord Attempt(std::string fp = "fp-1") {
  core::RejectedAttemptRecord r;
  r.fingerprint_hash = std::move(fp);
  r.caller_key_hash = "caller";
  r.operation = "update_gateway_pr_write_set";
  r.target_repo = "octo/repo";
  r.parent_pr_number = 7;
  r.decision = core::DecisionValue::FromText("blocked");
  r.request_status = core::RequestStatusValue::FromText("rejected");
  r.reject_stage = core::RejectStage::kParentPRValidation;
  r.required_next_action = "stop_and_surface_to_operator";
  r.retryable = false;
  r.human_intervention_required = true;
  r.cooldown_until = Millis(kT0 + 1000);
  r.expires_at = Millis(kT0 + 5000);
  return r;
}

class RejectedAttemptsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Set before the store opens, so it never runs on a clock value the test did not choose.
    clock_.Set(kT0);
    Open();
  }
  // Reads store_ on each call, so it still reaches the current store after a test has closed and
  // reopened it.
  Store& S() { return *store_; }
};

TEST_F(RejectedAttemptsTest, RecordFindAndRepeat) {
  // The padded fingerprint is stored trimmed: the lookup below uses the bare "fp-1" and the
  // expected record carries it without blanks.
  ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, Attempt(" fp-1 "), Millis(kT0)));
  auto found = S().FindActiveRejectedAttempt(ctx_, "fp-1", Millis(kT0 + 10));
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  auto want = Attempt();
  want.first_seen_at = Millis(kT0);
  want.last_seen_at = Millis(kT0);
  want.count = 1;
  // The first dereference opens the result, the second the optional. Comparing whole records
  // catches a field that is lost on the way in or out.
  EXPECT_EQ(**found, want);

  // A repeat counts up, keeps the first sighting and takes everything else anew.
  auto repeat = Attempt();
  // Padded to show that trimming happens on a repeat as well, not just on the first insert.
  repeat.caller_key_hash = " other ";
  repeat.decision = core::DecisionValue::FromText("conflict");
  repeat.retryable = true;
  repeat.human_intervention_required = false;
  repeat.parent_pr_number = 8;
  repeat.first_seen_at = Millis(kT0 + 400);  // ignored on a repeat
  repeat.cooldown_until = Millis(kT0 + 3000);
  repeat.expires_at = Millis(kT0 + 9000);
  // Lands on the row written above, because the default "fp-1" equals the trimmed fingerprint
  // stored there.
  ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, repeat, Millis(kT0 + 500)));

  // Survives a reopen.
  ASSERT_FALSE(S().Close());
  Open();
  auto again = S().FindActiveRejectedAttempt(ctx_, "fp-1", Millis(kT0 + 600));
  ASSERT_TRUE(again && again->has_value());
  const auto& r = **again;
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.first_seen_at, Millis(kT0));
  // The repeat left last_seen_at unset, so this value comes from the reference time of the second
  // call.
  EXPECT_EQ(r.last_seen_at, Millis(kT0 + 500));
  EXPECT_EQ(r.caller_key_hash, "other");
  EXPECT_EQ(r.decision.Text(), "conflict");
  EXPECT_EQ(r.parent_pr_number, 8);
  EXPECT_TRUE(r.retryable);
  EXPECT_FALSE(r.human_intervention_required);
  EXPECT_EQ(r.cooldown_until, Millis(kT0 + 3000));
  EXPECT_EQ(r.expires_at, Millis(kT0 + 9000));
}

// The end of the cooldown is exclusive: at kT0 + 999 the record is found, at kT0 + 1000 it is not,
// although it expires only at kT0 + 5000.
TEST_F(RejectedAttemptsTest, FindOnlyWhileActiveAndCoolingDown) {
  ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, Attempt(), Millis(kT0)));
  struct Case {
    int64_t at;
    bool found;
  } cases[] = {
      {kT0 + 999, true},
      {kT0 + 1000, false},  // cooldown over, still active
      {kT0 + 4999, false},
      {kT0 + 5000, false},  // expired
  };
  for (const auto& c : cases) {
    auto f = S().FindActiveRejectedAttempt(ctx_, "fp-1", Millis(c.at));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->has_value(), c.found) << c.at;
  }
  // A zero reference time means the store's clock.
  clock_.Set(kT0 + 10);
  EXPECT_TRUE(S().FindActiveRejectedAttempt(ctx_, "fp-1", {})->has_value());
  // Only the clock moves, past the cooldown's end at kT0 + 1000, and the answer changes. The clock
  // is therefore read at each lookup.
  clock_.Set(kT0 + 2000);
  EXPECT_FALSE(S().FindActiveRejectedAttempt(ctx_, "fp-1", {})->has_value());
}

TEST_F(RejectedAttemptsTest, RecordingTimes) {
  // Zero times take the reference time; an earlier last-seen too.
  auto zero = Attempt("zero");
  zero.cooldown_until = {};
  zero.expires_at = {};
  // Lies 100 ms before the reference time, so it is raised to kT0; the raw row below shows an
  // offset of 0.
  zero.last_seen_at = Millis(kT0 - 100);
  ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, zero, Millis(kT0)));
  auto later = Attempt("later");
  // An explicit first sighting before the reference time is kept, as is a last sighting after it:
  // the row holds offsets -50 and +70.
  later.first_seen_at = Millis(kT0 - 50);
  later.last_seen_at = Millis(kT0 + 70);
  ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, later, Millis(kT0)));

  RawDB raw(db_path_);
  auto rows = raw.Query(
      "SELECT fingerprint_hash, first_seen_at_ms, last_seen_at_ms, cooldown_until_ms, expires_at_ms, count "
      "FROM rejected_attempts ORDER BY fingerprint_hash");
  ASSERT_EQ(rows.size(), 2u);
  // Raw cells hold text, so expected times are formatted as strings too.
  auto t = [](int64_t d) { return std::to_string(kT0 + d); };
  EXPECT_EQ(rows[0], (std::vector<testing::Cell>{"later", t(-50), t(70), t(1000), t(5000), "1"}));
  EXPECT_EQ(rows[1], (std::vector<testing::Cell>{"zero", t(0), t(0), t(0), t(0), "1"}));

  // Neither active nor cooling down; the cleanup at that millisecond deletes it.
  EXPECT_FALSE(S().FindActiveRejectedAttempt(ctx_, "zero", Millis(kT0))->has_value());
  // The record expires exactly at the reference time and goes, while "later" expires at kT0 + 5000
  // and stays.
  ASSERT_TRUE(S().CleanupExpiredRejectedAttempts(ctx_, Millis(kT0)));
  EXPECT_EQ(*raw.One("SELECT group_concat(fingerprint_hash) FROM rejected_attempts"), "later");
}

// Text made of blanks or a tab counts as missing, just like an empty string.
TEST_F(RejectedAttemptsTest, RequiredFields) {
  struct Case {
    void (*mutate)(core::RejectedAttemptRecord&);
    std::string message;
  } cases[] = {
      {[](core::RejectedAttemptRecord& r) { r.fingerprint_hash = " "; },
       "rejected attempt fingerprint_hash is required"},
      {[](core::RejectedAttemptRecord& r) { r.operation = ""; }, "rejected attempt operation is required"},
      {[](core::RejectedAttemptRecord& r) { r.target_repo = "\t"; }, "rejected attempt target_repo is required"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one case's blanked field from causing the next case's
    // error.
    auto r = Attempt();
    c.mutate(r);
    auto st = S().RecordRejectedAttempt(ctx_, r, Millis(kT0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
  }
  RawDB raw(db_path_);
  // A refused record must leave no row behind.
  EXPECT_EQ(*raw.One("SELECT count(*) FROM rejected_attempts"), "0");

  // A blank fingerprint finds nothing without a query, even on a closed store.
  ASSERT_FALSE(S().Close());
  auto f = S().FindActiveRejectedAttempt(ctx_, "  ", Millis(kT0));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->has_value());
  // A fingerprint with text in it does reach the database, so here the closed store shows up as an
  // error, unlike the blank one above.
  auto closed = S().FindActiveRejectedAttempt(ctx_, "fp", Millis(kT0));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "query rejected attempt: sql: database is closed");
}

TEST_F(RejectedAttemptsTest, ThrottleCounts) {
  // A failed ASSERT inside this lambda leaves only the lambda: the failure is recorded, but the
  // test goes on with fewer rows.
  auto put = [&](std::string fp, std::string caller, std::string repo, int64_t pr, int64_t expires) {
    auto r = Attempt(std::move(fp));
    r.caller_key_hash = std::move(caller);
    r.target_repo = std::move(repo);
    r.parent_pr_number = pr;
    // The cooldown is over before the instants queried below, so the counts can depend on expiry
    // alone.
    r.cooldown_until = Millis(kT0);
    r.expires_at = Millis(kT0 + expires);
    ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, r, Millis(kT0)));
  };
  put("a", "c1", "octo/repo", 7, 100);
  put("b", "c1", "octo/repo", 8, 100);
  put("c", "c2", "octo/repo", 7, 100);
  put("d", "c1", "octo/other", 7, 100);
  put("e", "c1", "octo/repo", 7, 10);  // expires first

  // Each count with the expiry of the first refusal it counts (zero: none).
  const core::UTCTime none{}, first = Millis(kT0 + 10), later = Millis(kT0 + 100);
  struct Case {
    std::string caller, repo;
    int64_t pr, at;
    // Counts come in the order caller, repo, repo with PR, followed by their three expiries. For
    // c1, octo/repo and PR 7 at kT0 + 5, the caller matches a, b, d, e (4), the repo a, b, c, e
    // (4) and the PR a, c, e (3), so the PR count spans callers. At kT0 + 10 "e" drops out,
    // because expiry is exclusive. A blank caller or repo, or a PR of 0, gives zero for the counts
    // that need it.
    core::RejectedAttemptThrottleCounts want;
  } cases[] = {
      {"c1", "octo/repo", 7, kT0 + 5, {4, 4, 3, first, first, first}},
      {"c1", "octo/repo", 7, kT0 + 10, {3, 3, 2, later, later, later}},
      {" c1 ", " octo/repo ", 0, kT0 + 5, {4, 4, 0, first, first, none}},
      {"", "octo/repo", 8, kT0 + 5, {0, 4, 1, none, first, later}},
      {"c2", "", 7, kT0 + 5, {1, 0, 0, later, none, none}},
      {"", "", 7, kT0 + 5, {0, 0, 0, none, none, none}},
      {"c1", "octo/repo", 7, kT0 + 100, {0, 0, 0, none, none, none}},
  };
  for (const auto& c : cases) {
    auto got = S().CountActiveRejectedAttempts(ctx_, c.caller, c.repo, c.pr, Millis(c.at));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.caller << " " << c.repo << " " << c.pr << " " << c.at;
  }
}

TEST_F(RejectedAttemptsTest, CleanupBoundary) {
  auto a = Attempt("at-boundary");
  // Cleanup runs at kT0 + 100 and deletes a row whose expiry equals that instant; the one expiring
  // a millisecond later survives.
  a.expires_at = Millis(kT0 + 100);
  auto b = Attempt("one-later");
  b.expires_at = Millis(kT0 + 101);
  ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, a, Millis(kT0)));
  ASSERT_TRUE(S().RecordRejectedAttempt(ctx_, b, Millis(kT0)));
  ASSERT_TRUE(S().CleanupExpiredRejectedAttempts(ctx_, Millis(kT0 + 100)));
  RawDB raw(db_path_);
  EXPECT_EQ(*raw.One("SELECT group_concat(fingerprint_hash) FROM rejected_attempts"), "one-later");

  auto c = testing::Cancelled();
  // The context error comes back bare, without the "cleanup expired rejected attempts" prefix that
  // the closed-store error carries below.
  EXPECT_TRUE(S().CleanupExpiredRejectedAttempts(c, {}).error() == ErrContextCanceled());
  ASSERT_FALSE(S().Close());
  auto closed = S().CleanupExpiredRejectedAttempts(ctx_, {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "cleanup expired rejected attempts: sql: database is closed");
}

}  // namespace
}  // namespace gw::store

namespace gw::store {
namespace {

// All threads hit the same fingerprint, so an update that read the count and wrote it back without
// holding a lock could lose increments. Counting in between mixes reads with the writes.
TEST_F(RejectedAttemptsTest, ConcurrentRepeatsAllCount) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  // Shared by the threads, hence atomic; the verdict is left to the main thread.
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        if (!S().RecordRejectedAttempt(ctx_, Attempt(), Millis(kT0))) failures++;
        if (!S().CountActiveRejectedAttempts(ctx_, "caller", "octo/repo", 7, Millis(kT0))) failures++;
      }
    });
  }
  // The threads use locals of this function by reference, so they must end before anything is
  // checked or the function returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto f = S().FindActiveRejectedAttempt(ctx_, "fp-1", Millis(kT0));
  ASSERT_TRUE(f && f->has_value());
  // One insert and 79 repeats give 8 * 10 = 80; a lost update would show as a smaller number.
  EXPECT_EQ((*f)->count, kThreads * kEach);
}

}  // namespace
}  // namespace gw::store

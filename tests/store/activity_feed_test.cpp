// The activity feed: explicit events, the merge of the four sources by cursor,
// paging, and what rows with missing values read as.

#include <set>

#include <fmt/format.h>

#include "store/internal/helpers.hpp"
#include "store_fixture.hpp"

namespace gw::store::testing {
namespace {

// The base time of the rows, in milliseconds. It has 13 digits, which the cursor text can hold:
// with 14 digits a cursor no longer parses, so tests stay close to this value unless they are
// about that limit.
constexpr int64_t kT = 1'700'000'000'000;

// Pairs the store under test with a second, raw connection to the same database file. Tests use
// the raw side to write rows with ids, times and gaps of their choosing, and to look at columns
// without going through the store's reading code.
class ActivityFeedTest : public StoreTest {
 protected:
  // The order matters: the base class prepares the path, Open() opens the store on it, and only
  // then does raw_ connect. The insert helpers create no tables themselves, so they rely on the
  // store having been opened first.
  void SetUp() override {
    StoreTest::SetUp();
    Open();
    raw_ = std::make_unique<RawDB>(db_path_);
  }
  // Undoes SetUp in reverse, so the raw connection is no longer on the database file when the base
  // class tears down.
  void TearDown() override {
    raw_.reset();
    StoreTest::TearDown();
  }

  // Rows written straight into each source's table; only the required columns
  // and the time column, unless the test adds more.
  void InsertRecord(int64_t id, int64_t ms, const std::string& extra_cols = "", const std::string& extra_vals = "") {
    // The extra text is pasted into the SQL as it stands, so both parts begin with their own comma
    // and string values bring their own quotes: ", target_branch" goes with ", 'dev'". The key is
    // made from the id, so rows with different ids get different keys.
    raw_->Exec(
        fmt::format("INSERT INTO idempotency_records (id, idempotency_key, created_at_ms, updated_at_ms, status{}) "
                    "VALUES ({}, 'key-{}', {}, {}, 'admitted'{})",
                    extra_cols, id, id, ms, ms, extra_vals));
  }
  void InsertWriteSet(int64_t id, int64_t ms, const std::string& extra_cols = "", const std::string& extra_vals = "") {
    // The extra columns follow the same leading-comma rule as in InsertRecord. The effect hash is
    // derived from the id, which keeps rows of otherwise equal content apart.
    raw_->Exec(fmt::format(
        "INSERT INTO write_set_records (id, operation, target_repo, target_branch, snapshot_hash, "
        "requested_effect_hash, created_at_ms, updated_at_ms{}) VALUES ({}, 'write_set', 'acme/widgets', 'main', "
        "'snap', 'effect-{}', {}, {}{})",
        extra_cols, id, id, ms, ms, extra_vals));
  }
  void InsertEvent(int64_t id, int64_t ms) {
    raw_->Exec(
        fmt::format("INSERT INTO gateway_activity_events (id, operation, decision, created_at_ms) VALUES ({}, 'write', "
                    "'Blocked', {})",
                    id, ms));
  }
  void InsertAttempt(int64_t id, int64_t ms, const std::string& operation = "update_gateway_pr_write_set") {
    // The four time columns get the same value, so the entry's time in the feed is ms whichever of
    // them the feed reads. The parent pull request number 17 is what a later test expects back as
    // the entry's pull request number.
    raw_->Exec(
        fmt::format("INSERT INTO rejected_attempts (id, fingerprint_hash, operation, target_repo, parent_pr_number, "
                    "first_seen_at_ms, last_seen_at_ms, cooldown_until_ms, expires_at_ms) VALUES ({}, 'fp-{}', '{}', "
                    "'acme/widgets', 17, {}, {}, {}, {})",
                    id, id, operation, ms, ms, ms, ms));
  }

  std::vector<core::GatewayActivity> List(int64_t limit, const std::string& after = "") {
    auto got = store_->ListRecentGatewayActivity(ctx_, {limit, after});
    // The message is streamed only when the check fails, so error() is not touched on a good
    // result. A failed call also yields an empty page, which ends a paging loop instead of leaving
    // it to spin.
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::vector<core::GatewayActivity>{};
  }

  static std::vector<std::string> Cursors(const std::vector<core::GatewayActivity>& page) {
    std::vector<std::string> out;
    for (const auto& a : page) out.push_back(a.cursor);
    return out;
  }

  static std::string Cur(int64_t ms, std::string source, int64_t row) {
    // Builds the expected text with the same type the feed's cursors use. Cur(kT, "ir", 5) gives
    // "1700000000000-ir-00000000000000000005": the time, the source, and the row id padded to 20
    // digits.
    return core::GatewayActivityCursor{ms, std::move(source), row}.String();
  }

  // The EXPLAIN QUERY PLAN details of sql with its integer arguments bound, as
  // the store binds them.
  std::string QueryPlan(const std::string& sql, const sqlite::Args& args) {
    sqlite3* db = nullptr;
    // A connection of its own, opened read-only: asking for a plan neither runs the query nor
    // needs to write.
    sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string plan;
    // On a failed prepare the plan stays empty, so the caller's search for an index name fails
    // too, next to the SQLite message added here.
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
      for (size_t i = 0; i < args.size(); ++i) {
        // SQLite numbers parameters from 1, hence i + 1. std::get throws if an argument is not an
        // integer, so a query that starts binding text would fail the test here rather than be
        // planned with a missing value.
        sqlite3_bind_int64(st, static_cast<int>(i + 1), std::get<int64_t>(args[i]));
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Column 3 of an EXPLAIN QUERY PLAN row is its readable detail; the ones before it only
        // number the steps of the plan.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        plan += "\n";
      }
    }
    // The statement goes before its connection. After a failed prepare st is still null, which
    // sqlite3_finalize accepts as a no-op.
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return plan;
  }

  // Held by pointer so that it can be opened after the store and closed before the base class's
  // teardown.
  std::unique_ptr<RawDB> raw_;
};

// Covers both directions: the stored columns are read raw, then the same row is read through the
// feed. Surrounding blanks are trimmed on the way in, a blank branch and a number of 0 become
// NULL, and on the way out those NULLs read as "" and 0 again.
TEST_F(ActivityFeedTest, RecordedEventReadsBackWithItsCursor) {
  core::GatewayActivity a;
  a.operation = "  write ";
  a.decision = " Blocked ";
  a.request_status = "blocked";
  a.reject_stage = "repo_allowlist";
  a.required_next_action = " review_policy_rules ";
  a.target_repo = "acme/other";
  a.target_branch = "   ";  // blank: stored as NULL
  a.cursor = "ignored";
  ASSERT_TRUE(store_->RecordGatewayActivity(ctx_, a));  // zero time: now

  auto row = raw_->Query(
      "SELECT id, operation, decision, target_branch, pull_request_number, required_next_action, created_at_ms "
      "FROM gateway_activity_events");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][1], "write");
  EXPECT_EQ(row[0][2], "Blocked");
  EXPECT_EQ(row[0][3], std::nullopt);
  EXPECT_EQ(row[0][4], std::nullopt);  // number 0
  EXPECT_EQ(row[0][5], "review_policy_rules");
  // An exact match is possible because the store takes its "now" from the fixture's clock and not
  // from the system's.
  EXPECT_EQ(row[0][6], std::to_string(clock_.ms->load()));

  auto page = List(10);
  ASSERT_EQ(page.size(), 1u);
  // The caller's "ignored" cursor has no effect: the one handed back is made from the row's time,
  // its source and the id the database gave it.
  EXPECT_EQ(page[0].cursor, Cur(clock_.ms->load(), "ev", std::stoll(*row[0][0])));
  EXPECT_EQ(page[0].created_at, clock_.Now());
  EXPECT_EQ(page[0].operation, "write");
  EXPECT_EQ(page[0].reject_stage, "repo_allowlist");
  EXPECT_EQ(page[0].target_repo, "acme/other");
  EXPECT_EQ(page[0].target_branch, "");
  EXPECT_EQ(page[0].pull_request_number, 0);

  // A given time is kept.
  a.created_at = Millis(kT + 5);
  ASSERT_TRUE(store_->RecordGatewayActivity(ctx_, a));
  // max() picks out the second row only while the fixture's clock stands no later than kT + 5;
  // moving that clock forward would make this read the first row instead.
  EXPECT_EQ(raw_->One("SELECT max(created_at_ms) FROM gateway_activity_events"), std::to_string(kT + 5));
}

// The operation is checked before the decision, which is why the case with both empty reports the
// operation. Blank means blank after trimming, so a single space or a tab counts as missing.
TEST_F(ActivityFeedTest, RecordRefusesEventsWithoutOperationOrDecision) {
  struct Case {
    std::string operation, decision, want;
  };
  const Case cases[] = {
      {" ", "Blocked", "gateway activity operation is required"},
      {"", "", "gateway activity operation is required"},
      {"write", "\t", "gateway activity decision is required"},
  };
  for (const auto& c : cases) {
    core::GatewayActivity a;
    a.operation = c.operation;
    a.decision = c.decision;
    auto st = store_->RecordGatewayActivity(ctx_, a);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // A refused event leaves no row behind.
  EXPECT_EQ(raw_->One("SELECT count(*) FROM gateway_activity_events"), "0");
}

// Cancellation is reported ahead of other faults in the call: the list request also carries a
// cursor that would not parse, yet the answer is the context error.
TEST_F(ActivityFeedTest, CommonChecksComeFirst) {
  core::GatewayActivity a{.operation = "write", .decision = "Blocked"};
  EXPECT_EQ(store_->RecordGatewayActivity(Cancelled(), a).error().Message(), "context canceled");
  EXPECT_EQ(store_->ListRecentGatewayActivity(Cancelled(), {10, "garbage"}).error().Message(), "context canceled");
  Store unconfigured;
  EXPECT_EQ(unconfigured.RecordGatewayActivity(ctx_, a).error().Message(), "sqlite store is not configured");
  EXPECT_EQ(unconfigured.ListRecentGatewayActivity(ctx_, {}).error().Message(), "sqlite store is not configured");
}

TEST_F(ActivityFeedTest, LimitDefaultsAndBounds) {
  EXPECT_TRUE(List(0).empty());  // empty database
  // One transaction around the 250 inserts, so they are committed once rather than one by one. 250
  // is above the cap of 200, so the sizes below show the limit at work and not the end of the
  // table.
  raw_->Exec("BEGIN");
  for (int i = 1; i <= 250; ++i) InsertEvent(i, kT + i);
  raw_->Exec("COMMIT");
  // Zero and negative limits fall back to 10, a limit between is used as given, and 500 is cut to
  // 200, with or without a cursor.
  EXPECT_EQ(List(0).size(), 10u);
  EXPECT_EQ(List(-3).size(), 10u);
  EXPECT_EQ(List(7).size(), 7u);
  EXPECT_EQ(List(500).size(), 200u);
  EXPECT_EQ(List(500, "0").size(), 200u);
}

TEST_F(ActivityFeedTest, SourcesAtOneMillisecondOrderByRank) {
  InsertRecord(1, kT);
  InsertAttempt(1, kT);
  InsertWriteSet(1, kT);
  InsertEvent(1, kT);
  // The highest-ranked source, with a larger row id but an earlier time. It comes last in the
  // newest-first page and first in the other, showing that time is compared before rank and row
  // id.
  InsertEvent(2, kT - 1);
  // Newest first: the higher rank first within the millisecond.
  EXPECT_EQ(Cursors(List(10)), (std::vector<std::string>{Cur(kT, "ev", 1), Cur(kT, "ws", 1), Cur(kT, "ra", 1),
                                                         Cur(kT, "ir", 1), Cur(kT - 1, "ev", 2)}));
  // After a cursor: oldest first, the lower rank first.
  EXPECT_EQ(Cursors(List(10, "0")), (std::vector<std::string>{Cur(kT - 1, "ev", 2), Cur(kT, "ir", 1), Cur(kT, "ra", 1),
                                                              Cur(kT, "ws", 1), Cur(kT, "ev", 1)}));
}

// An entry follows a cursor when its time, then source rank, then row id is greater. Row ids count
// only within one source: after record 5, attempt 1 still follows although 1 is below 5, because
// its source ranks higher. Records 4 and 6 stand on either side of the cursor's row to pin that
// comparison.
TEST_F(ActivityFeedTest, WhatFollowsACursor) {
  InsertRecord(4, kT);
  InsertRecord(5, kT);
  InsertRecord(6, kT);
  InsertAttempt(1, kT);
  InsertWriteSet(1, kT);
  InsertEvent(1, kT);
  InsertEvent(2, kT - 1);
  InsertRecord(7, kT + 1);

  struct Case {
    std::string after;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The record of row 5 at T: row 6 and every other source at T follow, row 4 does not.
      {Cur(kT, "ir", 5),
       {Cur(kT, "ir", 6), Cur(kT, "ra", 1), Cur(kT, "ws", 1), Cur(kT, "ev", 1), Cur(kT + 1, "ir", 7)}},
      // A bare millisecond: every entry of it follows, in any form of the text.
      {std::to_string(kT),
       {Cur(kT, "ir", 4), Cur(kT, "ir", 5), Cur(kT, "ir", 6), Cur(kT, "ra", 1), Cur(kT, "ws", 1), Cur(kT, "ev", 1),
        Cur(kT + 1, "ir", 7)}},
      {fmt::format("  {}--00000000000000000000 ", kT),
       {Cur(kT, "ir", 4), Cur(kT, "ir", 5), Cur(kT, "ir", 6), Cur(kT, "ra", 1), Cur(kT, "ws", 1), Cur(kT, "ev", 1),
        Cur(kT + 1, "ir", 7)}},
      // A write set at T: only the events of T and what is later.
      {Cur(kT, "ws", 1), {Cur(kT, "ev", 1), Cur(kT + 1, "ir", 7)}},
      {Cur(kT, "ev", 1), {Cur(kT + 1, "ir", 7)}},
      {Cur(kT + 1, "ir", 7), {}},
  };
  // The limit of 50 is far above the eight rows, so only the cursor decides what is left out.
  for (const auto& c : cases) EXPECT_EQ(Cursors(List(50, c.after)), c.want) << c.after;
}

TEST_F(ActivityFeedTest, PagingVisitsEveryEntryOnceWhenTimesTie) {
  // Three milliseconds, each with several rows of every source, ids interleaved.
  std::vector<std::string> all;
  int64_t id = 1;
  for (int64_t ms : {kT, kT + 1, kT + 2}) {
    // One id is used in all four tables, so entries of the same millisecond and row id differ only
    // by source. Three times, three rows and four sources give 3 * 3 * 4 = 36 entries.
    for (int n = 0; n < 3; ++n, ++id) {
      InsertRecord(id, ms);
      InsertAttempt(id, ms);
      InsertWriteSet(id, ms);
      InsertEvent(id, ms);
    }
  }
  std::vector<std::string> want;
  for (auto& a : List(200, "0")) want.push_back(a.cursor);
  ASSERT_EQ(want.size(), 36u);

  // These limits make pages end inside a millisecond. With 7, the first page holds three records,
  // three attempts and write set 1 of kT, so the next one must resume in the middle of the write
  // sets.
  for (int64_t limit : {1, 3, 5, 7}) {
    std::vector<std::string> seen;
    std::string after = "0";
    // Limit 1 needs 36 pages and an empty one to stop, well under 100. The bound keeps a cursor
    // that fails to advance from looping forever.
    for (int pages = 0; pages < 100; ++pages) {
      auto page = List(limit, after);
      if (page.empty()) break;
      EXPECT_LE(page.size(), static_cast<size_t>(limit));
      for (auto& a : page) seen.push_back(a.cursor);
      after = page.back().cursor;
    }
    EXPECT_EQ(seen, want) << "limit " << limit;
    // Comparing with want would not notice an entry repeated in want itself; the count of distinct
    // cursors does.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 36u);
  }
  // The newest page is the tail of the same order, reversed.
  auto newest = Cursors(List(5));
  EXPECT_EQ(newest, (std::vector<std::string>(want.rbegin(), want.rbegin() + 5)));
}

TEST_F(ActivityFeedTest, MalformedCursorFailsBeforeAnyQuery) {
  struct Case {
    std::string after, want;
  };
  const Case cases[] = {
      {"17000000000000", "gateway activity cursor timestamp is invalid"},
      {"1700000000000-xx-00000000000000000001", "gateway activity cursor source is invalid"},
      {"1700000000000-ev-1", "gateway activity cursor is invalid"},
      {"1700000000000-IR-00000000000000000001", "gateway activity cursor source is invalid"},
      {"ir:00000000000000000042", "gateway activity cursor is invalid"},  // a dashboard event key
      {"1700000000000-ev-99999999999999999999", "gateway activity cursor row id is invalid"},
      {"1700000000000-ev-00000000000000000001; DROP TABLE gateway_activity_events",
       "gateway activity cursor is invalid"},
      {std::string(129, '1'), "gateway activity cursor is too long"},
  };
  InsertEvent(1, kT);
  for (const auto& c : cases) {
    // Calls the store directly, since List would report the expected failure as a test failure.
    auto got = store_->ListRecentGatewayActivity(ctx_, {10, c.after});
    ASSERT_FALSE(got) << c.after;
    EXPECT_EQ(got.error().Message(), "parse gateway activity after cursor: " + c.want);
  }
  // The table and its one row are still there after the cursor that carried SQL text.
  EXPECT_EQ(List(10).size(), 1u);
}

// A failure status overrides what the row recorded: the abandoned row says Admitted but reads as
// Error. With other statuses the recorded decision and request status stand, as for the pending
// row that reads Blocked, and blank ones read as admitted.
TEST_F(ActivityFeedTest, WriteSetStatusDecidesHowItReads) {
  struct Case {
    std::string status, failure_stage, decision, request_status;
    std::string want_decision, want_status, want_stage, want_action;
    std::string next_action = "";  // as the answer recorded it
  };
  // The action expected of a failed write set whose row records none. The retry action below
  // appears only where the row itself recorded it.
  const std::string stop = "stop_and_surface_to_operator";
  const std::string retry = "retry_after_backoff";
  const Case cases[] = {
      {"partial_error", "", "", "", "Error", "partial_error", "partial_error", stop},
      {"abandoned", "create_pr", "Admitted", "admitted", "Error", "abandoned", "create_pr", stop},
      {"evidence_missing", "", "", "", "Error", "evidence_missing", "evidence_missing", stop},
      // A status that is no stage reads as the stage the answer gave.
      {"failed_before_impact", "", "", "", "Error", "failed_before_impact", "materialization", stop},
      {"verification_required", "", "", "", "Error", "verification_required", "verification_required", stop},
      {"branch_integrity_mismatch", "", "", "", "Conflict", "branch_integrity_mismatch", "branch_integrity_mismatch",
       stop},
      // The next action the answer gave, and a GitHub step is no stage.
      {"partial_error", "create_blob", "", "", "Error", "partial_error", "partial_error", retry, retry},
      {"failed_before_impact", "create_branch", "", "", "Error", "failed_before_impact", "create_branch", retry, retry},
      {"completed", "", "", "", "Admitted", "admitted", "", ""},
      {"pending", "", "Blocked", "blocked", "Blocked", "blocked", "", ""},
      // Exact comparison: another case is "any other" status.
      {"Partial_Error", "x", "", "", "Admitted", "admitted", "x", ""},
      {"  ", "", "", "", "Admitted", "admitted", "", ""},  // blank reads as "none"
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    // Times rise with the id, so the oldest-first page comes back in the order of the cases and
    // page[i] can be checked against cases[i].
    InsertWriteSet(id, kT + id,
                   ", materialization_status, failure_stage, decision, request_status, required_next_action",
                   fmt::format(", '{}', '{}', '{}', '{}', '{}'", c.status, c.failure_stage, c.decision,
                               c.request_status, c.next_action));
    ++id;
  }
  auto page = List(50, "0");
  ASSERT_EQ(page.size(), std::size(cases));
  for (size_t i = 0; i < page.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.status);
    EXPECT_EQ(page[i].operation, "write_set");
    EXPECT_EQ(page[i].decision, c.want_decision);
    EXPECT_EQ(page[i].request_status, c.want_status);
    EXPECT_EQ(page[i].reject_stage, c.want_stage);
    EXPECT_EQ(page[i].required_next_action, c.want_action);
    EXPECT_EQ(page[i].target_repo, "acme/widgets");
  }
}

TEST_F(ActivityFeedTest, RowsWithMissingValuesReadAsDefaults) {
  // A single write whose columns are bare: its evidence fills the gaps.
  InsertRecord(1, kT + 1, ", target_repo, decision, evidence_json",
               ", ' acme/widgets ', NULL, '{\"decision\":\"Admitted\",\"target_branch\":\"main\",\"head_sha\":\"abc\","
               "\"created_branch\":\"velmora/x\",\"pr_url\":\"https://github.test/pr/9\",\"pull_request_number\":9,"
               "\"request_status\":\"admitted\",\"required_next_action\":\" review_pull_request \"}'");
  // Columns win over the evidence; the evidence's number only fills a 0.
  InsertRecord(2, kT + 2, ", operation, target_branch, pull_request_number, evidence_json",
               ", 'write', 'release', 4, '{\"target_branch\":\"main\",\"pull_request_number\":9}'");
  // Evidence that is not JSON: the columns alone.
  InsertRecord(3, kT + 3, ", target_branch, evidence_json", ", 'dev', '{not json'");
  // A write set with a blank operation; an attempt with a blank operation.
  InsertWriteSet(4, kT + 4, ", operation", ", '   '");
  // This settles the value under test: an empty operation, whatever the insert above left in the
  // column.
  raw_->Exec("UPDATE write_set_records SET operation = '' WHERE id = 4");
  InsertAttempt(5, kT + 5, "");
  raw_->Exec(fmt::format(
      "INSERT INTO gateway_activity_events (id, operation, created_at_ms) VALUES (6, 'write_set', {})", kT + 6));

  auto page = List(10, "0");
  ASSERT_EQ(page.size(), 6u);
  EXPECT_EQ(page[0].operation, "write");
  EXPECT_EQ(page[0].target_repo, "acme/widgets");
  EXPECT_EQ(page[0].decision, "Admitted");
  EXPECT_EQ(page[0].target_branch, "main");
  EXPECT_EQ(page[0].head_sha, "abc");
  EXPECT_EQ(page[0].created_branch, "velmora/x");
  EXPECT_EQ(page[0].pull_request_url, "https://github.test/pr/9");
  EXPECT_EQ(page[0].pull_request_number, 9);
  EXPECT_EQ(page[0].request_status, "admitted");
  EXPECT_EQ(page[0].required_next_action, "review_pull_request");

  // The evidence of this row says main and 9; the column values release and 4 are kept.
  EXPECT_EQ(page[1].target_branch, "release");
  EXPECT_EQ(page[1].pull_request_number, 4);

  // Evidence that does not parse is passed over, not treated as an error: the row is still listed
  // with what its columns hold.
  EXPECT_EQ(page[2].target_branch, "dev");
  EXPECT_EQ(page[2].decision, "");
  EXPECT_EQ(page[2].required_next_action, "");

  EXPECT_EQ(page[3].operation, "write_set");
  EXPECT_EQ(page[3].decision, "Admitted");

  EXPECT_EQ(page[4].operation, "update_gateway_pr_write_set");
  EXPECT_EQ(page[4].pull_request_number, 17);  // the parent pull request
  EXPECT_EQ(page[4].target_branch, "");
  EXPECT_EQ(page[4].pull_request_url, "");

  EXPECT_EQ(page[5].operation, "write_set");
  // The event names write_set as its operation and still reads with an empty decision, while the
  // write set row above reads as Admitted. The default belongs to the source table, not to the
  // operation's name.
  EXPECT_EQ(page[5].decision, "");
  EXPECT_EQ(page[5].cursor, Cur(kT + 6, "ev", 6));
}

TEST_F(ActivityFeedTest, UnreadableRowFailsTheWholeCall) {
  InsertEvent(1, kT);
  // SQLite keeps text it cannot convert even in a column meant for numbers, so the bad value gets
  // in and surfaces only when the row is scanned. The readable event is not returned on its own,
  // and the error names the source that failed.
  InsertWriteSet(2, kT, ", pr_number", ", 'not a number'");
  auto got = store_->ListRecentGatewayActivity(ctx_, {10, ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("scan recent write_set gateway activity: ", 0), 0u) << got.error().Message();
}

TEST_F(ActivityFeedTest, TimesOutsideTheCursorDigitsStillSort) {
  // A far-future row makes a cursor text of 14 digits, which does not parse:
  // it sorts by time among the rest rather than breaking the page (or
  // overflowing the time it reads as).
  InsertEvent(1, kT);
  InsertEvent(2, 99'999'999'999'999);
  InsertRecord(3, kT + 1);
  auto page = List(10);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].cursor, "99999999999999-ev-00000000000000000002");
  // 99,999,999,999,999 ms is about 1e20 ns, beyond the roughly 9.2e18 that 64 bits hold, so the
  // time stops at the maximum while the cursor keeps the stored milliseconds.
  EXPECT_EQ(page[0].created_at, core::UTCTime::max());  // past a nanosecond clock: saturated
  EXPECT_EQ(page[1].cursor, Cur(kT + 1, "ir", 3));
  EXPECT_EQ(page[2].cursor, Cur(kT, "ev", 1));
}

TEST_F(ActivityFeedTest, EverySourceQueryPagesThroughAnIndex) {
  // A plan that scans a whole table or sorts it would make deep pages cost as
  // much as the table is large.
  const std::optional<core::GatewayActivityCursor> afters[] = {
      std::nullopt,
      core::GatewayActivityCursor{kT, "", 0},
      core::GatewayActivityCursor{kT, "ir", 5},
      core::GatewayActivityCursor{kT, "ws", 5},
      core::GatewayActivityCursor{kT, "ev", 5},
  };
  // The starting points change the shape of the queries: no cursor, a bare millisecond with a
  // blank source, and cursors from the lowest-ranked source to the highest.
  for (const auto& after : afters) {
    for (const auto& q : detail::ActivityFeedQueries(after, 10)) {
      std::string plan = QueryPlan(q.sql, q.args);
      SCOPED_TRACE(q.sql);
      // The prefix demands one of the schema's named indexes; a walk by primary key or through an
      // index SQLite made by itself does not match. TEMP B-TREE is how a plan words a separate
      // sorting step.
      EXPECT_NE(plan.find("USING INDEX idx_"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      // Without a cursor there is no lower bound to seek to, so reading an index from its end is
      // fine. With one, the plan must seek to the cursor's position instead of stepping over the
      // rows before it.
      if (after) {
        EXPECT_NE(plan.find("SEARCH"), std::string::npos) << plan;
      }
    }
  }
}

}  // namespace
}  // namespace gw::store::testing

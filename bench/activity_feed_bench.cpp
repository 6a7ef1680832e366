// The activity feed's cost against the size of the store.
//
// Fills one store with 1,000,000 idempotency records, 100,000 rejected
// attempts, 100,000 write-set records and 100,000 activity events, and another
// with 1,000 rows in the same proportions, then times the same pages on both
// through Store::ListRecentGatewayActivity: the newest page, a deep page (after
// a cursor in the middle of the feed) and the page after the oldest entry,
// each the median of 200 calls that alternate between the stores.
// Goal: every page on the large store within 2x of the same page on the small
// one. Prints the EXPLAIN QUERY PLAN of each source query too.
//
// Flags of Google Benchmark (as bench/run.sh passes them) are accepted and
// ignored. BENCH_FEED_SCALE divides the large store's row counts (default 1).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/internal/helpers.hpp"
#include "store/store.hpp"

namespace {

using namespace gw;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr int kPageLimit = 100;

struct Counts {
  int64_t records, attempts, write_sets, events;
  int64_t Total() const { return records + attempts + write_sets + events; }
};

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void Exec(sqlite3* db, const std::string& sql) {
  Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// Runs one prepared INSERT n times, binding the row index through bind.
template <class Bind>
void InsertRows(sqlite3* db, const char* sql, int64_t n, Bind bind) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
  for (int64_t i = 0; i < n; ++i) {
    bind(st, i);
    Check(sqlite3_step(st), db, sql);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void BindText(sqlite3_stmt* st, int col, const std::string& s) {
  sqlite3_bind_text(st, col, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Rows of every source spread over the same span of time, several to a
// millisecond, so that pages mix sources and break ties by rank and id.
void Fill(const std::string& path, const Counts& c) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "BEGIN");
  const int64_t span_ms = std::max<int64_t>(c.records / 3, 1);
  auto at = [&](int64_t i, int64_t n) { return kStartMs + i * span_ms / std::max<int64_t>(n, 1); };
  const std::string sha(40, 'a');
  InsertRows(db,
             "INSERT INTO idempotency_records (idempotency_key, request_id, intent_hash, requested_effect_hash, "
             "payload_hash, decision, target_repo, target_branch, target_path, operation, base_sha, head_sha, "
             "created_branch, pull_request_number, pull_request_url, request_status, warnings_json, "
             "materialization_ref, evidence_json, created_at_ms, updated_at_ms, expires_at_ms, status) VALUES "
             "(?1, ?1, ?2, ?2, ?2, 'Admitted', 'acme/widgets', 'main', ?3, 'write', ?4, ?4, ?5, ?6, ?7, "
             "'admitted', '[]', ?7, ?8, ?9, ?9, ?9, 'admitted')",
             c.records, [&](sqlite3_stmt* st, int64_t i) {
               std::string key = fmt::format("{:064x}", i);
               std::string branch = fmt::format("velmora/{:016x}", i);
               std::string url = fmt::format("https://github.com/acme/widgets/pull/{}", i + 1);
               std::string evidence = fmt::format(
                   "{{\"intent_id\":\"{0:.32}\",\"decision\":\"Admitted\",\"reason\":\"admitted\",\"target_branch\":"
                   "\"main\",\"base_sha\":\"{1}\",\"head_sha\":\"{1}\",\"created_branch\":\"{2}\","
                   "\"pull_request_number\":{3},\"pr_url\":\"{4}\",\"request_status\":\"admitted\","
                   "\"required_next_action\":\"review_pull_request\",\"retryable\":false,"
                   "\"human_intervention_required\":false,\"requested_effect_hash\":\"{0}\"}}",
                   key, sha, branch, i + 1, url);
               BindText(st, 1, key);
               BindText(st, 2, key);
               BindText(st, 3, fmt::format("docs/page-{}.md", i));
               BindText(st, 4, sha);
               BindText(st, 5, branch);
               sqlite3_bind_int64(st, 6, i + 1);
               BindText(st, 7, url);
               BindText(st, 8, evidence);
               sqlite3_bind_int64(st, 9, at(i, c.records));
             });
  InsertRows(db,
             "INSERT INTO rejected_attempts (fingerprint_hash, caller_key_hash, operation, target_repo, "
             "parent_pr_number, decision, request_status, reject_stage, required_next_action, first_seen_at_ms, "
             "last_seen_at_ms, count, cooldown_until_ms, expires_at_ms) VALUES (?1, ?1, "
             "'update_gateway_pr_write_set', 'acme/widgets', ?2, 'Blocked', 'blocked', 'parent_pr_validation', "
             "'stop_and_surface_to_operator', ?3, ?3, 1, ?3, ?3)",
             c.attempts, [&](sqlite3_stmt* st, int64_t i) {
               BindText(st, 1, fmt::format("{:064x}", i));
               sqlite3_bind_int64(st, 2, i + 1);
               sqlite3_bind_int64(st, 3, at(i, c.attempts));
             });
  InsertRows(db,
             "INSERT INTO write_set_records (operation, target_repo, target_branch, snapshot_hash, "
             "requested_effect_hash, decision, request_status, materialization_status, created_branch, head_commit, "
             "pr_number, pr_url, created_at_ms, updated_at_ms) VALUES ('write_set', 'acme/widgets', 'main', ?1, ?2, "
             "'Admitted', 'admitted', ?3, ?4, ?1, ?5, ?6, ?7, ?7)",
             c.write_sets, [&](sqlite3_stmt* st, int64_t i) {
               BindText(st, 1, sha);
               BindText(st, 2, fmt::format("{:064x}", i));
               BindText(st, 3, i % 10 == 0 ? "partial_error" : "completed");
               BindText(st, 4, fmt::format("velmora/ws-{:016x}", i));
               sqlite3_bind_int64(st, 5, i + 1);
               BindText(st, 6, fmt::format("https://github.com/acme/widgets/pull/{}", i + 1));
               sqlite3_bind_int64(st, 7, at(i, c.write_sets));
             });
  InsertRows(db,
             "INSERT INTO gateway_activity_events (operation, decision, request_status, reject_stage, "
             "required_next_action, target_repo, target_branch, created_at_ms) VALUES ('write', 'Blocked', "
             "'blocked', 'repo_allowlist', 'review_policy_rules', 'acme/other', 'main', ?1)",
             c.events, [&](sqlite3_stmt* st, int64_t i) { sqlite3_bind_int64(st, 1, at(i, c.events)); });
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

std::shared_ptr<store::Store> OpenStore(const std::string& path) {
  auto s = store::NewSQLiteStore(path);
  if (!s) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), s.error().Message().c_str());
    std::exit(1);
  }
  return *s;
}

struct Page {
  std::string name;
  std::string after;
};

// The median time of one call on each store, in microseconds. The calls
// alternate between the two, so that a busy spell of the machine slows both
// alike instead of deciding the ratio.
std::pair<double, double> TimePages(store::Store& large, const Page& large_page, store::Store& small,
                                    const Page& small_page, int iterations) {
  const Context ctx = Context::Background();
  auto time_one = [&](store::Store& s, const Page& page) {
    auto start = Clock::now();
    auto got = s.ListRecentGatewayActivity(ctx, {kPageLimit, page.after});
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!got || got->size() != static_cast<size_t>(kPageLimit)) {
      std::fprintf(stderr, "%s: %s\n", page.name.c_str(),
                   got ? fmt::format("{} entries", got->size()).c_str() : got.error().Message().c_str());
      std::exit(1);
    }
    return took;
  };
  std::vector<double> large_us, small_us;
  for (int i = 0; i < iterations + 5; ++i) {
    const double l = time_one(large, large_page);
    const double m = time_one(small, small_page);
    if (i < 5) continue;  // the first calls warm the caches
    large_us.push_back(l);
    small_us.push_back(m);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(large_us), median(small_us)};
}

// The cursor of the entry in the middle of the feed (oldest first).
std::string MiddleCursor(store::Store& s, int64_t total) {
  // Walk from the start in big pages would take long; seek by time instead:
  // the rows are spread evenly, so the middle millisecond is the middle entry.
  (void)total;
  auto newest = s.ListRecentGatewayActivity(Context::Background(), {1, ""});
  if (!newest || newest->empty()) std::exit(1);
  auto last = core::ParseGatewayActivityCursor(newest->front().cursor);
  int64_t mid_ms = kStartMs + (last->timestamp_millis - kStartMs) / 2;
  auto page = s.ListRecentGatewayActivity(Context::Background(), {3, std::to_string(mid_ms)});
  if (!page || page->size() < 3) std::exit(1);
  return (*page)[2].cursor;  // an entry with a source, inside a millisecond's ties
}

void PrintPlans(const std::string& path, const std::optional<core::GatewayActivityCursor>& after,
                const std::string& title) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  std::printf("query plans, %s:\n", title.c_str());
  for (const auto& q : store::detail::ActivityFeedQueries(after, kPageLimit)) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + q.sql).c_str(), -1, &st, nullptr), db, "explain");
    for (size_t i = 0; i < q.args.size(); ++i) {
      if (auto* v = std::get_if<int64_t>(&q.args[i])) sqlite3_bind_int64(st, static_cast<int>(i + 1), *v);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::printf("  %s: %s\n", q.source.c_str(), reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

}  // namespace

int main() {
  int64_t scale = 1;
  if (const char* s = std::getenv("BENCH_FEED_SCALE")) scale = std::max<int64_t>(1, std::atoll(s));
  const Counts large{1'000'000 / scale, 100'000 / scale, 100'000 / scale, 100'000 / scale};
  const Counts small{770, 77, 77, 76};

  char tmpl[] = "/tmp/gw-feed-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string large_path = dir + "/large.db", small_path = dir + "/small.db";

  auto fill_started = Clock::now();
  for (const auto& [path, counts] : {std::pair{large_path, large}, std::pair{small_path, small}}) {
    OpenStore(path)->Close();  // schema and indexes
    Fill(path, counts);
  }
  std::printf(
      "activity feed: large store %lld records, %lld rejected attempts, %lld write sets, %lld events "
      "(%lld rows); small store %lld rows; filled in %.1f s; page limit %d\n",
      static_cast<long long>(large.records), static_cast<long long>(large.attempts),
      static_cast<long long>(large.write_sets), static_cast<long long>(large.events),
      static_cast<long long>(large.Total()), static_cast<long long>(small.Total()),
      std::chrono::duration<double>(Clock::now() - fill_started).count(), kPageLimit);

  auto large_store = OpenStore(large_path);
  auto small_store = OpenStore(small_path);
  const std::vector<Page> large_pages = {
      {"newest page", ""}, {"deep page", MiddleCursor(*large_store, large.Total())}, {"after the oldest", "0"}};
  const std::vector<Page> small_pages = {
      {"newest page", ""}, {"deep page", MiddleCursor(*small_store, small.Total())}, {"after the oldest", "0"}};

  bool within = true;
  for (size_t i = 0; i < large_pages.size(); ++i) {
    const auto [big, little] = TimePages(*large_store, large_pages[i], *small_store, small_pages[i], 200);
    double ratio = big / little;
    within = within && ratio <= 2.0;
    std::printf("%-17s large %8.1f us   small %8.1f us   ratio %.2f (goal <= 2.00)   after=%s\n",
                large_pages[i].name.c_str(), big, little, ratio,
                large_pages[i].after.empty() ? "-" : large_pages[i].after.c_str());
  }
  std::printf("%s\n", within ? "all pages within 2x" : "SOME PAGES OUTSIDE 2x");

  PrintPlans(large_path, std::nullopt, "newest page (no cursor)");
  PrintPlans(large_path, core::ParseGatewayActivityCursor(large_pages[1].after).value(),
             "deep page (cursor " + large_pages[1].after + ")");
  PrintPlans(large_path, core::GatewayActivityCursor{0, "", 0}, "after a bare millisecond");

  large_store->Close();
  small_store->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

#pragma once
// Shared helpers of the store tests: a temporary directory per test, a settable
// clock, and a raw SQLite connection to look at (or prepare) the file directly.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace gw::store::testing {

using Cell = std::optional<std::string>;  // nullopt is NULL
using Rows = std::vector<std::vector<Cell>>;

// A raw connection onto the database file, outside the store's pools.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) ADD_FAILURE() << "open " << path << ": " << sqlite3_errstr(rc);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "exec failed: " << (err ? err : "?") << "\n" << sql;
    }
    sqlite3_free(err);
  }

  Rows Query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
      return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }

  // The single value of a one-row, one-column query.
  Cell One(const std::string& sql) {
    Rows r = Query(sql);
    if (r.size() != 1 || r[0].size() != 1) {
      ADD_FAILURE() << "expected one value from: " << sql << " (got " << r.size() << " rows)";
      return std::nullopt;
    }
    return r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  Clock Fn() const {
    auto p = ms;
    return [p] { return core::UTCTime(std::chrono::milliseconds(p->load())); };
  }
  core::UTCTime Now() const { return core::UTCTime(std::chrono::milliseconds(ms->load())); }
  void Set(int64_t v) const { ms->store(v); }
  void Advance(int64_t d) const { ms->fetch_add(d); }
};

inline core::UTCTime Millis(int64_t ms) { return core::UTCTime(std::chrono::milliseconds(ms)); }

class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
  }

  // Opens (or reopens) the store at db_path_ with the manual clock.
  Store& Open() {
    if (store_) (void)store_->Close();
    auto s = NewSQLiteStore(db_path_, Options{clock_.Fn()});
    if (!s) {
      ADD_FAILURE() << "open: " << s.error().Message();
      static Store unconfigured;
      return unconfigured;
    }
    store_ = std::move(*s);
    return *store_;
  }

  ::gw::testing::TempDir tmp_;
  std::string dir_ = tmp_.Path();
  std::string db_path_ = tmp_ / "state.db";
  ManualClock clock_;
  std::shared_ptr<Store> store_;
  Context ctx_ = Context::Background();
};

inline Context Cancelled() {
  auto [c, cancel] = Context::Background().WithCancel();
  cancel();
  return c;
}

}  // namespace gw::store::testing

/*
 * Wraps the SQLite C API in owning types and shares connections between threads through a bounded
 * pool. Pool::Acquire hands out a Lease on one Conn, which prepares or reuses a Stmt; the caller
 * binds, steps and reads columns, and destructors send the statement back to the connection's
 * cache and the connection back to the pool. A connection belongs to one holder at a time and has
 * no lock of its own, so the pool's mutex guards only the idle list, the open count and the closed
 * flag. A context set for the length of a call lets cancellation interrupt a running statement. Tx
 * keeps a lease for its whole life and rolls back unless it was committed.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/gocompat.hpp"

namespace gw::store::sqlite {

const Error& ErrDatabaseClosed() {
  static const Error e = Error::New("sql: database is closed");
  return e;
}

const Error& ErrNoRows() {
  static const Error e = Error::New("sql: no rows in result set");
  return e;
}

namespace {

// With a handle, the extended code and message come from the connection's last failure, so call
// this before another call on it replaces them. The primary code is the low byte: 517
// (SQLITE_BUSY_SNAPSHOT) gives 5 (SQLITE_BUSY).
Error EngineError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (msg.empty()) msg = sqlite3_errstr(rc);
  return Error(std::make_shared<SQLiteError>(rc & 0xff, ext, std::move(msg)));
}

Error ScanError(std::string message) { return Error::New(std::move(message)); }

// Parses a whole decimal integer the way a text column converts to int64.
Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "42" passes, while "", " 7", "+7" and "7x" fail. A number too
  // large for int64 fails with the same message.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(ScanError("converting text " + gocompat::Quote(text) + " to int64: invalid syntax"));
  }
  return v;
}

// A non-zero return makes SQLite stop the running statement with SQLITE_INTERRUPT, which LastError
// turns back into the context's own error.
int ProgressCallback(void* p) {
  auto* ctx = static_cast<const Context*>(p);
  return (ctx != nullptr && ctx->Done()) ? 1 : 0;
}

}  // namespace

Arg NullableString(std::string_view s) {
  std::string_view t = gocompat::TrimSpace(s);
  if (t.empty()) return nullptr;
  return std::string(t);
}

// Zero stands for "no value" and is stored as NULL; Stmt::NullableInt reads it back as 0.
Arg NullableInt(int64_t v) {
  if (v == 0) return nullptr;
  return v;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), cache_key_(std::move(other.cache_key_)) {
  // The source is emptied so that its destructor does nothing and the handle is released once.
  other.conn_ = nullptr;
  other.stmt_ = nullptr;
  other.cache_key_.clear();
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    cache_key_ = std::move(other.cache_key_);
    other.conn_ = nullptr;
    other.stmt_ = nullptr;
    other.cache_key_.clear();
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

// A statement with a connection and a cache key goes back for reuse, others are finalized. The
// connection is held by plain pointer and must outlive the statement.
void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (conn_ != nullptr && !cache_key_.empty()) {
    conn_->Return(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  conn_ = nullptr;
  cache_key_.clear();
}

Status Stmt::Bind(const Args& args) {
  int want = sqlite3_bind_parameter_count(stmt_);
  // SQLite would treat a parameter left unbound as NULL without complaint, so a wrong count is
  // refused up front.
  if (want != static_cast<int>(args.size())) {
    return Fail(Error::New("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Arg& a = args[i];
    if (std::holds_alternative<std::nullptr_t>(a)) {
      rc = sqlite3_bind_null(stmt_, idx);
    } else if (const auto* n = std::get_if<int64_t>(&a)) {
      rc = sqlite3_bind_int64(stmt_, idx, *n);
    } else {
      const auto& s = std::get<std::string>(a);
      // SQLITE_STATIC means that SQLite keeps the pointer and makes no copy, so args must stay
      // alive and unchanged until stepping ends.
      rc = sqlite3_bind_text64(stmt_, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Fail(conn_->LastError(rc));
  }
  return {};
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = conn_->LastError(rc);
  // Reset so that the statement releases any lock it holds.
  sqlite3_reset(stmt_);
  return Fail(e);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Stmt::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// Rows are read by position, so both names and order must match; the right columns in swapped
// order fail here instead of filling the wrong fields.
Status Stmt::ExpectColumns(std::span<const std::string_view> names) const {
  const int count = ColumnCount();
  if (count != static_cast<int>(names.size())) {
    return Fail(Error::New(fmt::format("statement returns {} columns, not the {} declared", count, names.size())));
  }
  for (int i = 0; i < count; ++i) {
    if (ColumnName(i) != names[static_cast<size_t>(i)]) {
      return Fail(
          Error::New(fmt::format("result column {} is {}, not the declared {}", i, gocompat::Quote(ColumnName(i)),
                                 gocompat::Quote(names[static_cast<size_t>(i)]))));
    }
  }
  return {};
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::string> Stmt::Text(int col) const {
  if (IsNull(col)) {
    return Fail(ScanError(std::string("converting NULL to string is unsupported (column ") +
                          (sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "?") + ")"));
  }
  return NullableText(col);
}

std::string Stmt::NullableText(int col) const {
  // The text call comes first because it may convert the value, and the byte count then fits the
  // converted form. Using the count keeps embedded zero bytes.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<int64_t> Stmt::Int(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_NULL:
      return Fail(ScanError(std::string("converting NULL to int64 is unsupported (column ") +
                            (sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "?") + ")"));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, col);
      auto v = static_cast<int64_t>(d);
      if (static_cast<double>(v) != d) return Fail(ScanError("converting float to int64: invalid syntax"));
      return v;
    }
    default:
      return ParseInt(NullableText(col));
  }
}

Result<int64_t> Stmt::NullableInt(int col) const {
  if (IsNull(col)) return int64_t{0};
  return Int(col);
}

Result<bool> Stmt::Bool(int col) const {
  auto v = Int(col);
  if (!v) return Fail(v.error());
  if (*v == 1) return true;
  if (*v == 0) return false;
  return Fail(ScanError("converting integer " + std::to_string(*v) + " to bool: invalid value"));
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri, bool create) {
  // Before SQLite's first use in the process: no memory statistics, which take a
  // global mutex around every allocation of every connection. Nothing reads
  // them; when SQLite is already initialised the call fails and changes nothing.
  [[maybe_unused]] static const int kNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  // A connection has one holder at a time (a pool lease), so SQLite's own lock
  // around every call on it buys nothing.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The error is read from it first,
    // then the handle is closed.
    Error e = EngineError(db, rc);
    sqlite3_close_v2(db);
    return Fail(e);
  }
  // Result codes now carry extended bits, which is why comparisons elsewhere mask with 0xff.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() { (void)Close(); }

Error Conn::Close() {
  if (db_ == nullptr) return Error();
  // Cached statements are finalized first; otherwise sqlite3_close_v2 would keep the database open
  // until the last of them is gone.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  Error e;
  if (rc != SQLITE_OK) e = EngineError(db_, rc);
  db_ = nullptr;
  return e;
}

Error Conn::LastError(int rc) const {
  // An interrupt caused by the context is reported as that context's error, so callers see a
  // cancellation and not an engine failure.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ != nullptr) {
    if (Error ce = ctx_->Err()) return ce;
  }
  if (db_ == nullptr) return ErrDatabaseClosed();
  return EngineError(db_, rc);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(ErrDatabaseClosed());
  // A cached statement is taken out while in use, so that the same SQL run
  // nested inside its own row loop prepares a second one.
  if (auto it = cache_.find(sql); it != cache_.end()) {
    auto node = cache_.extract(it);
    return Stmt(this, node.mapped(), std::move(node.key()));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  // Blank or comment-only SQL prepares without an error but yields no statement.
  if (stmt == nullptr) return Fail(Error::New("sql: empty statement"));
  return Stmt(this, stmt, std::string(sql));
}

// The reset ends a read left midway, and clearing the bindings drops pointers into the caller's
// arguments. A full cache evicts nothing: the returned statement is finalized, as is the second
// copy from a nested use.
void Conn::Return(std::string key, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (db_ == nullptr || cache_.size() >= kMaxCachedStatements || cache_.contains(key)) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.emplace(std::move(key), stmt);
}

// Runs the statement to its end and discards rows. The returned count has meaning after INSERT,
// UPDATE or DELETE; other statements leave SQLite's previous count in place.
Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (Error e = ctx.Err()) return Fail(e);
  ContextScope scope(*this, ctx);
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto b = stmt->Bind(args); !b) return Fail(b.error());
  for (;;) {
    auto r = stmt->Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

// SQLite has one progress handler per connection, so the previous context is remembered and put
// back at the end, which lets scopes nest. The context must outlive the scope.
Conn::ContextScope::ContextScope(Conn& conn, const Context& ctx) : conn_(conn), prev_(conn.ctx_) {
  conn_.ctx_ = &ctx;
  if (conn_.db_ != nullptr) sqlite3_progress_handler(conn_.db_, 1000, &ProgressCallback, const_cast<Context*>(&ctx));
}

Conn::ContextScope::~ContextScope() {
  conn_.ctx_ = prev_;
  if (conn_.db_ == nullptr) return;
  if (prev_ != nullptr) {
    sqlite3_progress_handler(conn_.db_, 1000, &ProgressCallback, const_cast<Context*>(prev_));
  } else {
    sqlite3_progress_handler(conn_.db_, 0, nullptr, nullptr);
  }
}

// ---- Lease ----

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

// The shared pointer keeps the pool alive until its last leased connection is back. A moved-from
// or already released lease does nothing.
void Lease::Release() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

// ---- Pool ----

Result<std::shared_ptr<Pool>> Pool::Open(std::string uri, int max_open, bool create, ConnSetup setup) {
  if (max_open < 1) max_open = 1;
  std::shared_ptr<Pool> pool(new Pool(std::move(uri), max_open, create, std::move(setup)));
  // One connection is opened at once, so a bad URI or a failing setup shows here and not at the
  // first request.
  auto conn = pool->OpenConn();
  if (!conn) return Fail(conn.error());
  {
    std::lock_guard lk(pool->mu_);
    pool->open_ = 1;
    pool->idle_.push_back(std::move(*conn));
  }
  return pool;
}

Pool::~Pool() { (void)Close(); }

Result<std::unique_ptr<Conn>> Pool::OpenConn() {
  auto conn = Conn::Open(uri_, create_);
  if (!conn) return Fail(conn.error());
  if (setup_) {
    if (auto s = setup_(**conn); !s) {
      (void)(*conn)->Close();
      return Fail(s.error());
    }
  }
  return conn;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(e);
  // Declared before the lock so that it ends after the lock is let go: ending
  // it waits for a cancellation that is running it, and that takes the lock.
  Context::CancelWatch woken;
  bool watching = false;
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Fail(ErrDatabaseClosed());
    if (!idle_.empty()) {
      // The connection returned last is taken first.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ < max_open_) {
      ++open_;  // reserve the slot, open outside the lock
      lk.unlock();
      auto conn = OpenConn();
      lk.lock();
      if (!conn) {
        // The reserved slot is free again, so one waiter is woken to try it.
        --open_;
        cv_.notify_one();
        return Fail(conn.error());
      }
      // The pool may have closed while the lock was open, and Close saw only idle connections, so
      // this one is ended here.
      if (closed_) {
        --open_;
        lk.unlock();
        (void)(*conn)->Close();
        return Fail(ErrDatabaseClosed());
      }
      return Lease(shared_from_this(), std::move(*conn));
    }
    // Sleep until a connection comes back, the deadline passes or the request is
    // cancelled: waiters that woke by turns to look at their context cost every
    // one of them a wake-up per slice once many requests queue here.
    if (!watching) {
      // The callback takes mu_, so it is registered unlocked. A connection may come back in that
      // gap; the loop therefore looks again before it first sleeps.
      lk.unlock();
      woken = ctx.OnCancel([this] {
        std::lock_guard wake(mu_);
        cv_.notify_all();
      });
      watching = true;
      lk.lock();
    } else if (auto d = ctx.Deadline()) {
      cv_.wait_until(lk, *d);
    } else {
      cv_.wait(lk);
    }
    if (Error e = ctx.Err()) {
      // A connection handed back may have woken this waiter alone: pass it on.
      if (!idle_.empty()) cv_.notify_one();
      return Fail(e);
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  std::unique_lock lk(mu_);
  if (closed_) {
    --open_;
    lk.unlock();
    (void)conn->Close();
    return;
  }
  idle_.push_back(std::move(conn));
  lk.unlock();
  cv_.notify_one();
}

// Ends idle connections now; leased ones end in Release. With three open and two idle, open_ drops
// to 1 until the last lease returns. Waiters are woken to see closed_, and the closing itself runs
// outside the lock.
Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  std::vector<Error> errs;
  for (auto& c : idle) errs.push_back(c->Close());
  return Error::Join(errs);
}

int Pool::OpenCount() {
  std::lock_guard lk(mu_);
  return open_;
}

// ---- Tx ----

Result<Tx> Tx::Begin(const Context& ctx, Lease lease) {
  // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows here and
  // not at the first write inside the transaction.
  if (auto r = lease->Exec(ctx, "BEGIN IMMEDIATE"); !r) return Fail(r.error());
  return Tx(std::move(lease));
}

// Only an allocation failure can throw out of Rollback, and ending the process
// then is right.
Tx::~Tx() { (void)Rollback(); }  // NOLINT(bugprone-exception-escape)

Status Tx::Commit(const Context& ctx) {
  if (done_ || !lease_) return Fail(Error::New("sql: transaction has already been committed or rolled back"));
  auto r = lease_->Exec(ctx, "COMMIT");
  if (!r) {
    // A failed COMMIT may leave the transaction open; end it so the connection
    // goes back to the pool clean.
    (void)Rollback();
    return Fail(r.error());
  }
  done_ = true;
  return {};
}

Status Tx::Rollback() {
  if (done_ || !lease_) return {};
  done_ = true;
  // SQLite ends the transaction by itself on some errors; autocommit is then on again and a
  // ROLLBACK would fail.
  if (sqlite3_get_autocommit(lease_->Handle()) != 0) return {};
  // The request's context may already be cancelled, and Exec would then refuse to run, so the
  // rollback uses a background one.
  auto r = lease_->Exec(Context::Background(), "ROLLBACK");
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace gw::store::sqlite

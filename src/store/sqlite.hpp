#pragma once
// A small RAII layer over the SQLite C API: connections, prepared statements
// with "?" binding, transactions that roll back unless committed, and a pool of
// connections leased under the caller's context.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace gw::store::sqlite {

// "sql: database is closed": every use of a pool after Close.
const Error& ErrDatabaseClosed();
// "sql: no rows in result set": a single-row query that found nothing.
const Error& ErrNoRows();

// An engine failure, found in a chain with Error::As<SQLiteError>().
class SQLiteError final : public ErrorNode {
 public:
  SQLiteError(int code, int extended_code, std::string message)
      : code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }  // primary result code (SQLITE_BUSY, ...)
  int ExtendedCode() const { return extended_code_; }

 private:
  int code_;
  int extended_code_;
  std::string message_;
};

// A bound parameter: NULL, an integer or a text.
using Arg = std::variant<std::nullptr_t, int64_t, std::string>;
using Args = std::vector<Arg>;

// Blank text (after trimming) binds NULL, anything else its trimmed form.
Arg NullableString(std::string_view s);
// 0 binds NULL, anything else itself.
Arg NullableInt(int64_t v);

class Conn;

// One prepared statement. Goes back to its connection's statement cache on
// destruction (reset, bindings cleared), or is finalized when it has none.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  // Texts are bound without a copy: args must outlive the stepping (the
  // bindings are cleared when the statement is released).
  Status Bind(const Args& args);
  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> Step();

  int ColumnCount() const;
  // The name the engine gives a result column: its alias, else the column's own
  // name, else the expression's text.
  std::string_view ColumnName(int col) const;
  // Fails unless the result columns are exactly these names, in this order: what
  // reads a row by named positions checks them against the statement it runs.
  Status ExpectColumns(std::span<const std::string_view> names) const;
  bool IsNull(int col) const;
  // Typed reads of the current row. The non-nullable forms fail on NULL, the
  // nullable ones read NULL as "" or 0. Integer reads fail on text that is not
  // a whole number.
  Result<std::string> Text(int col) const;
  std::string NullableText(int col) const;
  Result<int64_t> Int(int col) const;
  Result<int64_t> NullableInt(int col) const;
  // 1 is true, 0 false, anything else fails.
  Result<bool> Bool(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, std::string cache_key)
      : conn_(conn), stmt_(stmt), cache_key_(std::move(cache_key)) {}
  void Release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;  // the SQL it was prepared from; empty: not cached
};

// One open connection. Not safe for concurrent use: the pool hands it to one
// holder at a time.
class Conn {
 public:
  // Opens the database named by uri (a file: URI).
  static Result<std::unique_ptr<Conn>> Open(const std::string& uri, bool create);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Closes the handle; later calls do nothing.
  Error Close();

  // Prepared statements are kept per connection and reused for the same SQL
  // text: preparing costs more than most of the store's queries.
  Result<Stmt> Prepare(std::string_view sql);
  // Runs one statement to its end, discarding any rows; returns the number of
  // rows it changed.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {});

  // Makes statements of this connection stop early once ctx is done; the
  // returned guard restores the previous state.
  class ContextScope {
   public:
    ContextScope(Conn& conn, const Context& ctx);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

   private:
    Conn& conn_;
    const Context* prev_;
  };

  sqlite3* Handle() const { return db_; }
  // The engine failure of the last call on this connection, or ctx's error when
  // the statement was interrupted because ctx ended.
  Error LastError(int rc) const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  friend class Stmt;
  // Takes back a statement of this connection: kept for its SQL unless the cache
  // already has one or is full.
  void Return(std::string key, sqlite3_stmt* stmt);

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Bounded so that SQL built at run time cannot grow it without end.
  static constexpr size_t kMaxCachedStatements = 64;

  sqlite3* db_ = nullptr;
  const Context* ctx_ = nullptr;  // while a ContextScope is active
  std::unordered_map<std::string, sqlite3_stmt*, KeyHash, std::equal_to<>> cache_;
};

// Runs after a pool opens a connection and before its first use.
using ConnSetup = std::function<Status(Conn&)>;

class Pool;

// Exclusive use of one connection; it goes back to its pool on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void Release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// At most max_open connections onto one database, opened when first needed.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection at once so that a bad path or a failing setup
  // shows at start.
  static Result<std::shared_ptr<Pool>> Open(std::string uri, int max_open, bool create, ConnSetup setup);
  ~Pool();

  // Waits for a free connection, bounded by ctx; ErrDatabaseClosed after Close.
  Result<Lease> Acquire(const Context& ctx);
  // Closes idle connections now and leased ones when they come back; later
  // calls do nothing.
  Error Close();

  int MaxOpen() const { return max_open_; }
  // Connections currently open (idle and leased).
  int OpenCount();

 private:
  friend class Lease;
  Pool(std::string uri, int max_open, bool create, ConnSetup setup)
      : uri_(std::move(uri)), max_open_(max_open), create_(create), setup_(std::move(setup)) {}
  Result<std::unique_ptr<Conn>> OpenConn();
  void Release(std::unique_ptr<Conn> conn);

  const std::string uri_;
  const int max_open_;
  const bool create_;
  const ConnSetup setup_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A transaction on a leased connection, begun with BEGIN IMMEDIATE so the write
// lock is taken up front. Rolled back on destruction unless committed.
class Tx {
 public:
  static Result<Tx> Begin(const Context& ctx, Lease lease);
  Tx(Tx&& other) noexcept = default;
  Tx& operator=(Tx&& other) noexcept = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  sqlite::Conn& Conn() const { return *lease_; }
  Status Commit(const Context& ctx);
  Status Rollback();

 private:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool done_ = false;
};

}  // namespace gw::store::sqlite

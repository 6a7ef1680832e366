#pragma once
// Query helpers shared by the store's operation files.

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/coded.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "store/sqlite.hpp"

namespace gw::store::detail {

// "a, b, c"; with a qualifier q, "q.a, q.b, q.c".
inline std::string ColumnList(std::span<const std::string_view> names, std::string_view qualifier = {}) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += qualifier;
    if (!qualifier.empty()) out += '.';
    out += names[i];
  }
  return out;
}

// The result columns of one query, named once. The SELECT list is made from the
// names (List) and every read finds its column by name (cols["name"], resolved
// while compiling: a name that is not selected does not compile), so the text of
// a query and the reads of its rows cannot drift apart. QueryRow and ForEachRow
// also check the names against the statement they run, so hand-written SQL that
// selects other columns, or the same in another order, fails loudly instead of
// moving values between fields.
template <std::size_t N>
struct Columns {
  std::array<std::string_view, N> names;

  // NOLINTNEXTLINE(google-explicit-constructor): a column list is its names
  constexpr operator std::span<const std::string_view>() const { return names; }

  // The position of a selected column, known while compiling.
  consteval int operator[](std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    throw "column is not selected";
  }

  // The SELECT list: the names in order, each after qualifier and a dot if given.
  std::string List(std::string_view qualifier = {}) const { return ColumnList(names, qualifier); }
};
template <class... S>
Columns(S...) -> Columns<sizeof...(S)>;

// The error texts of one multi-row query.
struct RowsErrors {
  std::string_view query;    // "query api keys"
  std::string_view scan;     // "scan api key"
  std::string_view iterate;  // "iterate api keys"
};

// Runs a query whose result columns are cols and hands every row to fn (a callable
// taking const Stmt& and returning Status). Every row is read before the call
// returns; the first failure ends it, so callers never see a partial result.
template <class F>
Status ForEachRow(const Context& ctx, sqlite::Conn& conn, std::string_view sql, const sqlite::Args& args,
                  std::span<const std::string_view> cols, const RowsErrors& errs, F&& fn) {
  if (Error e = ctx.Err()) return Fail(Error::Wrap(errs.query, e));
  sqlite::Conn::ContextScope scope(conn, ctx);
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(Error::Wrap(errs.query, stmt.error()));
  if (auto c = stmt->ExpectColumns(cols); !c) return Fail(Error::Wrap(errs.query, c.error()));
  if (auto b = stmt->Bind(args); !b) return Fail(Error::Wrap(errs.query, b.error()));
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(Error::Wrap(errs.iterate, row.error()));
    if (!*row) return {};
    if (Status s = fn(static_cast<const sqlite::Stmt&>(*stmt)); !s) return Fail(Error::Wrap(errs.scan, s.error()));
  }
}

// Runs a query whose result columns are cols for at most one row and hands it to
// fn. Returns whether a row was found; every failure, reading included, is
// wrapped with prefix.
template <class F>
Result<bool> QueryRow(const Context& ctx, sqlite::Conn& conn, std::string_view sql, const sqlite::Args& args,
                      std::span<const std::string_view> cols, std::string_view prefix, F&& fn) {
  if (Error e = ctx.Err()) return Fail(Error::Wrap(prefix, e));
  sqlite::Conn::ContextScope scope(conn, ctx);
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(Error::Wrap(prefix, stmt.error()));
  if (auto c = stmt->ExpectColumns(cols); !c) return Fail(Error::Wrap(prefix, c.error()));
  if (auto b = stmt->Bind(args); !b) return Fail(Error::Wrap(prefix, b.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Error::Wrap(prefix, row.error()));
  if (!*row) return false;
  if (Status s = fn(static_cast<const sqlite::Stmt&>(*stmt)); !s) return Fail(Error::Wrap(prefix, s.error()));
  // Step to the end so a RETURNING statement completes and no lock stays held.
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(Error::Wrap(prefix, more.error()));
    if (!*more) break;
  }
  return true;
}

// Reads the columns of one row into fields, each by the field's type: a text, a
// number, a flag, a time (stored as epoch milliseconds) or a closed-set value,
// which keeps its text, listed or not. `Required` fails on NULL, `Nullable`
// reads NULL as empty, 0, false or no time. After the first failure nothing
// more is read, and Done() returns it.
class RowScan {
 public:
  explicit RowScan(const sqlite::Stmt& st) : st_(st) {}

  template <class T>
  RowScan& Required(int col, T& out) {
    if (status_) Read(col, out, false);
    return *this;
  }
  template <class T>
  RowScan& Nullable(int col, T& out) {
    if (status_) Read(col, out, true);
    return *this;
  }
  Status Done() const { return status_; }

 private:
  void Read(int col, std::string& out, bool nullable);
  void Read(int col, int64_t& out, bool nullable);
  void Read(int col, bool& out, bool nullable);
  void Read(int col, std::chrono::sys_time<std::chrono::nanoseconds>& out, bool nullable);
  template <typename E>
  void Read(int col, core::Coded<E>& out, bool nullable) {
    std::string text;
    Read(col, text, nullable);
    if (status_) out = core::Coded<E>::FromText(text);
  }

  const sqlite::Stmt& st_;
  Status status_;
};

}  // namespace gw::store::detail

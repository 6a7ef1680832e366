#pragma once
// Query helpers shared by the store's operation files.

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/outcome.hpp"
#include "store/sqlite.hpp"

namespace gw::store::detail {

// The error texts of one multi-row query.
struct RowsErrors {
  std::string_view query;    // "query api keys"
  std::string_view scan;     // "scan api key"
  std::string_view iterate;  // "iterate api keys"
};

// Runs a query and hands every row to fn (a callable taking const Stmt& and
// returning Status). Every row is read before the call returns; the first failure
// ends it, so callers never see a partial result.
template <class F>
Status ForEachRow(const Context& ctx, sqlite::Conn& conn, std::string_view sql, const sqlite::Args& args,
                  const RowsErrors& errs, F&& fn) {
  if (Error e = ctx.Err()) return Fail(Error::Wrap(errs.query, e));
  sqlite::Conn::ContextScope scope(conn, ctx);
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(Error::Wrap(errs.query, stmt.error()));
  if (auto b = stmt->Bind(args); !b) return Fail(Error::Wrap(errs.query, b.error()));
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(Error::Wrap(errs.iterate, row.error()));
    if (!*row) return {};
    if (Status s = fn(static_cast<const sqlite::Stmt&>(*stmt)); !s) return Fail(Error::Wrap(errs.scan, s.error()));
  }
}

// Runs a query for at most one row and hands it to fn. Returns whether a row was
// found; every failure, reading included, is wrapped with prefix.
template <class F>
Result<bool> QueryRow(const Context& ctx, sqlite::Conn& conn, std::string_view sql, const sqlite::Args& args,
                      std::string_view prefix, F&& fn) {
  if (Error e = ctx.Err()) return Fail(Error::Wrap(prefix, e));
  sqlite::Conn::ContextScope scope(conn, ctx);
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(Error::Wrap(prefix, stmt.error()));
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

template <typename T, typename V>
void AssignScanned(T& out, V&& v) {
  out = std::forward<V>(v);
}
// A stored decision, stage or status keeps its text, listed or not.
template <typename E, typename V>
void AssignScanned(core::Coded<E>& out, V&& text) {
  out = core::Coded<E>::FromText(text);
}

// Reads a value out of a Result into out, or returns its error from the
// enclosing function returning Status.
#define GW_STORE_SCAN(out, expr)                                      \
  do {                                                                \
    auto gw_scan_r = (expr);                                          \
    if (!gw_scan_r) return Fail(gw_scan_r.error());                   \
    ::gw::store::detail::AssignScanned((out), std::move(*gw_scan_r)); \
  } while (0)

}  // namespace gw::store::detail

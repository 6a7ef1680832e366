#pragma once
// What the store's operation files share beyond the query helpers: paths and
// connection settings, the schema, time columns, the write-set state machine
// and the activity feed's page queries; and the pools, for the store's tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activity_cursor.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace gw::store {

struct Store::Internal {
  static const std::shared_ptr<sqlite::Pool>& ReadPool(const Store& s) { return s.read_db_; }
  static const std::shared_ptr<sqlite::Pool>& WritePool(const Store& s) { return s.write_db_; }
};

// Helpers shared by the store's operations.
namespace detail {
// Trims and resolves path against the working directory, cleaned lexically.
Result<std::string> NormalizeDBPath(std::string_view path);
// The connection URI of the database at an absolute path.
std::string SQLiteDSN(std::string_view absolute_path);
// Runs the four connection settings, in order.
Status ApplyPragmas(sqlite::Conn& conn);
// Whether table has column (ignoring letter case).
Result<bool> TableHasColumn(const Context& ctx, sqlite::Conn& conn, std::string_view table, std::string_view column);
Status EnsureColumn(const Context& ctx, sqlite::Conn& conn, std::string_view table, std::string_view column,
                    std::string_view declaration);
// The twenty schema statements, in order.
const std::vector<std::string_view>& SchemaStatements();
// What the upgrade of a database an earlier version made adds to it, in the
// order it runs: columns first, then the indexes that may read them. A column
// the schema statements gain is a row here too, or older databases never get it.
struct MigrationColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};
const std::vector<MigrationColumn>& MigrationColumns();
struct MigrationIndex {
  std::string_view name;
  std::string_view sql;
  std::string_view step;  // the error's text when it fails
};
const std::vector<MigrationIndex>& MigrationIndexes();

using core::FirstNonEmpty;
int64_t ToEpochMilliseconds(core::UTCTime t);
int64_t ToEpochMillisecondsOr(core::UTCTime t, int64_t fallback_ms);
sqlite::Arg NullableEpochMilliseconds(core::UTCTime t);
core::UTCTime FromEpochMilliseconds(int64_t ms);
std::pair<std::string, std::string> SplitRepoName(std::string_view full_name);

// The write-set state machine. Statuses are looked up exactly as given, a blank one
// standing for "none".
core::MaterializationStatusValue NormalizeWriteSetMaterializationStatus(const core::MaterializationStatusValue& status);
// A status a record may be saved with: "write_set materialization status %q is not supported".
Status ValidateWriteSetMaterializationStatusValue(const core::MaterializationStatusValue& status);
Status ValidateWriteSetMaterializationTransition(const core::MaterializationStatusValue& from,
                                                 const core::MaterializationStatusValue& to);
Status ValidateWriteSetReclassificationTransition(const core::MaterializationStatusValue& from,
                                                  const core::MaterializationStatusValue& to);
// The twelve statuses of the transition table, in its order.
const std::vector<std::string_view>& WriteSetMaterializationStatuses();

// One source's page query of the activity feed, in the order the sources are read.
struct ActivityFeedQuery {
  std::string source;  // "ir", "ws", "ev", "ra"
  std::string sql;
  sqlite::Args args;
};
std::vector<ActivityFeedQuery> ActivityFeedQueries(const std::optional<core::GatewayActivityCursor>& after,
                                                   int64_t limit);
}  // namespace detail

}  // namespace gw::store

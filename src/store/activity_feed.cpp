// The activity feed: explicit events, and one feed merged by cursor from the
// four tables that remember submissions (single writes, refused follow-ups,
// write sets and explicit events).

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/materialization.hpp"
#include "core/operation.hpp"
#include "core/outcome.hpp"
#include "core/text.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"

namespace gw::store {

namespace {

using detail::FirstNonEmpty;
using sqlite::NullableInt;
using sqlite::NullableString;

constexpr int64_t kDefaultFeedLimit = 10;
constexpr int64_t kMaxFeedLimit = 200;

using core::Trimmed;

// Column reads of a feed row: NULL text is empty, NULL number 0, texts trimmed.
std::string TrimmedTextOrEmpty(const sqlite::Stmt& st, int col) { return Trimmed(st.NullableText(col)); }

using FillFn = Status (*)(const sqlite::Stmt&, core::GatewayActivity&);

// Where a row's submission landed, by the positions its source selects those
// columns at: the sources name them differently, and read them alike.
struct PlaceColumns {
  int repo, branch, head, created_branch, pr_number, pr_url;
};

Status FillPlace(const sqlite::Stmt& st, const PlaceColumns& c, core::GatewayActivity& a) {
  a.target_repo = TrimmedTextOrEmpty(st, c.repo);
  a.target_branch = TrimmedTextOrEmpty(st, c.branch);
  a.head_sha = TrimmedTextOrEmpty(st, c.head);
  a.created_branch = TrimmedTextOrEmpty(st, c.created_branch);
  if (Status s = detail::RowScan(st).Nullable(c.pr_number, a.pull_request_number).Done(); !s) {
    return s;
  }
  a.pull_request_url = TrimmedTextOrEmpty(st, c.pr_url);
  return {};
}

// The place columns as the single-write and event tables name them.
constexpr detail::Columns kNamedPlaceColumns{"target_repo",    "target_branch",       "head_sha",
                                             "created_branch", "pull_request_number", "pull_request_url"};

template <std::size_t N>
consteval PlaceColumns NamedPlaceColumns(const detail::Columns<N>& c) {
  return {c["target_repo"],    c["target_branch"],       c["head_sha"],
          c["created_branch"], c["pull_request_number"], c["pull_request_url"]};
}

// One SELECT list of the parts in order.
template <std::size_t... N>
consteval detail::Columns<(N + ...)> Joined(const detail::Columns<N>&... parts) {
  detail::Columns<(N + ...)> out{};
  auto at = out.names.begin();
  ((at = std::ranges::copy(parts.names, at).out), ...);
  return out;
}

// Every source selects its row id and its time column first, so the merge reads
// those two alike from every source.
constexpr int kFeedIDColumn = 0;
constexpr int kFeedTimeColumn = 1;

// Source "ir": a stored single write. Its evidence fills what the columns lack.
constexpr auto kIdempotencyRecordColumns =
    Joined(detail::Columns{"id", "updated_at_ms", "operation", "decision", "request_status", "reject_stage"},
           kNamedPlaceColumns, detail::Columns{"evidence_json"});

Status FillIdempotencyRecord(const sqlite::Stmt& st, core::GatewayActivity& a) {
  constexpr const auto& c = kIdempotencyRecordColumns;
  a.operation = FirstNonEmpty({TrimmedTextOrEmpty(st, c["operation"]), core::ToText(core::Operation::kWrite)});
  a.decision = TrimmedTextOrEmpty(st, c["decision"]);
  a.request_status = TrimmedTextOrEmpty(st, c["request_status"]);
  a.reject_stage = TrimmedTextOrEmpty(st, c["reject_stage"]);
  if (Status s = FillPlace(st, NamedPlaceColumns(c), a); !s) return s;
  std::string evidence_json = st.NullableText(c["evidence_json"]);
  if (gocompat::TrimSpace(evidence_json).empty()) return {};
  auto ev = core::EvidenceResultFromJSON(evidence_json);
  if (!ev) return {};  // undecodable evidence: the columns alone
  a.required_next_action = Trimmed(ev->next_action.Text());
  a.target_branch = FirstNonEmpty({a.target_branch, ev->target_branch});
  a.head_sha = FirstNonEmpty({a.head_sha, ev->head_sha});
  a.created_branch = FirstNonEmpty({a.created_branch, ev->created_branch});
  a.pull_request_url = FirstNonEmpty({a.pull_request_url, ev->pr_url});
  a.request_status = FirstNonEmpty({a.request_status, ev->request_status.Text()});
  a.reject_stage = FirstNonEmpty({a.reject_stage, ev->reject_stage.Text()});
  a.decision = FirstNonEmpty({a.decision, ev->decision.Text()});
  if (a.pull_request_number == 0) a.pull_request_number = ev->pull_request_number;
  return {};
}

// How a write-set record's materialization status shows in the feed: as a failure
// that needs an operator ("Error", or "Conflict" for a mismatch), or as the record
// was answered.
std::optional<core::Decision> WriteSetFailureDecision(core::MaterializationStatus status) {
  using enum core::MaterializationStatus;
  switch (status) {
    case kAbandoned:
    case kPartialError:
    case kEvidenceMissing:
    case kFailedBeforeImpact:
    case kVerificationRequired:
      return core::Decision::kError;
    case kBranchIntegrityMismatch:
      return core::Decision::kConflict;
    case kEmpty:
    case kNone:
    case kPending:
    case kCommitCreated:
    case kBranchCreated:
    case kPRCreated:
    case kCompleted:
    case kOther:
      return std::nullopt;
  }
  return std::nullopt;
}

// Source "ws": a write-set record; its materialization status decides how it reads.
constexpr detail::Columns kWriteSetColumns{
    "id",
    "updated_at_ms",
    "operation",
    "decision",
    "request_status",
    "materialization_status",
    "failure_stage",
    "target_repo",
    "target_branch",
    "head_commit",
    "created_branch",
    "pr_number",
    "pr_url",
    "required_next_action",
};

Status FillWriteSetRecord(const sqlite::Stmt& st, core::GatewayActivity& a) {
  constexpr const auto& c = kWriteSetColumns;
  a.operation = FirstNonEmpty({TrimmedTextOrEmpty(st, c["operation"]), core::ToText(core::Operation::kWriteSet)});
  std::string decision = TrimmedTextOrEmpty(st, c["decision"]);
  std::string request_status = TrimmedTextOrEmpty(st, c["request_status"]);
  std::string status = FirstNonEmpty(
      {TrimmedTextOrEmpty(st, c["materialization_status"]), core::ToText(core::MaterializationStatus::kNone)});
  std::string failure_stage = TrimmedTextOrEmpty(st, c["failure_stage"]);
  constexpr PlaceColumns kPlace{c["target_repo"],    c["target_branch"], c["head_commit"],
                                c["created_branch"], c["pr_number"],     c["pr_url"]};
  if (Status s = FillPlace(st, kPlace, a); !s) return s;
  if (auto failed = WriteSetFailureDecision(core::MaterializationStatusValue::FromText(status).Code())) {
    a.decision = core::ToText(*failed);
    a.request_status = status;
    // A stage of the closed set: a GitHub step or a status that is no stage reads as
    // the stage the answer gave.
    auto listed = [](const std::string& s) { return core::RejectStageFromText(s) ? s : std::string(); };
    a.reject_stage =
        FirstNonEmpty({listed(failure_stage), listed(status), core::ToText(core::RejectStage::kMaterialization)});
    // The next action the answer gave; rows written before it was kept asked for an operator.
    a.required_next_action = FirstNonEmpty(
        {TrimmedTextOrEmpty(st, c["required_next_action"]), core::ToText(core::NextAction::kStopAndSurfaceToOperator)});
  } else {
    a.decision = FirstNonEmpty({decision, core::ToText(core::Decision::kAdmitted)});
    a.request_status = FirstNonEmpty({request_status, core::ToText(core::RequestStatus::kAdmitted)});
    a.reject_stage = failure_stage;
  }
  return {};
}

// Source "ev": an explicit event, column for field, no defaults: the row id,
// then every field's column (the time first).
constexpr auto kEventColumns = [] {
  detail::Columns<core::kActivityFields.size() + 1> c{};
  c.names[0] = "id";
  for (std::size_t i = 0; i < core::kActivityFields.size(); ++i) c.names[i + 1] = core::kActivityFields[i].column;
  return c;
}();

Status FillEvent(const sqlite::Stmt& st, core::GatewayActivity& a) {
  constexpr const auto& c = kEventColumns;
  for (std::size_t i = 0; i < core::kActivityFields.size(); ++i) {
    const auto& field = core::kActivityFields[i];
    if (field.text != nullptr) a.*field.text = TrimmedTextOrEmpty(st, static_cast<int>(i + 1));
  }
  return detail::RowScan(st).Nullable(c["pull_request_number"], a.pull_request_number).Done();
}

// Source "ra": a fingerprinted refused follow-up; its pull request is the parent.
constexpr detail::Columns kRejectedAttemptColumns{
    "id",           "last_seen_at_ms",      "operation",   "decision",         "request_status",
    "reject_stage", "required_next_action", "target_repo", "parent_pr_number",
};

Status FillRejectedAttempt(const sqlite::Stmt& st, core::GatewayActivity& a) {
  constexpr const auto& c = kRejectedAttemptColumns;
  a.operation =
      FirstNonEmpty({TrimmedTextOrEmpty(st, c["operation"]), core::ToText(core::Operation::kUpdateGatewayPRWriteSet)});
  a.decision = TrimmedTextOrEmpty(st, c["decision"]);
  a.request_status = TrimmedTextOrEmpty(st, c["request_status"]);
  a.reject_stage = TrimmedTextOrEmpty(st, c["reject_stage"]);
  a.required_next_action = TrimmedTextOrEmpty(st, c["required_next_action"]);
  a.target_repo = TrimmedTextOrEmpty(st, c["target_repo"]);
  return detail::RowScan(st).Nullable(c["parent_pr_number"], a.pull_request_number).Done();
}

template <std::size_t N>
consteval bool LeadsWithIDAndTime(const detail::Columns<N>& c, std::string_view time_column) {
  return c["id"] == kFeedIDColumn && c[time_column] == kFeedTimeColumn;
}
static_assert(LeadsWithIDAndTime(kIdempotencyRecordColumns, "updated_at_ms") &&
              LeadsWithIDAndTime(kWriteSetColumns, "updated_at_ms") &&
              LeadsWithIDAndTime(kEventColumns, "created_at_ms") &&
              LeadsWithIDAndTime(kRejectedAttemptColumns, "last_seen_at_ms"));

struct FeedSource {
  std::string_view code;
  std::string_view table;
  // What the source's fixed SELECT reads, the id and the time column first.
  std::span<const std::string_view> columns;
  detail::RowsErrors errors;
  FillFn fill;

  std::string_view TimeColumn() const { return columns[kFeedTimeColumn]; }
};

// In the order the sources are read and appended before the merge.
const FeedSource kFeedSources[] = {
    {core::kActivitySourceIdempotencyRecord,
     "idempotency_records",
     kIdempotencyRecordColumns.names,
     {"query recent gateway activity", "scan recent gateway activity", "iterate recent gateway activity"},
     FillIdempotencyRecord},
    {core::kActivitySourceWriteSet,
     "write_set_records",
     kWriteSetColumns.names,
     {"query recent write_set gateway activity", "scan recent write_set gateway activity",
      "iterate recent write_set gateway activity"},
     FillWriteSetRecord},
    {core::kActivitySourceEvent,
     "gateway_activity_events",
     kEventColumns.names,
     {"query explicit gateway activity", "scan explicit gateway activity", "iterate explicit gateway activity"},
     FillEvent},
    {core::kActivitySourceRejectedAttempt,
     "rejected_attempts",
     kRejectedAttemptColumns.names,
     {"query recent rejected gateway activity", "scan recent rejected gateway activity",
      "iterate recent rejected gateway activity"},
     FillRejectedAttempt},
};

// The rows of a source that follow the cursor in the feed's order. Each form is
// the plain comparison written so that it is a range on (time column, id): the
// time bound comes first, so SQLite seeks in the source's time index instead of
// scanning it.
void AppendAfterClause(std::string& sql, sqlite::Args& args, const core::GatewayActivityCursor& after,
                       const FeedSource& source) {
  const std::string_view t = source.TimeColumn();
  const int cursor_rank = core::ActivitySourceRank(after.source);
  const int source_rank = core::ActivitySourceRank(source.code);
  if (cursor_rank < 0) {
    // A bare millisecond: every row of it follows.
    sql += fmt::format("\nWHERE {0} >= ? AND ({0} > ? OR id > 0)", t);
    args.insert(args.end(), {after.timestamp_millis, after.timestamp_millis});
  } else if (cursor_rank > source_rank) {
    sql += fmt::format("\nWHERE {} > ?", t);
    args.emplace_back(after.timestamp_millis);
  } else if (cursor_rank == source_rank) {
    sql += fmt::format("\nWHERE {0} >= ? AND ({0} > ? OR id > ?)", t);
    args.insert(args.end(), {after.timestamp_millis, after.timestamp_millis, after.row_id});
  } else {
    sql += fmt::format("\nWHERE {} >= ?", t);
    args.emplace_back(after.timestamp_millis);
  }
}

struct FeedEntry {
  core::GatewayActivity activity;
  std::optional<core::GatewayActivityCursor> cursor;  // absent when the text does not parse
};

// Whether a goes before b: ascending after a cursor, descending without one.
bool FeedBefore(const FeedEntry& a, const FeedEntry& b, bool ascending) {
  int c = 0;
  if (a.cursor && b.cursor) {
    c = core::Compare(*a.cursor, *b.cursor);
  } else {
    const auto& x = a.activity;
    const auto& y = b.activity;
    if (x.created_at != y.created_at) {
      c = x.created_at < y.created_at ? -1 : 1;
    } else {
      c = gocompat::TrimSpace(x.cursor).compare(gocompat::TrimSpace(y.cursor));
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  return ascending ? c < 0 : c > 0;
}

}  // namespace

namespace detail {

std::vector<ActivityFeedQuery> ActivityFeedQueries(const std::optional<core::GatewayActivityCursor>& after,
                                                   int64_t limit) {
  std::vector<ActivityFeedQuery> out;
  const char* direction = after ? "ASC" : "DESC";
  for (const FeedSource& source : kFeedSources) {
    ActivityFeedQuery q{std::string(source.code),
                        fmt::format("SELECT {}\nFROM {}", detail::ColumnList(source.columns), source.table),
                        {}};
    if (after) AppendAfterClause(q.sql, q.args, *after, source);
    q.sql += fmt::format("\nORDER BY {} {}, id {}\nLIMIT ?", source.TimeColumn(), direction, direction);
    q.args.emplace_back(limit);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace detail

Status Store::RecordGatewayActivity(const Context& ctx, const core::GatewayActivity& activity) {
  if (auto s = Check(ctx, true); !s) return s;
  std::string operation = Trimmed(activity.operation);
  std::string decision = Trimmed(activity.decision);
  if (operation.empty()) return Fail(Error::New("gateway activity operation is required"));
  if (decision.empty()) return Fail(Error::New("gateway activity decision is required"));
  int64_t created_at_ms = detail::ToEpochMillisecondsOr(activity.created_at, NowMillis());

  constexpr std::string_view kPrefix = "record gateway activity";
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap(kPrefix, lease.error()));
  static const std::string kSQL = [] {
    std::string columns, marks;
    for (const auto& field : core::kActivityFields) {
      columns += std::string(columns.empty() ? "" : ", ") + std::string(field.column);
      marks += marks.empty() ? "?" : ", ?";
    }
    return fmt::format("INSERT INTO gateway_activity_events ({}) VALUES ({})", columns, marks);
  }();
  static_assert(std::ranges::count(core::kActivityFields, nullptr, &core::ActivityField::text) == 2,
                "a field that is not text is bound by name here");
  // Operation and decision are required and stored trimmed; every other text as
  // given, NULL when empty; the time and the number are the two fields of their own.
  sqlite::Args args;
  for (const auto& field : core::kActivityFields) {
    if (field.text == &core::GatewayActivity::operation) {
      args.push_back(operation);
    } else if (field.text == &core::GatewayActivity::decision) {
      args.push_back(decision);
    } else if (field.text != nullptr) {
      args.push_back(NullableString(activity.*field.text));
    } else if (field.name == "created_at") {
      args.push_back(created_at_ms);
    } else {
      args.push_back(NullableInt(activity.pull_request_number));
    }
  }
  auto r = (*lease)->Exec(ctx, kSQL, args);
  if (!r) return Fail(Error::Wrap(kPrefix, r.error()));
  return {};
}

Result<std::vector<core::GatewayActivity>> Store::ListRecentGatewayActivity(const Context& ctx,
                                                                            const core::GatewayActivityQuery& query) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());

  std::optional<core::GatewayActivityCursor> after;
  if (!gocompat::TrimSpace(query.after).empty()) {
    auto parsed = core::ParseGatewayActivityCursor(query.after);
    if (!parsed) return Fail(Error::Wrap("parse gateway activity after cursor", parsed.error()));
    after = std::move(*parsed);
  }
  int64_t limit = query.limit;
  if (limit <= 0) limit = kDefaultFeedLimit;
  if (limit > kMaxFeedLimit) limit = kMaxFeedLimit;
  const bool ascending = after.has_value();

  std::vector<FeedEntry> entries;
  const auto queries = detail::ActivityFeedQueries(after, limit);
  for (size_t i = 0; i < queries.size(); ++i) {
    const FeedSource& source = kFeedSources[i];
    const auto& q = queries[i];
    auto lease = ReadLease(ctx);
    if (!lease) return Fail(Error::Wrap(source.errors.query, lease.error()));
    auto s = detail::ForEachRow(
        ctx, **lease, q.sql, q.args, source.columns, source.errors, [&](const sqlite::Stmt& st) -> Status {
          int64_t id = 0;
          int64_t ms = 0;
          if (Status s = detail::RowScan(st).Nullable(kFeedIDColumn, id).Nullable(kFeedTimeColumn, ms).Done(); !s) {
            return s;
          }
          FeedEntry e;
          core::GatewayActivityCursor cursor{ms, std::string(source.code), id};
          e.activity.cursor = cursor.String();
          e.activity.created_at = detail::FromEpochMilliseconds(ms);
          if (auto f = source.fill(st, e.activity); !f) return f;
          // A time outside the cursor's 13 digits makes a text that does not parse
          // back; such entries sort by time and text instead.
          if (auto back = core::ParseGatewayActivityCursor(e.activity.cursor)) e.cursor = std::move(*back);
          entries.push_back(std::move(e));
          return {};
        });
    if (!s) return Fail(s.error());
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [ascending](const FeedEntry& a, const FeedEntry& b) { return FeedBefore(a, b, ascending); });
  if (entries.size() > static_cast<size_t>(limit)) entries.resize(static_cast<size_t>(limit));
  std::vector<core::GatewayActivity> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.activity));
  return out;
}

}  // namespace gw::store

#pragma once
// The activity feed: one entry, the page request, and the cursor that orders
// entries from several sources in one sequence.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace gw::core {

using UTCTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One entry of the activity feed.
struct GatewayActivity {
  std::string cursor;
  UTCTime created_at{};
  std::string operation;
  std::string decision;
  std::string request_status;
  std::string reject_stage;
  std::string required_next_action;
  std::string target_repo;
  std::string target_branch;
  std::string head_sha;
  std::string created_branch;
  int64_t pull_request_number = 0;  // 0 when none
  std::string pull_request_url;
  bool operator==(const GatewayActivity&) const = default;
};

// How the page draws a field's cell.
enum class ActivityCell : uint8_t {
  kNone,    // not drawn
  kTime,    // the time, whole
  kText,    // a value, broken after its separators
  kStrong,  // likewise, in bold
  kLink,    // the pull request, linked by its address
};

// One field of the activity entry: its member, the column of
// gateway_activity_events that stores it, the key the events API writes it
// under ("" when it does not), and the page's column (label and place, and how
// its cell is drawn). A text field has `text`; the time and the pull request
// number are read by name.
struct ActivityField {
  std::string_view name;
  std::string_view column;
  std::string_view json_key;
  std::string_view label;
  int page_column;  // -1 when not drawn
  ActivityCell cell;
  std::string GatewayActivity::*text;
};

// Every field of the entry, in the events API's order. The store's INSERT and
// the event source's SELECT, the events API and both drawings of the page's row
// (the server's and the script's, which reads the page's column heads) are made
// from this list: a field is added here and nowhere else.
inline constexpr std::array<ActivityField, 12> kActivityFields = {{
    {"created_at", "created_at_ms", "timestamp", "Time", 0, ActivityCell::kTime, nullptr},
    {"operation", "operation", "operation", "Operation", 1, ActivityCell::kText, &GatewayActivity::operation},
    {"decision", "decision", "decision", "Decision", 2, ActivityCell::kStrong, &GatewayActivity::decision},
    {"request_status", "request_status", "request_status", "Status", 3, ActivityCell::kText,
     &GatewayActivity::request_status},
    {"reject_stage", "reject_stage", "reject_stage", "Reject stage", 4, ActivityCell::kText,
     &GatewayActivity::reject_stage},
    {"required_next_action", "required_next_action", "required_next_action", "Next action", 8, ActivityCell::kText,
     &GatewayActivity::required_next_action},
    {"target_repo", "target_repo", "repo", "Repo", 5, ActivityCell::kText, &GatewayActivity::target_repo},
    {"target_branch", "target_branch", "branch", "Branch", 6, ActivityCell::kText, &GatewayActivity::target_branch},
    {"head_sha", "head_sha", "", "", -1, ActivityCell::kNone, &GatewayActivity::head_sha},
    {"created_branch", "created_branch", "", "", -1, ActivityCell::kNone, &GatewayActivity::created_branch},
    {"pull_request_number", "pull_request_number", "", "", -1, ActivityCell::kNone, nullptr},
    {"pull_request_url", "pull_request_url", "pr_url", "PR", 7, ActivityCell::kLink,
     &GatewayActivity::pull_request_url},
}};

// The fields the page draws, in its column order.
inline constexpr auto kActivityPageFields = [] {
  std::array<const ActivityField*, 9> out{};
  for (const auto& f : kActivityFields) {
    if (f.page_column >= 0) out[static_cast<std::size_t>(f.page_column)] = &f;
  }
  return out;
}();
// Counted on the fields themselves: a sanitizer build cannot compare the
// addresses above with null in a constant expression.
static_assert(
    [] {
      for (std::size_t column = 0; column < kActivityPageFields.size(); ++column) {
        std::size_t drawing = 0;
        for (const auto& f : kActivityFields) drawing += f.page_column == static_cast<int>(column) ? 1 : 0;
        if (drawing != 1) return false;
      }
      for (const auto& f : kActivityFields) {
        if (f.page_column >= static_cast<int>(kActivityPageFields.size())) return false;
      }
      return true;
    }(),
    "every page column is drawn by exactly one field");

// A page request of the feed; an empty `after` asks for the newest page.
struct GatewayActivityQuery {
  int64_t limit = 0;
  std::string after;
  bool operator==(const GatewayActivityQuery&) const = default;
};

// Source codes of the feed, in rank order for entries that share a millisecond.
inline constexpr std::string_view kActivitySourceIdempotencyRecord = "ir";
inline constexpr std::string_view kActivitySourceRejectedAttempt = "ra";
inline constexpr std::string_view kActivitySourceWriteSet = "ws";
inline constexpr std::string_view kActivitySourceEvent = "ev";

// The position of an entry in the feed. An empty source is a bare time position,
// which sorts before every entry of its millisecond.
struct GatewayActivityCursor {
  int64_t timestamp_millis = 0;
  std::string source;
  int64_t row_id = 0;

  // "%013d-%s-%020d", or "%013d" when the source is blank.
  std::string String() const;
  bool operator==(const GatewayActivityCursor&) const = default;
};

// Parses a cursor text; errors are plain texts ("gateway activity cursor ...").
Result<GatewayActivityCursor> ParseGatewayActivityCursor(std::string_view text);

// -1, 0 or 1: by time, then by source rank (blank first), then by row id.
int Compare(const GatewayActivityCursor& a, const GatewayActivityCursor& b);

// The rank of a (trimmed) source code: -1 for blank, 0..3 for ir, ra, ws, ev.
// Unknown codes rank after every known one.
int ActivitySourceRank(std::string_view source);

}  // namespace gw::core

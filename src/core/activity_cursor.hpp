#pragma once
// The activity feed: one entry, the page request, and the cursor that orders
// entries from several sources in one sequence.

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

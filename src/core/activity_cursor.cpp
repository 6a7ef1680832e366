/*
 * Writes feed positions as fixed-width text, reads them back and orders them.
 * ParseGatewayActivityCursor takes a bare time or a time-source-row text and fails at the first
 * check that does not hold. ActivitySourceRank serves both Compare, as the order within a
 * millisecond, and the parser, as its test for a known source, so a new source code needs a rank
 * there and a higher limit in the parser.
 */
#include "core/activity_cursor.hpp"

#include <fmt/core.h>

#include <charconv>
#include <vector>

#include "core/gocompat.hpp"

namespace gw::core {
namespace {

inline constexpr size_t kMaxCursorBytes = 128;
inline constexpr size_t kTimeDigits = 13;
inline constexpr size_t kRowDigits = 20;

// True for an empty text, so callers check the length themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only; false when the value does not fit a signed 64-bit integer.
bool ParseInt64(std::string_view digits, int64_t& out) {
  // from_chars would take a leading minus, so callers run AllDigits first.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

// Keeps empty parts: "a--b" gives "a", "" and "b".
std::vector<std::string_view> SplitDash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('-', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

int ActivitySourceRank(std::string_view source) {
  source = gocompat::TrimSpace(source);
  if (source.empty()) return -1;
  if (source == kActivitySourceIdempotencyRecord) return 0;
  if (source == kActivitySourceRejectedAttempt) return 1;
  if (source == kActivitySourceWriteSet) return 2;
  if (source == kActivitySourceEvent) return 3;
  return 4;
}

std::string GatewayActivityCursor::String() const {
  if (gocompat::TrimSpace(source).empty()) return fmt::format("{:013d}", timestamp_millis);
  return fmt::format("{:013d}-{}-{:020d}", timestamp_millis, source, row_id);
}

Result<GatewayActivityCursor> ParseGatewayActivityCursor(std::string_view text) {
  std::string_view s = gocompat::TrimSpace(text);
  if (s.empty()) return Fail(Error::New("gateway activity cursor is required"));
  if (s.size() > kMaxCursorBytes) return Fail(Error::New("gateway activity cursor is too long"));

  if (AllDigits(s)) {
    GatewayActivityCursor c;
    // A bare time may be shorter than thirteen digits: "5" is millisecond 5.
    if (s.size() > kTimeDigits || !ParseInt64(s, c.timestamp_millis)) {
      return Fail(Error::New("gateway activity cursor timestamp is invalid"));
    }
    return c;
  }

  auto parts = SplitDash(s);
  if (parts.size() != 3 || parts[0].size() != kTimeDigits || !AllDigits(parts[0]) || parts[2].size() != kRowDigits ||
      !AllDigits(parts[2])) {
    return Fail(Error::New("gateway activity cursor is invalid"));
  }
  GatewayActivityCursor c;
  // Twenty digits can overflow: 99999999999999999999 passes the digit check and is refused here.
  if (!ParseInt64(parts[2], c.row_id)) return Fail(Error::New("gateway activity cursor row id is invalid"));
  std::string_view source = gocompat::TrimSpace(parts[1]);
  if (!source.empty() && ActivitySourceRank(source) > 3) {
    return Fail(Error::New("gateway activity cursor source is invalid"));
  }
  // Thirteen digits always fit.
  ParseInt64(parts[0], c.timestamp_millis);
  c.source = std::string(source);
  return c;
}

// Not the order of the cursor texts: within one millisecond "ev" sorts before "ir" as text, but it
// ranks 3 against 0 and so comes later here.
int Compare(const GatewayActivityCursor& a, const GatewayActivityCursor& b) {
  if (a.timestamp_millis != b.timestamp_millis) return a.timestamp_millis < b.timestamp_millis ? -1 : 1;
  int ra = ActivitySourceRank(a.source);
  int rb = ActivitySourceRank(b.source);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (a.row_id != b.row_id) return a.row_id < b.row_id ? -1 : 1;
  return 0;
}

}  // namespace gw::core

/*
 * Turns a stored activity entry into the texts a page shows and selects which entries a poll
 * returns. The display methods trim the entry's fields and put "-" in place of blank ones, without
 * changing the entry. DashboardEventCursor gives an entry its position in the feed, and
 * FilterDashboardActivityViews compares those positions to find what is newer than a client's last
 * cursor. Nothing here keeps state between calls.
 */
#include "dashboard/activity_view.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/gocompat.hpp"

namespace gw::dashboard {

namespace {

constexpr int64_t kDefaultViewLimit = 100;
constexpr int64_t kMaxViewLimit = 200;

std::string OrDash(std::string_view s) {
  std::string_view t = gocompat::TrimSpace(s);
  return t.empty() ? std::string("-") : std::string(t);
}

// The result stays within 1 to 200, so the cast to size_t in the filter cannot wrap: -5 gives 100,
// 50 stays 50 and 500 gives 200.
int64_t NormalizeViewLimit(int64_t limit) {
  if (limit <= 0) return kDefaultViewLimit;
  return limit > kMaxViewLimit ? kMaxViewLimit : limit;
}

}  // namespace

std::string DashboardActivityView::EventKey() const {
  auto parsed = core::ParseGatewayActivityCursor(cursor);
  // Padding the row number to 20 digits makes keys of one source sort as text in row order: 9
  // comes before 10.
  if (parsed && !parsed->source.empty()) return fmt::format("{}:{:020d}", parsed->source, parsed->row_id);
  return std::string(gocompat::TrimSpace(cursor));
}

std::string DashboardActivityView::CreatedAtDisplay() const { return UTCTimeDisplay(created_at); }

std::string UTCTimeDisplay(core::UTCTime t) {
  if (t == core::UTCTime{}) return "-";
  // Rounds down, not toward zero, so the time of day is never negative, even before 1970. For
  // example, 86401.5 seconds after the epoch give day 1 and a remainder of 1 second: "1970-01-02
  // 00:00:01 UTC".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string DashboardActivityView::OperationDisplay() const { return OrDash(operation); }

std::string DashboardActivityView::TargetDisplay() const {
  std::string_view repo = gocompat::TrimSpace(target_repo);
  std::string_view branch = gocompat::TrimSpace(target_branch);
  if (!repo.empty() && !branch.empty()) return fmt::format("{} @ {}", repo, branch);
  if (!repo.empty()) return std::string(repo);
  if (!branch.empty()) return std::string(branch);
  return "-";
}

std::string DashboardActivityView::PullRequestDisplay() const {
  return pull_request_number > 0 ? fmt::format("#{}", pull_request_number) : std::string("-");
}

std::string DashboardActivityView::ShortHeadSHA() const {
  std::string_view sha = gocompat::TrimSpace(head_sha);
  if (sha.empty()) return "-";
  // A shorter value comes back whole, since substr stops at the end of the text.
  return std::string(sha.substr(0, 12));
}

std::string DashboardActivityView::RequiredNextActionDisplay() const { return OrDash(required_next_action); }
std::string DashboardActivityView::RequestStatusDisplay() const { return OrDash(request_status); }
std::string DashboardActivityView::RejectStageDisplay() const { return OrDash(reject_stage); }

std::string DashboardEventCursor(const DashboardActivityView& view) {
  if (auto parsed = core::ParseGatewayActivityCursor(view.cursor)) return parsed->String();
  if (view.created_at == core::UTCTime{}) return {};
  auto ms = std::chrono::floor<std::chrono::milliseconds>(view.created_at.time_since_epoch()).count();
  // An empty source and row 0 mark a cursor that knows only the time.
  return core::GatewayActivityCursor{ms, "", 0}.String();
}

std::vector<DashboardActivityView> FilterDashboardActivityViews(const std::vector<DashboardActivityView>& views,
                                                                int64_t limit, std::string_view after) {
  const size_t n = static_cast<size_t>(NormalizeViewLimit(limit));
  std::vector<DashboardActivityView> out;
  if (views.empty()) return out;
  if (gocompat::TrimSpace(after).empty()) {
    // The smaller of the two counts keeps the end iterator inside the list when it holds fewer
    // than n entries.
    out.assign(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(std::min(n, views.size())));
    return out;
  }
  auto after_cursor = core::ParseGatewayActivityCursor(after);
  if (!after_cursor) return out;
  // Walks from the oldest entry up, so a full page holds the entries closest after the cursor and
  // the next poll continues from there. With rows 5, 4, 3, 2 of one source and time, after row 2
  // and a limit of 2, the result is 3, 4. Starting from the newest would return 5, 4 and skip 3.
  for (auto it = views.rbegin(); it != views.rend() && out.size() < n; ++it) {
    auto cursor = core::ParseGatewayActivityCursor(DashboardEventCursor(*it));
    // The comparison is strict, so the entry the client already has is not sent again. An entry
    // with neither a cursor nor a creation time is skipped.
    if (cursor && core::Compare(*cursor, *after_cursor) > 0) out.push_back(*it);
  }
  return out;
}

}  // namespace gw::dashboard

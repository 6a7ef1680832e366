#pragma once
// One activity row as the dashboard shows it: the entry itself plus its display
// texts, "-" standing for every empty value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity_cursor.hpp"

namespace gw::dashboard {

struct DashboardActivityView : core::GatewayActivity {
  DashboardActivityView() = default;
  explicit DashboardActivityView(core::GatewayActivity activity) : core::GatewayActivity(std::move(activity)) {}

  // "ir:00000000000000000042" for a cursor with a source; else the cursor text.
  std::string EventKey() const;
  // "2006-01-02 15:04:05 UTC", or "-" for the zero time.
  std::string CreatedAtDisplay() const;
  std::string OperationDisplay() const;
  // "owner/repo @ branch", whichever of the two is present, or "-".
  std::string TargetDisplay() const;
  // "#12", or "-" when there is no pull request.
  std::string PullRequestDisplay() const;
  // The first 12 characters of the head commit, or "-".
  std::string ShortHeadSHA() const;
  std::string RequiredNextActionDisplay() const;
  std::string RequestStatusDisplay() const;
  std::string RejectStageDisplay() const;
};

// The cursor the events API writes for a view: its stored cursor in canonical
// form when that parses, else its creation time's milliseconds alone, else "".
std::string DashboardEventCursor(const DashboardActivityView& view);

// The views that follow after (oldest first), or the first limit views (in
// input order) without one, of a list ordered newest first. A limit of 0 or
// less means 100, more than 200 means 200; an after-cursor that does not parse
// gives nothing.
// "2006-01-02 15:04:05 UTC", or "-" for the zero time.
std::string UTCTimeDisplay(core::UTCTime t);

std::vector<DashboardActivityView> FilterDashboardActivityViews(const std::vector<DashboardActivityView>& views,
                                                                int64_t limit, std::string_view after);

}  // namespace gw::dashboard

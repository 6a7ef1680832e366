#pragma once
// The dashboard's read-only JSON APIs. The handler owns one DashboardAPI and
// its route table calls the members, so a new API is a member here, its body
// in api.cpp and a row in DashboardHandler::Routes: handler.hpp, which the
// gateway includes, does not change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dashboard/activity_view.hpp"
#include "dashboard/status.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::dashboard {

class DashboardAPI {
 public:
  // Without an events provider a page of activity is cut from the status.
  DashboardAPI(std::shared_ptr<DashboardStatusProvider> provider, std::shared_ptr<DashboardEventsProvider> events,
               std::function<core::UTCTime()> now);

  // GET /dashboard/api/status: the readiness snapshot (?refresh=1 reads it afresh).
  void ServeStatus(transport::ResponseWriter& w, const transport::Request& r) const;
  // GET /dashboard/api/events: a page of recent activity after a cursor.
  void ServeEvents(transport::ResponseWriter& w, const transport::Request& r) const;

 private:
  std::vector<DashboardActivityView> Events(const Context& ctx, int64_t limit, std::string_view after) const;

  std::shared_ptr<DashboardStatusProvider> provider_;
  std::shared_ptr<DashboardEventsProvider> events_;
  std::function<core::UTCTime()> now_;
};

// The APIs' pieces.
Result<int64_t> ParseDashboardEventsLimit(std::string_view text);
// The canonical cursor, or "" when none is given.
Result<std::string> ParseDashboardEventsAfter(std::string_view text);
bool DashboardStatusRefreshRequestedFromRequest(const transport::Request& r);
std::string DashboardStatusAPIJSON(core::UTCTime now, const DashboardStatus& status);
std::string DashboardEventsAPIJSON(core::UTCTime now, int64_t limit, const std::vector<DashboardActivityView>& views);

}  // namespace gw::dashboard

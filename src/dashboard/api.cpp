// The dashboard's two read-only JSON endpoints: the readiness snapshot and a
// page of recent activity with a cursor for polling.

#include <charconv>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "dashboard/internal/api.hpp"
#include "dashboard/internal/handler_parts.hpp"
#include "dashboard/safe_text.hpp"

namespace gw::dashboard {

namespace {

// The same numbers as the limits of the activity filter, but the rules differ: the filter turns 0
// or less into 100, while the parser here refuses it.
constexpr int64_t kDefaultEventsLimit = 100;
constexpr int64_t kMaxEventsLimit = 200;

// Label and message pass through DashboardAPISafeText before they are written, and checked_at is
// left out when no time is set.
void WriteItem(json::Writer& jw, std::string_view key, const DashboardStatusItem& item) {
  jw.Key(key).BeginObject();
  jw.Field("state", ItemStateText(item.state));
  jw.Field("label", DashboardAPISafeText(item.label));
  jw.Field("message", DashboardAPISafeText(item.message));
  // Beside a GitHub check, the time it was made: the answer's updated_at is
  // the request's, and the check may be up to a minute older.
  if (item.checked_at != core::UTCTime{}) jw.Field("checked_at", DashboardRFC3339(item.checked_at));
  jw.EndObject();
}

void WriteError(transport::ResponseWriter& w, std::string_view message) {
  json::Writer jw;
  jw.BeginObject().Field("error", message).EndObject();
  WriteDashboardJSON(w, 400, jw.Str());
}

}  // namespace

// Has no special text for the zero time, so a caller that can hold one has to test for it first,
// as WriteItem and the events writer do.
std::string DashboardRFC3339(core::UTCTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Blank means the default of 100, "+25" gives 25 and "500" is cut to 200. A number too large for
// int64_t is an error and is not cut to the maximum.
Result<int64_t> ParseDashboardEventsLimit(std::string_view text) {
  std::string_view t = gocompat::TrimSpace(text);
  if (t.empty()) return kDefaultEventsLimit;
  std::string_view digits = t;
  // One sign is set aside for the digit check, so "+" alone or "+-5" fails. "-5" passes that check
  // and is refused later for being below 1.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  int64_t value = 0;
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // from_chars reads a minus but not a plus, so a leading plus is stepped over here.
  auto [ptr, ec] = std::from_chars(t.data() + (t.front() == '+' ? 1 : 0), t.data() + t.size(), value);
  if (!all_digits || ec != std::errc() || ptr != t.data() + t.size() || value <= 0) {
    return Fail(Error::New("limit must be a positive integer"));
  }
  return value > kMaxEventsLimit ? kMaxEventsLimit : value;
}

// Blank gives an empty string, which the filter reads as a request without a cursor. Other text is
// returned in the cursor's canonical form, not as the client wrote it.
Result<std::string> ParseDashboardEventsAfter(std::string_view text) {
  std::string_view t = gocompat::TrimSpace(text);
  if (t.empty()) return std::string();
  auto cursor = core::ParseGatewayActivityCursor(t);
  if (!cursor) return Fail(Error::New("after must be a non-negative cursor"));
  return cursor->String();
}

// The match is case-sensitive after trimming, so "TRUE" or "yes" does not ask for a refresh.
bool DashboardStatusRefreshRequestedFromRequest(const transport::Request& r) {
  std::string v(gocompat::TrimSpace(r.Query().Get("refresh")));
  return v == "1" || v == "true" || v == "reload";
}

// The keys are what clients read and some differ from the member names, such as
// github_app_authentication for github_app_auth. Renaming a member must leave its key as it is.
std::string DashboardStatusAPIJSON(core::UTCTime now, const DashboardStatus& s) {
  json::Writer jw;
  jw.BeginObject().Field("updated_at", DashboardRFC3339(now));
  WriteItem(jw, "gateway", s.gateway);
  WriteItem(jw, "github_app_id", s.github_app_id);
  WriteItem(jw, "github_app_private_key", s.github_app_private_key);
  WriteItem(jw, "github_app_authentication", s.github_app_auth);
  WriteItem(jw, "repository_installation", s.repository_install);
  WriteItem(jw, "runner_key", s.runner_key);
  WriteItem(jw, "write_readiness", s.write_readiness);
  WriteItem(jw, "next_action", s.next_action);
  jw.EndObject();
  return jw.Take();
}

std::string DashboardEventsAPIJSON(core::UTCTime now, int64_t limit, const std::vector<DashboardActivityView>& views) {
  json::Writer events;
  events.BeginArray();
  std::optional<core::GatewayActivityCursor> greatest;
  for (const auto& v : views) {
    std::string cursor = DashboardEventCursor(v);
    if (auto parsed = core::ParseGatewayActivityCursor(cursor)) {
      // The greatest cursor is found by comparison because the views may come newest first
      // (without an after-cursor) or oldest first (with one), so neither end of the list can be
      // relied on.
      if (!greatest || core::Compare(*parsed, *greatest) > 0) greatest = *parsed;
    }
    events.BeginObject();
    events.Field("cursor", cursor);
    for (const auto& field : core::kActivityFields) {
      // An activity field without a JSON key is not part of this API.
      if (field.json_key.empty()) continue;
      if (field.cell == core::ActivityCell::kTime) {
        // A time cell is read from created_at, not through field.text, and the zero time becomes
        // an empty string.
        events.Field(field.json_key, v.created_at == core::UTCTime{} ? std::string() : DashboardRFC3339(v.created_at));
      } else if (field.cell == core::ActivityCell::kLink) {
        // A link that comes out empty drops its key, while the other text fields are written even
        // when empty.
        events.FieldOmitEmpty(field.json_key, DashboardAPISafePRURL(v.*field.text));
      } else {
        events.Field(field.json_key, DashboardAPISafeText(v.*field.text));
      }
    }
    events.EndObject();
  }
  events.EndArray();
  json::Writer jw;
  jw.BeginObject().Field("updated_at", DashboardRFC3339(now)).IntField("limit", limit);
  // Left out when no view has a cursor, as on an empty page, so a polling client goes on with the
  // cursor it already holds.
  if (greatest) jw.Field("next_cursor", greatest->String());
  // The array was built in its own writer because next_cursor stands before it in the answer but
  // is known only after the loop.
  jw.Key("events").Raw(events.Str());
  jw.EndObject();
  return jw.Take();
}

// The events provider may be null, and Events then falls back to the status. ServeStatus and both
// answers' timestamps need a provider and a clock that are set.
DashboardAPI::DashboardAPI(std::shared_ptr<DashboardStatusProvider> provider,
                           std::shared_ptr<DashboardEventsProvider> events, std::function<core::UTCTime()> now)
    : provider_(std::move(provider)), events_(std::move(events)), now_(std::move(now)) {}

void DashboardAPI::ServeStatus(transport::ResponseWriter& w, const transport::Request& r) const {
  // Works on a copy, since the request is const and the refresh mark belongs to this one status
  // call.
  Context ctx = r.context;
  if (DashboardStatusRefreshRequestedFromRequest(r)) ctx = WithDashboardStatusRefresh(ctx);
  DashboardStatus status = provider_->Status(ctx);
  WriteDashboardJSON(w, 200, DashboardStatusAPIJSON(now_(), status));
}

// A dedicated events provider gets the limit and cursor and does its own selection. Otherwise the
// recent activity inside the status is filtered here, and with no provider at all the page is
// empty.
std::vector<DashboardActivityView> DashboardAPI::Events(const Context& ctx, int64_t limit,
                                                        std::string_view after) const {
  if (events_) return events_->DashboardEvents(ctx, core::GatewayActivityQuery{limit, std::string(after)}).events;
  if (!provider_) return {};
  return FilterDashboardActivityViews(provider_->Status(ctx).recent_activity, limit, after);
}

// The limit is checked first, so a request with both values wrong hears only about the limit. The
// limit passed on and echoed in the answer is the adjusted one, from 1 to 200.
void DashboardAPI::ServeEvents(transport::ResponseWriter& w, const transport::Request& r) const {
  auto query = r.Query();
  auto limit = ParseDashboardEventsLimit(query.Get("limit"));
  if (!limit) return WriteError(w, "limit must be a positive integer");
  auto after = ParseDashboardEventsAfter(query.Get("after"));
  if (!after) return WriteError(w, "after must be a non-negative cursor");
  auto views = Events(r.context, *limit, *after);
  WriteDashboardJSON(w, 200, DashboardEventsAPIJSON(now_(), *limit, views));
}

}  // namespace gw::dashboard

// Display texts of activity views and the filtering of a newest-first list by
// after-cursor.

#include "dashboard/activity_view.hpp"

#include <gtest/gtest.h>

namespace gw::dashboard {
namespace {

core::UTCTime Millis(int64_t ms) { return core::UTCTime(std::chrono::milliseconds(ms)); }

// Sets nothing but the cursor, so created_at stays at its default, which counts as no creation
// time in the filter test below.
DashboardActivityView View(std::string cursor) {
  DashboardActivityView v;
  v.cursor = std::move(cursor);
  return v;
}

TEST(DashboardActivityView, DisplayTexts) {
  DashboardActivityView v;
  // Three parts: 13 digits of milliseconds, a kind and a 20-digit number. EventKey drops the time
  // and joins the other two with a colon.
  v.cursor = "1700000000000-ir-00000000000000000042";
  // The last 123 milliseconds do not show in the display, which stops at whole seconds.
  v.created_at = Millis(1'700'000'000'123);
  v.operation = " write ";
  v.target_repo = "acme/widgets";
  v.target_branch = "main";
  v.pull_request_number = 12;
  v.head_sha = "0123456789abcdef0123456789abcdef01234567";
  v.required_next_action = "review_pull_request";
  v.request_status = "admitted";
  EXPECT_EQ(v.EventKey(), "ir:00000000000000000042");
  EXPECT_EQ(v.CreatedAtDisplay(), "2023-11-14 22:13:20 UTC");
  EXPECT_EQ(v.OperationDisplay(), "write");
  EXPECT_EQ(v.TargetDisplay(), "acme/widgets @ main");
  EXPECT_EQ(v.PullRequestDisplay(), "#12");
  // The first 12 of the 40 characters.
  EXPECT_EQ(v.ShortHeadSHA(), "0123456789ab");
  EXPECT_EQ(v.RequiredNextActionDisplay(), "review_pull_request");
  EXPECT_EQ(v.RequestStatusDisplay(), "admitted");
  EXPECT_EQ(v.RejectStageDisplay(), "-");

  DashboardActivityView empty;
  // Unlike the display texts, a missing key stays empty instead of becoming a dash.
  EXPECT_EQ(empty.EventKey(), "");
  EXPECT_EQ(empty.CreatedAtDisplay(), "-");
  EXPECT_EQ(empty.OperationDisplay(), "-");
  EXPECT_EQ(empty.TargetDisplay(), "-");
  EXPECT_EQ(empty.PullRequestDisplay(), "-");
  EXPECT_EQ(empty.ShortHeadSHA(), "-");
  EXPECT_EQ(empty.RequiredNextActionDisplay(), "-");
  EXPECT_EQ(empty.RequestStatusDisplay(), "-");

  struct Case {
    std::string repo, branch, want;
  } targets[] = {{"  ", "main", "main"}, {"acme/widgets", " ", "acme/widgets"}, {" a/b ", " dev ", "a/b @ dev"}};
  for (const auto& c : targets) {
    DashboardActivityView t;
    t.target_repo = c.repo;
    t.target_branch = c.branch;
    EXPECT_EQ(t.TargetDisplay(), c.want);
  }

  EXPECT_EQ(View(" 1700000000000 ").EventKey(), "1700000000000");  // milliseconds only
  // Text that is not a cursor comes back whole as its own key.
  EXPECT_EQ(View("not a cursor").EventKey(), "not a cursor");
  DashboardActivityView odd;
  // A negative number is shown like an unset one.
  odd.pull_request_number = -3;
  odd.head_sha = "abc";
  EXPECT_EQ(odd.PullRequestDisplay(), "-");
  EXPECT_EQ(odd.ShortHeadSHA(), "abc");
}

TEST(FilterDashboardActivityViews, KeepsWhatFollowsTheCursorOldestFirst) {
  std::vector<DashboardActivityView> views;
  // String() pads the time to 13 digits, and with no kind and number 0 it adds no suffix: 5
  // becomes "0000000000005".
  for (int64_t ms : {5, 4, 3, 2, 1}) views.push_back(View(core::GatewayActivityCursor{ms, "", 0}.String()));
  auto cursors = [](const std::vector<DashboardActivityView>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.cursor);
    return out;
  };
  // After 2 come 5, 4 and 3. The limit keeps the two oldest, 3 and 4, so a reader that continues
  // from 4 still gets 5. An unpadded "2" is accepted as a cursor.
  EXPECT_EQ(cursors(FilterDashboardActivityViews(views, 2, "2")),
            (std::vector<std::string>{"0000000000003", "0000000000004"}));
  // With no cursor the choice turns round: the two newest are kept, in the list's own newest-first
  // order.
  EXPECT_EQ(cursors(FilterDashboardActivityViews(views, 2, "")),
            (std::vector<std::string>{"0000000000005", "0000000000004"}));
  // A limit of 0 does not mean none: all five views come back.
  EXPECT_EQ(FilterDashboardActivityViews(views, 0, "").size(), 5u);
  EXPECT_EQ(FilterDashboardActivityViews(views, 500, "0").size(), 5u);
  // An unreadable cursor gives an empty result, not the newest views that an empty cursor gives.
  EXPECT_TRUE(FilterDashboardActivityViews(views, 10, "garbage").empty());
  EXPECT_TRUE(FilterDashboardActivityViews({}, 10, "").empty());

  // A view whose cursor does not parse stands at its creation time; one with
  // neither is skipped.
  DashboardActivityView timed = View("x");
  timed.created_at = Millis(3);
  // Listed newest first: 4, then x at its creation time 3, then y with no usable time. Both 4 and
  // 3 follow the cursor 2, and the result is reversed to x, 4. The view keeps its cursor text "x".
  std::vector<DashboardActivityView> mixed = {View("0000000000004-ev-00000000000000000001"), timed, View("y")};
  EXPECT_EQ(cursors(FilterDashboardActivityViews(mixed, 10, "0000000000002")),
            (std::vector<std::string>{"x", "0000000000004-ev-00000000000000000001"}));
  // The creation time is turned into a time-only cursor, padded like the others.
  EXPECT_EQ(DashboardEventCursor(timed), "0000000000003");
  // A readable cursor keeps its kind and number; only the surrounding spaces go.
  EXPECT_EQ(DashboardEventCursor(View(" 0000000000004-ev-00000000000000000001 ")),
            "0000000000004-ev-00000000000000000001");
}

}  // namespace
}  // namespace gw::dashboard

// The status and events APIs: redaction and link rules, the limit and cursor
// parameters, the JSON bodies, and the refresh flag reaching the provider.

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "dashboard/handler.hpp"
#include "dashboard/internal/api.hpp"
#include "dashboard/internal/handler_parts.hpp"
#include "dashboard/safe_text.hpp"

namespace gw::dashboard {
namespace {

using Json = nlohmann::json;

core::UTCTime At(int64_t ms) { return core::UTCTime(std::chrono::milliseconds(ms)); }

TEST(DashboardSafeText, RedactsAndCleans) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  plain text ", "plain text"},
      {"", ""},
      {"key cvn_live_abc", "[redacted]"},
      {"use bEaReR xyz", "[redacted]"},
      {"Set CORVANE_DASHBOARD_SETUP_TOKEN first", "[redacted]"},
      {"-----BEGIN RSA PRIVATE KEY-----", "[redacted]"},
      {"-----BEGIN CERTIFICATE-----", "[redacted]"},
      {"token ghp_abcdef", "[redacted]"},
      {"github_pat_11AA", "[redacted]"},
      {"GITHUB_READ_TOKEN=x", "[redacted]"},
      {"corvanectl_secret_pepper", "[redacted]"},
      {"a\tb\nc\rd", "a b c d"},
      {std::string("nul\0byte\x1b[0m\x7f!", 14), "nulbyte[0m!"},
      {"bad \xff utf8", "bad \xEF\xBF\xBD utf8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DashboardAPISafeText(in), want) << in;
}

TEST(DashboardSafeText, EscapeHTMLTurnsNULIntoTheReplacementCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {std::string("\0<\0\0>\0", 6), "\xEF\xBF\xBD&lt;\xEF\xBF\xBD\xEF\xBF\xBD&gt;\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeHTML(in), want) << in;
}

TEST(DashboardSafeText, PullRequestLinksOnlyToWebAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/acme/demo/pull/1", "https://github.com/acme/demo/pull/1"},
      {"HTTP://example.com/x", "HTTP://example.com/x"},
      {"javascript:alert(1)", ""},
      {"/acme/demo/pull/1", ""},
      {"https:///pull/1", ""},
      {"https://", ""},
      {"data:text/html,hi", ""},
      {"https://github.com/cvn_live_x", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DashboardAPISafePRURL(in), want) << in;
}

TEST(DashboardEventsParams, Limit) {
  const std::vector<std::pair<std::string, int64_t>> ok = {{"", 100}, {"250", 200}, {" 7 ", 7}, {"200", 200}, {"1", 1}};
  for (const auto& [in, want] : ok) {
    auto got = ParseDashboardEventsLimit(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (std::string bad : {"0", "-5", "ten", "1.5", "99999999999999999999"}) {
    auto got = ParseDashboardEventsLimit(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "limit must be a positive integer");
  }
}

TEST(DashboardEventsParams, After) {
  EXPECT_EQ(*ParseDashboardEventsAfter(""), "");
  EXPECT_EQ(*ParseDashboardEventsAfter(" 1700000000000 "), "1700000000000");
  EXPECT_EQ(*ParseDashboardEventsAfter("1700000000000-ir-00000000000000000042"),
            "1700000000000-ir-00000000000000000042");
  for (std::string bad : {"1700000000000-zz-00000000000000000042", "word", "17000000000000"}) {
    auto got = ParseDashboardEventsAfter(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "after must be a non-negative cursor");
  }
}

// A provider without the events interface, so the handler filters its status.
class StatusOnlyProvider final : public DashboardStatusProvider {
 public:
  DashboardStatus Status(const Context& ctx) override {
    refreshed = DashboardStatusRefreshRequested(ctx);
    return status;
  }
  DashboardStatus status = DefaultDashboardStatus();
  bool refreshed = false;
};

struct Fixture {
  std::shared_ptr<StatusOnlyProvider> provider = std::make_shared<StatusOnlyProvider>();
  std::shared_ptr<DashboardHandler> handler;
  explicit Fixture(std::shared_ptr<DashboardEventsProvider> events = nullptr) {
    DashboardHandlerConfig c;
    c.provider = provider;
    c.events = std::move(events);
    c.now = [] { return At(1'769'850'300'000); };  // 2026-01-31T09:05:00Z
    handler = NewDashboardHandlerWithConfig(std::move(c));
  }
  std::pair<int, std::string> Get(const std::string& target) {
    transport::Request r;
    r.method = "GET";
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = "127.0.0.1";
    transport::ResponseRecorder w;
    handler->ServeHTTP(w, r);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body().back(), '\n');
    return {w.Status(), w.Body()};
  }
};

TEST(DashboardStatusAPI, ItemsStatesAndRefresh) {
  Fixture f;
  f.provider->status.gateway = DashboardItem("warn", "Gateway", "uses Bearer abc");
  f.provider->status.runner_key = DashboardItem("OK", "Runner <Key>", "tab\there");
  auto [status, body] = f.Get("/dashboard/api/status");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\\u003cKey\\u003e"), std::string::npos) << body;
  Json j = Json::parse(body);
  EXPECT_EQ(j["updated_at"], "2026-01-31T09:05:00Z");
  EXPECT_EQ(j["gateway"], (Json{{"state", "warn"}, {"label", "Gateway"}, {"message", "[redacted]"}}));
  EXPECT_EQ(j["runner_key"]["state"], "unknown");
  EXPECT_EQ(j["runner_key"]["message"], "tab here");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_FALSE(j.contains("github_app_credentials"));
  EXPECT_FALSE(j["github_app_authentication"].contains("checked_at"));

  // A check carries the time it was made, apart from the answer's.
  f.provider->status.github_app_auth = DashboardItem("ok", "GitHub App authentication", "verified");
  f.provider->status.github_app_auth.checked_at = core::UTCTime(std::chrono::seconds(1769850240));
  j = Json::parse(f.Get("/dashboard/api/status").second);
  EXPECT_EQ(j["github_app_authentication"], (Json{{"state", "ok"},
                                                  {"label", "GitHub App authentication"},
                                                  {"message", "verified"},
                                                  {"checked_at", "2026-01-31T09:04:00Z"}}));

  for (std::string yes : {"1", "true", "reload"}) {
    f.Get("/dashboard/api/status?refresh=" + yes);
    EXPECT_TRUE(f.provider->refreshed) << yes;
  }
  for (std::string no : {"TRUE", "yes", "0", ""}) {
    f.Get("/dashboard/api/status?refresh=" + no);
    EXPECT_FALSE(f.provider->refreshed) << no;
  }
}

TEST(DashboardEventsAPI, PagesCursorsAndErrors) {
  Fixture f;
  auto [status, body] = f.Get("/dashboard/api/events");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"updated_at\":\"2026-01-31T09:05:00Z\",\"limit\":100,\"events\":[]}\n");

  EXPECT_EQ(f.Get("/dashboard/api/events?limit=0&after=word"),
            (std::pair<int, std::string>(400, "{\"error\":\"limit must be a positive integer\"}\n")));
  EXPECT_EQ(f.Get("/dashboard/api/events?after=word"),
            (std::pair<int, std::string>(400, "{\"error\":\"after must be a non-negative cursor\"}\n")));

  DashboardActivityView stored(core::GatewayActivity{.cursor = "1769850000000-ir-00000000000000000007",
                                                     .created_at = At(1'769'850'000'000),
                                                     .operation = "write",
                                                     .decision = "Admitted",
                                                     .pull_request_url = "javascript:alert(1)"});
  DashboardActivityView timed(core::GatewayActivity{
      .created_at = At(1'769'850'100'000), .decision = "Blocked", .pull_request_url = "https://github.com/a/b/pull/2"});
  DashboardActivityView bare(core::GatewayActivity{.decision = "Conflict"});
  f.provider->status.recent_activity = {timed, stored, bare};
  Json j = Json::parse(f.Get("/dashboard/api/events?limit=250").second);
  EXPECT_EQ(j["limit"], 200);
  ASSERT_EQ(j["events"].size(), 3u);
  EXPECT_EQ(j["events"][0]["cursor"], "1769850100000");
  EXPECT_EQ(j["events"][0]["pr_url"], "https://github.com/a/b/pull/2");
  EXPECT_EQ(j["events"][1]["cursor"], "1769850000000-ir-00000000000000000007");
  EXPECT_EQ(j["events"][1]["timestamp"], "2026-01-31T09:00:00Z");
  EXPECT_FALSE(j["events"][1].contains("pr_url"));
  EXPECT_EQ(j["events"][2]["cursor"], "");
  EXPECT_EQ(j["events"][2]["timestamp"], "");
  // The timestamp-only cursor is the greatest here.
  EXPECT_EQ(j["next_cursor"], "1769850100000");
}

// A page of activity comes from the events provider the handler was given, asked
// with the page's limit and cursor; the status is not read for it.
TEST(DashboardEventsAPI, PagesComeFromTheEventsProviderGiven) {
  class RecordingEvents final : public DashboardEventsProvider {
   public:
    DashboardEventsResult DashboardEvents(const Context&, const core::GatewayActivityQuery& q) override {
      query = q;
      DashboardEventsResult out;
      out.events = {DashboardActivityView(core::GatewayActivity{.cursor = "1769850000000", .decision = "Reused"})};
      return out;
    }
    std::optional<core::GatewayActivityQuery> query;
  };
  auto events = std::make_shared<RecordingEvents>();
  Fixture f(events);
  f.provider->status.recent_activity = {DashboardActivityView(core::GatewayActivity{.decision = "Blocked"})};
  Json j = Json::parse(f.Get("/dashboard/api/events?limit=5&after=1769840000000").second);
  ASSERT_TRUE(events->query.has_value());
  EXPECT_EQ(events->query->limit, 5);
  EXPECT_EQ(events->query->after, "1769840000000");
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["cursor"], "1769850000000");
}

}  // namespace
}  // namespace gw::dashboard

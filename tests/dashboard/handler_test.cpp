// The dashboard's front door: routing and its 404/405 answers, the security
// headers and nonce, the origin test, the setup token, the runner-key form
// from post to redirect and one-time result, the token lifetimes and bounds,
// and the preview-mode Host check.

#include "dashboard/handler.hpp"
#include "dashboard/internal/handler_parts.hpp"
#include "dashboard/safe_text.hpp"
#include "dashboard/test_requests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

namespace gw::dashboard::handler_test {
namespace {

using namespace std::chrono_literals;

core::UTCTime T0() { return core::UTCTime(std::chrono::seconds(1'700'000'000)); }

class FakeCreator final : public DashboardRunnerKeyCreator {
 public:
  Result<DashboardRunnerKeyCreateResult> CreateRunnerKey(const Context&,
                                                         const DashboardRunnerKeyCreateRequest& request) override {
    ++calls;
    last = request;
    if (fail) return Fail(Error::New("store exploded: cvn_live_secret"));
    return DashboardRunnerKeyCreateResult{
        "cvn_live_0123_abcd", request.repo, request.branches, request.label, "", "", ""};
  }
  std::atomic<int> calls{0};
  DashboardRunnerKeyCreateRequest last;
  bool fail = false;
};

using testing::Answer;

class DashboardHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DashboardHandler> Make(DashboardHandlerConfig c = {}) {
    if (!c.runner_key_creator && !no_creator_) c.runner_key_creator = creator_;
    c.now = [this] { return now_; };
    return NewDashboardHandlerWithConfig(std::move(c));
  }
  static DashboardHandlerConfig Preview() {
    DashboardHandlerConfig c;
    c.allow_runner_key_creation_without_setup_token = true;
    c.require_local_host = true;
    return c;
  }
  static transport::Request Req(std::string method, const std::string& target, std::string body = "",
                                std::string host = "127.0.0.1:8080") {
    return testing::DashboardRequest(std::move(method), target, std::move(body), std::move(host));
  }
  static Answer Serve(DashboardHandler& h, const transport::Request& r) { return testing::Serve(h, r); }
  static std::string FormNonce(const std::string& page) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page, m, std::regex(R"re(name="runner_key_create_nonce" value="([^"]*)")re")))
        << page;
    return m.size() > 1 ? m[1].str() : "";
  }
  static std::string Form(const std::string& nonce,
                          const std::string& extra = "repo=acme%2Fdemo&branches=main&label=l1") {
    return "runner_key_create_nonce=" + nonce + "&" + extra;
  }

  std::shared_ptr<FakeCreator> creator_ = std::make_shared<FakeCreator>();
  bool no_creator_ = false;
  core::UTCTime now_ = T0();
};

TEST_F(DashboardHandlerTest, RoutesByExactPathAndMethod) {
  auto h = Make(Preview());
  struct Case {
    std::string method, target;
    int status;
    std::string allow, body;  // body "" means not checked
  };
  const std::vector<Case> cases = {
      {"POST", "/dashboard", 405, "GET, HEAD", "method not allowed\n"},
      {"HEAD", "/dashboard/api/status", 405, "GET", "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/dashboard/api/events", 405, "GET", "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/dashboard/runner-key", 405, "POST", "method not allowed\n"},
      {"GET", "/dashboard/github-app/manifest/start", 405, "POST", "method not allowed\n"},
      {"HEAD", "/dashboard/github-app/manifest/callback", 405, "GET", "method not allowed\n"},
      {"GET", "/dashboard/github-app/manifest/reset", 405, "POST", "method not allowed\n"},
      {"get", "/dashboard", 405, "GET, HEAD", ""},
      {"GET", "/dashboard/", 404, "", "404 page not found\n"},
      {"GET", "/Dashboard", 404, "", "404 page not found\n"},
      {"GET", "/dashboard/api/nothing", 404, "", "404 page not found\n"},
      {"GET", "/dashboard", 200, "", ""},
      {"GET", "/dashboard/api/status", 200, "", ""},
      {"GET", "/dashboard/api/events", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = Serve(*h, Req(c.method, c.target));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Allow"), c.allow);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
    EXPECT_NE(a.header.Get("Content-Security-Policy").find("script-src 'nonce-"), std::string::npos);
  }
}

TEST_F(DashboardHandlerTest, EachAnswerHasItsOwnNonceMatchingThePageScript) {
  auto h = Make(Preview());
  auto first = Serve(*h, Req("GET", "/dashboard"));
  auto second = Serve(*h, Req("GET", "/dashboard"));
  std::regex csp_re(
      "^default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-([A-Za-z0-9+/]{22})'; "
      "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self' "
      "https://github.com$");
  std::smatch m1, m2;
  std::string csp1 = first.header.Get("Content-Security-Policy"), csp2 = second.header.Get("Content-Security-Policy");
  ASSERT_TRUE(std::regex_match(csp1, m1, csp_re)) << csp1;
  ASSERT_TRUE(std::regex_match(csp2, m2, csp_re)) << csp2;
  EXPECT_NE(m1[1].str(), m2[1].str());
  EXPECT_NE(first.body.find("<script nonce=\"" + m1[1].str() + "\">"), std::string::npos);
  EXPECT_EQ(first.header.Get("Content-Type"), "text/html; charset=utf-8");
  // One script element only, and it carries the nonce.
  EXPECT_EQ(first.body.find("<script"), first.body.rfind("<script"));
}

TEST_F(DashboardHandlerTest, HeadOfThePageSendsNoBodyAndIssuesNoToken) {
  auto h = Make(Preview());
  auto a = Serve(*h, Req("HEAD", "/dashboard?github_app_manifest=created"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(DashboardHandler::Internal::FlowTokenCount(*h), 0u);
  Serve(*h, Req("GET", "/dashboard"));
  EXPECT_EQ(DashboardHandler::Internal::FlowTokenCount(*h), 1u);
}

TEST_F(DashboardHandlerTest, ManifestQueryShowsItsSuccessTextOnlyForExactValues) {
  auto h = Make(Preview());
  const std::string created = "GitHub App created and stored locally.";
  EXPECT_NE(Serve(*h, Req("GET", "/dashboard?github_app_manifest=created")).body.find(created), std::string::npos);
  EXPECT_EQ(Serve(*h, Req("GET", "/dashboard?github_app_manifest=Created")).body.find(created), std::string::npos);
  EXPECT_NE(
      Serve(*h, Req("GET", "/dashboard?github_app_manifest=reset")).body.find("Local GitHub App setup was reset."),
      std::string::npos);
}

TEST_F(DashboardHandlerTest, OriginTest) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool passes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "localhost:8080", true},
      {"", "localhost:8080", true},
      {"null", "localhost:8080", false},
      {"http://evil.example", "localhost:8080", false},
      {"http://LOCALHOST:8080", "localhost:8080", true},
      {"http://127.0.0.1:8080", "localhost:8080", true},
      {"http://127.0.0.1:8080", "localhost:8081", false},
      {"http://[::1]:8080", "localhost:8080", true},
      {"https://127.0.0.1", "localhost:443", true},
      {"ftp://localhost:8080", "localhost:8080", false},
      {"http://127.0.0.1:8080", "evil.example:8080", false},
      {"http://gateway.internal:8080", "gateway.internal:8080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<none>") + " vs " + c.host);
    auto r = Req("POST", "/dashboard/runner-key", "", c.host);
    if (c.origin) r.header.Set("Origin", *c.origin);
    EXPECT_EQ(DashboardSameOriginRequest(r), c.passes);
  }
}

TEST_F(DashboardHandlerTest, HostPortAndLoopbackHelpers) {
  EXPECT_EQ(DashboardHostPort("[::1]:8080", "http"), (std::pair<std::string, std::string>("::1", "8080")));
  EXPECT_EQ(DashboardHostPort("[::1]", "https"), (std::pair<std::string, std::string>("::1", "443")));
  EXPECT_EQ(DashboardHostPort("::1", "http"), (std::pair<std::string, std::string>("::1", "80")));
  EXPECT_EQ(DashboardHostPort("a:b:c", "http"), (std::pair<std::string, std::string>("", "")));
  EXPECT_EQ(DashboardHostPort("host", "ftp"), (std::pair<std::string, std::string>("", "")));
  // A second port after a bracketed host does not split, as with Go's net.SplitHostPort.
  EXPECT_EQ(DashboardHostPort("[::1]:80:90", "http"), (std::pair<std::string, std::string>("", "")));
  EXPECT_TRUE(DashboardLocalHostAllowed("[::1]:8080"));
  EXPECT_FALSE(DashboardLocalHostAllowed("[::1]:80:90"));
  for (std::string_view yes : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(DashboardIsLoopbackHost(yes)) << yes;
  }
  for (std::string_view no : {"10.0.0.1", "localhost.evil.example", "evil.example", "", "::2"}) {
    EXPECT_FALSE(DashboardIsLoopbackHost(no)) << no;
  }
}

TEST_F(DashboardHandlerTest, SetupTokenComparison) {
  EXPECT_TRUE(DashboardSetupTokenMatches("s3cret", "  s3cret \t"));
  EXPECT_FALSE(DashboardSetupTokenMatches("s3cret", "s3creT"));
  EXPECT_FALSE(DashboardSetupTokenMatches("s3cret", "s3cre"));
  EXPECT_FALSE(DashboardSetupTokenMatches("", ""));
  EXPECT_FALSE(DashboardSetupTokenMatches("s3cret", ""));
}

// Every refusal of the form post, in the order the checks run.
TEST_F(DashboardHandlerTest, RunnerKeyPostRefusals) {
  struct Case {
    std::string name;
    DashboardHandlerConfig config;
    bool no_creator;
    std::string origin, body;
    int status;
    std::string error;
  };
  DashboardHandlerConfig with_token;
  with_token.setup_token = " tok-123 ";
  DashboardHandlerConfig without_token;  // not preview mode, no token: disabled
  const std::string big(8193 - std::string("repo=").size(), 'x');
  const std::vector<Case> cases = {
      {"foreign origin", Preview(), false, "http://evil.example", "repo=a%2Fb&branches=main", 403,
       "Runner Key request could not be created from this origin."},
      {"over-long body", Preview(), false, "", "repo=" + big, 400, "Runner Key request could not be parsed."},
      {"bad escape", Preview(), false, "", "repo=%zz&branches=main", 400, "Runner Key request could not be parsed."},
      {"no creator", Preview(), true, "", "repo=a%2Fb&branches=main", 403,
       "Dashboard Runner Key creation is not enabled."},
      {"no setup token outside preview", without_token, false, "", "repo=a%2Fb&branches=main", 403,
       "Dashboard Runner Key creation is not enabled."},
      {"wrong setup token", with_token, false, "", "repo=a%2Fb&branches=main&setup_token=tok-124", 403,
       "Runner Key could not be created. Check form values."},
      {"short setup token", with_token, false, "", "repo=a%2Fb&branches=main&setup_token=tok-12", 403,
       "Runner Key could not be created. Check form values."},
      {"missing branches", Preview(), false, "", "repo=a%2Fb&branches=+", 400,
       "Repository and branch/base scope are required."},
      {"line break in the repository", Preview(), false, "", "repo=acme%2Fwidgets%0D%0AX%3A+y&branches=main", 400,
       std::string(kRunnerKeyRepoRefused)},
      {"repository not owner/repo", Preview(), false, "", "repo=acme&branches=main", 400,
       std::string(kRunnerKeyRepoRefused)},
      {"owner GitHub cannot hold", Preview(), false, "", "repo=ac_me%2Fwidgets&branches=main", 400,
       std::string(kRunnerKeyRepoRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    no_creator_ = c.no_creator;
    creator_->calls = 0;
    auto h = Make(c.config);
    auto r = Req("POST", "/dashboard/runner-key", c.body);
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    auto a = Serve(*h, r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(EscapeHTML(c.error)), std::string::npos) << a.body.substr(0, 200);
    EXPECT_EQ(creator_->calls, 0);
  }
}

// The body is read as the platform's form parser reads it: by its media type,
// and not at all when the Content-Type does not parse.
TEST_F(DashboardHandlerTest, RunnerKeyFormByItsContentType) {
  struct Case {
    std::string content_type;  // "-": no header
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded; charset", 400, "Runner Key request could not be parsed."},
      {"///", 400, "Runner Key request could not be parsed."},
      {"application/x-www-form-urlencoded; a=1; a=2", 400, "Runner Key request could not be parsed."},
      {"-", 400, "Repository and branch/base scope are required."},
      {"text/plain", 400, "Repository and branch/base scope are required."},
      {"Application/X-WWW-Form-Urlencoded ; charset=UTF-8", 303, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto h = Make(Preview());
    auto r = Req("POST", "/dashboard/runner-key", Form(FormNonce(Serve(*h, Req("GET", "/dashboard")).body)));
    if (c.content_type == "-") {
      r.header.Del("Content-Type");
    } else {
      r.header.Set("Content-Type", c.content_type);
    }
    auto a = Serve(*h, r);
    EXPECT_EQ(a.status, c.status);
    if (!c.text.empty()) {
      EXPECT_NE(a.body.find(c.text), std::string::npos);
    }
  }
}

TEST_F(DashboardHandlerTest, BodyOfExactlyTheLimitIsRead) {
  auto h = Make(Preview());
  std::string nonce = FormNonce(Serve(*h, Req("GET", "/dashboard")).body);
  std::string body = Form(nonce, "repo=acme%2Fdemo&branches=main&label=");
  body += std::string(8192 - body.size(), 'x');
  auto a = Serve(*h, Req("POST", "/dashboard/runner-key", body));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(creator_->calls, 1);
}

TEST_F(DashboardHandlerTest, SetupTokenWithBlanksPassesAndTheFieldIsShown) {
  DashboardHandlerConfig c;
  c.setup_token = "tok-123";
  auto h = Make(c);
  std::string page = Serve(*h, Req("GET", "/dashboard")).body;
  EXPECT_NE(page.find("name=\"setup_token\""), std::string::npos);
  auto a = Serve(*h, Req("POST", "/dashboard/runner-key", Form(FormNonce(page)) + "&setup_token=+tok-123+"));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(Serve(*Make(Preview()), Req("GET", "/dashboard")).body.find("name=\"setup_token\""), std::string::npos);
}

TEST_F(DashboardHandlerTest, KeyIsShownOnceAndANonceWorksOnce) {
  auto h = Make(Preview());
  std::string nonce = FormNonce(Serve(*h, Req("GET", "/dashboard")).body);
  auto created = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce) + "&write_agents_env=1"));
  ASSERT_EQ(created.status, 303);
  EXPECT_TRUE(creator_->last.write_agents_env);
  EXPECT_EQ(creator_->last.repo, "acme/demo");
  std::string location = created.header.Get("Location");
  EXPECT_TRUE(std::regex_match(
      location,
      std::regex(R"re(/dashboard\?runner_key_created=1&runner_key_result=[A-Za-z0-9_-]{22}#runner-key-result)re")))
      << location;
  std::string target = location.substr(0, location.find('#'));
  auto shown = Serve(*h, Req("GET", target));
  EXPECT_NE(shown.body.find("value=\"cvn_live_0123_abcd\""), std::string::npos);
  EXPECT_NE(shown.body.find("Runner Key created"), std::string::npos);
  EXPECT_NE(shown.body.find("Create another Runner Key"), std::string::npos);
  // A second look, from this browser or another, finds nothing.
  EXPECT_EQ(Serve(*h, Req("GET", target)).body.find("cvn_live_0123_abcd"), std::string::npos);

  auto again = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce, "repo=acme%2Fdemo&branches=dev&label=l2")));
  ASSERT_EQ(again.status, 303);
  location = again.header.Get("Location");
  EXPECT_EQ(location.rfind("/dashboard?runner_key_error=used&runner_key_result=", 0), 0u) << location;
  auto used = Serve(*h, Req("GET", location.substr(0, location.find('#')))).body;
  EXPECT_NE(used.find("This Runner Key creation request was already used."), std::string::npos);
  EXPECT_NE(used.find("value=\"dev\""), std::string::npos);
  EXPECT_NE(used.find("value=\"l2\""), std::string::npos);
  EXPECT_EQ(creator_->calls, 1);
}

// The sample agent settings name the address the runner-key creator writes,
// in the created key's result and in the agent step alike.
TEST_F(DashboardHandlerTest, SampleSettingsNameTheConfiguredGatewayAddress) {
  struct Case {
    std::string configured, shown;
  };
  for (const Case& c :
       std::vector<Case>{{"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, {"", "http://127.0.0.1:18080"}}) {
    SCOPED_TRACE(c.configured);
    auto config = Preview();
    config.agent_gateway_url = c.configured;
    auto h = Make(config);
    std::string nonce = FormNonce(Serve(*h, Req("GET", "/dashboard")).body);
    auto created = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce)));
    ASSERT_EQ(created.status, 303);
    std::string location = created.header.Get("Location");
    std::string page = Serve(*h, Req("GET", location.substr(0, location.find('#')))).body;
    std::string want = "CORVANE_URL=<wbr>" + c.shown + "\n";
    size_t first = page.find(want);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(page.find(want, first + 1), std::string::npos) << "the agent step";
    if (!c.configured.empty()) {
      EXPECT_EQ(page.find("127.0.0.1:18080"), std::string::npos);
    }
  }
}

TEST_F(DashboardHandlerTest, WriteAgentsEnvOnlyForExactlyOne) {
  for (std::string value : {"true", "on", ""}) {
    auto h = Make(Preview());
    std::string nonce = FormNonce(Serve(*h, Req("GET", "/dashboard")).body);
    std::string extra = value.empty() ? "" : "&write_agents_env=" + value;
    ASSERT_EQ(Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce) + extra)).status, 303);
    EXPECT_FALSE(creator_->last.write_agents_env) << value;
  }
}

// The agents.env box shows what the operator chose: ticked on a fresh form,
// and after a refused post or a created key as it was posted.
TEST_F(DashboardHandlerTest, AgentsEnvBoxKeepsThePostedChoice) {
  auto box_ticked = [](const std::string& page) {
    size_t at = page.find(R"(name="write_agents_env")");
    EXPECT_NE(at, std::string::npos);
    return page.substr(at, page.find('>', at) - at).find(" checked") != std::string::npos;
  };
  auto h = Make(Preview());
  std::string fresh = Serve(*h, Req("GET", "/dashboard")).body;
  EXPECT_TRUE(box_ticked(fresh));
  for (bool ticked : {false, true}) {
    SCOPED_TRACE(ticked);
    std::string box = ticked ? "&write_agents_env=1" : "";
    std::string nonce = FormNonce(Serve(*h, Req("GET", "/dashboard")).body);
    auto refused = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce, "repo=&branches=main") + box));
    ASSERT_EQ(refused.status, 400);
    EXPECT_EQ(box_ticked(refused.body), ticked);
    auto created = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce) + box));
    ASSERT_EQ(created.status, 303);
    std::string location = created.header.Get("Location");
    EXPECT_EQ(box_ticked(Serve(*h, Req("GET", location.substr(0, location.find('#')))).body), ticked);
  }
}

TEST_F(DashboardHandlerTest, RefusedPostKeepsItsNonceAndTheRenderedPageCarriesANewOne) {
  for (std::string refused_form : {"repo=&branches=main", "repo=acme%2Fwid%0Agets&branches=main"}) {
    SCOPED_TRACE(refused_form);
    auto h = Make(Preview());
    std::string nonce = FormNonce(Serve(*h, Req("GET", "/dashboard")).body);
    auto refused = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce, refused_form)));
    EXPECT_EQ(refused.status, 400);
    std::string fresh = FormNonce(refused.body);
    EXPECT_NE(fresh, nonce);
    EXPECT_EQ(Serve(*h, Req("POST", "/dashboard/runner-key", Form(fresh))).status, 303);
    auto first_again = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce)));
    EXPECT_EQ(first_again.header.Get("Location").rfind("/dashboard?runner_key_created=1&", 0), 0u);
  }
}

TEST_F(DashboardHandlerTest, CreatorFailureIsNotShown) {
  creator_->fail = true;
  auto h = Make(Preview());
  std::string nonce = FormNonce(Serve(*h, Req("GET", "/dashboard")).body);
  auto a = Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce)));
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("Runner Key could not be created. Check repository, branch scope, and server configuration."),
            std::string::npos);
  EXPECT_EQ(a.body.find("exploded"), std::string::npos);
  creator_->fail = false;
  EXPECT_EQ(Serve(*h, Req("POST", "/dashboard/runner-key", Form(nonce)))
                .header.Get("Location")
                .rfind("/dashboard?runner_key_error=used&", 0),
            0u);
}

TEST_F(DashboardHandlerTest, TokenLifetimesEndExactlyAtExpiry) {
  auto h = Make(Preview());
  struct Case {
    std::string name;
    std::function<std::string(core::UTCTime)> issue;
    std::function<bool(std::string, core::UTCTime)> consume;
    std::chrono::minutes lifetime;
  };
  const std::vector<Case> cases = {
      {"form nonce", [&](auto t) { return h->IssueRunnerKeyFormNonce(t); },
       [&](const auto& s, auto t) { return h->ConsumeRunnerKeyFormNonce(s, t); }, 30min},
      {"reset nonce", [&](auto t) { return h->IssueGitHubAppManifestResetNonce(t); },
       [&](const auto& s, auto t) { return h->ConsumeGitHubAppManifestResetNonce(s, t); }, 30min},
      {"manifest state", [&](auto t) { return h->IssueGitHubAppManifestState(t); },
       [&](const auto& s, auto t) { return h->ConsumeGitHubAppManifestState(s, t); }, 60min},
      {"flash", [&](auto t) { return h->StoreRunnerKeyFlash(t, {.repo = "a/b"}); },
       [&](const auto& s, auto t) { return h->PopRunnerKeyFlash(s, t).has_value(); }, 5min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string live = c.issue(T0());
    std::string expired = c.issue(T0());
    EXPECT_TRUE(c.consume(live, T0() + c.lifetime - 1ns));
    EXPECT_FALSE(c.consume(live, T0()));  // single use
    EXPECT_FALSE(c.consume(expired, T0() + c.lifetime));
    EXPECT_FALSE(c.consume("", T0()));
    EXPECT_FALSE(c.consume("unknown", T0()));
  }
  EXPECT_EQ(DashboardHandler::Internal::FlowTokenCount(*h), 0u);
}

TEST_F(DashboardHandlerTest, TokenMapsAreBoundedOldestFirst) {
  auto h = Make(Preview());
  std::string oldest = h->IssueRunnerKeyFormNonce(T0());
  std::string second = h->IssueRunnerKeyFormNonce(T0());
  for (size_t i = 2; i < kMaxDashboardFlowTokens + 10; ++i) h->IssueRunnerKeyFormNonce(T0());
  EXPECT_EQ(DashboardHandler::Internal::FlowTokenCount(*h), kMaxDashboardFlowTokens);
  EXPECT_FALSE(h->ConsumeRunnerKeyFormNonce(oldest, T0()));
  EXPECT_FALSE(h->ConsumeRunnerKeyFormNonce(second, T0()));
  std::string newest = h->IssueRunnerKeyFormNonce(T0());
  EXPECT_TRUE(h->ConsumeRunnerKeyFormNonce(newest, T0()));
  // The other maps have bounds of their own.
  EXPECT_TRUE(h->ConsumeGitHubAppManifestState(h->IssueGitHubAppManifestState(T0()), T0()));
}

TEST_F(DashboardHandlerTest, PreviewAnswersOnlyLocalHostNames) {
  auto h = Make(Preview());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", 200},
      {"localhost:8080", 200},
      {"LOCALHOST", 200},
      {"[::1]:8080", 200},
      {"192.168.1.20:8080", 200},
      {"rebind.evil.example:8080", 403},
      {"localhost.evil.example", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = Serve(*h, Req("GET", "/dashboard/api/status", "", c.host));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, std::string(kDashboardHostRefused) + "\n");
      EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
    }
  }
  // Outside preview mode a setup token guards key creation, and any Host is served.
  DashboardHandlerConfig c;
  c.setup_token = "tok";
  EXPECT_EQ(Serve(*Make(c), Req("GET", "/dashboard", "", "gateway.example.com")).status, 200);
}

TEST_F(DashboardHandlerTest, ManifestRoutesRefuseWhileNoFlowIsConfigured) {
  auto h = Make(Preview());
  struct Case {
    std::string method, target, error;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/dashboard/github-app/manifest/start",
            "GitHub App manifest setup is not enabled for this Gateway."},
           {"GET", "/dashboard/github-app/manifest/callback?code=x&state=y",
            "GitHub App manifest setup is not enabled for this Gateway."},
           {"POST", "/dashboard/github-app/manifest/reset",
            "GitHub App manifest reset is not enabled for this Gateway."},
       }) {
    SCOPED_TRACE(c.target);
    auto a = Serve(*h, Req(c.method, c.target));
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find(c.error), std::string::npos);
  }
}

}  // namespace
}  // namespace gw::dashboard::handler_test

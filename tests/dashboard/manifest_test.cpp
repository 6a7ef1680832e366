// The GitHub App manifest routes of the dashboard against a fake flow: the
// start post and the page that sends the manifest to GitHub, the callback and
// its single-use state, the reset and its nonce, and every refusal.

#include "dashboard/manifest.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/text.hpp"
#include "dashboard/handler.hpp"
#include "dashboard/test_requests.hpp"

namespace gw::dashboard::manifest_test {
namespace {

using namespace std::chrono_literals;

// Drives a dashboard handler built over a fake manifest flow: tests take a state or nonce from the
// handler, post a form or send a callback, then check status, headers and page text against what
// the fake recorded. The fixture holds the flow and the clock the handler uses, so a test can turn
// the fake to failing, blocked or already configured after the handler exists. The clock stands
// still at this time, and expired states and nonces are made by issuing them with an earlier one.
// Several tests send the same state or nonce again later, so the order of requests is part of what
// they check.
core::UTCTime T0() { return core::UTCTime(std::chrono::seconds(1'700'000'000)); }

// Stands in for the exchange with GitHub and for the local files. The flags choose the outcome,
// and the counters go up before a failure returns, so a count says that the handler reached the
// flow, not that the call succeeded.
class FakeFlow final : public DashboardGitHubAppManifestFlow {
 public:
  DashboardConfiguredGitHubApp ConfiguredGitHubApp(const Context&) override { return configured; }
  Result<DashboardGitHubAppManifestResult> CompleteGitHubAppManifest(const Context& ctx,
                                                                     std::string_view code) override {
    ++completions;
    codes.emplace_back(code);
    // Read during the call, because the test needs the state of the context at the moment of the
    // exchange. The callback test cancels the request's context beforehand and still expects true
    // here.
    completion_context_live = !ctx.Done();
    // The failed completion test searches the answer for both "conversion failed" and the key-like
    // word. If this text changes, change those searches too, or they pass without proving that the
    // cause stays hidden.
    if (fail_completion) return Fail(Error::New("conversion failed: pem cvn_live_secret"));
    return DashboardGitHubAppManifestResult{42, "Pellworth Gateway v1.3", "pellworth-gateway"};
  }
  Status ResetGitHubAppManifest(const Context&) override {
    ++resets;
    if (fail_reset) return Fail(Error::New("unlink github-app.pem: permission denied"));
    // A plain failure is tested first and so wins when both are set. A path selects the typed
    // error instead, from which the page takes the path to show; the wrapped cause ends in "is a
    // directory", which must not reach the page.
    if (!blocked_path.empty()) {
      return Fail(Error(std::make_shared<DashboardGitHubAppResetBlockedError>(
          blocked_path, Error::New("remove preview github app manifest file: remove x: is a directory"))));
    }
    return {};
  }
  int completions = 0;
  int resets = 0;
  std::vector<std::string> codes;
  bool completion_context_live = false;
  bool fail_completion = false;
  bool fail_reset = false;
  std::string blocked_path;
  DashboardConfiguredGitHubApp configured = DashboardConfiguredGitHubApp::kNone;
};

using testing::Answer;

// Attribute text back to what the browser reads.
std::string UnescapeHTML(std::string s) {
  // The ampersand comes last so that text is decoded once. "&amp;lt;" becomes "&lt;", as a browser
  // reads it; with the ampersand first it would go on to become "<".
  const std::vector<std::pair<std::string, std::string>> entities = {
      {"&#34;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes after the inserted text, so a decoded "&" is not joined with what follows
    // it: "&amp;amp;" ends as "&amp;".
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// Returns the decoded value of the first attribute that follows the given text. That text becomes
// part of a regular expression unescaped, so it must hold no characters special there. The value
// ends at the next double quote, which works because a quote inside a value is written as &#34;. A
// missing attribute gives "<absent>", which differs from one that is present but empty.
std::string Attribute(const std::string& page, const std::string& before) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex(before + R"re(="([^"]*)")re"))) return "<absent>";
  return UnescapeHTML(m[1].str());
}

class ManifestRoutesTest : public ::testing::Test {
 protected:
  // The handler shares flow_ and reads now_ through the captured fixture, so it must not be used
  // after the fixture is gone. Passing with_flow as false leaves the flow unset while setup is
  // still allowed, a combination that has to count as not enabled.
  std::shared_ptr<DashboardHandler> Make(bool enabled = true, bool with_flow = true) {
    DashboardHandlerConfig c;
    if (with_flow) c.github_app_manifest_flow = flow_;
    c.allow_github_app_manifest_flow = enabled;
    c.now = [this] { return now_; };
    return NewDashboardHandlerWithConfig(std::move(c));
  }
  static transport::Request Req(std::string method, const std::string& target, std::string body = "",
                                std::string host = "localhost:18080") {
    return testing::DashboardRequest(std::move(method), target, std::move(body), std::move(host));
  }
  static Answer Serve(DashboardHandler& h, const transport::Request& r) { return testing::Serve(h, r); }
  // The form is sent as written, with no encoding. An "&" in a value would start another field,
  // and a "+" reaches the handler as a blank.
  static Answer Start(DashboardHandler& h, const std::string& form, const std::string& host = "localhost:18080") {
    return Serve(h, Req("POST", "/dashboard/github-app/manifest/start", form, host));
  }
  static Answer Callback(DashboardHandler& h, const std::string& query) {
    return Serve(h, Req("GET", "/dashboard/github-app/manifest/callback?" + query));
  }
  static Answer Reset(DashboardHandler& h, const std::string& form) {
    return Serve(h, Req("POST", "/dashboard/github-app/manifest/reset", form));
  }
  static bool Shows(const Answer& a, std::string_view text) { return a.body.find(text) != std::string::npos; }

  std::shared_ptr<FakeFlow> flow_ = std::make_shared<FakeFlow>();
  core::UTCTime now_ = T0();
};

constexpr std::string_view kStartNotEnabled = "GitHub App manifest setup is not enabled for this Gateway.";
constexpr std::string_view kResetNotEnabled = "GitHub App manifest reset is not enabled for this Gateway.";
constexpr std::string_view kBadTarget = "Choose a personal account or enter a valid organization slug.";
constexpr std::string_view kBadState = "GitHub App manifest setup state was missing or expired. Start the setup again.";
constexpr std::string_view kNotCompleted =
    "GitHub App manifest setup could not be completed. Try again or use manual setup.";
constexpr std::string_view kResetUsed =
    "Local GitHub App reset request expired or was already used. Start again from the dashboard.";

// The state and the nonce are real and fresh, so the 403 can come only from the switch and not
// from a bad token. Start and callback share one refusal text, while reset has its own.
TEST_F(ManifestRoutesTest, AFlowThatIsNotAllowedRefusesAllThreeRoutes) {
  auto h = Make(/*enabled=*/false);
  std::string state = h->IssueGitHubAppManifestState(now_);
  std::string reset_nonce = h->IssueGitHubAppManifestResetNonce(now_);
  struct Case {
    std::string name;
    Answer answer;
    std::string_view text;
  };
  // The requests run while this list is built; the loop below only looks at the stored answers.
  const std::vector<Case> cases = {
      {"start", Start(*h, "target_kind=personal"), kStartNotEnabled},
      {"callback with a live state", Callback(*h, "code=abc&state=" + state), kStartNotEnabled},
      {"reset", Reset(*h, "confirm_reset=1&github_app_manifest_reset_nonce=" + reset_nonce), kResetNotEnabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, 403);
    EXPECT_TRUE(Shows(c.answer, c.text));
    EXPECT_EQ(c.answer.header.Get("X-Frame-Options"), "DENY");
  }
  EXPECT_EQ(flow_->completions, 0);
  EXPECT_EQ(flow_->resets, 0);
  // Allowing setup is not enough: without a flow object the handler reports it as not enabled.
  EXPECT_FALSE(Make(/*enabled=*/true, /*with_flow=*/false)->GitHubAppManifestFlowEnabled());
}

// The kind is trimmed and compared without regard to case, and a slug is trimmed but keeps its
// case. Slugs of 1 to 39 letters, digits and inner hyphens pass; 40 characters, a hyphen at either
// end, an underscore, a dot or a blank are refused. A personal target ignores the organization
// field altogether.
TEST_F(ManifestRoutesTest, TargetKindAndOrganizationSlug) {
  auto h = Make();
  const std::string forty(40, 'a');
  const std::string thirty_nine(39, 'a');
  struct Case {
    std::string target_kind, org;
    std::string action_path;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"personal", "", "/settings/apps/new"},
      {"PERSONAL", "", "/settings/apps/new"},
      {" personal ", "ignored", "/settings/apps/new"},
      {"organization", "my-org", "/organizations/my-org/settings/apps/new"},
      {"Organization", " My-Org2 ", "/organizations/My-Org2/settings/apps/new"},
      {"organization", "a", "/organizations/a/settings/apps/new"},
      {"organization", thirty_nine, "/organizations/" + thirty_nine + "/settings/apps/new"},
      {"organization", forty, ""},
      {"organization", "-my-org", ""},
      {"organization", "my-org-", ""},
      {"organization", "my_org", ""},
      {"organization", "my.org", ""},
      {"organization", "my org", ""},
      {"organization", "", ""},
      {"organisation", "my-org", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_kind + " / " + c.org);
    std::string form = "target_kind=" + c.target_kind + "&org=" + c.org;
    auto a = Start(*h, form);
    if (c.action_path.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_TRUE(Shows(a, kBadTarget));
      // The re-rendered start form keeps what was posted.
      EXPECT_EQ(Attribute(a.body, R"(name="org" value)"), std::string(core::Trimmed(c.org)));
      // An exact comparison is enough here, since the refused cases spell the kind in lower case.
      // "organisation" is not the known kind, so its form must come back without the organization
      // option selected.
      bool organization = core::Trimmed(c.target_kind) == "organization";
      EXPECT_EQ(Shows(a, R"(<option value="organization" selected>)"), organization);
    } else {
      EXPECT_EQ(a.status, 200);
      std::string action = Attribute(a.body, R"(<form method="post" action)");
      // Cuts off the query, because the state in it differs from one start to the next. Its form
      // is checked in the next test.
      EXPECT_EQ(action.substr(0, action.find('?')), "https://github.com" + c.action_path);
    }
  }
  // Called directly, the function tells an unknown kind from an invalid slug, a difference that
  // the page hides behind one text.
  EXPECT_EQ(DashboardGitHubManifestAction("team", "x").error().Message(), "invalid target");
  EXPECT_EQ(DashboardGitHubManifestAction("organization", "x_y").error().Message(), "invalid organization");
}

TEST_F(ManifestRoutesTest, StartSendsTheManifestToGitHubWithOnlyTheState) {
  auto h = Make();
  auto a = Start(*h, "target_kind=personal");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  std::string action = Attribute(a.body, R"(<form method="post" action)");
  std::smatch m;
  // The whole address must match, so a further query parameter would fail the test. The state is
  // 22 characters from the URL alphabet, with "-" and "_", and therefore needs no escaping in a
  // query.
  ASSERT_TRUE(
      std::regex_match(action, m, std::regex(R"(https://github\.com/settings/apps/new\?state=([A-Za-z0-9_-]{22}))")))
      << action;
  // Copied out now because m is used again below for the script nonce.
  std::string state = m[1].str();
  // The second search starts one character after the first hit, so finding nothing proves that the
  // state occurs exactly once, and not in the manifest or the script as well.
  size_t first = a.body.find(state);
  EXPECT_EQ(a.body.find(state, first + 1), std::string::npos) << "the state is in the action only";
  EXPECT_EQ(Attribute(a.body, R"(<input type="hidden" name="manifest" value)"),
            DashboardGitHubAppManifestJSON("http://localhost:18080"));
  // The inline script carries this answer's nonce and posts the form at once.
  std::regex nonce_re("script-src 'nonce-([A-Za-z0-9+/]{22})'");
  std::string csp = a.header.Get("Content-Security-Policy");
  ASSERT_TRUE(std::regex_search(csp, m, nonce_re)) << csp;
  // A browser runs the inline script only if the nonce on its tag equals the one in the policy
  // header, so the value is taken from the header and looked for in the page.
  EXPECT_TRUE(Shows(a, "<script nonce=\"" + m[1].str() + "\">"));
  EXPECT_TRUE(Shows(a, R"(document.getElementById("github-app-manifest-form").submit();)"));
  EXPECT_TRUE(Shows(a, R"(id="github-app-manifest-form")"));
  // Without GitHub in form-action the browser would block the post to it, and the setup would stop
  // on this page.
  EXPECT_NE(csp.find("form-action 'self' https://github.com"), std::string::npos);
  // The state is the one the callback takes.
  EXPECT_EQ(Callback(*h, "code=c1&state=" + state).status, 303);
}

// A host with a slash, a tab or a backslash, or none at all, is replaced as a whole by plain
// localhost. Nothing of it is kept, not even the part before the bad character, so
// "evil.example/x" cannot put evil.example into the address that GitHub returns to.
TEST_F(ManifestRoutesTest, ManifestAddressesFollowTheRequestHost) {
  auto h = Make();
  struct Case {
    std::string host, redirect_url;
  };
  const std::vector<Case> cases = {
      {"localhost:18080", "http://localhost:18080/dashboard/github-app/manifest/callback"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/dashboard/github-app/manifest/callback"},
      {"evil.example/x", "http://localhost/dashboard/github-app/manifest/callback"},
      {"evil.example\tx", "http://localhost/dashboard/github-app/manifest/callback"},
      {"evil.example\\x", "http://localhost/dashboard/github-app/manifest/callback"},
      {"", "http://localhost/dashboard/github-app/manifest/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = Start(*h, "target_kind=personal", c.host);
    ASSERT_EQ(a.status, 200);
    std::string manifest = Attribute(a.body, R"(<input type="hidden" name="manifest" value)");
    EXPECT_NE(manifest.find("\"redirect_url\":\"" + c.redirect_url + "\""), std::string::npos) << manifest;
  }
  // Blanks around a host are trimmed, while a line break inside it gives an empty result. The
  // manifest then falls back to localhost, as for an empty host.
  EXPECT_EQ(DashboardSafeHost("  localhost:1  "), "localhost:1");
  EXPECT_EQ(DashboardSafeHost("a\r\nb"), "");
}

TEST_F(ManifestRoutesTest, ManifestJSONBytes) {
  struct Case {
    std::string base, json;
  };
  const std::vector<Case> cases = {
      {"http://localhost:18080",
       R"({"name":"Pellworth Gateway v1.3","url":"http://localhost:18080/dashboard",)"
       R"("redirect_url":"http://localhost:18080/dashboard/github-app/manifest/callback",)"
       R"("callback_urls":["http://localhost:18080/dashboard"],"setup_url":"http://localhost:18080/dashboard",)"
       R"("public":false,"default_permissions":{"checks":"write","contents":"write","metadata":"read",)"
       R"("pull_requests":"write"},"default_events":[],"request_oauth_on_install":false})"},
      {"http://a<b>&c//",
       R"({"name":"Pellworth Gateway v1.3","url":"http://a\u003cb\u003e\u0026c/dashboard",)"
       R"("redirect_url":"http://a\u003cb\u003e\u0026c/dashboard/github-app/manifest/callback",)"
       R"("callback_urls":["http://a\u003cb\u003e\u0026c/dashboard"],"setup_url":"http://a\u003cb\u003e\u0026c/dashboard",)"
       R"("public":false,"default_permissions":{"checks":"write","contents":"write","metadata":"read",)"
       R"("pull_requests":"write"},"default_events":[],"request_oauth_on_install":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DashboardGitHubAppManifestJSON(c.base), c.json);
  }
}

TEST_F(ManifestRoutesTest, StartAndResetRefuseOtherOriginsAndOverlongForms) {
  auto h = Make();
  std::string reset_nonce = h->IssueGitHubAppManifestResetNonce(now_);
  // Builds an otherwise acceptable post whose Origin is not the dashboard's, so that the origin
  // alone causes the refusal.
  auto cross = [](const std::string& target, std::string form) {
    auto r = Req("POST", target, std::move(form));
    r.header.Set("Origin", "http://evil.example");
    return r;
  };
  auto start = Serve(*h, cross("/dashboard/github-app/manifest/start", "target_kind=personal"));
  EXPECT_EQ(start.status, 403);
  EXPECT_TRUE(Shows(start,
                    "GitHub App manifest setup must be started from the running Gateway dashboard. Open the "
                    "dashboard from the Gateway URL and try again."));
  auto reset = Serve(*h, cross("/dashboard/github-app/manifest/reset",
                               "confirm_reset=1&github_app_manifest_reset_nonce=" + reset_nonce));
  EXPECT_EQ(reset.status, 403);
  EXPECT_TRUE(Shows(reset, "GitHub App manifest reset could not be started from this origin."));

  // The fields before the padding take 25 characters, which makes the body 8217 bytes long.
  std::string overlong = "target_kind=personal&org=" + std::string(8192, 'a');
  auto big_start = Start(*h, overlong);
  EXPECT_EQ(big_start.status, 400);
  EXPECT_TRUE(Shows(big_start, "GitHub App manifest setup request could not be parsed."));
  EXPECT_EQ(big_start.header.Get("Connection"), "close");
  // The valid fields stand before the padding. A handler that cut the body short and parsed the
  // rest would find the confirmation and the nonce and carry out the reset, which the count of
  // resets below would show.
  auto big_reset =
      Reset(*h, "confirm_reset=1&github_app_manifest_reset_nonce=" + reset_nonce + "&x=" + std::string(8192, 'a'));
  EXPECT_EQ(big_reset.status, 400);
  EXPECT_TRUE(Shows(big_reset, "GitHub App manifest reset request could not be parsed."));
  EXPECT_EQ(flow_->resets, 0);
  // None of the refusals spent the reset nonce.
  EXPECT_EQ(Reset(*h, "confirm_reset=1&github_app_manifest_reset_nonce=" + reset_nonce).status, 303);
}

TEST_F(ManifestRoutesTest, CallbackCompletesOnceAndSendsTheBrowserToTheAppStep) {
  auto h = Make();
  std::string state = h->IssueGitHubAppManifestState(now_);
  // A browser that gave up on the callback does not stop the completion.
  auto r = Req("GET", "/dashboard/github-app/manifest/callback?code=%20the-code%20&state=%20" + state + "%20");
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the request is served, so a handler that passed the request's own context on
  // would hand the flow one that is already done.
  cancel();
  r.context = ctx;
  auto a = Serve(*h, r);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/dashboard?github_app_manifest=created#github-app-setup");
  ASSERT_EQ(flow_->codes.size(), 1U);
  // The blanks sent as %20 around the code are trimmed before the exchange. Those around the state
  // are too, or it would not have been found.
  EXPECT_EQ(flow_->codes[0], "the-code");
  EXPECT_TRUE(flow_->completion_context_live);
  // The same state again is refused before the flow is called, so the count stays at one.
  auto again = Callback(*h, "code=the-code&state=" + state);
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(Shows(again, kBadState));
  EXPECT_EQ(flow_->completions, 1);
}

// States issued 59 minutes ago still work and those of 61 minutes ago do not, so the lifetime ends
// between the two. The cases run in order against one handler, and the live state is used three
// times: twice without a usable code, then once with one.
TEST_F(ManifestRoutesTest, CallbackRefusals) {
  auto h = Make();
  std::string live = h->IssueGitHubAppManifestState(now_);
  std::string old = h->IssueGitHubAppManifestState(now_ - 61min);
  std::string recent = h->IssueGitHubAppManifestState(now_ - 59min);
  struct Case {
    std::string query;
    int status;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"state=" + live, 400, "GitHub did not return a manifest code. Start the GitHub App setup again."},
      {"code=%20&state=" + live, 400, "GitHub did not return a manifest code. Start the GitHub App setup again."},
      {"code=c", 400, kBadState},
      {"code=c&state=unknown-state", 400, kBadState},
      {"code=c&state=" + old, 400, kBadState},
      // A callback without a code left the live state usable.
      {"code=c&state=" + live, 303, ""},
      {"code=c&state=" + recent, 303, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = Callback(*h, c.query);
    EXPECT_EQ(a.status, c.status);
    if (!c.text.empty()) {
      EXPECT_TRUE(Shows(a, c.text));
    }
  }
  // The live and the recent state, and none of the refused callbacks.
  EXPECT_EQ(flow_->completions, 2);
}

TEST_F(ManifestRoutesTest, FailedCompletionHidesItsCauseAndSpendsTheState) {
  auto h = Make();
  flow_->fail_completion = true;
  std::string state = h->IssueGitHubAppManifestState(now_);
  auto a = Callback(*h, "code=c&state=" + state);
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(Shows(a, kNotCompleted));
  EXPECT_FALSE(Shows(a, "conversion failed"));
  EXPECT_FALSE(Shows(a, "cvn_live_secret"));
  // The flow would now succeed, so the refusal below can come only from the state having been
  // spent by the failed attempt. The user has to begin again with a new start.
  flow_->fail_completion = false;
  auto retry = Callback(*h, "code=c&state=" + state);
  EXPECT_EQ(retry.status, 400);
  EXPECT_TRUE(Shows(retry, kBadState));
  EXPECT_EQ(flow_->completions, 1);
}

// The confirmation must be exactly "1". A "+1" decodes to a blank and a 1 and is not trimmed, and
// "on", which browsers send for a checkbox without a value, does not count either. A nonce issued
// 31 minutes ago is too old. The same nonce runs through several cases, so their order matters.
TEST_F(ManifestRoutesTest, ResetNeedsTheConfirmationAndALiveNonce) {
  auto h = Make();
  std::string nonce = h->IssueGitHubAppManifestResetNonce(now_);
  std::string old = h->IssueGitHubAppManifestResetNonce(now_ - 31min);
  struct Case {
    std::string form;
    int status;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"github_app_manifest_reset_nonce=" + nonce, 400, "Confirm reset before removing local GitHub App setup."},
      {"confirm_reset=+1&github_app_manifest_reset_nonce=" + nonce, 400,
       "Confirm reset before removing local GitHub App setup."},
      {"confirm_reset=on&github_app_manifest_reset_nonce=" + nonce, 400,
       "Confirm reset before removing local GitHub App setup."},
      {"confirm_reset=1", 400, kResetUsed},
      {"confirm_reset=1&github_app_manifest_reset_nonce=" + old, 400, kResetUsed},
      // The refusals for a missing confirmation kept the nonce usable, once.
      {"confirm_reset=1&github_app_manifest_reset_nonce=" + nonce, 303, ""},
      {"confirm_reset=1&github_app_manifest_reset_nonce=" + nonce, 400, kResetUsed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto a = Reset(*h, c.form);
    EXPECT_EQ(a.status, c.status);
    // An empty text marks the one case that succeeds, which is a redirect and has no message to
    // look for.
    if (c.text.empty()) {
      EXPECT_EQ(a.header.Get("Location"), "/dashboard?github_app_manifest=reset#github-app-setup");
    } else {
      EXPECT_TRUE(Shows(a, c.text));
    }
  }
  EXPECT_EQ(flow_->resets, 1);
}

TEST_F(ManifestRoutesTest, FailedResetAnswers500WithoutItsCause) {
  auto h = Make();
  flow_->fail_reset = true;
  auto a = Reset(*h, "confirm_reset=1&github_app_manifest_reset_nonce=" + h->IssueGitHubAppManifestResetNonce(now_));
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(Shows(a, "Local GitHub App setup could not be reset. Check local file permissions."));
  EXPECT_FALSE(Shows(a, "permission denied"));
}

// With an App already configured neither a start nor a callback goes on: the
// exchange would create an App on GitHub that this gateway never uses.
TEST_F(ManifestRoutesTest, NoNewAppWhileOneIsConfigured) {
  struct Case {
    DashboardConfiguredGitHubApp configured;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {DashboardConfiguredGitHubApp::kStored,
       "A GitHub App is already stored for this Gateway. Reset the local GitHub App setup before creating another "
       "one."},
      {DashboardConfiguredGitHubApp::kEnvironment,
       "This Gateway already acts as the GitHub App set by GITHUB_APP_ID and GITHUB_APP_PRIVATE_KEY_PATH. Remove "
       "them and restart the Gateway before creating another App here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // A new handler for each case, while the flow is shared. That is why its configured value is
    // put back to none before the pass ends.
    auto h = Make();
    std::string state = h->IssueGitHubAppManifestState(now_);
    // Set after the state was issued, as when an App gets stored between the start and GitHub's
    // callback.
    flow_->configured = c.configured;
    auto start = Start(*h, "target_kind=organization&org=acme");
    EXPECT_EQ(start.status, 409);
    EXPECT_TRUE(Shows(start, c.text));
    EXPECT_TRUE(Shows(start, R"(data-server-error="true")"));
    // No form for GitHub may be in the answer, or the browser could still send the manifest.
    EXPECT_FALSE(Shows(start, R"(name="manifest")"));
    auto callback = Callback(*h, "code=c&state=" + state);
    EXPECT_EQ(callback.status, 409);
    EXPECT_TRUE(Shows(callback, c.text));
    EXPECT_EQ(flow_->completions, 0);
    // The state was spent all the same.
    flow_->configured = DashboardConfiguredGitHubApp::kNone;
    EXPECT_EQ(Callback(*h, "code=c&state=" + state).status, 400);
    // A start works again on the same handler, so the configured App is asked for at the time of
    // each request and not once at construction.
    EXPECT_EQ(Start(*h, "target_kind=personal").status, 200);
  }
}

// Here the page names the path, since the operator has to remove it by hand, but it still leaves
// out the underlying error text.
TEST_F(ManifestRoutesTest, ResetBlockedByADirectoryNamesIt) {
  auto h = Make();
  flow_->blocked_path = "/srv/gw/data/github-app-config.json";
  auto a = Reset(*h, "confirm_reset=1&github_app_manifest_reset_nonce=" + h->IssueGitHubAppManifestResetNonce(now_));
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(Shows(a,
                    "Local GitHub App setup could not be reset: /srv/gw/data/github-app-config.json is not a file. "
                    "Remove it, then reset again."));
  EXPECT_FALSE(Shows(a, "is a directory"));
}

TEST_F(ManifestRoutesTest, StartAndResetFormsWhoseContentTypeDoesNotParse) {
  auto h = Make();
  // The first type has a parameter without a value and the second has no readable type at all.
  // Both must be refused, not read as an empty form, which would give a message about the target
  // or the confirmation.
  for (std::string content_type : {"application/x-www-form-urlencoded; charset", "///"}) {
    SCOPED_TRACE(content_type);
    auto start = Req("POST", "/dashboard/github-app/manifest/start", "target_kind=personal");
    start.header.Set("Content-Type", content_type);
    auto a = Serve(*h, start);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(Shows(a, "GitHub App manifest setup request could not be parsed."));
    // A fresh nonce and a valid confirmation, so the content type is the only ground for refusing.
    auto reset = Req("POST", "/dashboard/github-app/manifest/reset",
                     "confirm_reset=1&github_app_manifest_reset_nonce=" + h->IssueGitHubAppManifestResetNonce(now_));
    reset.header.Set("Content-Type", content_type);
    auto b = Serve(*h, reset);
    EXPECT_EQ(b.status, 400);
    EXPECT_TRUE(Shows(b, "GitHub App manifest reset request could not be parsed."));
  }
  EXPECT_EQ(flow_->resets, 0);
}

}  // namespace
}  // namespace gw::dashboard::manifest_test

// The dashboard served by the whole gateway over HTTP in preview mode: a table
// of requests and their answers, and a runner key created through the form
// that the running server accepts at once.

#include <regex>

#include "end_to_end_fixture.hpp"

namespace gw::gateway::e2e {
namespace {

class DashboardEndToEndTest : public EndToEndTest {
 protected:
  // The origin a browser would send from the gateway's own page. It has to carry the port of this
  // run, since the port is part of an origin.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
};

// A foreign Origin and the literal "null" are refused with 403, while a request with no Origin
// gets as far as the form checks. There a body of 5 + 8190 = 8195 bytes is answered 400, and a
// stale nonce gets a redirect, not an error status. The cases with a host name show that an Origin
// matching the Host is not enough: the host must be localhost or an IP address, which stops DNS
// rebinding.
TEST_F(DashboardEndToEndTest, RequestsAndTheirAnswers) {
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    int status;
    // Compared in every case: an empty text means the answer must carry no Allow header, as
    // httplib returns "" for a missing one.
    std::string allow;
    // A text the body must contain; empty skips the check.
    std::string body_part;
  };
  const std::string form = "application/x-www-form-urlencoded";
  // An array, not a vector: GCC 12 at -O3 miscompiles the copy out of this
  // initializer list (the copied strings come out as garbage).
  const Case cases[] = {
      {"GET", "/dashboard", {}, "", 200, "", "<title>Velmora Dashboard</title>"},
      {"HEAD", "/dashboard", {}, "", 200, "", ""},
      {"POST", "/dashboard", {}, "x=1", 405, "GET, HEAD", "method not allowed"},
      {"GET", "/dashboard/", {}, "", 404, "", "404 page not found"},
      {"GET", "/Dashboard", {}, "", 404, "", "404 page not found"},
      {"GET", "/dashboard/api/status", {}, "", 200, "", "\"write_readiness\""},
      {"GET", "/dashboard/api/events?limit=ten", {}, "", 400, "", R"({"error":"limit must be a positive integer"})"},
      {"GET", "/dashboard/api/events?after=x", {}, "", 400, "", R"({"error":"after must be a non-negative cursor"})"},
      {"GET", "/dashboard/runner-key", {}, "", 405, "POST", "method not allowed"},
      {"POST",
       "/dashboard/runner-key",
       {{"Origin", "http://evil.example"}},
       "repo=a",
       403,
       "",
       "Runner Key request could not be created from this origin."},
      {"POST",
       "/dashboard/runner-key",
       {{"Origin", "null"}},
       "repo=a",
       403,
       "",
       "could not be created from this origin"},
      {"POST",
       "/dashboard/runner-key",
       {},
       "repo=" + std::string(8190, 'x'),
       400,
       "",
       "Runner Key request could not be parsed."},
      {"POST",
       "/dashboard/runner-key",
       {},
       "repo=acme%2Fwidgets&branches=main&runner_key_create_nonce=stale",
       303,
       "",
       ""},
      {"GET", "/dashboard", {{"Host", "rebind.evil.example"}}, "", 403, "", "only on localhost or an IP address"},
      {"POST",
       "/dashboard/runner-key",
       {{"Host", "rebind.evil.example"}, {"Origin", "http://rebind.evil.example"}},
       "repo=acme%2Fwidgets&branches=main",
       403,
       "",
       "only on localhost or an IP address"},
      {"POST",
       "/dashboard/github-app/manifest/start",
       {{"Origin", "http://evil.example"}},
       "target_kind=personal",
       403,
       "",
       "GitHub App manifest setup must be started from the running Gateway dashboard."},
      {"GET", "/dashboard/github-app/manifest/callback", {}, "", 400, "", "GitHub did not return a manifest code."},
  };
  httplib::Client c("127.0.0.1", port_);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.method + " " + cs.path);
    // Built by hand and passed to send(), so that a case can choose any method and replace the
    // Host header.
    httplib::Request req;
    req.method = cs.method;
    req.path = cs.path;
    req.headers = cs.headers;
    if (!cs.body.empty()) {
      req.body = cs.body;
      req.set_header("Content-Type", form);
    }
    auto res = c.send(req);
    // Stops at a transport failure, since res holds no response to read then.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, cs.status);
    EXPECT_EQ(res->get_header_value("Allow"), cs.allow);
    // Paths no dashboard route matches fall to the root handler.
    if (cs.path != "/dashboard/" && cs.path != "/Dashboard") {
      // These headers are wanted on refusals and redirects as well as on pages, so a handler that
      // answers early must still set them.
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
    if (!cs.body_part.empty()) {
      EXPECT_NE(res->body.find(cs.body_part), std::string::npos) << res->body.substr(0, 300);
    }
    if (cs.method == "HEAD") {
      // The status and headers match those of a GET, but HTTP allows no body in the answer to
      // HEAD.
      EXPECT_EQ(res->body, "");
    }
  }
}

TEST_F(DashboardEndToEndTest, KeyCreatedThroughTheFormIsAcceptedAtOnce) {
  auto page = client_->Get("/dashboard");
  ASSERT_TRUE(page);
  std::smatch m;
  // The form is accepted only with a nonce the server put in the page, so the page has to be
  // fetched before the post.
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(name="runner_key_create_nonce" value="([^"]+)")re")));
  // Copied into a string because m only points into page->body and is used again for the next
  // search.
  std::string nonce = m[1];

  httplib::Headers headers = {{"Origin", Origin()}};
  auto posted = client_->Post("/dashboard/runner-key", headers,
                              "repo=acme%2Fwidgets&branches=main&label=form&runner_key_create_nonce=" + nonce,
                              "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 303) << posted->body.substr(0, 300);
  std::string location = posted->get_header_value("Location");
  // rfind with position 0 tests for a prefix: the redirect must lead to the result of this
  // creation.
  ASSERT_EQ(location.rfind("/dashboard?runner_key_created=1&runner_key_result=", 0), 0u) << location;

  // The part from '#' on is for the browser and is not sent to a server, so it is cut off. Without
  // a '#', find returns npos and the whole location is kept.
  auto shown = client_->Get(location.substr(0, location.find('#')));
  ASSERT_TRUE(shown);
  ASSERT_TRUE(
      std::regex_search(shown->body, m, std::regex(R"re(id="runner-key-value" readonly value="(cvn_live_[^"]+)")re")));
  const std::string key = m[1];
  auto again = client_->Get(location.substr(0, location.find('#')));
  ASSERT_TRUE(again);
  // The same address shown a second time must no longer contain the key, so the first view is the
  // only chance to copy it.
  EXPECT_EQ(again->body.find(key), std::string::npos);

  // The gateway is not restarted in between, so the running server must already know the key. The
  // file belongs to acme/widgets on main, which the form named.
  Answer a = Submit(Intent("docs/from-form.md", "hello\n"), "Bearer " + key);
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Admitted");

  // The new submission shows in the activity API.
  auto events = client_->Get("/dashboard/api/events");
  ASSERT_TRUE(events);
  EXPECT_NE(events->body.find("\"decision\":\"Admitted\""), std::string::npos) << events->body;
}

// A key for a repository the gateway does not serve is issued with a warning
// on its result: every submission with it will be refused.
TEST_F(DashboardEndToEndTest, KeyForARepositoryOutsideTheAllowListWarns) {
  const std::string warning = "Runner Key created, but acme/other is not in CORVANE_ALLOWED_REPOS";
  // The first repository is the control: it is served, so its result must carry no warning.
  for (std::string repo : {"acme%2Fwidgets", "acme%2Fother"}) {
    SCOPED_TRACE(repo);
    // Each pass loads the page again to post with a nonce of its own.
    auto page = client_->Get("/dashboard");
    ASSERT_TRUE(page);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(name="runner_key_create_nonce" value="([^"]+)")re")));
    auto posted = client_->Post("/dashboard/runner-key", {{"Origin", Origin()}},
                                "repo=" + repo + "&branches=main&runner_key_create_nonce=" + m[1].str(),
                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 303) << posted->body.substr(0, 300);
    std::string location = posted->get_header_value("Location");
    auto shown = client_->Get(location.substr(0, location.find('#')));
    ASSERT_TRUE(shown);
    // The key is shown in both passes; the warning comes with the key and does not replace it.
    EXPECT_NE(shown->body.find("id=\"runner-key-value\""), std::string::npos);
    // Compares two truth values, so a missing warning for acme/other fails just as an unwanted one
    // for acme/widgets does.
    EXPECT_EQ(shown->body.find(warning) != std::string::npos, repo == "acme%2Fother");
  }
}

}  // namespace
}  // namespace gw::gateway::e2e

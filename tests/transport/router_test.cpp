// Path routing: exact and subtree patterns, longest match, the catch-all "/",
// and the redirects for unclean paths and slashless subtree roots.

#include "transport/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::transport {
namespace {

Request MakeRequest(std::string method, const std::string& path, const std::string& query = {}) {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_query = query;
  r.target = query.empty() ? path : path + "?" + query;
  // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  r.host = "t";
#pragma GCC diagnostic pop
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  void Register(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      ASSERT_TRUE(router_.Handle(p, [p](ResponseWriter& w, const Request&) {
        w.Header().Set("X-Pattern", p);
        (void)w.Write("served");
      })) << p;
    }
  }

  ResponseRecorder Serve(const Request& r) {
    ResponseRecorder rec;
    router_.ServeHTTP(rec, r);
    return rec;
  }

  Router router_;
};

TEST_F(RouterTest, MatchesMostSpecificPattern) {
  Register({"/", "/dashboard", "/dashboard/docs/velmora/", "/dashboard/api/status", "/livez", "/a/", "/a/b/"});
  struct Case {
    std::string path;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/livez", "/livez"},
      {"/livez/", "/"},  // an exact pattern does not take its subtree
      {"/livezz", "/"},
      {"/dashboard", "/dashboard"},
      {"/dashboard/", "/"},
      {"/dashboard/api/status", "/dashboard/api/status"},
      {"/dashboard/api/status/x", "/"},
      {"/dashboard/docs/velmora/", "/dashboard/docs/velmora/"},
      {"/dashboard/docs/velmora/guide.md", "/dashboard/docs/velmora/"},
      {"/a/x", "/a/"},
      {"/a/b/", "/a/b/"},
      {"/a/b/c/d", "/a/b/"},
      {"/a/bc", "/a/"},
      {"/nowhere/at/all", "/"},
      {"/LIVEZ", "/"},  // paths are case-sensitive
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto [h, pattern] = router_.Handler(MakeRequest("GET", tc.path));
    EXPECT_EQ(pattern, tc.pattern);
    auto rec = Serve(MakeRequest("GET", tc.path));
    EXPECT_EQ(rec.Status(), 200);
    EXPECT_EQ(rec.SentHeader().Get("X-Pattern"), tc.pattern);
  }
}

TEST_F(RouterTest, NoMatchIsNotFound) {
  Register({"/livez", "/api/"});
  auto rec = Serve(MakeRequest("GET", "/other"));
  EXPECT_EQ(rec.Status(), 404);
  EXPECT_EQ(rec.Body(), "404 page not found\n");
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(router_.Handler(MakeRequest("GET", "/other")).second, "");
}

TEST_F(RouterTest, RedirectsUncleanPathsAndSlashlessSubtreeRoots) {
  Register({"/", "/livez", "/dashboard/docs/velmora/", "/api/"});
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"//livez", "", "/livez"},
      {"/./livez", "", "/livez"},
      {"/x/../livez", "", "/livez"},
      {"/api/v1/x/../submit", "", "/api/v1/submit"},
      {"/api//v1/submit", "", "/api/v1/submit"},
      {"/api/v1/./", "", "/api/v1/"},
      {"/api/v1/..", "", "/api/"},  // cleaned to the slashless subtree root, then its redirect
      {"/x/../livez", "a=1&b=2", "/livez?a=1&b=2"},
      {"/dashboard/docs/velmora", "", "/dashboard/docs/velmora/"},
      {"/api", "k=v", "/api/?k=v"},
      {"/a b/./c", "", "/a%20b/c"},  // the decoded path is escaped again
      {"/dir/../caf\xc3\xa9", "", "/caf%C3%A9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto rec = Serve(MakeRequest("GET", tc.path, tc.query));
    EXPECT_EQ(rec.Status(), 301);
    EXPECT_EQ(rec.SentHeader().Get("Location"), tc.location);
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  }
  // The body names the target; HEAD gets none, POST neither body nor type.
  auto get = Serve(MakeRequest("GET", "//livez"));
  EXPECT_EQ(get.Body(), "<a href=\"/livez\">Moved Permanently</a>.\n\n");
  auto head = Serve(MakeRequest("HEAD", "//livez"));
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  auto post = Serve(MakeRequest("POST", "//livez"));
  EXPECT_EQ(post.Status(), 301);
  EXPECT_EQ(post.Body(), "");
  EXPECT_FALSE(post.SentHeader().Has("Content-Type"));
}

TEST_F(RouterTest, ExactPatternWithSlashlessPathIsNotRedirected) {
  Register({"/dashboard/docs/velmora", "/dashboard/docs/velmora/"});
  auto rec = Serve(MakeRequest("GET", "/dashboard/docs/velmora"));
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_EQ(rec.SentHeader().Get("X-Pattern"), "/dashboard/docs/velmora");
}

TEST_F(RouterTest, AsteriskTargetIsBadRequest) {
  Register({"/"});
  Request r = MakeRequest("OPTIONS", "*");
  // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  r.target = "*";
#pragma GCC diagnostic pop
  auto rec = Serve(r);
  EXPECT_EQ(rec.Status(), 400);
  EXPECT_EQ(rec.SentHeader().Get("Connection"), "close");
}

TEST_F(RouterTest, RegistrationErrors) {
  auto h = [](ResponseWriter&, const Request&) {};
  EXPECT_TRUE(router_.Handle("/x", h));
  EXPECT_FALSE(router_.Handle("/x", h));  // twice
  EXPECT_FALSE(router_.Handle("", h));
  EXPECT_FALSE(router_.Handle("x/", h));
  EXPECT_FALSE(router_.Handle("/y", nullptr));
}

TEST(RouterNeverBlocks, OnlyFlaggedRoutesPickedRequestsAndTheRoutersOwnAnswers) {
  auto ok = [](ResponseWriter& w, const Request&) { (void)w.Write("x"); };
  Router subtree_catch_all;  // "/" blocks, so unknown paths do too
  ASSERT_TRUE(subtree_catch_all.Handle("/", ok));
  ASSERT_TRUE(subtree_catch_all.Handle("/livez", ok, {.never_blocks = true}));
  ASSERT_TRUE(subtree_catch_all.Handle("/api/", ok));
  Router no_catch_all;  // unknown paths are the router's own 404
  ASSERT_TRUE(no_catch_all.Handle("/livez", ok, {.never_blocks = true}));
  ASSERT_TRUE(no_catch_all.Handle("/submit", ok));
  ASSERT_TRUE(no_catch_all.Handle("/api/", ok));
  // Some requests of a route: the predicate sees the request itself.
  ASSERT_TRUE(
      no_catch_all.Handle("/some", ok, {.never_blocks_if = [](const Request& r) { return r.method == "GET"; }}));

  struct Case {
    const Router* router;
    std::string method;
    std::string path;
    bool never_blocks;
  };
  const std::vector<Case> cases = {
      {&subtree_catch_all, "GET", "/livez", true},
      {&subtree_catch_all, "POST", "/livez", true},  // the flag is the route's, whatever the method
      {&subtree_catch_all, "GET", "/elsewhere", false},
      {&subtree_catch_all, "GET", "/api/x", false},
      {&subtree_catch_all, "GET", "/api", true},           // redirect to "/api/"
      {&subtree_catch_all, "GET", "/api/../api/x", true},  // redirect to the clean path
      {&subtree_catch_all, "CONNECT", "/api", true},
      {&no_catch_all, "GET", "/submit", false},
      {&no_catch_all, "GET", "/elsewhere", true},
      {&no_catch_all, "GET", "//submit", true},
      {&no_catch_all, "CONNECT", "//submit", true},  // not cleaned: no route, 404
      {&no_catch_all, "GET", "/some", true},
      {&no_catch_all, "POST", "/some", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    EXPECT_EQ(tc.router->NeverBlocks(MakeRequest(tc.method, tc.path)), tc.never_blocks);
  }
  Request star = MakeRequest("OPTIONS", "*");
  EXPECT_TRUE(subtree_catch_all.NeverBlocks(star));
}

}  // namespace
}  // namespace gw::transport

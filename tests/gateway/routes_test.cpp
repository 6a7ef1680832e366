// The route table, the root redirect and the Markdown documents handler.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "api/handler.hpp"
#include "dashboard/handler.hpp"
#include "gateway/internal/routes.hpp"
#include "gateway_fixtures.hpp"

namespace gw::gateway::routes_test {
namespace {

using testing::TempDir;
using testing::WriteFileText;

// The path goes in twice: target takes a copy first and path then takes the string by move, so
// swapping those two lines would leave target with a moved-from string.
transport::Request Req(std::string method, std::string path) {
  transport::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.host = "127.0.0.1";
  return r;
}

// Holds its own copies of what a recorder collected, so a test can compare several answers after
// their recorders are gone.
struct Answer {
  int status;
  std::string body;
  transport::Header header;
};

// Calls the handler directly with no router in between, so a 404 or 405 seen through this helper
// was decided by the handler itself.
Answer Serve(const transport::HandlerFunc& h, const transport::Request& r) {
  transport::ResponseRecorder w;
  h(w, r);
  return {w.Status(), w.Body(), w.SentHeader()};
}

// The handler looks at the path before the method: POST to "/" is 405 with an Allow header, while
// POST to "/elsewhere" is 404, the same as GET.
TEST(RootRedirect, Table) {
  auto get = Serve(HandleRootRedirect, Req("GET", "/"));
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.header.Get("Location"), "/dashboard");
  EXPECT_EQ(Serve(HandleRootRedirect, Req("HEAD", "/")).status, 302);

  auto post = Serve(HandleRootRedirect, Req("POST", "/"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(post.header.Get("Content-Type"), "text/plain; charset=utf-8");

  auto other = Serve(HandleRootRedirect, Req("GET", "/elsewhere"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_EQ(other.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Serve(HandleRootRedirect, Req("POST", "/elsewhere")).status, 404);
}

// Registers the routes on a real router and sends requests through it. A test must call Build
// before Get, and must set dashboard_ before Build, because Build copies that handler into the
// route set. GoogleTest makes a new fixture object for each test, so the router and the submit
// count start fresh.
class RoutesTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE can only be used in a function that returns nothing.
  void Build(std::string docs_dir = "") {
    RouteHandlers routes;
    // A null submitter and default health dependencies are enough here: /livez still answers 200,
    // while /healthz reports 503. Submissions do not reach this handler in these tests, since
    // routes.submit is set separately below.
    routes.handler =
        api::NewHandlerWithHealth(std::shared_ptr<const api::IntentSubmitter>(), api::HealthDependencies{});
    // Stands in for the real submit handler. It counts its calls through the captured fixture, so
    // a test can tell that the route ran once and not merely that some text came back.
    routes.submit = [this](transport::ResponseWriter& w, const transport::Request&) {
      ++submits_;
      (void)w.Write("submitted");
    };
    routes.dashboard = dashboard_;
    routes.docs_dir = std::move(docs_dir);
    ASSERT_TRUE(RegisterRoutes(router_, routes));
  }
  // Takes any method despite its name. Unlike Serve it goes through router_, so the answer also
  // covers route matching and the fallback.
  Answer Get(std::string method, std::string path) {
    transport::ResponseRecorder w;
    router_.ServeHTTP(w, Req(std::move(method), std::move(path)));
    return {w.Status(), w.Body(), w.SentHeader()};
  }
  transport::Router router_;
  transport::HandlerFunc dashboard_;  // none: the dashboard routes stay unregistered
  int submits_ = 0;
  TempDir tmp_;
};

TEST_F(RoutesTest, AgentRoutesAndTheRootFallback) {
  Build();
  auto live = Get("GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok");
  EXPECT_EQ(Get("GET", "/healthz").status, 503);  // no dependencies
  EXPECT_EQ(Get("POST", "/api/v1/submit").body, "submitted");
  EXPECT_EQ(submits_, 1);
  EXPECT_EQ(Get("GET", "/").status, 302);
  // The submit route matches its exact path, so "/api/v1/submit/x" falls through to the root
  // fallback, which answers with the same 404 body as for an unknown path.
  for (std::string path : {"/dashboard/", "/nowhere", "/api/v1/submit/x", "/dashboard/docs/velmora/a.md"}) {
    auto a = Get("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

// Leaves dashboard_ unset and walks the dashboard's own route table, so a route added to that
// table is covered here without editing the test.
TEST_F(RoutesTest, DashboardRoutesAreNotServedYet) {
  Build();
  for (const auto& route : dashboard::DashboardHandler::Routes()) {
    EXPECT_EQ(Get("GET", std::string(route.path)).status, 404) << route.path;
  }
}

// Every path of the dashboard's own table reaches the dashboard handler, and
// nothing near them does.
TEST_F(RoutesTest, EveryDashboardRouteReachesTheDashboard) {
  // Must be assigned before Build. Echoing r.path shows that the handler was reached and also that
  // the router handed it the path unchanged.
  dashboard_ = [](transport::ResponseWriter& w, const transport::Request& r) { (void)w.Write("dashboard " + r.path); };
  Build();
  // With an empty table the loop below would check nothing and the test would pass.
  ASSERT_FALSE(dashboard::DashboardHandler::Routes().empty());
  for (const auto& route : dashboard::DashboardHandler::Routes()) {
    const std::string path(route.path);
    auto a = Get("GET", path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "dashboard " + path);
    // One more segment after a listed path must miss, so a route registered as a prefix instead of
    // an exact path fails here.
    EXPECT_EQ(Get("GET", path + "/x").status, 404) << path;
  }
}

TEST_F(RoutesTest, MarkdownDocuments) {
  std::string docs = tmp_ / "docs";
  WriteFileText(docs + "/guide.md", "# Guide\n");
  WriteFileText(docs + "/notes.txt", "notes");
  // A directory whose name ends in .md passes the extension test, so it has to be refused for not
  // being a regular file.
  std::filesystem::create_directories(docs + "/folder.md");
  // The spaces around the directory must be trimmed by the registration; otherwise guide.md below
  // would not be found.
  Build(" " + docs + " ");

  auto ok = Get("GET", "/dashboard/docs/velmora/guide.md");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "# Guide\n");
  EXPECT_EQ(ok.header.Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(ok.header.Get("X-Content-Type-Options"), "nosniff");

  auto head = Get("HEAD", "/dashboard/docs/velmora/guide.md");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // In order: a wrong extension, a backslash in the name (the C++ literal holds one), a directory,
  // a missing file, no name at all, and a name with a subdirectory. All give the same body, so the
  // answer does not tell which rule refused it.
  for (std::string path :
       {"/dashboard/docs/velmora/notes.txt", "/dashboard/docs/velmora/a\\guide.md", "/dashboard/docs/velmora/folder.md",
        "/dashboard/docs/velmora/missing.md", "/dashboard/docs/velmora/", "/dashboard/docs/velmora/sub/guide.md"}) {
    auto a = Get("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
  auto post = Get("POST", "/dashboard/docs/velmora/guide.md");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
}

// The file calls stop at a NUL, so "secret\0.md" would serve "secret" of any
// extension: such a name is refused like any other bad one.
TEST_F(RoutesTest, DocumentNameWithANulIsNotFound) {
  std::string docs = tmp_ / "docs";
  WriteFileText(docs + "/secret", "pepper");
  WriteFileText(docs + "/secret.md", "public");
  Build(docs);
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal turned into a string would end at
  // it and the case would not be tested. Cut at the NUL, the first name would open "secret" and
  // the second "secret.md", so the second must fail although that file may be served.
  for (const std::string& path : {"/dashboard/docs/velmora/secret\0.md"s, "/dashboard/docs/velmora/secret.md\0.md"s}) {
    auto a = Get("GET", path);
    // Prints the length because the path holds a NUL.
    EXPECT_EQ(a.status, 404) << path.size();
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  EXPECT_EQ(Get("GET", "/dashboard/docs/velmora/secret.md").body, "public");
}

// Only a regular file that lies inside the directory once links are resolved is
// served: a link out of it (the pepper, /etc/passwd), to a directory or to
// nothing is not found, and a FIFO is neither opened nor waited on.
TEST_F(RoutesTest, DocumentsAreRegularFilesInsideTheDirectory) {
  std::string docs = tmp_ / "docs";
  WriteFileText(docs + "/guide.md", "# Guide\n");
  WriteFileText(tmp_ / "pepper", "secret pepper");
  std::filesystem::create_directories(docs + "/sub");
  WriteFileText(docs + "/sub/deep.md", "deep\n");
  std::filesystem::create_symlink(docs + "/guide.md", docs + "/alias.md");
  // A relative link is resolved from the directory holding it, here to docs/sub/deep.md. It is
  // served because the target stays inside docs, although a request naming a subdirectory directly
  // is a 404.
  std::filesystem::create_symlink("sub/deep.md", docs + "/relative.md");
  std::filesystem::create_symlink(tmp_ / "pepper", docs + "/pepper.md");
  std::filesystem::create_symlink("../pepper", docs + "/up.md");
  std::filesystem::create_symlink("/etc/passwd", docs + "/passwd.md");
  std::filesystem::create_symlink("/dev/zero", docs + "/zero.md");
  std::filesystem::create_symlink(docs + "/sub", docs + "/dir.md");
  std::filesystem::create_symlink(docs + "/gone", docs + "/dangling.md");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a handler that opened it would hang the test.
  ASSERT_EQ(::mkfifo((docs + "/fifo.md").c_str(), 0600), 0);
  Build(docs);

  EXPECT_EQ(Get("GET", "/dashboard/docs/velmora/alias.md").body, "# Guide\n");
  EXPECT_EQ(Get("GET", "/dashboard/docs/velmora/relative.md").body, "deep\n");
  for (std::string name : {"pepper.md", "up.md", "passwd.md", "zero.md", "dir.md", "dangling.md", "fifo.md"}) {
    for (std::string method : {"GET", "HEAD"}) {
      auto a = Get(method, "/dashboard/docs/velmora/" + name);
      EXPECT_EQ(a.status, 404) << method << " " << name;
      EXPECT_EQ(a.body, "404 page not found\n") << name;  // the server drops it for HEAD
    }
  }
}

// Ranges and HEAD reach the file through the route; its type stays.
TEST_F(RoutesTest, DocumentRangesAndHead) {
  std::string docs = tmp_ / "docs";
  WriteFileText(docs + "/a.md", "0123456789");
  Build(docs);
  auto req = Req("GET", "/dashboard/docs/velmora/a.md");
  // Both ends of a byte range are inclusive, so 0-9 is all 10 bytes of the file. The answer is
  // still 206 with a Content-Range, not a plain 200.
  req.header.Set("Range", "bytes=0-9");
  transport::ResponseRecorder w;
  router_.ServeHTTP(w, req);
  EXPECT_EQ(w.Status(), 206);
  EXPECT_EQ(w.Body(), "0123456789");
  EXPECT_EQ(w.SentHeader().Get("Content-Range"), "bytes 0-9/10");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/markdown; charset=utf-8");
  req.header.Set("Range", "bytes=20-");
  transport::ResponseRecorder far;
  router_.ServeHTTP(far, req);
  EXPECT_EQ(far.Status(), 416);
  EXPECT_EQ(far.SentHeader().Get("Content-Range"), "bytes */10");

  auto head = Get("HEAD", "/dashboard/docs/velmora/a.md");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.header.Get("Accept-Ranges"), "bytes");
}

TEST(MarkdownDocuments, ConditionalGet) {
  TempDir tmp;
  WriteFileText(tmp / "a.md", "text");
  auto h = HandleDashboardMarkdownDocs(tmp.Path());
  auto first = Serve(h, Req("GET", "/dashboard/docs/velmora/a.md"));
  ASSERT_EQ(first.status, 200);
  std::string modified = first.header.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  auto r = Req("GET", "/dashboard/docs/velmora/a.md");
  // Sends back the exact Last-Modified text from the first answer, so the test depends neither on
  // the clock nor on how the file time is rounded.
  r.header.Set("If-Modified-Since", modified);
  auto again = Serve(h, r);
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

}  // namespace
}  // namespace gw::gateway::routes_test

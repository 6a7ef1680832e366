// The pieces handlers use directly: header fields, the standard replies, the
// response recorder, media types, query strings, path cleaning and body limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_status.hpp"
#include "core/text.hpp"
#include "transport/header.hpp"
#include "transport/mediatype.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"
#include "transport/url.hpp"

namespace gw::transport {
namespace {

TEST(HeaderTest, CanonicalKeysAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-IDEMPOTENCY-key"), "X-Idempotency-Key");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");  // not a token: left alone

  Header h;
  h.Add("x-trace", "one");
  h.Add("X-TRACE", "two");
  h.Set("content-type", "text/html");
  EXPECT_EQ(h.Get("X-Trace"), "one");
  EXPECT_EQ(h.Values("x-trace"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(h.begin()->first, "X-Trace");
  h.Set("X-Trace", "three");
  EXPECT_EQ(h.Values("X-Trace"), (std::vector<std::string>{"three"}));
  EXPECT_EQ(h.Get("Content-Type"), "text/html");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");

  h.Set("Connection", "keep-alive, Close");
  EXPECT_TRUE(h.HasToken("connection", "close"));
  EXPECT_FALSE(h.HasToken("connection", "upgrade"));
}

TEST(ReplyTest, ErrorReplyReplacesTypeDropsLengthKeepsOthers) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Allow", "GET, HEAD");
  WriteError(w, "method not allowed", 405);
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Body(), "method not allowed\n");
  const Header& h = w.SentHeader();
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Allow"), "GET, HEAD");

  ResponseRecorder nf;
  NotFound(nf, Request());
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
}

TEST(ReplyTest, RedirectTargetsAndBodies) {
  struct Case {
    std::string method;
    std::string url;
    int status;
    std::string location;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/dashboard", 302, "/dashboard", "<a href=\"/dashboard\">Found</a>.\n\n"},
      {"GET", "/dashboard?flash=abc", 303, "/dashboard?flash=abc",
       "<a href=\"/dashboard?flash=abc\">See Other</a>.\n\n"},
      {"GET", "d", 302, "/a/b/d", "<a href=\"/a/b/d\">Found</a>.\n\n"},  // relative to the request path
      {"GET", "../x?y=1", 302, "/a/x?y=1", "<a href=\"/a/x?y=1\">Found</a>.\n\n"},
      {"GET", "./", 302, "/a/b/", "<a href=\"/a/b/\">Found</a>.\n\n"},
      {"GET", "/p/./q/../r", 302, "/p/r", "<a href=\"/p/r\">Found</a>.\n\n"},
      {"GET", "https://github.com/settings/apps/new?state=x&y=<z>", 302,
       "https://github.com/settings/apps/new?state=x&y=<z>",
       "<a href=\"https://github.com/settings/apps/new?state=x&amp;y=&lt;z&gt;\">Found</a>.\n\n"},
      {"GET", "//other.example/p", 302, "//other.example/p", "<a href=\"//other.example/p\">Found</a>.\n\n"},
      {"GET", "/caf\xc3\xa9", 302, "/caf%C3%A9", "<a href=\"/caf\xc3\xa9\">Found</a>.\n\n"},
      {"HEAD", "/dashboard", 302, "/dashboard", ""},
      {"POST", "/dashboard", 303, "/dashboard", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.url);
    Request r;
    r.method = tc.method;
    r.path = "/a/b/c";
    ResponseRecorder w;
    Redirect(w, r, tc.url, tc.status);
    EXPECT_EQ(w.Status(), tc.status);
    EXPECT_EQ(w.SentHeader().Get("Location"), tc.location);
    EXPECT_EQ(w.Body(), tc.body);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), tc.method == "POST" ? "" : "text/html; charset=utf-8");
  }

  // A preset Content-Type stays and no body is written.
  Request r;
  r.method = "GET";
  r.path = "/";
  ResponseRecorder w;
  w.Header().Set("Content-Type", "application/json");
  Redirect(w, r, "/x", 302);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "");
}

TEST(ReplyTest, JSONAnswerEndsWithLineFeed) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "text/html");
  WriteJSON(w, 409, R"({"decision":"Conflict"})");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{\"decision\":\"Conflict\"}\n");
}

TEST(RecorderTest, FirstStatusWinsAndHeadersFreezeWhenItIsWritten) {
  ResponseRecorder w;
  EXPECT_EQ(w.Status(), 200);
  w.Header().Set("X-Before", "1");
  w.WriteHeader(201);
  w.WriteHeader(500);
  w.Header().Set("X-After", "1");
  ASSERT_TRUE(w.Write("a"));
  EXPECT_EQ(w.Status(), 201);
  EXPECT_TRUE(w.SentHeader().Has("X-Before"));
  EXPECT_FALSE(w.SentHeader().Has("X-After"));

  ResponseRecorder implicit;
  ASSERT_TRUE(implicit.Write("body"));
  EXPECT_TRUE(implicit.WroteHeader());
  EXPECT_EQ(implicit.Status(), 200);

  ResponseRecorder no_content;
  no_content.WriteHeader(204);
  auto wrote = no_content.Write("x");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().Is(ErrBodyNotAllowed()));
  EXPECT_EQ(no_content.Body(), "");

  EXPECT_EQ(core::HTTPStatusText(413), "Request Entity Too Large");
  EXPECT_EQ(core::HTTPStatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(core::HTTPStatusText(299), "");
}

TEST(MediaTypeTest, ParsesLikeTheStandardParser) {
  struct Case {
    std::string in;
    std::string type;  // "" when an error is expected
    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"application/json", "application/json", {}, ""},
      {"Application/JSON; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}, ""},
      {"  application/json  ", "application/json", {}, ""},
      {"application/json;", "application/json", {}, ""},
      {"application/json; charset=utf-8;", "application/json", {{"charset", "utf-8"}}, ""},
      {"application/json; charset=\"utf-8\"", "application/json", {{"charset", "utf-8"}}, ""},
      {"application/vnd.api+json", "application/vnd.api+json", {}, ""},
      {"text", "text", {}, ""},
      {"a/b; x=1; x=1", "a/b", {{"x", "1"}}, ""},
      {"a/b; title*=UTF-8''%c2%a3%20rates", "a/b", {{"title", "\xc2\xa3 rates"}}, ""},
      {"a/b; name*0=foo; name*1=bar", "a/b", {{"name", "foobar"}}, ""},
      {"application/json; charset", "", {}, "mime: invalid media parameter"},
      {"application/json; charset=", "", {}, "mime: invalid media parameter"},
      {"a/b; ;", "", {}, "mime: invalid media parameter"},
      {"a/b; x=\"unterminated", "", {}, "mime: invalid media parameter"},
      {"a/b; x=1; x=2", "", {}, "mime: duplicate parameter name"},
      {"", "", {}, "mime: no media type"},
      {"application/", "", {}, "mime: expected token after slash"},
      {"application/json/x", "", {}, "mime: unexpected content after media subtype"},
      {"application json", "", {}, "mime: expected slash after first token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto mt = ParseMediaType(tc.in);
    if (!tc.error.empty()) {
      ASSERT_FALSE(mt);
      EXPECT_EQ(mt.error().Message(), tc.error);
      continue;
    }
    ASSERT_TRUE(mt) << mt.error().Message();
    EXPECT_EQ(mt->type, tc.type);
    EXPECT_EQ(mt->params.size(), tc.params.size());
    for (const auto& [k, v] : tc.params) EXPECT_EQ(mt->params[k], v) << k;
  }
}

TEST(QueryTest, ParsesPairsAndReportsBadOnes) {
  auto q = ParseQuery("a=1&b=x+y%2Bz&a=3&&flag&=v");
  EXPECT_FALSE(q.error);
  EXPECT_EQ(q.values.Get("a"), "1");
  EXPECT_EQ(q.values.All("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q.values.Get("b"), "x y+z");
  EXPECT_TRUE(q.values.Has("flag"));
  EXPECT_EQ(q.values.Get(""), "v");

  struct Bad {
    std::string in;
    std::string error;
    std::vector<std::string> kept;  // keys that still parse
  };
  const std::vector<Bad> bad = {
      {"x=%zz&y=2", "invalid URL escape \"%zz\"", {"y"}},
      {"x=%4", "invalid URL escape \"%4\"", {}},
      {"x=%", "invalid URL escape \"%\"", {}},
      {"a=1;b=2&c=3", "invalid semicolon separator in query", {"c"}},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.in);
    auto r = ParseQuery(tc.in);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.Message(), tc.error);
    EXPECT_EQ(r.values.size(), tc.kept.size());
    for (const auto& k : tc.kept) EXPECT_TRUE(r.values.Has(k)) << k;
  }

  EXPECT_EQ(*PathUnescape("/a%20b+c"), "/a b+c");
  EXPECT_FALSE(PathUnescape("/a%g0"));
}

TEST(PathTest, CleaningTable) {
  struct Case {
    std::string in;
    std::string clean;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"", ".", "/"},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"a", "a", "/a"},
      {"/a/./b", "/a/b", "/a/b"},
      {"/a/b/", "/a/b", "/a/b/"},
      {"/a/./", "/a", "/a/"},
      {"/a/..", "/", "/"},
      {"/a/../../b", "/b", "/b"},
      {"/a/b/../c", "/a/c", "/a/c"},
      {"/a/b/c/../../d/", "/a/d", "/a/d/"},
      {"a/b/../../../c", "../c", "/c"},
      {"a/../..", "..", "/"},
      {"/a//b///c", "/a/b/c", "/a/b/c"},
      {"/...", "/...", "/..."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(core::CleanPath(tc.in), tc.clean);
    EXPECT_EQ(CanonicalRequestPath(tc.in), tc.canonical);
  }
}

TEST(BodyTest, ReadBodyAppliesTheHandlersLimit) {
  Request r;
  r.SetBody(std::string(5, 'x'));
  EXPECT_EQ(r.content_length, 5);
  auto exact = r.ReadBody(5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "xxxxx");
  EXPECT_TRUE(r.ReadBody(5));  // repeatable
  auto over = r.ReadBody(4);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrBodyTooLarge()));

  // A copy with another context shares the same bytes.
  auto [ctx, cancel] = gw::Context::Background().WithCancel();
  Request copy = r.WithContext(ctx);
  EXPECT_EQ(copy.Body().data(), r.Body().data());
  cancel();
  EXPECT_TRUE(copy.context.Done());
  EXPECT_FALSE(r.context.Done());

  // Taking the body frees it for every copy: none keeps the bytes alive.
  EXPECT_EQ(copy.TakeBody(), "xxxxx");
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(copy.TakeBody(), "");
  EXPECT_EQ(Request().TakeBody(), "");

  Request capped;
  capped.SetBodyTooLarge("abc");
  auto c = capped.ReadBody(1u << 20);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrBodyTooLarge()));

  Request failed;
  failed.SetBodyError(Error::New("i/o timeout"), "ab");
  auto f = failed.ReadBody(10);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrBodyRead()));
  EXPECT_EQ(f.error().Message(), "failed to read request body: i/o timeout");
  // More than the limit arrived intact before the failure: too large wins.
  EXPECT_TRUE(failed.ReadBody(1).error().Is(ErrBodyTooLarge()));
}

}  // namespace
}  // namespace gw::transport

// Start-up: the command line, the wiring of PrepareServer and its error texts,
// and the end of RunServer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "gateway/server.hpp"
#include "gateway_fixtures.hpp"
#include "store/store.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::server_test {
namespace {

using testing::PermOf;
using testing::TempDir;
using testing::WriteFileText;
using Vars = std::map<std::string, std::string>;

// Builds environment maps by hand and feeds them to the start-up code, so the process's own
// environment plays no part. Preview and Default each give a complete map for one mode, and a test
// overrides just the variables it is about. PrepareServer then returns either a wired server or an
// error. The wiring tests pass requests straight to the router, while the two tests at the end run
// RunServer and look at how it fails. A test that gets a prepared server closes its store itself.
class ServerTest : public ::testing::Test {
 protected:
  Vars Preview(const Vars& extra = {}) const {
    Vars v{{"CORVANE_PREVIEW_MODE", "1"},
           {"CORVANE_STATE_DB_PATH", tmp_ / "data/state.db"},
           {"CORVANECTL_SECRET_PEPPER_FILE", tmp_ / "data/pepper"},
           {"CORVANE_HTTP_ADDR", "127.0.0.1:18999"}};
    for (auto& [k, val] : extra) {
      // The marker removes a default, which an empty value could not do because the variable would
      // still be in the map.
      if (val == "<unset>") {
        v.erase(k);
      } else {
        v[k] = val;
      }
    }
    return v;
  }
  // Each call writes the key file again, so the path in the map exists before PrepareServer reads
  // it. Here extra can only add or replace: "<unset>" would be stored as an ordinary value.
  Vars Default(const Vars& extra = {}) const {
    WriteFileText(tmp_ / "app.pem", fakes::SharedTestKeys().private_pkcs1_pem);
    Vars v{{"GITHUB_APP_ID", "12"},
           {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "app.pem"},
           {"CORVANE_STATE_DB_PATH", tmp_ / "db/state.db"},
           {"CORVANECTL_SECRET_PEPPER", "pepper"},
           {"PORT", "18998"}};
    for (auto& [k, val] : extra) v[k] = val;
    return v;
  }
  // Success becomes the text "<ok>", so one string comparison covers both outcomes, and the store
  // is closed before the next attempt.
  std::string PrepareError(const Vars& vars) {
    auto p = PrepareServer(Context::Background(), Env::FromMap(vars));
    if (p) {
      p->store->Close();
      return "<ok>";
    }
    return p.error().Message();
  }
  // GoogleTest makes a new fixture object for each test, so files written under this directory are
  // not shared between tests.
  TempDir tmp_;
};

TEST_F(ServerTest, CommandLine) {
  auto unknown = gateway::Run(Context::Background(), {"serve"}, stdout, stderr, Env::FromMap({}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown command \"serve\"");
  // The argument holds one real tab, while the expected text holds a backslash and a t: the
  // message quotes the name with control characters escaped.
  auto quoted = gateway::Run(Context::Background(), {"a\tb"}, stdout, stderr, Env::FromMap({}));
  EXPECT_EQ(quoted.error().Message(), "unknown command \"a\\tb\"");
  auto admin = gateway::Run(Context::Background(), {"admin"}, stdout, stderr, Env::FromMap({}));
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().Message(), "missing admin subcommand");
  // No argument runs the server, which here fails on its configuration.
  auto server = gateway::Run(Context::Background(), {}, stdout, stderr, Env::FromMap({}));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(),
            "invalid github app configuration: missing required environment variable GITHUB_APP_ID");
}

TEST_F(ServerTest, PreviewWiringAnswersTheAgentRoutes) {
  auto p = PrepareServer(Context::Background(), Env::FromMap(Preview()));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->banner, "corvane cloud service listening on http://127.0.0.1:18999/api/v1/submit");
  EXPECT_TRUE(p->config.preview_mode);
  auto health = p->github->CheckHealth(Context::Background());
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().Is(ErrGitHubAppNotConfigured()));

  auto request = [](std::string method, std::string path, std::string body = "") {
    transport::Request r;
    r.method = std::move(method);
    // The target is copied before path is moved from; in the opposite order it would be taken from
    // a moved-from string.
    r.target = path;
    r.path = std::move(path);
    r.host = "127.0.0.1";
    r.header.Set("Content-Type", "application/json");
    r.SetBody(std::move(body));
    return r;
  };
  auto serve = [&](std::string method, std::string path, std::string body = "") {
    transport::Request r = request(std::move(method), std::move(path), std::move(body));
    transport::ResponseRecorder w;
    p->router->ServeHTTP(w, r);
    return std::pair<int, std::string>(w.Status(), w.Body());
  };
  // The same server is live yet unhealthy, so the two probes must not share one answer.
  EXPECT_EQ(serve("GET", "/livez"), (std::pair<int, std::string>(200, "ok")));
  EXPECT_EQ(serve("GET", "/healthz"), (std::pair<int, std::string>(503, "unhealthy\n")));
  // The request carries no Authorization header, which gives 401 together with a JSON body naming
  // the decision.
  auto submit = serve("POST", "/api/v1/submit", R"({"operation":"write"})");
  EXPECT_EQ(submit.first, 401);
  EXPECT_NE(submit.second.find("\"decision\":\"Blocked\""), std::string::npos) << submit.second;
  // A submission refused on sight is answered on the event loop; /healthz and
  // anything else of the submit route go to the workers.
  EXPECT_TRUE(p->router->NeverBlocks(request("POST", "/api/v1/submit", R"({"operation":"write"})")));
  EXPECT_FALSE(p->router->NeverBlocks(request("GET", "/api/v1/submit")));
  EXPECT_FALSE(p->router->NeverBlocks(request("GET", "/healthz")));
  EXPECT_EQ(serve("GET", "/").first, 302);
  auto page = serve("GET", "/dashboard");
  EXPECT_EQ(page.first, 200);
  EXPECT_NE(page.second.find("<title>Velmora Dashboard</title>"), std::string::npos);
  // The dashboard path matches exactly; a trailing slash is a different, unknown path.
  EXPECT_EQ(serve("GET", "/dashboard/").first, 404);
  p->store->Close();
}

TEST_F(ServerTest, PreviewDataDirectoryIsOwnerOnly) {
  // With a umask of 0 the system strips no permission bits, so 0700 has to come from the code that
  // creates the directory. Under a umask of 022, for example, a request for 0777 would already
  // shrink to 0755. The umask belongs to the whole process, so it is restored before any assertion
  // can leave the test.
  mode_t old = ::umask(0);
  auto ok = PrepareServer(
      Context::Background(),
      Env::FromMap(Preview({{"CORVANECTL_SECRET_PEPPER_FILE", "<unset>"}, {"CORVANECTL_SECRET_PEPPER", "p"}})));
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(PermOf(tmp_ / "data"), 0700);
  ok->store->Close();
}

TEST_F(ServerTest, DefaultModeBuildsTheAppAdapter) {
  auto p = PrepareServer(Context::Background(), Env::FromMap(Default()));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->github->CheckHealth(Context::Background()));
  // PORT supplies just the number: 18998 without CORVANE_HTTP_ADDR is announced on 127.0.0.1.
  EXPECT_EQ(p->banner, "corvane cloud service listening on http://127.0.0.1:18998/api/v1/submit");
  p->store->Close();
}

TEST_F(ServerTest, StartUpErrorTexts) {
  WriteFileText(tmp_ / "junk.pem", "junk");
  // A regular file used as a parent directory makes file/state.db impossible to create.
  WriteFileText(tmp_ / "file", "x");
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix. The detail after it is left open.
  EXPECT_EQ(PrepareError(Default({{"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "junk.pem"}}))
                .rfind("invalid github app configuration: ", 0),
            0u);
  EXPECT_EQ(
      PrepareError(Default({{"CORVANE_ALLOWED_REPOS", "acme/*"}})).rfind("invalid repo admission configuration: ", 0),
      0u);
  EXPECT_EQ(PrepareError(Default({{"CORVANE_STATE_DB_PATH", tmp_ / "file/state.db"}}))
                .rfind("invalid sqlite state configuration: ", 0),
            0u);
  // A broken App key in preview mode is not fatal.
  EXPECT_EQ(PrepareError(Preview({{"GITHUB_APP_ID", "5"}, {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "junk.pem"}})),
            "<ok>");
}

TEST_F(ServerTest, PreviewModeRefusesTheRootAsDataDirectory) {
  // A parent of "/" and a bare file name with no directory part get the same refusal. It carries
  // the app configuration prefix, not the sqlite one used when the database cannot be opened.
  EXPECT_EQ(PrepareError(Preview({{"CORVANE_STATE_DB_PATH", "/state.db"}})),
            "invalid github app configuration: CORVANE_STATE_DB_PATH must include a data directory");
  EXPECT_EQ(PrepareError(Preview({{"CORVANE_STATE_DB_PATH", "state.db"}})),
            "invalid github app configuration: CORVANE_STATE_DB_PATH must include a data directory");
}

// A port held by this test so the server cannot listen on it.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it chose.
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      // Fatal assertions return from the function and cannot be used in a constructor, so the
      // failure is recorded this way.
      ADD_FAILURE() << "cannot hold a loopback port";
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing frees the port, so the object has to outlive the RunServer call that is meant to
  // collide with it.
  ~HeldPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ServerTest, ListenerFailureEndsWithServerStopped) {
  HeldPort held;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The background context is never cancelled, so it is the occupied port that makes RunServer
  // return.
  auto st = RunServer(Context::Background(),
                      Env::FromMap(Preview({{"CORVANE_HTTP_ADDR", "127.0.0.1:" + std::to_string(held.Port())}})), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("server stopped: ", 0), 0u) << st.error().Message();
  // A stream that was just written needs a reposition before it is read, and the banner sits at
  // the start.
  std::fseek(out, 0, SEEK_SET);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  // The whole output is compared: the banner appears once, with its newline, even though listening
  // failed.
  EXPECT_EQ(std::string(buf, n),
            "corvane cloud service listening on http://127.0.0.1:" + std::to_string(held.Port()) + "/api/v1/submit\n");
}

TEST_F(ServerTest, BannerWriteFailure) {
  // A stream opened for reading rejects writes, which makes the banner fail without a full disk or
  // closed descriptor. RunServer must return that error instead of going on to serve.
  std::FILE* readonly = std::fopen("/dev/null", "r");
  ASSERT_NE(readonly, nullptr);
  auto st = RunServer(Context::Background(), Env::FromMap(Preview()), readonly);
  std::fclose(readonly);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("write startup banner: ", 0), 0u) << st.error().Message();
}

}  // namespace
}  // namespace gw::gateway::server_test

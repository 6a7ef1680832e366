#pragma once
// The whole gateway started as the executable starts it, in preview mode, with
// the App swapped in against the fake GitHub and one runner key issued, and
// submissions over real HTTP.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "evidence/render.hpp"
#include "gateway/server.hpp"
#include "gateway_fixtures.hpp"
#include "github/adapter.hpp"
#include "store/store.hpp"
#include "support/fake_github.hpp"
#include "support/loopback.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::e2e {

using gw::testing::FreeLoopbackPort;
using testing::TempDir;
using Json = nlohmann::json;

inline constexpr std::string_view kRepo = "acme/widgets";
inline constexpr std::string_view kPolicyText = "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n";

struct Answer {
  int status = 0;
  Json body;
  std::string raw;
};

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() = default;
  // With a fake GitHub set up otherwise (how it keeps connections, for one).
  explicit EndToEndTest(fakes::FakeGitHub::Options fake_options) : fake_(std::move(fake_options)) {}

  void SetUp() override {
    fake_.Install(kRepo);
    head_ = fake_.SeedBranch(
        kRepo, "main",
        {{".github/corvane.yaml", std::string(kPolicyText)}, {"README.md", "hello\n"}, {"docs/guide.md", "guide\n"}});

    ASSERT_NO_FATAL_FAILURE(StartGateway());

    // A runner key issued into the store, as the admin subcommand does, then
    // picked up by reloading the authorizer.
    auto token = CreateScopedSubmitAPIKey(ctx_, ApiKeyStateStoreFor(server_->store).get(),
                                          server_->authorizer->Pepper(), kRepo, {"main"}, "e2e");
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
    ASSERT_TRUE(server_->authorizer->Reload(ctx_));
  }

  // Start-up as the executable does it, in preview mode with no App yet; then
  // the App arrives as the manifest flow would deliver it, swapped in while
  // the server runs.
  void StartGateway() {
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = FreeLoopbackPort();
      ASSERT_NE(port_, 0);
      std::map<std::string, std::string> vars = {{"CORVANE_PREVIEW_MODE", "1"},
                                                 {"CORVANE_STATE_DB_PATH", tmp_ / "data/state.db"},
                                                 {"CORVANECTL_SECRET_PEPPER_FILE", tmp_ / "data/pepper"},
                                                 {"CORVANE_HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                                 {"CORVANE_ALLOWED_REPOS", std::string(kRepo)}};
      for (const auto& [name, value] : extra_env_) vars[name] = value;  // extra_env_ wins
      // Every App adapter built from configuration talks to the fake.
      PrepareServerOptions options;
      options.github.api_base = fake_.BaseURL();
      options.dashboard_now = dashboard_now_;
      auto p = PrepareServer(ctx_, Env::FromMap(std::move(vars)), options);
      ASSERT_TRUE(p) << p.error().Message();
      if (auto st = p->server->Start(); !st) {  // the port was taken meanwhile
        p->store->Close();
        continue;
      }
      server_ = std::make_unique<PreparedServer>(std::move(*p));
    }
    ASSERT_TRUE(server_) << "no free port";
    ASSERT_EQ(server_->server->Port(), port_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
    if (!preset_app_) return;

    // Still unconfigured: health says so over HTTP.
    auto health = client_->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);

    github::ClientOptions o;
    o.api_base = fake_.BaseURL();
    o.limits = app_limits_;
    auto app = github::NewGitHubAppAdapter(fake_.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
    ASSERT_TRUE(app) << app.error().Message();
    server_->github->Set(*app);
    health = client_->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }

  void StopGateway() {
    client_.reset();
    if (server_) {
      server_->server->Close();
      server_->store->Close();
      server_.reset();
    }
  }

  void TearDown() override { StopGateway(); }

  Json Intent(std::string path, const std::string& payload, const std::string& snapshot = "") const {
    return Json{{"operation", "write"},
                {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},
                {"snapshot_hash", snapshot.empty() ? head_ : snapshot},
                {"file_path", std::move(path)},
                {"source_state", "absent"},
                {"payload", gocompat::EncodeBase64Std(payload)},
                {"agent_message", "add a page"}};
  }

  Answer Submit(const Json& intent, std::string authorization = "<token>", const std::string& idempotency_key = "") {
    httplib::Headers headers;
    if (authorization == "<token>") authorization = "Bearer " + token_;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    if (!idempotency_key.empty()) headers.emplace("X-Idempotency-Key", idempotency_key);
    auto res = client_->Post("/api/v1/submit", headers, intent.dump(), "application/json");
    Answer a;
    if (!res) {
      ADD_FAILURE() << "submit failed: " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.raw = res->body;
    a.body = Json::parse(res->body, nullptr, false);
    EXPECT_FALSE(a.body.is_discarded()) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    return a;
  }

  size_t Writes() const {
    return fake_.CallCount(fakes::Route::CreateBlob) + fake_.CallCount(fakes::Route::CreateTree) +
           fake_.CallCount(fakes::Route::CreateCommit) + fake_.CallCount(fakes::Route::CreateRef) +
           fake_.CallCount(fakes::Route::UpdateRef) + fake_.CallCount(fakes::Route::CreatePull) +
           fake_.CallCount(fakes::Route::UpdatePull);
  }

  fakes::FakeGitHub fake_;
  // More variables for start-up, over the defaults above; set before SetUp runs.
  // The bounds of the App adapter's GitHub calls.
  github::CallLimits app_limits_;
  std::map<std::string, std::string> extra_env_;
  // Whether StartGateway swaps the fake's App in by hand; otherwise the App is
  // whatever the configuration gives.
  bool preset_app_ = true;
  // The dashboard's clock; absent: the wall clock.
  std::function<core::UTCTime()> dashboard_now_;
  TempDir tmp_;
  Context ctx_ = Context::Background();
  std::string head_;
  uint16_t port_ = 0;
  std::unique_ptr<PreparedServer> server_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

}  // namespace gw::gateway::e2e

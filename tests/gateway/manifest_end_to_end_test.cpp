// The GitHub App created through the manifest flow, in the running gateway:
// completed against the fake GitHub's conversion endpoint, swapped in without a
// restart, kept across one, and reset back to the environment's App or to none;
// no App made while one is configured; then the same through the dashboard's
// routes over HTTP, with the single-use state and reset nonce that guard them.

#include <atomic>
#include <filesystem>

#include "end_to_end_fixture.hpp"
#include "gateway/github_app_manifest.hpp"
#include "support/fake_github.hpp"

namespace gw::gateway::e2e::manifest_end_to_end_test {
namespace {

using fakes::Route;
using testing::ReadFileText;
using testing::WriteFileText;

constexpr int64_t kEnvAppID = 77;

// The App id (iss) of the JWT a call was signed with; 0 when it carried none.
int64_t JWTIssuer(const fakes::RecordedCall& call) {
  std::string auth = call.Header("Authorization");
  auto first = auth.find('.');
  auto second = auth.find('.', first + 1);
  if (auth.rfind("Bearer ", 0) != 0 || first == std::string::npos || second == std::string::npos) return 0;
  std::string claims = auth.substr(first + 1, second - first - 1);
  for (char& c : claims) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (claims.size() % 4 != 0) claims += '=';
  auto decoded = gocompat::DecodeBase64Strict(claims);
  if (!decoded) return 0;
  auto j = Json::parse(*decoded, nullptr, false);
  if (!j.is_object() || !j.contains("iss")) return 0;
  if (j["iss"].is_string()) return std::stoll(j["iss"].get<std::string>());
  return j["iss"].get<int64_t>();
}

class ManifestEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    preset_app_ = false;
    EndToEndTest::SetUp();
  }

  std::string Data() const { return tmp_ / "data"; }
  std::string KeyPath() const { return Data() + "/github-app.pem"; }
  std::string ConfigPath() const { return Data() + "/github-app-config.json"; }

  // GitHub's answer for the App the fake acts as.
  void OfferApp(const std::string& code) {
    fake_.SetManifestConversion(code, Json{{"id", fake_.AppID()},
                                           {"name", "Pellworth Gateway v1.3"},
                                           {"slug", "pellworth-gateway"},
                                           {"pem", fakes::SharedTestKeys().private_pkcs1_pem},
                                           {"webhook_secret", "whsec-e2e"},
                                           {"client_secret", "client-secret-e2e"}});
  }

  int Healthz() {
    auto res = client_->Get("/healthz");
    EXPECT_TRUE(res);
    return res ? res->status : 0;
  }

  // The App ids that signed the JWTs of the calls since the last ClearCalls.
  std::set<int64_t> SigningApps() const {
    std::set<int64_t> ids;
    for (const auto& call : fake_.Calls()) {
      if (int64_t id = JWTIssuer(call); id != 0) ids.insert(id);
    }
    return ids;
  }
};

TEST_F(ManifestEndToEndTest, CompletedAppServesAtOnceAndAfterARestart) {
  ASSERT_TRUE(server_->manifest_completer);
  EXPECT_EQ(Healthz(), 503);
  Answer refused = Submit(Intent("docs/before.md", "no App yet\n"));
  EXPECT_NE(refused.status, 200);
  EXPECT_EQ(Writes(), 0u);

  OfferApp("code-1");
  auto done = server_->manifest_completer->CompleteGitHubAppManifest(ctx_, "code-1");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->app_id, fake_.AppID());
  EXPECT_EQ(Healthz(), 200);

  fake_.ClearCalls();
  Answer admitted = Submit(Intent("docs/after.md", "made by the new App\n"));
  EXPECT_EQ(admitted.status, 200) << admitted.raw;
  EXPECT_EQ(admitted.body["decision"], "Admitted");
  EXPECT_EQ(SigningApps(), std::set<int64_t>{fake_.AppID()});

  // The stored App is what the next start-up acts as.
  StopGateway();
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  EXPECT_EQ(Healthz(), 200);
  head_ = *fake_.BranchHead(kRepo, "main");
  fake_.ClearCalls();
  Answer restarted = Submit(Intent("docs/restarted.md", "after a restart\n"));
  EXPECT_EQ(restarted.status, 200) << restarted.raw;
  EXPECT_EQ(SigningApps(), std::set<int64_t>{fake_.AppID()});

  // A second completion is refused and changes neither file.
  const std::string key = ReadFileText(KeyPath());
  const std::string config = ReadFileText(ConfigPath());
  OfferApp("code-2");
  auto again = server_->manifest_completer->CompleteGitHubAppManifest(ctx_, "code-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "preview github app pem already exists");
  EXPECT_EQ(ReadFileText(KeyPath()), key);
  EXPECT_EQ(ReadFileText(ConfigPath()), config);
  for (const auto& e : std::filesystem::directory_iterator(Data())) {
    std::string text = ReadFileText(e.path());
    EXPECT_EQ(text.find("whsec-e2e"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("client-secret-e2e"), std::string::npos) << e.path();
  }

  // Reset without an App in the environment: back to none.
  auto reset = server_->manifest_completer->ResetGitHubAppManifest(ctx_);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
  EXPECT_EQ(Healthz(), 503);
}

class ManifestWithEnvironmentAppTest : public ManifestEndToEndTest {
 protected:
  void SetUp() override {
    const std::string key = tmp_ / "env-app.pem";
    WriteFileText(key, fakes::OtherTestKeys().private_pkcs1_pem, 0600);
    extra_env_ = {{"GITHUB_APP_ID", std::to_string(kEnvAppID)}, {"GITHUB_APP_PRIVATE_KEY_PATH", key}};
    // An App the manifest flow stored before the environment named one.
    ASSERT_TRUE(StorePreviewGitHubAppManifestConfig(
        Data(), core::UTCTime(std::chrono::seconds(1'700'000'000)),
        {fake_.AppID(), "Earlier", "earlier", fakes::SharedTestKeys().private_pkcs1_pem}));
    ManifestEndToEndTest::SetUp();
  }
};

TEST_F(ManifestWithEnvironmentAppTest, TheEnvironmentsAppServesAndNoAppIsMadeOverIt) {
  // The environment's App wins over the stored one. It is one the fake does
  // not know: its calls are refused, but they show which App signed them.
  EXPECT_EQ(Healthz(), 200);
  fake_.ClearCalls();
  EXPECT_NE(Submit(Intent("docs/env.md", "as the environment's App\n")).status, 200);
  EXPECT_EQ(SigningApps(), std::set<int64_t>{kEnvAppID});

  // No code is exchanged while an App is stored, nor while the environment
  // names one: GitHub would make an App the gateway never acts as.
  OfferApp("code-1");
  fake_.ClearCalls();
  auto over_stored = server_->manifest_completer->CompleteGitHubAppManifest(ctx_, "code-1");
  ASSERT_FALSE(over_stored);
  EXPECT_EQ(over_stored.error().Message(), "preview github app pem already exists");

  ASSERT_TRUE(server_->manifest_completer->ResetGitHubAppManifest(ctx_));
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
  auto over_environment = server_->manifest_completer->CompleteGitHubAppManifest(ctx_, "code-1");
  ASSERT_FALSE(over_environment);
  EXPECT_EQ(over_environment.error().Message(), "github app is already configured in the environment");
  EXPECT_EQ(fake_.CallCount(Route::ManifestConversion), 0u);
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));

  EXPECT_EQ(Healthz(), 200);
  fake_.ClearCalls();
  EXPECT_NE(Submit(Intent("docs/env-again.md", "as the environment's App again\n")).status, 200);
  EXPECT_EQ(SigningApps(), std::set<int64_t>{kEnvAppID});
}

// The dashboard's routes over HTTP, with a clock the test moves.
class ManifestOverHTTPTest : public ManifestEndToEndTest {
 protected:
  void SetUp() override {
    dashboard_now_ = [this] { return base_ + std::chrono::minutes(minutes_.load()); };
    ManifestEndToEndTest::SetUp();
  }

  httplib::Headers SameOrigin() const { return {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}; }

  // A manifest state, issued by the start post as the operator's browser sends it.
  std::string StartState() {
    auto res = client_->Post("/dashboard/github-app/manifest/start", SameOrigin(), "target_kind=personal",
                             "application/x-www-form-urlencoded");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 300);
    auto state = e2e::FirstGroup(res->body, R"re(/settings/apps/new\?state=([A-Za-z0-9_-]+)")re");
    EXPECT_TRUE(state) << res->body.substr(0, 600);
    return state.value_or("");
  }
  // GitHub's redirect of the browser back to the callback.
  httplib::Result Callback(const std::string& query) {
    return client_->Get("/dashboard/github-app/manifest/callback?" + query);
  }
  // The reset nonce that every render of the page issues.
  std::string ResetNonce() {
    auto page = client_->Get("/dashboard");
    EXPECT_TRUE(page);
    if (!page) return "";
    auto nonce = e2e::FirstGroup(page->body, R"re(name="github_app_manifest_reset_nonce" value="([^"]+)")re");
    EXPECT_TRUE(nonce);
    return nonce.value_or("");
  }
  httplib::Result Reset(const std::string& nonce) {
    return client_->Post("/dashboard/github-app/manifest/reset", SameOrigin(),
                         "confirm_reset=1&github_app_manifest_reset_nonce=" + nonce,
                         "application/x-www-form-urlencoded");
  }
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Data())) {
      std::string name = e.path().filename();
      if (name.rfind("github-app", 0) == 0) names.push_back(name + "=" + ReadFileText(e.path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const core::UTCTime base_ = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::atomic<int> minutes_{0};
};

TEST_F(ManifestOverHTTPTest, CallbackSwapsTheAppInAndResetTakesItOut) {
  ASSERT_EQ(Healthz(), 503);
  std::string state = StartState();
  std::string second_tab = StartState();
  OfferApp("code-1");
  auto done = Callback("code=code-1&state=" + state);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 303) << done->body.substr(0, 300);
  EXPECT_EQ(done->get_header_value("Location"), "/dashboard?github_app_manifest=created#github-app-setup");

  EXPECT_EQ(Healthz(), 200);
  fake_.ClearCalls();
  Answer admitted = Submit(Intent("docs/via-dashboard.md", "made by the App the dashboard created\n"));
  EXPECT_EQ(admitted.status, 200) << admitted.raw;
  EXPECT_EQ(SigningApps(), std::set<int64_t>{fake_.AppID()});

  // The readiness API sees the stored App.
  auto status = client_->Get("/dashboard/api/status?refresh=1");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("github_app_private_key":{"state":"ok")"), std::string::npos)
      << status->body.substr(0, 600);

  // While it is stored no other App is made: a start is refused, and so is a
  // callback from a start made before, without asking GitHub.
  const std::string kStored =
      "A GitHub App is already stored for this Gateway. Reset the local GitHub App setup before creating another one.";
  auto start = client_->Post("/dashboard/github-app/manifest/start", SameOrigin(), "target_kind=personal",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 409);
  EXPECT_NE(start->body.find(kStored), std::string::npos);
  OfferApp("code-2");
  fake_.ClearCalls();
  auto late = Callback("code=code-2&state=" + second_tab);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  EXPECT_NE(late->body.find(kStored), std::string::npos);
  EXPECT_EQ(fake_.CallCount(Route::ManifestConversion), 0u);

  auto reset = Reset(ResetNonce());
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->status, 303) << reset->body.substr(0, 300);
  EXPECT_EQ(reset->get_header_value("Location"), "/dashboard?github_app_manifest=reset#github-app-setup");
  EXPECT_EQ(DataFiles(), std::vector<std::string>{});
  EXPECT_EQ(Healthz(), 503);
  fake_.ClearCalls();
  EXPECT_NE(Submit(Intent("docs/after-reset.md", "no App any more\n")).status, 200);
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(ManifestOverHTTPTest, SpentExpiredOrMissingTokensChangeNothing) {
  const std::string kStateRefused = "GitHub App manifest setup state was missing or expired. Start the setup again.";
  const std::string kNonceRefused =
      "Local GitHub App reset request expired or was already used. Start again from the dashboard.";
  OfferApp("code-1");

  // Callbacks whose state does not hold: no exchange with GitHub, no file.
  std::string used = StartState();
  fake_.InjectFaultNext(Route::ManifestConversion, [] {
    fakes::Fault f;
    f.status = 500;
    return f;
  }());
  auto failed = Callback("code=code-1&state=" + used);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_NE(failed->body.find("GitHub App manifest setup could not be completed. Try again or use manual setup."),
            std::string::npos);
  std::string expired = StartState();
  minutes_ += 61;
  struct Case {
    std::string what, query;
  } callbacks[] = {
      {"no state", "code=code-1"},
      {"unknown state", "code=code-1&state=AAAAAAAAAAAAAAAAAAAAAA"},
      {"expired state", "code=code-1&state=" + expired},
      {"state spent by a failed completion", "code=code-1&state=" + used},
  };
  fake_.ClearCalls();
  for (const auto& c : callbacks) {
    SCOPED_TRACE(c.what);
    auto res = Callback(c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find(kStateRefused), std::string::npos) << res->body.substr(0, 300);
  }
  EXPECT_EQ(fake_.CallCount(Route::ManifestConversion), 0u);
  EXPECT_EQ(DataFiles(), std::vector<std::string>{});
  EXPECT_EQ(Healthz(), 503);

  // A stored App (the page offers its reset only then), one reset, the App
  // stored again, and reset posts whose nonce does not hold: both files stay.
  auto complete = [&] {
    auto done = Callback("code=code-1&state=" + StartState());
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, 303);
  };
  ASSERT_NO_FATAL_FAILURE(complete());
  std::string spent = ResetNonce();
  ASSERT_EQ(Reset(spent)->status, 303);
  ASSERT_NO_FATAL_FAILURE(complete());
  const auto stored = DataFiles();
  ASSERT_EQ(stored.size(), 2u);
  std::string stale = ResetNonce();
  minutes_ += 31;
  struct ResetCase {
    std::string what, nonce;
  } resets[] = {
      {"no nonce", ""},
      {"unknown nonce", "AAAAAAAAAAAAAAAAAAAAAA"},
      {"expired nonce", stale},
      {"spent nonce", spent},
  };
  for (const auto& c : resets) {
    SCOPED_TRACE(c.what);
    auto res = Reset(c.nonce);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find(kNonceRefused), std::string::npos) << res->body.substr(0, 300);
    EXPECT_EQ(DataFiles(), stored);
    EXPECT_EQ(Healthz(), 200);
  }
}

}  // namespace
}  // namespace gw::gateway::e2e::manifest_end_to_end_test

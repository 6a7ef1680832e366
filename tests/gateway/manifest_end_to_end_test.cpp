// The GitHub App created through the manifest flow, in the running gateway:
// completed against the fake GitHub's conversion endpoint, swapped in without a
// restart, kept across one, and reset back to the environment's App or to none.

#include <filesystem>

#include "end_to_end_fixture.hpp"
#include "support/fake_github.hpp"

namespace gw::gateway::e2e {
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
    fake_.SetManifestConversion(code, Json{{"id", fake_.app_id()},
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
  EXPECT_EQ(done->app_id, fake_.app_id());
  EXPECT_EQ(Healthz(), 200);

  fake_.ClearCalls();
  Answer admitted = Submit(Intent("docs/after.md", "made by the new App\n"));
  EXPECT_EQ(admitted.status, 200) << admitted.raw;
  EXPECT_EQ(admitted.body["decision"], "Admitted");
  EXPECT_EQ(SigningApps(), std::set<int64_t>{fake_.app_id()});

  // The stored App is what the next start-up acts as.
  StopGateway();
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  EXPECT_EQ(Healthz(), 200);
  head_ = *fake_.BranchHead(kRepo, "main");
  fake_.ClearCalls();
  Answer restarted = Submit(Intent("docs/restarted.md", "after a restart\n"));
  EXPECT_EQ(restarted.status, 200) << restarted.raw;
  EXPECT_EQ(SigningApps(), std::set<int64_t>{fake_.app_id()});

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
    ManifestEndToEndTest::SetUp();
  }
};

TEST_F(ManifestWithEnvironmentAppTest, ResetFallsBackToTheEnvironmentsApp) {
  // The environment's App is one the fake does not know: its calls are
  // refused, but they show which App signed them.
  EXPECT_EQ(Healthz(), 200);
  fake_.ClearCalls();
  EXPECT_NE(Submit(Intent("docs/env.md", "as the environment's App\n")).status, 200);
  EXPECT_EQ(SigningApps(), std::set<int64_t>{kEnvAppID});

  OfferApp("code-1");
  ASSERT_TRUE(server_->manifest_completer->CompleteGitHubAppManifest(ctx_, "code-1"));
  fake_.ClearCalls();
  Answer admitted = Submit(Intent("docs/manifest.md", "as the manifest App\n"));
  EXPECT_EQ(admitted.status, 200) << admitted.raw;
  EXPECT_EQ(SigningApps(), std::set<int64_t>{fake_.app_id()});

  ASSERT_TRUE(server_->manifest_completer->ResetGitHubAppManifest(ctx_));
  EXPECT_EQ(Healthz(), 200);
  fake_.ClearCalls();
  head_ = *fake_.BranchHead(kRepo, "main");
  EXPECT_NE(Submit(Intent("docs/env-again.md", "as the environment's App again\n")).status, 200);
  EXPECT_EQ(SigningApps(), std::set<int64_t>{kEnvAppID});
}

}  // namespace
}  // namespace gw::gateway::e2e

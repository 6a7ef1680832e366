// Which GitHub App the gateway acts as: default mode, the preview environment,
// the App stored in the data directory, and their order of precedence.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gateway/github_app_config.hpp"
#include "gateway_fixtures.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::github_app_config_test {
namespace {

using testing::TempDir;
using testing::WriteFileText;
using Vars = std::map<std::string, std::string>;

ResolvedGitHubAppConfig Config(int64_t id, std::string key, bool id_ok, bool key_ok, bool present = false,
                               bool invalid = false) {
  return ResolvedGitHubAppConfig{id, std::move(key), id_ok, key_ok, present, invalid};
}

class AppConfigTest : public ::testing::Test {
 protected:
  std::string Data() const { return tmp_ / "data"; }
  std::string StoredKey() const { return Data() + "/github-app.pem"; }
  std::string StoredConfig() const { return Data() + "/github-app-config.json"; }
  std::string EnvKey() const { return tmp_ / "env.pem"; }
  const std::string& Pem() const { return fakes::SharedTestKeys().private_pkcs1_pem; }

  void StoreApp(std::string_view config_json, std::string_view pem) {
    if (!config_json.empty()) WriteFileText(StoredConfig(), std::string(config_json), 0600);
    if (!pem.empty()) WriteFileText(StoredKey(), std::string(pem), 0600);
  }
  Env PreviewEnv(const Vars& extra = {}) const {
    Vars v{{"CORVANE_STATE_DB_PATH", Data() + "/state.db"}};
    for (auto& [k, val] : extra) v[k] = val;
    return Env::FromMap(v);
  }
  Result<ResolvedGitHubAppConfig> Resolve(const Vars& extra = {}) const {
    return ResolveGitHubAppConfigFromEnv(PreviewEnv(extra), true);
  }

  TempDir tmp_;
};

TEST_F(AppConfigTest, DefaultModeTakesTheEnvironmentWithoutReadingTheKey) {
  WriteFileText(EnvKey(), "not a key");
  auto cfg = ResolveGitHubAppConfigFromEnv(
      Env::FromMap({{"GITHUB_APP_ID", " 77 "}, {"GITHUB_APP_PRIVATE_KEY_PATH", EnvKey()}}), false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, Config(77, EnvKey(), true, true));
  EXPECT_TRUE(cfg->Usable());
  // The key is examined only when the adapter is built.
  auto adapter = NewGitHubAdapterFromConfig(*cfg);
  EXPECT_FALSE(adapter);
}

TEST_F(AppConfigTest, AdapterConstruction) {
  auto unusable = NewGitHubAdapterFromConfig(Config(5, "", true, false));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Message(), "github app is not configured");

  std::string gone = tmp_ / "gone.pem";
  auto unreadable = NewGitHubAdapterFromConfig(Config(5, gone, true, true));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(),
            "read GITHUB_APP_PRIVATE_KEY_PATH: open " + gone + ": no such file or directory");

  WriteFileText(EnvKey(), Pem());
  auto built = NewGitHubAdapterFromConfig(Config(5, EnvKey(), true, true));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_TRUE((*built)->CheckHealth(Context::Background()));
}

TEST_F(AppConfigTest, PreviewManualConfiguration) {
  WriteFileText(EnvKey(), Pem());
  WriteFileText(tmp_ / "junk.pem", "junk");
  struct Case {
    Vars vars;
    ResolvedGitHubAppConfig want;
  };
  const Case cases[] = {
      {{}, Config(0, "", false, false)},
      {{{"GITHUB_APP_PRIVATE_KEY_PATH", EnvKey()}}, Config(0, "", false, false)},
      {{{"GITHUB_APP_ID", "9"}}, Config(9, "", true, false)},
      {{{"GITHUB_APP_ID", "9"}, {"GITHUB_APP_PRIVATE_KEY_PATH", EnvKey()}}, Config(9, EnvKey(), true, true)},
      {{{"GITHUB_APP_ID", "9"}, {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "junk.pem"}},
       Config(9, tmp_ / "junk.pem", true, false)},
      {{{"GITHUB_APP_ID", "9"}, {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "none.pem"}},
       Config(9, tmp_ / "none.pem", true, false)},
      {{{"GITHUB_APP_ID", "abc"}, {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "junk.pem"}},
       Config(0, tmp_ / "junk.pem", false, true)},
      {{{"GITHUB_APP_ID", "0"}, {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "none.pem"}},
       Config(0, tmp_ / "none.pem", false, false)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePreviewManualGitHubAppConfig(Env::FromMap(c.vars)), c.want) << ::testing::PrintToString(c.vars);
  }
}

TEST_F(AppConfigTest, PreviewStoredAppStates) {
  struct Case {
    std::string name;
    std::string config_json;
    bool valid_key;
    bool junk_key;
    ResolvedGitHubAppConfig want;
  };
  const std::string key = Data() + "/github-app.pem";
  const Case cases[] = {
      {"none", "", false, false, Config(0, key, false, false)},
      {"key without config", "", true, false, Config(0, key, false, false, true, true)},
      {"usable", R"({"app_id": 321, "app_name": "Gw", "created_at": "x", "source": "manifest", "extra": [1]})", true,
       false, Config(321, key, true, true, true, false)},
      {"keys matched without case", R"({"APP_ID": 5})", true, false, Config(5, key, true, true, true, false)},
      {"app_id zero", R"({"app_id": 0})", true, false, Config(0, key, false, false, true, true)},
      {"app_id negative", R"({"app_id": -4})", true, false, Config(0, key, false, false, true, true)},
      {"app_id as text", R"({"app_id": "5"})", true, false, Config(0, key, false, false, true, true)},
      {"app_id fraction", R"({"app_id": 5.5})", true, false, Config(0, key, false, false, true, true)},
      {"name not text", R"({"app_id": 5, "app_name": 7})", true, false, Config(0, key, false, false, true, true)},
      {"not json", "{app_id: 5", true, false, Config(0, key, false, false, true, true)},
      {"config without key", R"({"app_id": 5})", false, false, Config(5, key, true, false, true, true)},
      {"key does not parse", R"({"app_id": 5})", false, true, Config(5, key, true, false, true, true)},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Data());
    std::filesystem::create_directories(Data());
    StoreApp(c.config_json, c.valid_key ? Pem() : (c.junk_key ? "junk" : ""));
    auto got = ResolvePreviewManifestGitHubAppConfig(PreviewEnv());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(AppConfigTest, UnreadableStoredConfigIsPresentAndInvalid) {
  std::filesystem::create_directories(StoredConfig());  // a directory cannot be read as a file
  auto got = ResolvePreviewManifestGitHubAppConfig(PreviewEnv());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ManifestPresent);
  EXPECT_TRUE(got->ManifestInvalid);
  EXPECT_FALSE(got->IDConfigured);
}

TEST_F(AppConfigTest, EnvironmentAppWinsAndTheStatusShowsABrokenStoredApp) {
  WriteFileText(EnvKey(), Pem());
  StoreApp("", Pem());  // key without config: broken
  auto got = Resolve({{"GITHUB_APP_ID", "11"}, {"GITHUB_APP_PRIVATE_KEY_PATH", EnvKey()}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Config(11, EnvKey(), true, true, true, true));
}

TEST_F(AppConfigTest, StoredAppWinsOverAPartialEnvironment) {
  StoreApp(R"({"app_id": 42})", Pem());
  auto usable = Resolve({{"GITHUB_APP_ID", "11"}});
  ASSERT_TRUE(usable);
  EXPECT_EQ(*usable, Config(42, StoredKey(), true, true, true, false));

  std::filesystem::remove(StoredKey());
  auto broken = Resolve({{"GITHUB_APP_ID", "11"}});
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, Config(42, StoredKey(), true, false, true, true));
}

TEST_F(AppConfigTest, PartialEnvironmentWithoutStoredApp) {
  auto got = Resolve({{"GITHUB_APP_ID", "11"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Config(11, "", true, false));
  auto nothing = Resolve({{"GITHUB_APP_PRIVATE_KEY_PATH", EnvKey()}});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, Config(0, "", false, false));
}

TEST_F(AppConfigTest, DataDirectoryRules) {
  struct Case {
    std::string db_path;
    std::string want;
  };
  const Case cases[] = {
      {"state.db", "CORVANE_STATE_DB_PATH must include a data directory"},
      {"./state.db", "CORVANE_STATE_DB_PATH must include a data directory"},
      {"a/../state.db", "CORVANE_STATE_DB_PATH must include a data directory"},
      {"/state.db", "CORVANE_STATE_DB_PATH must include a data directory"},
      {"//state.db", "CORVANE_STATE_DB_PATH must include a data directory"},
      {" .data/state.db ", ".data"},
      {"/var/lib/gw/./state.db", "/var/lib/gw"},
  };
  for (const auto& c : cases) {
    auto got = PreviewDataDirFromEnv(Env::FromMap({{"CORVANE_STATE_DB_PATH", c.db_path}}));
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.db_path;
  }
  auto missing = PreviewDataDirFromEnv(Env::FromMap({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing required environment variable CORVANE_STATE_DB_PATH");
}

TEST_F(AppConfigTest, BareDatabaseFileNameInPreviewMode) {
  Vars bare{{"CORVANE_STATE_DB_PATH", "state.db"}};
  auto failed = ResolveGitHubAppConfigFromEnv(Env::FromMap(bare), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "CORVANE_STATE_DB_PATH must include a data directory");

  WriteFileText(EnvKey(), Pem());
  bare["GITHUB_APP_ID"] = "3";
  bare["GITHUB_APP_PRIVATE_KEY_PATH"] = EnvKey();
  auto ok = ResolveGitHubAppConfigFromEnv(Env::FromMap(bare), true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Config(3, EnvKey(), true, true, false, false));
}

}  // namespace
}  // namespace gw::gateway::github_app_config_test

// The manifest completer against the fake GitHub's conversion endpoint: what it
// sends, what it stores and how, what it refuses, the swap of the live adapter,
// and the reset.

#include "gateway/github_app_manifest.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway/github_app_config.hpp"
#include "gateway/internal/fsutil.hpp"
#include "gateway_fixtures.hpp"
#include "github/adapter.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::github_app_manifest_test {
namespace {

using fakes::Fault;
using fakes::Route;
using testing::PermOf;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;
using Json = nlohmann::json;
using Vars = std::map<std::string, std::string>;
using namespace std::chrono_literals;

constexpr std::string_view kWebhookSecret = "whsec-never-stored-4c1f";
constexpr std::string_view kClientSecret = "oauth-client-secret-9b2e";

// 2026-03-04T05:06:07.5Z
const core::UTCTime kNow =
    core::UTCTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4).time_since_epoch() + 5h + 6min + 7s + 500ms);

class ManifestCompleterTest : public ::testing::Test {
 protected:
  // Two levels that do not exist until the App is stored.
  std::string Data() const { return tmp_ / "state/data"; }
  std::string KeyPath() const { return Data() + "/github-app.pem"; }
  std::string ConfigPath() const { return Data() + "/github-app-config.json"; }
  const std::string& Pem() const { return fakes::SharedTestKeys().private_pkcs1_pem; }

  Env PreviewEnv(const Vars& extra = {}) const {
    Vars v{{"CORVANE_PREVIEW_MODE", "1"}, {"CORVANE_STATE_DB_PATH", Data() + "/state.db"}};
    for (auto& [k, val] : extra) v[k] = val;
    return Env::FromMap(v);
  }
  GitHubAppManifestCompleterOptions Options(std::chrono::milliseconds timeout = 10s) const {
    GitHubAppManifestCompleterOptions o;
    o.github.api_base = fake_.BaseURL() + "/";  // a trailing "/" is dropped
    o.timeout = timeout;
    o.now = [] { return kNow; };
    return o;
  }
  std::shared_ptr<GitHubAppManifestCompleter> Completer(const Vars& extra = {},
                                                        std::chrono::milliseconds timeout = 10s) const {
    auto c = NewGitHubAppManifestCompleterForConfig(true, PreviewEnv(extra), reloader_, Options(timeout));
    EXPECT_TRUE(c);
    return c;
  }
  Json Answer(int64_t id, std::string name = "Pellworth Gateway v1.3", std::string slug = "pellworth-gateway") const {
    return Json{{"id", id},
                {"name", std::move(name)},
                {"slug", std::move(slug)},
                {"owner", {{"login", "acme"}}},
                {"pem", Pem()},
                {"webhook_secret", kWebhookSecret},
                {"client_id", "Iv1.abc"},
                {"client_secret", kClientSecret}};
  }

  std::vector<std::string> DataFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Data(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The App id of the adapter in place, 0 for the unconfigured one.
  int64_t CurrentAppID() const {
    auto app = std::dynamic_pointer_cast<github::GitHubAdapter>(reloader_->Delegate());
    return app ? app->AppID() : 0;
  }

  fakes::FakeGitHub fake_;
  TempDir tmp_;
  Context ctx_ = Context::Background();
  std::shared_ptr<ReloadableGitHubAdapter> reloader_ = NewReloadableGitHubAdapter(nullptr);
};

TEST_F(ManifestCompleterTest, StoresTheAppOwnerOnlyAndSwapsItIn) {
  fake_.SetManifestConversion("c0de-1", Answer(fake_.AppID()));
  auto done = Completer()->CompleteGitHubAppManifest(ctx_, "  c0de-1\n");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->app_id, fake_.AppID());
  EXPECT_EQ(done->app_name, "Pellworth Gateway v1.3");
  EXPECT_EQ(done->app_slug, "pellworth-gateway");

  // One POST without a body or credentials: the code is the credential.
  auto calls = fake_.CallsTo(Route::ManifestConversion);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/app-manifests/c0de-1/conversions");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[0].Header("Authorization"), "");
  EXPECT_EQ(calls[0].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(calls[0].Header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(calls[0].Header("User-Agent"), "velmora-self-hosted");

  EXPECT_EQ(DataFiles(), (std::vector<std::string>{"github-app-config.json", "github-app.pem"}));
  EXPECT_EQ(PermOf(Data()), 0700u);
  EXPECT_EQ(PermOf(KeyPath()), 0600u);
  EXPECT_EQ(PermOf(ConfigPath()), 0600u);
  EXPECT_EQ(ReadFileText(KeyPath()), Pem());
  EXPECT_EQ(ReadFileText(ConfigPath()),
            fmt::format("{{\n  \"app_id\": {},\n  \"app_name\": \"Pellworth Gateway v1.3\",\n"
                        "  \"app_slug\": \"pellworth-gateway\",\n"
                        "  \"created_at\": \"2026-03-04T05:06:07Z\",\n"
                        "  \"source\": \"manifest\"\n}}\n",
                        fake_.AppID()));

  // The secrets GitHub sent are nowhere in the data directory.
  for (const auto& name : DataFiles()) {
    std::string text = ReadFileText(Data() + "/" + name);
    EXPECT_EQ(text.find(kWebhookSecret), std::string::npos) << name;
    EXPECT_EQ(text.find(kClientSecret), std::string::npos) << name;
  }

  // The live adapter now acts as the new App, against the same API.
  EXPECT_EQ(CurrentAppID(), fake_.AppID());
  auto auth = reloader_->CheckAppAuthentication(ctx_);
  EXPECT_TRUE(auth) << auth.error().Message();

  // What the next start-up reads back is this App.
  auto resolved = ResolveGitHubAppConfigFromEnv(PreviewEnv(), true);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->Usable());
  EXPECT_EQ(resolved->AppID, fake_.AppID());
  EXPECT_FALSE(resolved->ManifestInvalid);
}

TEST(EncodePreviewGitHubAppConfig, NamesAreTrimmedEscapedOrLeftOut) {
  struct Case {
    std::string name, slug, want;
  } cases[] = {
      {"", "", "{\n  \"app_id\": 7,\n  \"created_at\": \"2026-03-04T05:06:07Z\",\n  \"source\": \"manifest\"\n}\n"},
      {"  \t", "  my-app ",
       "{\n  \"app_id\": 7,\n  \"app_slug\": \"my-app\",\n  \"created_at\": \"2026-03-04T05:06:07Z\",\n"
       "  \"source\": \"manifest\"\n}\n"},
      {"A <&> \"B\"", "",
       "{\n  \"app_id\": 7,\n  \"app_name\": \"A \\u003c\\u0026\\u003e \\\"B\\\"\",\n"
       "  \"created_at\": \"2026-03-04T05:06:07Z\",\n  \"source\": \"manifest\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.slug);
    EXPECT_EQ(EncodePreviewGitHubAppConfig({7, c.name, c.slug, "PEM"}, kNow), c.want);
  }
}

TEST_F(ManifestCompleterTest, CodesAreCheckedBeforeAnyCall) {
  auto completer = Completer();
  for (const std::string& code : {std::string(""), std::string(" \t "), std::string(257, 'a'), std::string("a/b"),
                                  std::string("a\\b"), std::string("a\rb"), std::string("a\nb"), std::string("a\tb")}) {
    SCOPED_TRACE(code);
    auto done = completer->CompleteGitHubAppManifest(ctx_, code);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "invalid github app manifest code");
  }
  EXPECT_EQ(fake_.TotalCalls(), 0u);

  // 256 bytes is still a code; anything outside the unreserved set is escaped.
  fake_.SetManifestConversion(std::string(256, 'z'), Answer(fake_.AppID()));
  EXPECT_TRUE(completer->CompleteGitHubAppManifest(ctx_, std::string(256, 'z')));
  std::filesystem::remove_all(Data());  // a stored App refuses any further code
  EXPECT_FALSE(completer->CompleteGitHubAppManifest(ctx_, "a b?#%"));
  auto calls = fake_.CallsTo(Route::ManifestConversion);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].target, "/app-manifests/a%20b%3F%23%25/conversions");
}

TEST_F(ManifestCompleterTest, BadAnswersAreRefusedAndStoreNothing) {
  const std::string huge_pem = Pem() + std::string(1 << 20, '\n');
  // An answer set for the code, or one injected as is (status and raw body).
  struct Case {
    std::string what;
    Json answer;
    int status;
    std::string raw;
    std::string want;
  };
  const std::string decode = "decode github app manifest conversion";
  const std::string incomplete = "github app manifest conversion was incomplete";
  const std::string unusable = "github app manifest private key was not usable";
  const std::vector<Case> cases = {
      {"unknown code", nullptr, 0, "", "github app manifest conversion returned status 404"},
      {"server error", nullptr, 500, std::string(200 << 10, 'x'), "github app manifest conversion returned status 500"},
      {"not JSON", nullptr, 201, "<html>rate limited</html>", decode},
      {"cut JSON", nullptr, 201, R"({"id": 12, "pem": "-----BEGIN)", decode},
      {"an array", nullptr, 201, "[1]", decode},
      {"id as text", Json{{"id", "12"}, {"pem", Pem()}}, 0, "", decode},
      {"fractional id", nullptr, 201, R"({"id": 12.5})", decode},
      {"secret not text", Json{{"id", 12}, {"pem", Pem()}, {"client_secret", 5}}, 0, "", decode},
      {"over 1 MiB", Json{{"id", 12}, {"pem", huge_pem}}, 0, "", decode},
      {"null", nullptr, 201, "null", incomplete},
      {"no id", Json{{"pem", Pem()}}, 0, "", incomplete},
      {"id 0", Json{{"id", 0}, {"pem", Pem()}}, 0, "", incomplete},
      {"no pem", Json{{"id", 12}}, 0, "", incomplete},
      {"blank pem", Json{{"id", 12}, {"pem", " \n "}}, 0, "", incomplete},
      {"pem not a key", Json{{"id", 12}, {"pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"}}, 0, "", unusable},
      {"EC key", Json{{"id", 12}, {"pem", fakes::GenerateECPrivateKeyPEM()}}, 0, "", unusable},
  };
  auto completer = Completer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.ClearFaults();
    std::string code = c.what;
    std::replace(code.begin(), code.end(), ' ', '-');
    if (!c.answer.is_null()) fake_.SetManifestConversion(code, c.answer);
    if (c.status != 0) {
      Fault f;
      f.status = c.status;
      f.body = c.raw;
      fake_.InjectFaultNext(Route::ManifestConversion, f);
    }
    auto done = completer->CompleteGitHubAppManifest(ctx_, code);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.want);
    // Nothing half-stored, and the gateway still acts as no App.
    EXPECT_EQ(DataFiles(), std::vector<std::string>{});
    EXPECT_EQ(CurrentAppID(), 0);
  }
}

TEST_F(ManifestCompleterTest, ExchangeEndsAtTheBoundOrWithTheCaller) {
  fake_.SetManifestConversion("slow", Answer(fake_.AppID()));
  Fault stall;
  stall.delay = 20s;
  fake_.InjectFaultNext(Route::ManifestConversion, stall);
  auto started = std::chrono::steady_clock::now();
  auto done = Completer({}, 200ms)->CompleteGitHubAppManifest(ctx_, "slow");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "github app manifest conversion failed");
  // Well before the stalled answer would have come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The answer's head arrives, its body never does. On every exchange from here
  // on: under load the stalled request may reach the fake only now, and would
  // take a fault meant for the next one.
  fake_.ClearFaults();
  Fault lost;
  lost.drop = true;
  fake_.InjectFault(Route::ManifestConversion, 0, lost);
  auto dropped = Completer()->CompleteGitHubAppManifest(ctx_, "slow");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message(), "github app manifest conversion failed");

  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  auto gone = Completer()->CompleteGitHubAppManifest(cancelled, "slow");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "github app manifest conversion failed");
  EXPECT_EQ(DataFiles(), std::vector<std::string>{});
  EXPECT_EQ(CurrentAppID(), 0);
}

TEST_F(ManifestCompleterTest, SecondCompletionChangesNothing) {
  fake_.SetManifestConversion("first", Answer(fake_.AppID()));
  fake_.SetManifestConversion("second", Answer(99, "Other", "other"));
  auto completer = Completer();
  ASSERT_TRUE(completer->CompleteGitHubAppManifest(ctx_, "first"));
  const std::string key = ReadFileText(KeyPath());
  const std::string config = ReadFileText(ConfigPath());
  struct stat key_before {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &key_before), 0);

  auto again = completer->CompleteGitHubAppManifest(ctx_, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "preview github app pem already exists");
  // Refused before the exchange: GitHub made no second App.
  EXPECT_EQ(fake_.CallCount(Route::ManifestConversion), 1u);
  EXPECT_EQ(ReadFileText(KeyPath()), key);
  EXPECT_EQ(ReadFileText(ConfigPath()), config);
  struct stat key_after {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &key_after), 0);
  EXPECT_EQ(key_after.st_ino, key_before.st_ino);
  EXPECT_EQ(CurrentAppID(), fake_.AppID());

  // A configuration left without its key blocks a completion too.
  ASSERT_EQ(::unlink(KeyPath().c_str()), 0);
  auto blocked = completer->CompleteGitHubAppManifest(ctx_, "second");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "preview github app config already exists");
  EXPECT_EQ(DataFiles(), std::vector<std::string>{"github-app-config.json"});
  EXPECT_EQ(fake_.CallCount(Route::ManifestConversion), 1u);
}

// Which App the dashboard is told of, and that no code is exchanged while one
// is configured: the conversion is what creates the App on GitHub.
TEST_F(ManifestCompleterTest, NoExchangeWhileAnAppIsConfigured) {
  using dashboard::DashboardConfiguredGitHubApp;
  const std::string env_key = tmp_ / "env.pem";
  WriteFileText(env_key, fakes::OtherTestKeys().private_pkcs1_pem, 0600);
  const Vars env_app = {{"GITHUB_APP_ID", "77"}, {"GITHUB_APP_PRIVATE_KEY_PATH", env_key}};
  struct Case {
    std::string what;
    std::vector<std::string> files;  // in the data directory
    Vars env;
    DashboardConfiguredGitHubApp configured;
    std::string error;  // "" when the completion goes on
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, DashboardConfiguredGitHubApp::kNone, ""},
      {"a partial environment", {}, {{"GITHUB_APP_ID", "77"}}, DashboardConfiguredGitHubApp::kNone, ""},
      {"an App in the environment",
       {},
       env_app,
       DashboardConfiguredGitHubApp::kEnvironment,
       "github app is already configured in the environment"},
      {"a stored key",
       {"github-app.pem"},
       {},
       DashboardConfiguredGitHubApp::kStored,
       "preview github app pem already exists"},
      {"a stored configuration",
       {"github-app-config.json"},
       {},
       DashboardConfiguredGitHubApp::kStored,
       "preview github app config already exists"},
      {"a stored App and one in the environment",
       {"github-app.pem", "github-app-config.json"},
       env_app,
       DashboardConfiguredGitHubApp::kStored,
       "preview github app pem already exists"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Data());
    std::filesystem::create_directories(Data());
    for (const auto& f : c.files) WriteFileText(Data() + "/" + f, "x", 0600);
    fake_.ClearCalls();
    std::string code = "code-" + std::to_string(n++);
    fake_.SetManifestConversion(code, Answer(fake_.AppID()));
    auto completer = Completer(c.env);
    EXPECT_EQ(completer->ConfiguredGitHubApp(ctx_), c.configured);
    auto done = completer->CompleteGitHubAppManifest(ctx_, code);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(fake_.CallCount(Route::ManifestConversion), 1u);
      EXPECT_EQ(completer->ConfiguredGitHubApp(ctx_), DashboardConfiguredGitHubApp::kStored);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Message(), c.error);
      EXPECT_EQ(fake_.TotalCalls(), 0u);
    }
  }

  // Nowhere to store the App: refused before the exchange as well.
  GitHubAppManifestCompleter nowhere(" ", PreviewEnv(), reloader_, Options());
  fake_.ClearCalls();
  auto done = nowhere.CompleteGitHubAppManifest(ctx_, "code-0");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "preview data directory is not configured");
  EXPECT_EQ(fake_.TotalCalls(), 0u);
}

TEST_F(ManifestCompleterTest, NothingIsWrittenThroughALink) {
  // A dangling link passes the existence test (it follows the link) but not
  // the exclusive creation, and the file it points to is never made.
  struct Case {
    std::string link_name;
    std::string want;
  } cases[] = {
      {"github-app.pem", "write preview github app pem: open " + KeyPath() + ": file exists"},
      {"github-app-config.json", "write preview github app config: open " + ConfigPath() + ": file exists"},
  };
  fake_.SetManifestConversion("code", Answer(fake_.AppID()));
  auto completer = Completer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link_name);
    std::filesystem::remove_all(Data());
    std::filesystem::create_directories(Data());
    const std::string target = tmp_ / "elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), (Data() + "/" + c.link_name).c_str()), 0);
    auto done = completer->CompleteGitHubAppManifest(ctx_, "code");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.want);
    EXPECT_FALSE(std::filesystem::exists(target));
    // Only the link is left: a key written before a failed configuration is removed.
    EXPECT_EQ(DataFiles(), std::vector<std::string>{c.link_name});
    EXPECT_EQ(CurrentAppID(), 0);
  }
}

TEST_F(ManifestCompleterTest, ConcurrentCompletionsStoreOneApp) {
  fake_.SetManifestConversion("a", Answer(fake_.AppID()));
  fake_.SetManifestConversion("b", Answer(99));
  auto completer = Completer();
  Result<dashboard::DashboardGitHubAppManifestResult> results[2];
  std::thread ta([&] { results[0] = completer->CompleteGitHubAppManifest(ctx_, "a"); });
  std::thread tb([&] { results[1] = completer->CompleteGitHubAppManifest(ctx_, "b"); });
  ta.join();
  tb.join();
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const auto& won = results[0] ? results[0] : results[1];
  const auto& lost = results[0] ? results[1] : results[0];
  // The loser fails on the key file, or on the configuration when the winner
  // stored both between the loser's two existence checks.
  std::string lost_text = lost.error().Message();
  EXPECT_TRUE(lost_text.find("preview github app pem") != std::string::npos ||
              lost_text == "preview github app config already exists")
      << lost_text;
  auto stored = DecodePreviewGitHubAppConfigID(ReadFileText(ConfigPath()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, won->app_id);
  EXPECT_EQ(CurrentAppID(), won->app_id);
}

TEST(WriteFileNoOverwrite, ExactModeWhateverTheUmaskAndNeverOverwrites) {
  TempDir tmp;
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    mode_t old = ::umask(mask);
    std::string path = tmp / fmt::format("f{:o}", mask);
    auto st = fsutil::WriteFileNoOverwrite(path, "bytes", 0600);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(PermOf(path), 0600u);
    EXPECT_EQ(ReadFileText(path), "bytes");
  }
  std::string existing = tmp / "existing";
  WriteFileText(existing, "theirs", 0644);
  auto st = fsutil::WriteFileNoOverwrite(existing, "ours", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fsutil::IsExist(st.error()));
  EXPECT_EQ(ReadFileText(existing), "theirs");
  EXPECT_EQ(PermOf(existing), 0644u);
}

TEST_F(ManifestCompleterTest, StoreNeedsADataDirectory) {
  auto st = StorePreviewGitHubAppManifestConfig("  ", kNow, {7, "", "", Pem()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "preview data directory is not configured");

  WriteFileText(tmp_ / "file", "x");
  auto under_file = StorePreviewGitHubAppManifestConfig(tmp_ / "file/data", kNow, {7, "", "", Pem()});
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message().rfind("prepare preview data directory: ", 0), 0u)
      << under_file.error().Message();
}

TEST_F(ManifestCompleterTest, ResetRemovesTheStoredAppAndFallsBack) {
  const std::string env_key = tmp_ / "env.pem";
  WriteFileText(env_key, fakes::OtherTestKeys().private_pkcs1_pem, 0600);
  const Vars env_app = {{"GITHUB_APP_ID", "77"}, {"GITHUB_APP_PRIVATE_KEY_PATH", env_key}};
  struct Case {
    std::string what;
    bool stored;
    Vars env;
    int64_t want_app;
  } cases[] = {
      {"stored App, nothing in the environment", true, {}, 0},
      {"stored App, an App in the environment", true, env_app, 77},
      {"nothing stored, an App in the environment", false, env_app, 77},
      {"nothing stored at all", false, {}, 0},
      {"stored App, a partial environment", true, {{"GITHUB_APP_ID", "77"}}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Data());
    reloader_->Set(nullptr);
    auto completer = Completer(c.env);
    if (c.stored) {
      std::string code = "code-" + std::to_string(n++);
      fake_.SetManifestConversion(code, Answer(fake_.AppID()));
      // Stored before the environment named an App (with one there, no App is stored).
      ASSERT_TRUE(Completer()->CompleteGitHubAppManifest(ctx_, code));
      ASSERT_EQ(CurrentAppID(), fake_.AppID());
    }
    auto st = completer->ResetGitHubAppManifest(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(DataFiles(), std::vector<std::string>{});
    EXPECT_EQ(CurrentAppID(), c.want_app);
    if (c.want_app == 0) {
      auto health = reloader_->CheckHealth(ctx_);
      ASSERT_FALSE(health);
      EXPECT_TRUE(health.error().Is(ErrGitHubAppNotConfigured()));
    }
  }
}

TEST_F(ManifestCompleterTest, FailedResetKeepsWhatItCouldNotRemove) {
  fake_.SetManifestConversion("code", Answer(fake_.AppID()));
  auto completer = Completer();
  ASSERT_TRUE(completer->CompleteGitHubAppManifest(ctx_, "code"));

  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  auto st = completer->ResetGitHubAppManifest(cancelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(DataFiles(), (std::vector<std::string>{"github-app-config.json", "github-app.pem"}));
  EXPECT_EQ(CurrentAppID(), fake_.AppID());

  // A configuration that cannot be removed stops the reset before the key.
  ASSERT_EQ(::unlink(ConfigPath().c_str()), 0);
  std::filesystem::create_directories(ConfigPath() + "/inner");
  auto blocked = completer->ResetGitHubAppManifest(ctx_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(
      blocked.error().Message().rfind("remove preview github app manifest file: remove " + ConfigPath() + ": ", 0), 0u)
      << blocked.error().Message();
  // The dashboard is given the path to name.
  const auto* in_the_way = blocked.error().As<dashboard::DashboardGitHubAppResetBlockedError>();
  ASSERT_NE(in_the_way, nullptr);
  EXPECT_EQ(in_the_way->Path(), ConfigPath());
  EXPECT_TRUE(std::filesystem::exists(KeyPath()));
  EXPECT_EQ(CurrentAppID(), fake_.AppID());

  // A reload that cannot resolve keeps the adapter in place.
  std::filesystem::remove_all(ConfigPath());
  GitHubAppManifestCompleter no_db(Data(), Env::FromMap({{"CORVANE_PREVIEW_MODE", "1"}}), reloader_, Options());
  auto unresolved = no_db.ResetGitHubAppManifest(ctx_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Message(), "missing required environment variable CORVANE_STATE_DB_PATH");
  EXPECT_EQ(CurrentAppID(), fake_.AppID());
}

TEST_F(ManifestCompleterTest, CompleterOnlyInPreviewModeWithADataDirectory) {
  EXPECT_EQ(NewGitHubAppManifestCompleterForConfig(false, PreviewEnv(), reloader_), nullptr);
  EXPECT_EQ(NewGitHubAppManifestCompleterForConfig(true, Env::FromMap({}), reloader_), nullptr);
  EXPECT_EQ(
      NewGitHubAppManifestCompleterForConfig(true, Env::FromMap({{"CORVANE_STATE_DB_PATH", "state.db"}}), reloader_),
      nullptr);
  auto c = NewGitHubAppManifestCompleterForConfig(true, PreviewEnv(), reloader_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DataDir(), Data());
}

}  // namespace
}  // namespace gw::gateway::github_app_manifest_test

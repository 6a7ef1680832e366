// Configuration from the environment: every reader, its error texts and the
// order in which the server configuration is checked.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gateway/config.hpp"
#include "gateway_fixtures.hpp"

namespace gw::gateway::config_test {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;
using Vars = std::map<std::string, std::string>;

// Takes a result of any type whose error has Message(). A success reads "<ok>", so a test that
// wants an error text fails with a readable mismatch when the reader succeeds.
std::string ErrText(const auto& r) { return r ? std::string("<ok>") : r.error().Message(); }

TEST(ResolveHTTPAddr, Table) {
  struct Case {
    Vars vars;
    std::string want;  // address, or the error text
  };
  // An address that is not blank wins, and PORT is then not even checked: 9090 beside PORT=70000
  // still gives ":9090". A blank address falls through to PORT, and with neither set the result is
  // ":8080". Ports are parsed as numbers and written back, so "08081" comes out as 8081 and "+80"
  // as 80. An IPv6 host needs its brackets, because in "::1:8080" the port cannot be told from the
  // address.
  const Case cases[] = {
      {{}, ":8080"},
      {{{"CORVANE_HTTP_ADDR", "9090"}}, ":9090"},
      {{{"CORVANE_HTTP_ADDR", " 9090 "}}, ":9090"},
      {{{"CORVANE_HTTP_ADDR", "0.0.0.0:80"}}, "0.0.0.0:80"},
      {{{"CORVANE_HTTP_ADDR", "127.0.0.1:08081"}}, "127.0.0.1:8081"},
      {{{"CORVANE_HTTP_ADDR", ":7000"}}, ":7000"},
      {{{"CORVANE_HTTP_ADDR", "[::1]:8081"}}, "[::1]:8081"},
      {{{"CORVANE_HTTP_ADDR", "::1:8080"}}, "invalid CORVANE_HTTP_ADDR: address ::1:8080: too many colons in address"},
      {{{"CORVANE_HTTP_ADDR", "localhost:"}}, "CORVANE_HTTP_ADDR port is required"},
      {{{"CORVANE_HTTP_ADDR", "localhost:http"}}, "invalid CORVANE_HTTP_ADDR: port must be between 1 and 65535"},
      {{{"CORVANE_HTTP_ADDR", "[::1"}}, "invalid CORVANE_HTTP_ADDR: address [::1: missing ']' in address"},
      {{{"CORVANE_HTTP_ADDR", "9090"}, {"PORT", "70000"}}, ":9090"},
      {{{"CORVANE_HTTP_ADDR", "  "}, {"PORT", "7001"}}, ":7001"},
      {{{"PORT", "0"}}, "invalid PORT: port must be between 1 and 65535"},
      {{{"PORT", "70000"}}, "invalid PORT: port must be between 1 and 65535"},
      {{{"PORT", "-80"}}, "invalid PORT: port must be between 1 and 65535"},
      {{{"PORT", "eighty"}}, "invalid PORT: port must be between 1 and 65535"},
      {{{"PORT", "99999999999999999999"}}, "invalid PORT: port must be between 1 and 65535"},
      {{{"PORT", "08080"}}, ":8080"},
      {{{"PORT", "+80"}}, ":80"},
      {{{"PORT", "65535"}}, ":65535"},
      {{{"PORT", "127.0.0.1:9000"}}, "127.0.0.1:9000"},
      {{{"PORT", "127.0.0.1:"}}, "PORT port is required"},
  };
  for (const auto& c : cases) {
    // The empty map expects the default port, so a reader that looked at the real process
    // environment could fail here whenever PORT is set.
    auto got = ResolveHTTPAddrFromEnv(Env::FromMap(c.vars));
    // One column serves both outcomes: the address on success, otherwise the error text. A case
    // that fails unexpectedly therefore prints the reason it was refused.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << ::testing::PrintToString(c.vars);
  }
}

TEST(NormalizeHTTPPort, RequiredWhenBlank) {
  // The first argument only names the variable in the error text. Blanks count as no port at all,
  // which is a different error from a port out of range.
  EXPECT_EQ(ErrText(NormalizeHTTPPort("PORT", "  ")), "PORT port is required");
}

TEST(StartupBanner, HostsAreShownReachably) {
  const std::pair<std::string, std::string> cases[] = {
      {":9090", "http://127.0.0.1:9090"},          {"0.0.0.0:80", "http://127.0.0.1:80"},
      {"[::]:80", "http://127.0.0.1:80"},          {"[::1]:8081", "http://[::1]:8081"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"}, {"gw.internal:81", "http://gw.internal:81"},
  };
  for (const auto& [addr, base] : cases) {
    EXPECT_EQ(StartupBannerForAddr(addr), "corvane cloud service listening on " + base + "/api/v1/submit") << addr;
  }
}

TEST(EnvReaders, StateDBPath) {
  EXPECT_EQ(ErrText(StateDBPathFromEnv(Env::FromMap({}))),
            "missing required environment variable CORVANE_STATE_DB_PATH");
  // A value of blanks gives the same text as an absent variable, so a blank path never reaches the
  // code that opens the database.
  EXPECT_EQ(ErrText(StateDBPathFromEnv(Env::FromMap({{"CORVANE_STATE_DB_PATH", "  "}}))),
            "missing required environment variable CORVANE_STATE_DB_PATH");
  // The blanks around the path go. The test creates no such file, so the reader has to return the
  // path without asking that it exist.
  EXPECT_EQ(*StateDBPathFromEnv(Env::FromMap({{"CORVANE_STATE_DB_PATH", " /d/s.db "}})), "/d/s.db");
}

TEST(EnvReaders, PositiveInt64) {
  // The upper bound is tested on both sides: 9223372036854775807 is the largest int64 and passes,
  // one more overflows and gets the same text as "abc". An empty value is reported as missing, not
  // as invalid.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "invalid GITHUB_APP_ID: must be a positive int64"},
      {"-3", "invalid GITHUB_APP_ID: must be a positive int64"},
      {"abc", "invalid GITHUB_APP_ID: must be a positive int64"},
      {"1.5", "invalid GITHUB_APP_ID: must be a positive int64"},
      {"9223372036854775808", "invalid GITHUB_APP_ID: must be a positive int64"},
      {"", "missing required environment variable GITHUB_APP_ID"},
      {"9223372036854775807", "9223372036854775807"},
      {" 42 ", "42"},
      {"+7", "7"},
  };
  for (const auto& [value, want] : cases) {
    // The variable name is passed in and returns inside the error text, so the wanted texts hold
    // only for this name.
    auto got = ParsePositiveInt64Env(Env::FromMap({{"GITHUB_APP_ID", value}}), "GITHUB_APP_ID");
    // The number is turned back into text for the comparison, which is why " 42 " is expected as
    // "42" and "+7" as "7".
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), want) << value;
  }
}

TEST(EnvReaders, PrivateKeyPath) {
  TempDir tmp;
  EXPECT_EQ(ErrText(GithubPrivateKeyPathFromEnv(Env::FromMap({}))),
            "missing required environment variable GITHUB_APP_PRIVATE_KEY_PATH");
  // Nothing creates this file in the temporary directory, so the stat must fail. The path is part
  // of the wanted text and has to be built at run time.
  std::string missing = tmp / "missing.pem";
  EXPECT_EQ(ErrText(GithubPrivateKeyPathFromEnv(Env::FromMap({{"GITHUB_APP_PRIVATE_KEY_PATH", missing}}))),
            "stat GITHUB_APP_PRIVATE_KEY_PATH: stat " + missing + ": no such file or directory");
  // The content is not looked at here.
  WriteFileText(tmp / "key.pem", "not a key");
  // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  EXPECT_EQ(*GithubPrivateKeyPathFromEnv(Env::FromMap({{"GITHUB_APP_PRIVATE_KEY_PATH", " " + (tmp / "key.pem")}})),
            tmp / "key.pem");
#pragma GCC diagnostic pop
}

TEST(SecretPepper, SourcesAndErrors) {
  TempDir tmp;
  // The pepper is wanted as "from-file": blanks and the line end around the file's content are not
  // part of the secret.
  WriteFileText(tmp / "pepper", "  from-file \n");
  // Only whitespace, so nothing is left after trimming. This must be an error, because an empty
  // pepper would otherwise be taken as configured.
  WriteFileText(tmp / "empty", " \n\t");
  std::string missing = tmp / "missing";
  struct Case {
    Vars vars;
    std::string want;
  };
  // The file variable takes precedence over the direct one, and a file that cannot be read is an
  // error even though "direct" is set beside it. Falling back silently would run the gateway with
  // another pepper than the one configured. The last case sets preview mode to show that a
  // directory is still refused there; only a missing file is created.
  const Case cases[] = {
      {{{"CORVANECTL_SECRET_PEPPER", " direct "}}, "direct"},
      {{{"CORVANECTL_SECRET_PEPPER_FILE", tmp / "pepper"}, {"CORVANECTL_SECRET_PEPPER", "direct"}}, "from-file"},
      {{{"CORVANECTL_SECRET_PEPPER_FILE", missing}, {"CORVANECTL_SECRET_PEPPER", "direct"}},
       "read CORVANECTL_SECRET_PEPPER_FILE: open " + missing + ": no such file or directory"},
      {{{"CORVANECTL_SECRET_PEPPER_FILE", tmp / "empty"}},
       "CORVANECTL_SECRET_PEPPER_FILE points to an empty pepper file"},
      {{}, "missing required environment variable CORVANECTL_SECRET_PEPPER or CORVANECTL_SECRET_PEPPER_FILE"},
      {{{"CORVANECTL_SECRET_PEPPER", "  "}},
       "missing required environment variable CORVANECTL_SECRET_PEPPER or CORVANECTL_SECRET_PEPPER_FILE"},
      {{{"CORVANECTL_SECRET_PEPPER_FILE", tmp.Path()}, {"CORVANE_PREVIEW_MODE", "1"}},
       "CORVANECTL_SECRET_PEPPER_FILE points to a directory"},
  };
  for (const auto& c : cases) {
    auto got = SecretPepperFromEnv(Env::FromMap(c.vars));
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << ::testing::PrintToString(c.vars);
  }
}

TEST(SecretPepper, PreviewModeCreatesAMissingFileOutsideItDoesNot) {
  TempDir tmp;
  // The directory "secrets" does not exist either, so creating the pepper in preview mode has to
  // create its parent too.
  std::string path = tmp / "secrets/pepper";
  auto outside = SecretPepperFromEnv(Env::FromMap({{"CORVANECTL_SECRET_PEPPER_FILE", path}}));
  ASSERT_FALSE(outside);
  // The refusal must leave nothing behind; a file created here would make the preview part below
  // read it instead of creating one.
  EXPECT_FALSE(std::filesystem::exists(path));

  // CORVANE_SELF_HOSTED_MODE set to "on" switches on the same creation of the file as
  // CORVANE_PREVIEW_MODE does in the server configuration test below.
  Env preview = Env::FromMap({{"CORVANECTL_SECRET_PEPPER_FILE", path}, {"CORVANE_SELF_HOSTED_MODE", "on"}});
  auto first = SecretPepperFromEnv(preview);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 64u);
  // The returned pepper has 64 characters and the file one more, its line end. Reading it back
  // therefore depends on the trimming tested above.
  EXPECT_EQ(ReadFileText(path), *first + "\n");
  // The second call finds the file and must return its content. A new pepper on each call would
  // change the secret at each start.
  EXPECT_EQ(*SecretPepperFromEnv(preview), *first);
}

TEST(PreviewGatewayURL, PortOrDefault) {
  // Unlike the listen address, a bad port is no error here: "abc" and "0" quietly give the default
  // 18080. A good one is trimmed and loses its leading zeros, so "019000" becomes 19000.
  const std::pair<std::string, std::string> cases[] = {
      {"", "http://127.0.0.1:18080"},        {"abc", "http://127.0.0.1:18080"},    {"0", "http://127.0.0.1:18080"},
      {" 19000 ", "http://127.0.0.1:19000"}, {"019000", "http://127.0.0.1:19000"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(PreviewGatewayURLFromHostPort(value), want) << value;
    EXPECT_EQ(PreviewGatewayURLFromEnv(Env::FromMap({{"CVN_HOST_PORT", value}})), want) << value;
  }
  // The loop covers a variable that is set but empty; this covers one that is absent.
  EXPECT_EQ(PreviewGatewayURLFromEnv(Env::FromMap({})), "http://127.0.0.1:18080");
}

TEST(DashboardAllowList, TargetRepoPlaceholderAndOrg) {
  struct Case {
    std::string allowed;
    std::string target;
    bool placeholder;
    std::string org;
  };
  // A target exists only when the list, with blank entries dropped, holds exactly one concrete
  // repository. It is lowercased, so "Acme/Widgets, " gives "acme/widgets". An entry with *, ? or
  // [ is a pattern and names no single repository. The placeholder is matched by case:
  // "OWNER/REPO" alone is the placeholder, while "owner/repo" counts as a real repository.
  const Case cases[] = {
      {"OWNER/REPO", "", true, ""},
      {" OWNER/REPO , ", "", true, ""},
      {"owner/repo", "owner/repo", false, "owner"},
      {"Acme/Widgets, ", "acme/widgets", false, "acme"},
      {"acme/*", "", false, ""},
      {"acme/w?", "", false, ""},
      {"acme/[w]", "", false, ""},
      {"acme/a,acme/b", "", false, ""},
      {"OWNER/REPO,acme/b", "", false, ""},
      {"not-a-repo", "", false, ""},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DashboardTargetRepoFromAllowedRepos(c.allowed), c.target) << c.allowed;
    EXPECT_EQ(DashboardAllowedRepoPlaceholderFromAllowedRepos(c.allowed), c.placeholder) << c.allowed;
    // The org is the owner half of the target, so without a target there is none: "acme/a,acme/b"
    // gives "" although both share an owner.
    EXPECT_EQ(DashboardDefaultOrgFromAllowedRepos(c.allowed), c.org) << c.allowed;
  }
}

TEST(JoinDashboardWarnings, Table) {
  // Each side is trimmed first and the space is added only between two texts that are not empty,
  // so a missing warning leaves no stray blank.
  EXPECT_EQ(JoinDashboardWarnings("", " b "), "b");
  EXPECT_EQ(JoinDashboardWarnings(" a ", "  "), "a");
  EXPECT_EQ(JoinDashboardWarnings(" a ", " b "), "a b");
  EXPECT_EQ(JoinDashboardWarnings("", ""), "");
}

// Starts each test from a complete, valid set of variables. A test changes just what it is about,
// so an error it sees comes from that change.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loader checks that the key file exists, so it must be there before the configuration is
    // read. The content is no real key and is not parsed at this stage.
    WriteFileText(tmp_ / "app.pem", "pem");
    base_ = {{"GITHUB_APP_ID", "12"},
             {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "app.pem"},
             {"CORVANE_STATE_DB_PATH", tmp_ / "data/state.db"},
             {"CORVANECTL_SECRET_PEPPER", "pepper"},
             {"CORVANE_DASHBOARD_SETUP_TOKEN", "  setup  "},
             {"PORT", "9001"}};
  }
  // Works on a copy, so the cases of one table do not affect each other. The value "<unset>"
  // erases the variable, since an empty string would leave it set.
  Vars With(std::initializer_list<std::pair<const std::string, std::string>> changes) const {
    Vars v = base_;
    for (const auto& [k, val] : changes) {
      if (val == "<unset>") {
        v.erase(k);
      } else {
        v[k] = val;
      }
    }
    return v;
  }
  TempDir tmp_;
  Vars base_;
};

TEST_F(ServerConfigTest, DefaultModeConfiguration) {
  auto cfg = LoadServerConfigFromEnv(Env::FromMap(base_));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->http_addr, ":9001");
  // The token is set with blanks around it in base_, so this also checks that it is trimmed.
  EXPECT_EQ(cfg->dashboard_setup_token, "setup");
  EXPECT_FALSE(cfg->preview_mode);
  EXPECT_EQ(cfg->github_app.AppID, 12);
  EXPECT_EQ(cfg->github_app.PrivateKeyPath, tmp_ / "app.pem");
  EXPECT_TRUE(cfg->github_app.Usable());
  EXPECT_FALSE(cfg->github_app.ManifestPresent);
}

TEST_F(ServerConfigTest, EveryErrorTextAndItsOrder) {
  std::string missing_key = tmp_ / "nope.pem";
  struct Case {
    Vars vars;
    std::string want;
  };
  // Three cases break two things at once, and the text shows which check comes first: HTTP before
  // state path, app before state path, state path before pepper. The last case leaves the direct
  // pepper set and still fails, as the file variable takes precedence.
  const Case cases[] = {
      {With({{"PORT", "0"}, {"CORVANE_STATE_DB_PATH", "<unset>"}}),
       "invalid HTTP listen configuration: invalid PORT: port must be between 1 and 65535"},
      {With({{"CORVANE_HTTP_ADDR", "host:"}}), "invalid HTTP listen configuration: CORVANE_HTTP_ADDR port is required"},
      {With({{"CORVANE_HTTP_ADDR", "::1:80"}}),
       "invalid HTTP listen configuration: invalid CORVANE_HTTP_ADDR: address ::1:80: too many colons in address"},
      {With({{"GITHUB_APP_ID", "<unset>"}, {"CORVANE_STATE_DB_PATH", "<unset>"}}),
       "invalid github app configuration: missing required environment variable GITHUB_APP_ID"},
      {With({{"GITHUB_APP_ID", "-3"}}),
       "invalid github app configuration: invalid GITHUB_APP_ID: must be a positive int64"},
      {With({{"GITHUB_APP_PRIVATE_KEY_PATH", "<unset>"}}),
       "invalid github app configuration: missing required environment variable GITHUB_APP_PRIVATE_KEY_PATH"},
      {With({{"GITHUB_APP_PRIVATE_KEY_PATH", missing_key}}),
       "invalid github app configuration: stat GITHUB_APP_PRIVATE_KEY_PATH: stat " + missing_key +
           ": no such file or directory"},
      {With({{"CORVANE_STATE_DB_PATH", "<unset>"}, {"CORVANECTL_SECRET_PEPPER", "<unset>"}}),
       "invalid sqlite state configuration: missing required environment variable CORVANE_STATE_DB_PATH"},
      {With({{"CORVANECTL_SECRET_PEPPER", "<unset>"}}),
       "invalid submit auth configuration: missing required environment variable CORVANECTL_SECRET_PEPPER or "
       "CORVANECTL_SECRET_PEPPER_FILE"},
      {With({{"CORVANECTL_SECRET_PEPPER_FILE", tmp_ / "nope"}}),
       "invalid submit auth configuration: read CORVANECTL_SECRET_PEPPER_FILE: open " + (tmp_ / "nope") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = LoadServerConfigFromEnv(Env::FromMap(c.vars));
    // The configuration itself has no text form here, so a load that wrongly succeeds shows up as
    // "<ok>".
    EXPECT_EQ(ErrText(got), c.want);
  }
}

TEST_F(ServerConfigTest, PreviewModeNeedsNoApp) {
  auto cfg = LoadServerConfigFromEnv(Env::FromMap(With({{"GITHUB_APP_ID", "<unset>"},
                                                        {"GITHUB_APP_PRIVATE_KEY_PATH", "<unset>"},
                                                        {"CORVANE_PREVIEW_MODE", "yes"},
                                                        {"CORVANECTL_SECRET_PEPPER", "<unset>"},
                                                        {"CORVANECTL_SECRET_PEPPER_FILE", tmp_ / "s/pepper"}})));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->preview_mode);
  EXPECT_FALSE(cfg->github_app.Usable());
  // Without the two app variables the app configuration must equal a default one, with no
  // half-filled fields left in it.
  EXPECT_EQ(cfg->github_app, ResolvedGitHubAppConfig{});
  // The load itself created the pepper file and its directory: 64 characters and a line end make
  // 65 bytes.
  EXPECT_EQ(ReadFileText(tmp_ / "s/pepper").size(), 65u);
}

}  // namespace
}  // namespace gw::gateway::config_test

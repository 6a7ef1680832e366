/*
 * Declares the names, defaults and readers through which settings enter the program. Each reader
 * whose name ends in FromEnv takes an Env, so a test can hand it a fixed map, while the other
 * helpers work on plain text already read. Readers that can fail return a Result or Status that
 * the caller has to check. Those that return a bare std::string have no error channel.
 */
#pragma once
// The server's configuration from the environment, and the small readers that
// the start-up, the admin subcommands and the App configuration share.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/admission.hpp"
#include "core/error.hpp"
#include "gateway/env.hpp"
#include "gateway/github_app_config.hpp"

namespace gw::store {
// Declared only, which is enough for the shared_ptr named below. Code that calls into the store
// needs its full header.
class Store;
}

namespace gw::gateway {

// Names are looked up exactly as spelled here, and deployments set them from outside, so changing
// a literal silently turns an existing setting into an unset one. The views point at string
// literals and stay valid for the whole run.
inline constexpr std::string_view kEnvHTTPAddr = "CORVANE_HTTP_ADDR";
inline constexpr std::string_view kEnvPort = "PORT";
inline constexpr std::string_view kEnvStateDBPath = "CORVANE_STATE_DB_PATH";
inline constexpr std::string_view kEnvSecretPepper = "CORVANECTL_SECRET_PEPPER";
inline constexpr std::string_view kEnvDashboardSetupToken = "CORVANE_DASHBOARD_SETUP_TOKEN";
inline constexpr std::string_view kEnvDashboardDocsDir = "CORVANE_DASHBOARD_DOCS_DIR";
inline constexpr std::string_view kEnvAllowedRepos = "CORVANE_ALLOWED_REPOS";
inline constexpr std::string_view kEnvHostPort = "CVN_HOST_PORT";
inline constexpr std::string_view kEnvGitHubAppID = "GITHUB_APP_ID";
inline constexpr std::string_view kEnvGitHubAppPrivateKeyPath = "GITHUB_APP_PRIVATE_KEY_PATH";

// Ports are kept as text, the form in which the environment delivers them.
inline constexpr std::string_view kDefaultPort = "8080";
inline constexpr std::string_view kDefaultPreviewHostPort = "18080";
inline constexpr std::string_view kDashboardAllowedRepoPlaceholder = "OWNER/REPO";

// Plain values with no reference back to the Env they came from, so a loaded configuration does
// not follow later changes in the environment.
struct ServerConfig {
  std::string http_addr;  // normalized
  std::string dashboard_setup_token;
  bool preview_mode = false;
  ResolvedGitHubAppConfig github_app;
};

Result<ServerConfig> LoadServerConfigFromEnv(const Env& env);

Result<std::string> ResolveHTTPAddrFromEnv(const Env& env);
// Takes the value itself, with the variable's name beside it, so text from any source can be
// checked.
Result<std::string> NormalizeHTTPAddr(std::string_view name, std::string_view value);
Result<std::string> NormalizeHTTPPort(std::string_view name, std::string_view value);

Result<std::string> StateDBPathFromEnv(const Env& env);
Result<std::string> SecretPepperFromEnv(const Env& env);
Result<std::string> GithubPrivateKeyPathFromEnv(const Env& env);
Result<int64_t> ParsePositiveInt64Env(const Env& env, std::string_view name);
std::string DashboardSetupTokenFromEnv(const Env& env);
std::string DashboardDocsDirFromEnv(const Env& env);

// The store comes back under shared ownership and lives until its last holder lets go.
Result<std::shared_ptr<store::Store>> NewSQLiteStoreFromEnv(const Env& env);
// In preview mode, creates the data directory owner-only (0700) before the store
// would create it with its usual mode; nothing otherwise.
Status EnsurePreviewDataDirFromEnv(const Env& env);
Result<app::RepoAllowlistAdmission> NewRepoAdmissionFromEnv(const Env& env);

std::string PreviewGatewayURLFromEnv(const Env& env);
std::string PreviewGatewayURLFromHostPort(std::string_view value);

// From the raw allow-list value.
std::string DashboardTargetRepoFromAllowedRepos(std::string_view allowed);
// Takes one entry of the list, while the variant below takes the whole raw list.
bool DashboardAllowedRepoPlaceholder(std::string_view entry);
bool DashboardAllowedRepoPlaceholderFromAllowedRepos(std::string_view allowed);
std::string DashboardDefaultOrgFromAllowedRepos(std::string_view allowed);

std::string JoinDashboardWarnings(std::string_view first, std::string_view second);

std::string StartupBannerForAddr(std::string_view addr);

// Go's strconv.ParseInt(s, 10, 64).
std::optional<int64_t> ParseDecimalInt64(std::string_view s);

}  // namespace gw::gateway

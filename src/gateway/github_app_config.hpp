#pragma once
// Which GitHub App the gateway acts as: from the environment, or in preview
// mode also from the App the manifest flow stored in the data directory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "gateway/env.hpp"
#include "gateway/github_adapters.hpp"
#include "github/client.hpp"

namespace gw::gateway {

inline constexpr std::string_view kPreviewGitHubAppKeyFile = "github-app.pem";
inline constexpr std::string_view kPreviewGitHubAppConfigFile = "github-app-config.json";

struct ResolvedGitHubAppConfig {
  int64_t AppID = 0;
  std::string PrivateKeyPath;
  bool IDConfigured = false;
  bool PrivateKeyConfigured = false;
  bool ManifestPresent = false;
  bool ManifestInvalid = false;

  bool Usable() const;
  bool operator==(const ResolvedGitHubAppConfig&) const = default;
};

Result<ResolvedGitHubAppConfig> ResolveGitHubAppConfigFromEnv(const Env& env, bool preview_mode);
ResolvedGitHubAppConfig ResolvePreviewManualGitHubAppConfig(const Env& env);
Result<ResolvedGitHubAppConfig> ResolvePreviewManifestGitHubAppConfig(const Env& env);
ResolvedGitHubAppConfig MarkPreviewManifestPresence(std::string_view key_path, ResolvedGitHubAppConfig config);

// The directory of the database file; "", "." and "/" are refused (the data
// directory receives secrets).
Result<std::string> PreviewDataDirFromEnv(const Env& env);

// The App adapter for a usable configuration (reads the key; no network call),
// against GitHub unless the options name another API base (a fake on loopback in tests).
Result<std::shared_ptr<ports::GatewayGitHubAdapter>> NewGitHubAdapterFromConfig(
    const ResolvedGitHubAppConfig& config, const github::ClientOptions& options = {});

// The app_id of a stored github-app-config.json, or an error when the text does
// not decode as the record.
Result<int64_t> DecodePreviewGitHubAppConfigID(std::string_view json_text);

}  // namespace gw::gateway

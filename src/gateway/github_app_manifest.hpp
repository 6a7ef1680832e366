#pragma once
// The command's half of the dashboard's GitHub App manifest flow: GitHub's
// one-time code is exchanged for the new App's id and private key, both are
// stored in the data directory without ever overwriting a file, and the live
// GitHub adapter is swapped while the server runs. The reset removes the
// stored App and falls back to what the environment configures, or to none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/activity_cursor.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "dashboard/handler.hpp"
#include "gateway/env.hpp"
#include "gateway/github_adapters.hpp"
#include "github/client.hpp"

namespace gw::gateway {

// The whole exchange (connection, headers and body) is bounded by this.
inline constexpr std::chrono::seconds kGitHubAppManifestConversionTimeout{15};
inline constexpr size_t kGitHubAppManifestConversionMaxBytes = 1 << 20;
// Read from an answer outside 200-299 before it is thrown away.
inline constexpr size_t kGitHubAppManifestConversionDrainBytes = 64 << 10;
inline constexpr size_t kGitHubAppManifestCodeMaxBytes = 256;
inline constexpr std::string_view kGitHubAppManifestUserAgent = "velmora-self-hosted";

// What the completion keeps of GitHub's conversion answer. The answer's
// webhook and OAuth client secrets are checked while decoding and dropped:
// this record has no place for them.
struct GitHubAppManifestConversion {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string PEM;
};

// Decodes the first JSON value of an answer as GitHub's conversion record
// (keys matched without regard to case, undeclared keys ignored).
Result<GitHubAppManifestConversion> DecodeGitHubAppManifestConversion(std::string_view body);

// github-app-config.json for this App: indented by two blanks, one final line
// feed; app_name and app_slug (trimmed) left out when empty.
std::string EncodePreviewGitHubAppConfig(const GitHubAppManifestConversion& app, core::UTCTime created_at);

// Stores the App's key and then its configuration in data_dir, each created
// exclusively with mode 0600; when the configuration cannot be written the
// key is removed again, so a configuration never exists without its key.
Status StorePreviewGitHubAppManifestConfig(std::string_view data_dir, core::UTCTime now,
                                           const GitHubAppManifestConversion& app);

struct GitHubAppManifestCompleterOptions {
  // The GitHub API base for the conversion and for the adapters built from the
  // stored or configured App (GitHub's public API by default; a fake on
  // loopback in tests), with its call limits.
  github::ClientOptions github;
  // The bound of one whole conversion exchange.
  std::chrono::milliseconds timeout = kGitHubAppManifestConversionTimeout;
  // Absent: the wall clock.
  std::function<core::UTCTime()> now;
};

class GitHubAppManifestCompleter final : public dashboard::DashboardGitHubAppManifestFlow {
 public:
  // env is read again by every reload (the environment's App, the data
  // directory); reloader may be absent (nothing is swapped).
  GitHubAppManifestCompleter(std::string data_dir, Env env, std::shared_ptr<ReloadableGitHubAdapter> reloader,
                             GitHubAppManifestCompleterOptions options = {});

  // The App stored in the data directory (either file there), else a usable
  // one in the environment, else none.
  dashboard::DashboardConfiguredGitHubApp ConfiguredGitHubApp(const Context& ctx) override;
  // Exchanges the code, stores the App and swaps its adapter in. Refused before
  // any call while an App is configured; nothing is stored when any step fails.
  Result<dashboard::DashboardGitHubAppManifestResult> CompleteGitHubAppManifest(const Context& ctx,
                                                                                std::string_view code) override;
  // Removes the stored App (configuration first) and reloads.
  Status ResetGitHubAppManifest(const Context& ctx) override;
  // Resolves the App configuration afresh and swaps in its adapter, or the
  // unconfigured adapter; on an error the current adapter stays.
  Status ReloadResolvedGitHubAppConfig();

  const std::string& DataDir() const { return data_dir_; }

 private:
  Result<GitHubAppManifestConversion> ExchangeCode(const Context& ctx, std::string_view code) const;
  core::UTCTime Now() const;

  std::string data_dir_;
  Env env_;
  std::shared_ptr<ReloadableGitHubAdapter> reloader_;
  GitHubAppManifestCompleterOptions options_;
};

// In preview mode with a usable data directory, the completer over that
// directory and the reloadable adapter; otherwise none (the manifest flow is off).
std::shared_ptr<GitHubAppManifestCompleter> NewGitHubAppManifestCompleterForConfig(
    bool preview_mode, const Env& env, std::shared_ptr<ReloadableGitHubAdapter> reloader,
    GitHubAppManifestCompleterOptions options = {});

}  // namespace gw::gateway

/*
 * Supplies the dashboard with two live readings: which parts of the App configuration are present,
 * and the longest wait GitHub imposed. Neither is cached, so each request sees the current state.
 */
#include "gateway/dashboard_status.hpp"

#include "gateway/github_app_config.hpp"
#include "github/adapter.hpp"

namespace gw::gateway {

dashboard::DashboardGitHubAppConfigStatus GitHubAppConfigStatusProvider::GitHubAppConfigStatus(const Context&) {
  auto resolved = ResolveGitHubAppConfigFromEnv(env_, preview_mode_);
  // A failed resolution becomes an all-false status and its error is dropped.
  if (!resolved) return {};
  return {resolved->IDConfigured, resolved->PrivateKeyConfigured, resolved->ManifestPresent, resolved->ManifestInvalid};
}

dashboard::DashboardGitHubWaitLoader GitHubWaitLoader(std::shared_ptr<ReloadableGitHubAdapter> github) {
  // The closure shares ownership of the holder, not of one adapter, so a later Set is seen on the
  // next call.
  return [github = std::move(github)]() -> std::optional<dashboard::DashboardGitHubWait> {
    // Only the App adapter keeps waits; the unconfigured one makes no calls.
    auto app = std::dynamic_pointer_cast<github::GitHubAdapter>(github->Delegate());
    std::optional<github::GitHubWait> wait = app ? app->LongestWait() : std::nullopt;
    if (!wait) return std::nullopt;
    // The cast converts the clock's own tick to the one UTCTime uses.
    return dashboard::DashboardGitHubWait{wait->installation_id,
                                          std::chrono::time_point_cast<core::UTCTime::duration>(wait->until)};
  };
}

}  // namespace gw::gateway

#include "gateway/dashboard_status.hpp"

#include "gateway/github_app_config.hpp"

namespace gw::gateway {

dashboard::DashboardGitHubAppConfigStatus GitHubAppConfigStatusProvider::GitHubAppConfigStatus(const Context&) {
  auto resolved = ResolveGitHubAppConfigFromEnv(env_, preview_mode_);
  if (!resolved) return {};
  return {resolved->IDConfigured, resolved->PrivateKeyConfigured, resolved->ManifestPresent, resolved->ManifestInvalid};
}

}  // namespace gw::gateway

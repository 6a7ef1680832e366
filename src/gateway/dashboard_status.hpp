#pragma once
// The command's side of the dashboard's readiness snapshot: the App
// configuration as it stands now, resolved afresh on every status request.

#include <memory>

#include "dashboard/status.hpp"
#include "gateway/env.hpp"
#include "gateway/github_adapters.hpp"

namespace gw::gateway {

class GitHubAppConfigStatusProvider final : public dashboard::DashboardGitHubAppConfigStatusProvider {
 public:
  GitHubAppConfigStatusProvider(Env env, bool preview_mode) : env_(std::move(env)), preview_mode_(preview_mode) {}

  // Every flag false when the configuration cannot be resolved.
  dashboard::DashboardGitHubAppConfigStatus GitHubAppConfigStatus(const Context& ctx) override;

 private:
  Env env_;
  bool preview_mode_;
};

// The longest wait GitHub named that the App in the holder still keeps.
dashboard::DashboardGitHubWaitLoader GitHubWaitLoader(std::shared_ptr<ReloadableGitHubAdapter> github);

}  // namespace gw::gateway

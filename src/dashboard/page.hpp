#pragma once
// The operator page at /dashboard: what it shows (the page data and its
// display operations) and the rendering of the self-contained HTML document.

#include <optional>
#include <string>
#include <string_view>

#include "dashboard/status.hpp"

namespace gw::dashboard {

// The address an agent reaches the gateway at when the command names none.
inline constexpr std::string_view kDefaultAgentGatewayURL = "http://127.0.0.1:18080";

// A created runner key as the page shows it once.
struct DashboardRunnerKeyCreateResult {
  std::string runner_key;
  std::string repo;
  std::string branches;
  std::string label;
  std::string warning;
  std::string agents_env_path;
  std::string agents_env_message;
};

// What the runner-key section shows: the posted values, an error, the form's
// single-use nonce and, after a creation, its result.
struct DashboardRunnerKeyFormView {
  std::string repo;
  std::string branches;
  std::string label;
  std::string error;
  std::string create_nonce;
  std::optional<DashboardRunnerKeyCreateResult> result;
  // The agents.env box: ticked on a fresh form, as posted after a post.
  bool write_agents_env = true;
};

struct DashboardGitHubAppManifestFormView {
  std::string target_kind;
  std::string org;
  std::string error;
  std::string success;
};

struct DashboardPageData {
  DashboardStatus status;
  DashboardRunnerKeyFormView runner_key_form;
  DashboardGitHubAppManifestFormView github_app_manifest_form;
  bool runner_key_enabled = false;
  bool runner_key_setup_token_required = false;
  bool github_app_manifest_enabled = false;
  std::string github_app_manifest_default_org;
  std::string github_app_manifest_reset_nonce;
  std::string nonce;
  // The gateway address the sample agent settings show: the one the
  // runner-key creator writes into the agent settings file.
  std::string agent_gateway_url = std::string(kDefaultAgentGatewayURL);
  // Whether the Docs panel's readers load, and whether a made key's settings
  // are written to data/agents.env (the page offers what works only).
  bool docs_available = true;
  bool agents_env_available = true;
  // When the server drew the page: what a page without scripts shows as its time.
  core::UTCTime rendered_at{};

  std::vector<DashboardStatusItem> Items() const { return status.Items(); }
  bool ShowActivityDashboard() const { return true; }
  std::string InitialView() const { return "setup"; }
  std::string DashboardReadinessWarning() const;
  bool ShowGitHubAppManifestSetup() const;
  std::string TargetRepoDisplay() const;
  std::string TargetRepoOwnerDisplay() const;
  std::string GitHubAppManifestTargetKind() const;
  std::string GitHubAppManifestOrgSuggestion() const;
  bool ShowGitHubAppManifestOrgSuggestion() const { return !GitHubAppManifestOrgSuggestion().empty(); }
  std::string RunnerKeyRepoValue() const;
  std::string TargetRepoEnvValue() const;
  std::string AllowlistRepoEnvValue() const;
  std::string RunnerKeyBranchEnvValue() const;
  bool ShowAllowlistConfigurationWarning() const;
  std::string NextActionStep() const;
  std::string PreferredSetupStep() const;
};

// The setup step that fixes what a next-action message asks for ("" for an
// empty message).
std::string DashboardStepFromMessage(std::string_view message);

// The whole page; every inserted value is escaped for where it lands.
std::string RenderDashboardPage(const DashboardPageData& data);

}  // namespace gw::dashboard

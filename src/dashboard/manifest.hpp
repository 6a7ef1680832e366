#pragma once
// The browser-facing half of GitHub's app-manifest flow: the manifest this
// service asks GitHub to create, the new-app address it is posted to, and the
// small page that posts it. The exchange of GitHub's code for the App's
// credentials is behind DashboardGitHubAppManifestFlow (handler.hpp).

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "transport/request.hpp"

namespace gw::dashboard {

// GitHub's web site: the manifest is posted there, and the page's
// Content-Security-Policy lets forms post to it.
inline constexpr std::string_view kGitHubWebOrigin = "https://github.com";

// What the manifest-submit page shows. The state travels in the action's
// query only; it is not written into the page.
struct DashboardGitHubAppManifestState {
  std::string manifest;
  std::string action;
  std::string state;
  std::string nonce;
};

// GitHub's new-app page, without a query, for target kind "personal" or
// "organization" (any case, blanks ignored) with a valid organisation slug.
// Errors: "invalid organization", "invalid target".
Result<std::string> DashboardGitHubManifestAction(std::string_view target_kind, std::string_view org);

// The manifest for a service reached at base_url ("http://localhost:18080"):
// compact JSON, keys in a fixed order, < > & escaped.
std::string DashboardGitHubAppManifestJSON(std::string_view base_url);

// The scheme and host the browser used to reach this request; forwarding
// headers are not consulted.
std::string DashboardRequestBaseURL(const transport::Request& r);

// The trimmed host, or "" when it is empty or could break out of a URL's
// authority ("/", "\", CR, LF, tab).
std::string DashboardSafeHost(std::string_view host);

// The page whose script posts the manifest to GitHub at once.
std::string RenderGitHubManifestSubmitPage(const DashboardGitHubAppManifestState& data);

}  // namespace gw::dashboard

// The three manifest routes of the dashboard (start, callback, reset) and the
// pieces they build: GitHub's new-app address, the manifest, the page that
// posts it. The routing, the security headers and the token maps are the
// handler's (handler.cpp).

#include "dashboard/manifest.hpp"

#include <re2/re2.h>

#include <cstdlib>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "dashboard/handler.hpp"
#include "dashboard/internal/form.hpp"
#include "dashboard/internal/handler_parts.hpp"
#include "dashboard/internal/html.hpp"
#include "dashboard/safe_text.hpp"

namespace gw::dashboard {

namespace {

using core::Trimmed;

constexpr std::string_view kManifestAppName = "Pellworth Gateway v1.3";

constexpr std::string_view kStartNotEnabled = "GitHub App manifest setup is not enabled for this Gateway.";
constexpr std::string_view kResetNotEnabled = "GitHub App manifest reset is not enabled for this Gateway.";

// Why no new App is made while one is configured: GitHub would create it,
// and the gateway could not store or use it.
std::string_view ConfiguredAppText(DashboardConfiguredGitHubApp app) {
  switch (app) {
    case DashboardConfiguredGitHubApp::kStored:
      return "A GitHub App is already stored for this Gateway. Reset the local GitHub App setup before creating "
             "another one.";
    case DashboardConfiguredGitHubApp::kEnvironment:
      return "This Gateway already acts as the GitHub App set by GITHUB_APP_ID and GITHUB_APP_PRIVATE_KEY_PATH. "
             "Remove them and restart the Gateway before creating another App here.";
    case DashboardConfiguredGitHubApp::kNone:
      break;
  }
  return {};
}

// Built once and only read afterwards; RE2 is safe to share between threads.
// The pattern is a constant: failing to compile it is a build fault, so the
// process stops, at start (below) rather than on the first manifest post.
const re2::RE2& OrganizationSlugPattern() {
  static const re2::RE2 pattern(R"(^[A-Za-z0-9](?:[A-Za-z0-9-]{0,37}[A-Za-z0-9])?$)");
  if (!pattern.ok()) std::abort();
  return pattern;
}
[[maybe_unused]] const bool kOrganizationSlugPatternCompiled = OrganizationSlugPattern().ok();

bool OrganizationSlugValid(std::string_view org) {
  return re2::RE2::FullMatch(re2::StringPiece(org.data(), org.size()), OrganizationSlugPattern());
}

constexpr char kSubmitStyle[] =
    "body{margin:0;font:15px/1.5 system-ui,sans-serif;background:#f6f7f9;color:#1c2330}"
    ".card{max-width:520px;margin:12vh auto;background:#fff;border:1px solid #d8dde5;border-radius:10px;"
    "padding:24px 28px}h1{font-size:20px;margin:0 0 8px}button{margin-top:12px;padding:8px 14px}";

}  // namespace

Result<std::string> DashboardGitHubManifestAction(std::string_view target_kind, std::string_view org) {
  std::string kind = gocompat::ToLower(gocompat::TrimSpace(target_kind));
  if (kind == "personal") return std::string(kGitHubWebOrigin) + "/settings/apps/new";
  if (kind == "organization") {
    if (!OrganizationSlugValid(org)) return Fail(Error::New("invalid organization"));
    return std::string(kGitHubWebOrigin) + "/organizations/" + std::string(org) + "/settings/apps/new";
  }
  return Fail(Error::New("invalid target"));
}

std::string DashboardGitHubAppManifestJSON(std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string dashboard = std::string(base) + "/dashboard";
  json::Writer w;
  w.BeginObject();
  w.Field("name", kManifestAppName);
  w.Field("url", dashboard);
  w.Field("redirect_url", dashboard + "/github-app/manifest/callback");
  w.Key("callback_urls").BeginArray().String(dashboard).EndArray();
  w.Field("setup_url", dashboard);
  w.BoolField("public", false);
  w.Key("default_permissions").BeginObject();
  w.Field("checks", "write").Field("contents", "write").Field("metadata", "read").Field("pull_requests", "write");
  w.EndObject();
  w.Key("default_events").BeginArray().EndArray();
  w.BoolField("request_oauth_on_install", false);
  w.EndObject();
  return w.Take();
}

std::string DashboardSafeHost(std::string_view host) {
  std::string_view h = gocompat::TrimSpace(host);
  if (h.empty() || h.find_first_of("/\\\r\n\t") != std::string_view::npos) return {};
  return std::string(h);
}

std::string DashboardRequestBaseURL(const transport::Request& r) {
  // The listener speaks plain HTTP only; TLS, where used, ends in front of it.
  std::string host = DashboardSafeHost(r.host);
  return "http://" + (host.empty() ? std::string("localhost") : host);
}

std::string RenderGitHubManifestSubmitPage(const DashboardGitHubAppManifestState& data) {
  Html out(2048 + data.manifest.size());
  out << R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)"
         R"(<meta name="viewport" content="width=device-width, initial-scale=1"><title>Create GitHub App</title><style>)";
  out << kSubmitStyle;
  out << "</style></head><body><main class=\"card\"><h1>Create GitHub App from template</h1>";
  out << "<p>Your browser is being sent to GitHub to create the App. The manifest holds only app settings and "
         "requested permissions, no tokens or private keys.</p>";
  // The action is GitHub's address with a checked slug and a URL-safe token,
  // so attribute escaping is all it needs.
  out << R"(<form method="post" action=")" << data.action << R"(" id="github-app-manifest-form">)";
  out << R"(<input type="hidden" name="manifest" value=")" << data.manifest << R"(">)";
  out << R"(<button type="submit">Continue to GitHub</button></form></main>)";
  out << R"(<script nonce=")" << data.nonce << R"(">)";
  out << R"(document.getElementById("github-app-manifest-form").submit();)";
  out << "</script></body></html>\n";
  return std::move(out).Take();
}

// ---- the three routes ----

void DashboardHandler::HandleGitHubAppManifestStart(transport::ResponseWriter& w, const transport::Request& r,
                                                    std::string_view nonce) {
  auto render_error = [&](int status, std::string_view error, std::string target_kind = {}, std::string org = {}) {
    Render(w, r, nonce, status, {}, {std::move(target_kind), std::move(org), std::string(error), {}});
  };
  if (!GitHubAppManifestFlowEnabled()) return render_error(403, kStartNotEnabled);
  if (!DashboardSameOriginRequest(r)) {
    return render_error(403,
                        "GitHub App manifest setup must be started from the running Gateway dashboard. Open the "
                        "dashboard from the Gateway URL and try again.");
  }
  FormParse form = ParseDashboardForm(r);
  if (!form.ok) {
    CloseAfterOverlongForm(w, form);
    return render_error(400, "GitHub App manifest setup request could not be parsed.");
  }
  std::string target_kind = Trimmed(form.body.Get("target_kind"));
  std::string org = Trimmed(form.body.Get("org"));
  if (auto configured = github_app_manifest_flow_->ConfiguredGitHubApp(r.context);
      configured != DashboardConfiguredGitHubApp::kNone) {
    return render_error(409, ConfiguredAppText(configured), std::move(target_kind), std::move(org));
  }
  auto action = DashboardGitHubManifestAction(target_kind, org);
  if (!action) {
    return render_error(400, "Choose a personal account or enter a valid organization slug.", std::move(target_kind),
                        std::move(org));
  }
  DashboardGitHubAppManifestState page;
  page.state = IssueGitHubAppManifestState(Now());
  page.manifest = DashboardGitHubAppManifestJSON(DashboardRequestBaseURL(r));
  // The new-app address has no query of its own; the state is its only
  // parameter, and URL-safe Base64 needs no escaping.
  page.action = *action + "?state=" + page.state;
  page.nonce = std::string(nonce);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(RenderGitHubManifestSubmitPage(page));
}

void DashboardHandler::HandleGitHubAppManifestCallback(transport::ResponseWriter& w, const transport::Request& r,
                                                       std::string_view nonce) {
  auto render_error = [&](int status, std::string_view error) {
    Render(w, r, nonce, status, {}, {{}, {}, std::string(error), {}});
  };
  if (!GitHubAppManifestFlowEnabled()) return render_error(403, kStartNotEnabled);
  auto query = r.Query();
  std::string code = Trimmed(query.Get("code"));
  // Checked before the state is looked at, so a callback without a code
  // leaves the state usable.
  if (code.empty())
    return render_error(400, "GitHub did not return a manifest code. Start the GitHub App setup again.");
  if (!ConsumeGitHubAppManifestState(Trimmed(query.Get("state")), Now())) {
    return render_error(400, "GitHub App manifest setup state was missing or expired. Start the setup again.");
  }
  // Checked again here: the App may have been configured since the start,
  // and exchanging the code would create one on GitHub that is never used.
  if (auto configured = github_app_manifest_flow_->ConfiguredGitHubApp(r.context);
      configured != DashboardConfiguredGitHubApp::kNone) {
    return render_error(409, ConfiguredAppText(configured));
  }
  // GitHub hands the App's credentials over once, in answer to this code: a
  // browser that goes away meanwhile must not make them lost.
  auto completed = github_app_manifest_flow_->CompleteGitHubAppManifest(r.context.WithoutCancel(), code);
  if (!completed) {
    return render_error(502, "GitHub App manifest setup could not be completed. Try again or use manual setup.");
  }
  transport::Redirect(w, r, "/dashboard?github_app_manifest=created#github-app-setup", 303);
}

void DashboardHandler::HandleGitHubAppManifestReset(transport::ResponseWriter& w, const transport::Request& r,
                                                    std::string_view nonce) {
  auto render_error = [&](int status, std::string_view error) {
    Render(w, r, nonce, status, {}, {{}, {}, std::string(error), {}});
  };
  if (!GitHubAppManifestFlowEnabled()) return render_error(403, kResetNotEnabled);
  if (!DashboardSameOriginRequest(r)) {
    return render_error(403, "GitHub App manifest reset could not be started from this origin.");
  }
  FormParse form = ParseDashboardForm(r);
  if (!form.ok) {
    CloseAfterOverlongForm(w, form);
    return render_error(400, "GitHub App manifest reset request could not be parsed.");
  }
  // Checked before the nonce is spent, so ticking the box and posting again works.
  if (form.body.Get("confirm_reset") != "1") {
    return render_error(400, "Confirm reset before removing local GitHub App setup.");
  }
  if (!ConsumeGitHubAppManifestResetNonce(form.body.Get("github_app_manifest_reset_nonce"), Now())) {
    return render_error(400,
                        "Local GitHub App reset request expired or was already used. Start again from the dashboard.");
  }
  if (auto reset = github_app_manifest_flow_->ResetGitHubAppManifest(r.context); !reset) {
    if (const auto* blocked = reset.error().As<DashboardGitHubAppResetBlockedError>()) {
      return render_error(500, "Local GitHub App setup could not be reset: " + blocked->Path() +
                                   " is not a file. Remove it, then reset again.");
    }
    return render_error(500, "Local GitHub App setup could not be reset. Check local file permissions.");
  }
  transport::Redirect(w, r, "/dashboard?github_app_manifest=reset#github-app-setup", 303);
}

}  // namespace gw::dashboard

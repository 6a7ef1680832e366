#pragma once
// The executable's life: choose between the server and the admin subcommands,
// build and wire every subsystem in order, and serve until the listener fails.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "dashboard/status.hpp"
#include "gateway/config.hpp"
#include "gateway/env.hpp"
#include "gateway/github_adapters.hpp"
#include "gateway/github_app_manifest.hpp"
#include "gateway/runner_keys.hpp"
#include "gateway/submit_authorizer.hpp"
#include "transport/router.hpp"
#include "transport/server.hpp"

namespace gw::store {
class Store;
}

namespace gw::gateway {

// Everything PrepareServer builds, owned for the life of the process.
struct PreparedServer {
  ServerConfig config;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<ReloadableGitHubAdapter> github;
  std::shared_ptr<ReloadableSubmitAuthorizer> authorizer;
  // For the dashboard's runner-key form.
  std::shared_ptr<DashboardRunnerKeyCreator> runner_keys;
  std::shared_ptr<const api::Handler> handler;
  // The dashboard's readiness snapshot and activity pages.
  std::shared_ptr<dashboard::ReadinessDashboardStatusProvider> dashboard_status;
  // The manifest flow's completer: preview mode with a data directory only.
  std::shared_ptr<GitHubAppManifestCompleter> manifest_completer;
  std::shared_ptr<transport::Router> router;
  std::unique_ptr<transport::Server> server;
  std::string banner;
};

// What start-up takes from outside the environment; the defaults are production's.
struct PrepareServerOptions {
  // The GitHub API of every App adapter built from configuration and of the
  // manifest conversion: a fake on loopback in tests.
  github::ClientOptions github;
  // The dashboard's clock (token lifetimes); absent: the wall clock.
  std::function<core::UTCTime()> dashboard_now;
};

Result<PreparedServer> PrepareServer(const Context& ctx, const Env& env, const PrepareServerOptions& options = {});

// Serves until the listener fails; the store is closed on every way out.
Status RunServer(const Context& ctx, const Env& env, std::FILE* out);

Status RunAdmin(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                const Env& env);

// args without the program name.
Status Run(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const Env& env);

// The process entry: runs and turns an error into its line on standard error
// and exit status 1.
int Main(int argc, char** argv);

}  // namespace gw::gateway

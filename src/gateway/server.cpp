#include "gateway/server.hpp"

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "api/middleware.hpp"
#include "app/admission.hpp"
#include "app/service.hpp"
#include "core/gocompat.hpp"
#include "core/logger.hpp"
#include "dashboard/handler.hpp"
#include "gateway/dashboard_status.hpp"
#include "gateway/internal/fsutil.hpp"
#include "gateway/internal/preview.hpp"
#include "gateway/internal/routes.hpp"
#include "gateway/runner_keys.hpp"
#include "gateway/submitter.hpp"
#include "github/client.hpp"
#include "store/store.hpp"

namespace gw::gateway {

namespace {

// The dashboard's form calls the runner-key creator through its own interface.
class DashboardRunnerKeyCreatorAdapter final : public dashboard::DashboardRunnerKeyCreator {
 public:
  explicit DashboardRunnerKeyCreatorAdapter(std::shared_ptr<gateway::DashboardRunnerKeyCreator> creator)
      : creator_(std::move(creator)) {}

  Result<dashboard::DashboardRunnerKeyCreateResult> CreateRunnerKey(
      const Context& ctx, const dashboard::DashboardRunnerKeyCreateRequest& request) override {
    auto created =
        creator_->CreateRunnerKey(ctx, {request.repo, request.branches, request.label, request.write_agents_env});
    if (!created) return Fail(created.error());
    return dashboard::DashboardRunnerKeyCreateResult{created->RunnerKey,       created->Repo,    created->Branches,
                                                     created->Label,           created->Warning, created->AgentsEnvPath,
                                                     created->AgentsEnvMessage};
  }

 private:
  std::shared_ptr<gateway::DashboardRunnerKeyCreator> creator_;
};

void CloseStoreLogged(const std::shared_ptr<store::Store>& s) {
  if (!s) return;
  if (Error e = s->Close()) core::ProcessLogger()->Print(fmt::format("close sqlite state store: {}", e.Message()));
}

Status WriteAll(std::FILE* out, std::string_view text) {
  if (out == nullptr) return Fail(Error::New("output is not available"));
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    int err = errno != 0 ? errno : EIO;
    return Fail(Error::New(gocompat::ErrnoText(err)));
  }
  return {};
}

// How the allocator takes memory from the system and gives it back.
// - Buffers of a large write (its body, its decoded payload, the blob sent to
//   GitHub) are several MiB and live for one request. glibc raises its mmap
//   threshold to the size of each such buffer freed, after which they come from
//   per-thread arenas that keep the pages: eight concurrent large writes then
//   left about a third more resident memory than they use. A fixed threshold
//   keeps every buffer from 256 KiB up in its own mapping, given back on free.
// - A fixed mmap threshold leaves the trim threshold at its 128 KiB default, so
//   each thread's arena shrank (madvise) and grew again (mprotect) with the
//   requests passing through it. Every such change of the process's mappings
//   interrupts each CPU its threads run on to flush their TLBs: with hundreds of
//   concurrent writes that was a tenth of the process's CPU. The arenas keep
//   what they free up to 8 MiB each and grow 1 MiB at a time; the worker pool
//   trims them all when a burst's workers exit.
void SetAllocatorPolicy() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
  });
}

// The dashboard's readiness snapshot and activity pages, read through the
// store and the reloadable App adapter.
std::shared_ptr<dashboard::ReadinessDashboardStatusProvider> NewDashboardStatus(const Env& env, const PreparedServer& p,
                                                                                const std::string& allowed_repos) {
  std::shared_ptr<store::Store> store = p.store;
  std::shared_ptr<ReloadableGitHubAdapter> github = p.github;
  dashboard::DashboardStatusProviderConfig dashboard_config;
  dashboard_config.github_app = {
      .check_app_authentication = [github](const Context& c) { return github->CheckAppAuthentication(c); },
      .check_health = [github](const Context& c) { return github->CheckHealth(c); },
      .check_repository_installation =
          [github](const Context& c, std::string_view repo) { return github->CheckRepositoryInstallation(c, repo); },
  };
  dashboard_config.github_app_config = std::make_shared<GitHubAppConfigStatusProvider>(env, p.config.preview_mode);
  dashboard_config.api_keys = [store](const Context& c) { return store->LoadAPIKeys(c); };
  dashboard_config.activity = [store](const Context& c, const core::GatewayActivityQuery& q) {
    return store->ListRecentGatewayActivity(c, q);
  };
  dashboard_config.last_github_refusal = [github]() -> std::optional<dashboard::DashboardGitHubRefusal> {
    auto r = github->LastRefusal();
    if (!r) return std::nullopt;
    return dashboard::DashboardGitHubRefusal{r->at, r->status};
  };
  dashboard_config.github_wait = GitHubWaitLoader(github);
  dashboard_config.target_repo = DashboardTargetRepoFromAllowedRepos(allowed_repos);
  dashboard_config.allowlist_placeholder = DashboardAllowedRepoPlaceholderFromAllowedRepos(allowed_repos);
  dashboard_config.github_app_config_known = true;
  dashboard_config.github_app_id_configured = p.config.github_app.IDConfigured;
  dashboard_config.github_app_private_key_configured = p.config.github_app.PrivateKeyConfigured;
  dashboard_config.cache_ttl = std::chrono::seconds(60);
  dashboard_config.check_timeout = std::chrono::seconds(3);
  return dashboard::NewDashboardStatusProvider(std::move(dashboard_config));
}

// The docs route is served in preview mode only, from a directory named.
std::string DocsDirFor(const Env& env, const PreparedServer& p) {
  return p.config.preview_mode ? DashboardDocsDirFromEnv(env) : std::string();
}

// The dashboard's page, forms and manifest flow; sets p.manifest_completer.
std::shared_ptr<dashboard::DashboardHandler> NewDashboard(const Env& env, const PrepareServerOptions& prepare,
                                                          PreparedServer& p, const std::string& allowed_repos,
                                                          const std::string& agent_gateway_url,
                                                          const std::string& preview_data_dir) {
  dashboard::DashboardHandlerConfig dashboard_handler;
  dashboard_handler.provider = p.dashboard_status;
  dashboard_handler.events = p.dashboard_status;
  dashboard_handler.runner_key_creator = std::make_shared<DashboardRunnerKeyCreatorAdapter>(p.runner_keys);
  dashboard_handler.setup_token = p.config.dashboard_setup_token;
  dashboard_handler.allow_runner_key_creation_without_setup_token = p.config.preview_mode;
  GitHubAppManifestCompleterOptions completer_options;
  completer_options.github = prepare.github;
  p.manifest_completer =
      NewGitHubAppManifestCompleterForConfig(p.config.preview_mode, env, p.github, std::move(completer_options));
  dashboard_handler.github_app_manifest_flow = p.manifest_completer;
  dashboard_handler.allow_github_app_manifest_flow = p.config.preview_mode;
  dashboard_handler.manifest_default_org = DashboardDefaultOrgFromAllowedRepos(allowed_repos);
  dashboard_handler.agent_gateway_url = agent_gateway_url;
  dashboard_handler.docs_available = !DocsDirFor(env, p).empty();
  dashboard_handler.agents_env_available = !preview_data_dir.empty();
  dashboard_handler.require_local_host = p.config.preview_mode;
  dashboard_handler.now = prepare.dashboard_now;
  return dashboard::NewDashboardHandlerWithConfig(std::move(dashboard_handler));
}

// The HTTP server's time-outs, serving what the router routes.
transport::ServerOptions ServerOptionsFor(const PreparedServer& p) {
  transport::ServerOptions options;
  options.address = p.config.http_addr;
  options.handler = [router = p.router](transport::ResponseWriter& w, const transport::Request& r) {
    router->ServeHTTP(w, r);
  };
  options.runs_on_loop = p.router->NeverBlocksFunc();
  options.read_header_timeout = std::chrono::seconds(5);
  options.read_timeout = std::chrono::seconds(60);
  // A write set left pending longer than this (plus a grace) is taken over by a repeat.
  options.write_timeout = app::kSubmitWriteDeadline;
  options.idle_timeout = std::chrono::seconds(60);
  // A worker that stays after a burst keeps no connections to GitHub: they
  // would hold sockets and memory for calls that may never come.
  options.worker_idle = [] { github::ReleaseThreadClient(); };
  return options;
}

}  // namespace

Result<PreparedServer> PrepareServer(const Context& ctx, const Env& env, const PrepareServerOptions& prepare) {
  SetAllocatorPolicy();
  // Before any worker's first call: a burst of new workers would otherwise
  // parse it at once inside their first TLS handshakes. A bundle that cannot
  // be read fails those calls, as it would have.
  (void)github::LoadTrustStore();
  PreparedServer p;
  auto cfg = LoadServerConfigFromEnv(env);
  if (!cfg) return Fail(cfg.error());
  p.config = *cfg;

  std::shared_ptr<ports::GatewayGitHubAdapter> adapter;
  if (p.config.github_app.Usable()) {
    auto built = NewGitHubAdapterFromConfig(p.config.github_app, prepare.github);
    if (built) {
      adapter = *built;
    } else if (!p.config.preview_mode) {
      return Fail(Error::Wrap("invalid github app configuration", built.error()));
    }
  }
  p.github = NewReloadableGitHubAdapter(adapter);

  auto admission = NewRepoAdmissionFromEnv(env);
  if (!admission) return Fail(Error::Wrap("invalid repo admission configuration", admission.error()));

  // The data directory holds secrets: in preview mode it is made owner-only
  // before the store creates it with its usual mode.
  if (auto st = EnsurePreviewDataDirFromEnv(env); !st) {
    return Fail(Error::Wrap("invalid sqlite state configuration", st.error()));
  }
  auto opened = NewSQLiteStoreFromEnv(env);
  if (!opened) return Fail(Error::Wrap("invalid sqlite state configuration", opened.error()));
  p.store = *opened;
  auto fail_closing = [&](Error e) -> Result<PreparedServer> {
    CloseStoreLogged(p.store);
    return Fail(std::move(e));
  };

  auto pepper = SecretPepperFromEnv(env);
  if (!pepper) return fail_closing(Error::Wrap("invalid submit auth configuration", pepper.error()));
  auto authorizer = NewReloadableSubmitAuthorizer(ctx, p.store, *pepper);
  if (!authorizer) return fail_closing(Error::Wrap("invalid submit auth configuration", authorizer.error()));
  p.authorizer = *authorizer;

  // The agents' side: the service behind the submit handler and the probes.
  // The service reads its two settings through the command's environment.
  app::ServiceEnvironment service_env = app::ServiceEnvironment::System();
  service_env.getenv = [env](std::string_view name) -> std::optional<std::string> { return env.Raw(name); };
  auto repos = std::make_shared<app::RepoAllowlistAdmission>(std::move(*admission));
  auto service = app::NewIntentService(p.github, p.github, p.github, p.store, repos, std::move(service_env));
  std::shared_ptr<store::Store> store = p.store;
  std::shared_ptr<ReloadableGitHubAdapter> github = p.github;
  api::HealthDependencies health{[store](const Context& c) { return store->CheckHealth(c); },
                                 [github](const Context& c) { return github->CheckHealth(c); }};
  p.handler = api::NewHandlerWithHealth(NewIntentSubmitter(service), health);

  // The operator's side: readiness, activity, the runner-key form, the App setup.
  const std::string allowed_repos = env.Raw(kEnvAllowedRepos);
  p.dashboard_status = NewDashboardStatus(env, p, allowed_repos);
  std::string preview_data_dir;
  if (p.config.preview_mode) {
    if (auto dir = PreviewDataDirFromEnv(env)) preview_data_dir = *dir;
  }
  // The page's sample agent settings show the address the creator writes.
  const std::string agent_gateway_url = PreviewGatewayURLFromEnv(env);
  p.runner_keys = std::make_shared<DashboardRunnerKeyCreator>(ApiKeyStateStoreFor(p.store), *pepper, p.authorizer,
                                                              preview_data_dir, agent_gateway_url, repos);
  auto dashboard = NewDashboard(env, prepare, p, allowed_repos, agent_gateway_url, preview_data_dir);

  // The routes of both, and the server in front of them.
  api::SubmitMiddleware middleware = api::NewSubmitMiddleware(p.authorizer);
  RouteHandlers routes;
  routes.handler = p.handler;
  routes.dashboard = dashboard::DashboardHandlerFunc(dashboard);
  routes.require_local_host = p.config.preview_mode;
  routes.submit = middleware.Wrap(api::SubmitHandlerFunc(p.handler));
  routes.submit_never_blocks_if = [middleware](const transport::Request& r) { return middleware.RefusesOnSight(r); };
  routes.docs_dir = DocsDirFor(env, p);
  p.router = std::make_shared<transport::Router>();
  if (auto st = RegisterRoutes(*p.router, routes); !st) return fail_closing(Error::Wrap("register routes", st.error()));

  p.server = std::make_unique<transport::Server>(ServerOptionsFor(p));
  p.banner = StartupBannerForAddr(p.config.http_addr);
  return p;
}

Status RunServer(const Context& ctx, const Env& env, std::FILE* out) {
  auto prepared = PrepareServer(ctx, env);
  if (!prepared) return Fail(prepared.error());
  PreparedServer p = std::move(*prepared);

  Status result;
  if (auto st = WriteAll(out, p.banner + "\n"); !st) {
    result = Fail(Error::Wrap("write startup banner", st.error()));
  } else if (auto served = p.server->ListenAndServe(); !served && !served.error().Is(transport::ErrServerClosed())) {
    result = Fail(Error::Wrap("server stopped", served.error()));
  }
  p.server.reset();
  CloseStoreLogged(p.store);
  return result;
}

Status RunAdmin(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                const Env& env) {
  return RunAdminCommand(ctx, args, out, err, env);
}

Status Run(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const Env& env) {
  if (args.empty()) return RunServer(ctx, env, out);
  if (args[0] == "admin") {
    return RunAdmin(ctx, std::vector<std::string>(args.begin() + 1, args.end()), out, err, env);
  }
  return Fail(Error::New(fmt::format("unknown command {}", gocompat::Quote(args[0]))));
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto st = Run(Context::Background(), args, stdout, stderr, Env::System()); !st) {
    core::ProcessLogger()->Print(st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace gw::gateway

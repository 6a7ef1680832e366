#pragma once
// Issuing runner keys: the one place keys are made, the admin subcommands that
// issue them from the command line, and the creator the dashboard calls inside
// the running server.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/apikey.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "gateway/env.hpp"
#include "gateway/submit_authorizer.hpp"
#include "ports/ports.hpp"

namespace gw::store {
class Store;
}

namespace gw::gateway {

// What key issuing needs of the store.
class APIKeyStateStore {
 public:
  virtual ~APIKeyStateStore() = default;
  virtual Result<auth::RepositoryRecord> UpsertRepository(const Context& ctx, const auth::RepositoryRecord& repo) = 0;
  virtual Result<auth::APIKeyRecord> UpsertAPIKey(const Context& ctx, const auth::APIKeyRecord& key) = 0;
  virtual Status UpsertAPIKeyRepositoryGrant(const Context& ctx, const auth::RepositoryGrant& grant) = 0;
  // Runs body with writes that are kept only when it succeeds: an issued key is
  // stored with its repository and grant, or not at all.
  virtual Status InTransaction(const Context& ctx, const std::function<Status(APIKeyStateStore&)>& body) = 0;
};

// The state store seen through APIKeyStateStore.
std::shared_ptr<APIKeyStateStore> ApiKeyStateStoreFor(std::shared_ptr<store::Store> s);

// Issues one key on repo for the branch patterns; returns the token
// "cvn_live_<16 hex>_<64 hex>". Only the secret's digest is stored.
Result<std::string> CreateScopedSubmitAPIKey(const Context& ctx, APIKeyStateStore* store, std::string_view pepper,
                                             std::string_view repo, const std::vector<std::string>& branches,
                                             std::string_view label);

// Opens the store and reads the pepper from the environment, issues, closes.
Result<std::string> IssueScopedSubmitAPIKeyFromEnv(const Context& ctx, const Env& env, std::string_view repo,
                                                   const std::vector<std::string>& branches, std::string_view label);

Result<std::vector<std::string>> ParseBranchList(std::string_view value);
Result<std::string> ParseRunnerKeyOutputFormat(std::string_view value);
std::string RenderRunnerKeyOutput(std::string_view token, std::string_view repo,
                                  const std::vector<std::string>& branches, std::string_view format);

Status RunAdminCommand(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                       const Env& env);
Status RunCreateAPIKey(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                       const Env& env);
Status RunCreateRunnerKey(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                          const Env& env);

// A runner-key request of the dashboard's form, and what it is answered with.
struct RunnerKeyCreateRequest {
  std::string Repo;
  std::string Branches;
  std::string Label;
  bool WriteAgentsEnv = false;
};
struct RunnerKeyCreateResult {
  std::string RunnerKey;
  std::string Repo;
  std::string Branches;
  std::string Label;
  std::string Warning;
  std::string AgentsEnvPath;
  std::string AgentsEnvMessage;
};

// The dashboard's runner-key creator: issues a key, optionally rewrites
// agents.env (preview mode), and reloads the authorizer so the key works at
// once. Once the key is stored, failures after it are warnings, and so is a
// repository the service does not admit (every submission would be refused).
class DashboardRunnerKeyCreator {
 public:
  DashboardRunnerKeyCreator(std::shared_ptr<APIKeyStateStore> store, std::string pepper,
                            std::shared_ptr<SubmitAuthorizerReloader> reloader, std::string preview_data_dir,
                            std::string gateway_url, std::shared_ptr<ports::RepoAdmission> repos = nullptr)
      : store_(std::move(store)),
        pepper_(std::move(pepper)),
        reloader_(std::move(reloader)),
        preview_data_dir_(std::move(preview_data_dir)),
        gateway_url_(std::move(gateway_url)),
        repos_(std::move(repos)) {}

  Result<RunnerKeyCreateResult> CreateRunnerKey(const Context& ctx, const RunnerKeyCreateRequest& request) const;

 private:
  std::shared_ptr<APIKeyStateStore> store_;
  std::string pepper_;
  std::shared_ptr<SubmitAuthorizerReloader> reloader_;
  std::string preview_data_dir_;
  std::string gateway_url_;
  std::shared_ptr<ports::RepoAdmission> repos_;
};

}  // namespace gw::gateway

/*
 * Issues submit keys for the admin subcommands and for the dashboard. Both routes normalize the
 * repository, parse the branch list and meet in CreateScopedSubmitAPIKey, which makes the id and
 * secret and stores repository, key and grant in one transaction. The command line opens and
 * closes a store of its own for each key, while the dashboard creator works on the store it was
 * given. The token exists in readable form only in the returned value, so whatever is done with
 * it, printing or writing agents.env, comes after the commit.
 */
#include "gateway/runner_keys.hpp"

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/logger.hpp"
#include "core/repo_name.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"
#include "gateway/config.hpp"
#include "gateway/internal/flags.hpp"
#include "gateway/internal/fsutil.hpp"
#include "gateway/internal/preview.hpp"
#include "store/store.hpp"

namespace gw::gateway {

namespace {

using core::Trimmed;

// Reverses ParseBranchList: its entries can't contain a comma, so the joined text splits back into
// the same list.
std::string JoinBranches(const std::vector<std::string>& branches) {
  std::string out;
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) out += ',';
    out += branches[i];
  }
  return out;
}

// Forwards to the store. Inside InTransaction the body gets a different object, TxKeys, bound to
// the open transaction; a body must write through that argument, since calls on the outer object
// would bypass the transaction.
class StoreKeys final : public APIKeyStateStore {
 public:
  explicit StoreKeys(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  Result<auth::RepositoryRecord> UpsertRepository(const Context& ctx, const auth::RepositoryRecord& repo) override {
    return s_->UpsertRepository(ctx, repo);
  }
  Result<auth::APIKeyRecord> UpsertAPIKey(const Context& ctx, const auth::APIKeyRecord& key) override {
    return s_->UpsertAPIKey(ctx, key);
  }
  Status UpsertAPIKeyRepositoryGrant(const Context& ctx, const auth::RepositoryGrant& grant) override {
    return s_->UpsertAPIKeyRepositoryGrant(ctx, grant);
  }
  Status InTransaction(const Context& ctx, const std::function<Status(APIKeyStateStore&)>& body) override {
    return s_->InAPIKeyTransaction(ctx, [&](store::APIKeyTransaction& tx) {
      // Lives on the stack for this one call, so body must not keep a reference to it.
      TxKeys keys(tx);
      return body(keys);
    });
  }

 private:
  // The same writes, on the open transaction.
  class TxKeys final : public APIKeyStateStore {
   public:
    explicit TxKeys(store::APIKeyTransaction& tx) : tx_(tx) {}
    Result<auth::RepositoryRecord> UpsertRepository(const Context& ctx, const auth::RepositoryRecord& repo) override {
      return tx_.UpsertRepository(ctx, repo);
    }
    Result<auth::APIKeyRecord> UpsertAPIKey(const Context& ctx, const auth::APIKeyRecord& key) override {
      return tx_.UpsertAPIKey(ctx, key);
    }
    Status UpsertAPIKeyRepositoryGrant(const Context& ctx, const auth::RepositoryGrant& grant) override {
      return tx_.UpsertAPIKeyRepositoryGrant(ctx, grant);
    }
    // Runs body directly, with no nested transaction: a failure in it undoes nothing by itself,
    // and the outer body has to return it.
    Status InTransaction(const Context& /*ctx*/, const std::function<Status(APIKeyStateStore&)>& body) override {
      return body(*this);  // already inside one
    }

   private:
    store::APIKeyTransaction& tx_;
  };

  std::shared_ptr<store::Store> s_;
};

// Flushes as well as writes, so an error that shows up only when the buffer is emptied is still
// returned to the caller.
Status WriteText(std::FILE* out, std::string_view text) {
  if (out == nullptr) return Fail(Error::New("output is not available"));
  // Cleared first so that an old errno isn't reported as the cause; if the failing call sets none,
  // EIO is used.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Fail(Error::New(gocompat::ErrnoText(errno != 0 ? errno : EIO)));
  }
  return {};
}

// Pointers handed out by FlagSet::String. Read them after Parse, while the FlagSet is still alive.
// The format pointer stays null for create-api-key, which has no such flag, and ParseKeyArgs never
// reads it.
struct KeyFlags {
  const std::string* repo;
  const std::string* branches;
  const std::string* label;
  const std::string* format = nullptr;
};

// Steps shared by both subcommands: flags, leftovers, repository, branches.
struct ParsedKeyArgs {
  std::string repo;
  std::vector<std::string> branches;
};
Result<ParsedKeyArgs> ParseKeyArgs(FlagSet& fs, const std::vector<std::string>& args, std::FILE* err,
                                   const KeyFlags& flags) {
  if (auto st = fs.Parse(args, err); !st) return Fail(st.error());
  // Checked before the values, so a list split by the shell gets a clear message: "--branches
  // main, dev" leaves "dev" over and is refused as an unexpected argument.
  if (!fs.Args().empty()) {
    std::string rest;
    for (size_t i = 0; i < fs.Args().size(); ++i) {
      if (i > 0) rest += ' ';
      rest += fs.Args()[i];
    }
    return Fail(Error::New("unexpected arguments: " + rest));
  }
  auto repo = core::NormalizeGitHubRepoName(*flags.repo);
  if (!repo) return Fail(Error::Wrap("invalid --repo", repo.error()));
  auto branches = ParseBranchList(*flags.branches);
  if (!branches) return Fail(Error::Wrap("invalid --branches", branches.error()));
  return ParsedKeyArgs{*repo, *branches};
}

}  // namespace

std::shared_ptr<APIKeyStateStore> ApiKeyStateStoreFor(std::shared_ptr<store::Store> s) {
  // A missing store stays a null pointer, which CreateScopedSubmitAPIKey turns into an error.
  if (!s) return nullptr;
  return std::make_shared<StoreKeys>(std::move(s));
}

Result<std::string> CreateScopedSubmitAPIKey(const Context& ctx, APIKeyStateStore* store, std::string_view pepper,
                                             std::string_view repo, const std::vector<std::string>& branches,
                                             std::string_view label) {
  if (store == nullptr) return Fail(Error::New("sqlite store is not configured"));
  // The trim serves this test only; the pepper is passed to the digest as it was given.
  if (gocompat::TrimSpace(pepper).empty()) return Fail(Error::New("api key secret pepper is required"));
  // Id and secret are made before the transaction opens, so a failing random source writes
  // nothing. 8 bytes become the 16 hex characters of the id and 32 bytes the 64 of the secret.
  auto key_id = RandomHex(8);
  if (!key_id) return Fail(key_id.error());
  auto secret = RandomHex(32);
  if (!secret) return Fail(secret.error());

  // One transaction: a failure at any step leaves neither a key without its grant
  // nor a repository row nobody asked for.
  Status stored = store->InTransaction(ctx, [&](APIKeyStateStore& tx) -> Status {
    // The repository and the key are written first because the grant below refers to the ids that
    // the store returns for them.
    auto stored_repo = tx.UpsertRepository(ctx, auth::RepositoryRecord{0, std::string(repo)});
    if (!stored_repo) {
      return Fail(Error::Wrap(fmt::format("upsert repository {}", gocompat::Quote(repo)), stored_repo.error()));
    }
    auth::APIKeyRecord key;
    key.key_id = *key_id;
    key.display_name = std::string(label);
    key.secret_digest = auth::ComputeSecretDigest(*secret, pepper);
    key.pepper_version = 1;
    auto stored_key = tx.UpsertAPIKey(ctx, key);
    if (!stored_key) return Fail(Error::Wrap("upsert api key", stored_key.error()));
    auth::RepositoryGrant grant{stored_key->id, stored_repo->id, branches, true};
    if (auto st = tx.UpsertAPIKeyRepositoryGrant(ctx, grant); !st) {
      return Fail(Error::Wrap("upsert api key repository grant", st.error()));
    }
    return {};
  });
  if (!stored) return Fail(stored.error());
  // Built only once the transaction has succeeded, so a caller never holds a token whose key was
  // not stored.
  return std::string(auth::kRunnerKeyPrefix) + *key_id + "_" + *secret;
}

Result<std::string> IssueScopedSubmitAPIKeyFromEnv(const Context& ctx, const Env& env, std::string_view repo,
                                                   const std::vector<std::string>& branches, std::string_view label) {
  // Has to precede opening the store, whose state may live in that directory.
  if (auto st = EnsurePreviewDataDirFromEnv(env); !st) {
    return Fail(Error::Wrap("invalid sqlite state configuration", st.error()));
  }
  auto opened = NewSQLiteStoreFromEnv(env);
  if (!opened) return Fail(Error::Wrap("invalid sqlite state configuration", opened.error()));
  std::shared_ptr<store::Store> s = *opened;
  // Closes the store on each return below, including a pepper failure. A close error is only
  // logged: the return value is already decided, and an issued token must still reach the caller.
  struct Closer {
    std::shared_ptr<store::Store> s;
    ~Closer() {
      if (Error e = s->Close()) core::ProcessLogger()->Print(fmt::format("close sqlite state store: {}", e.Message()));
    }
  } closer{s};
  auto pepper = SecretPepperFromEnv(env);
  if (!pepper) return Fail(Error::Wrap("invalid submit auth configuration", pepper.error()));
  StoreKeys keys(s);
  return CreateScopedSubmitAPIKey(ctx, &keys, *pepper, repo, branches, label);
}

// Blanks around entries are dropped, but an empty entry is an error, so "main,,dev" and "main,"
// are both refused. Duplicates are not removed here.
Result<std::vector<std::string>> ParseBranchList(std::string_view value) {
  std::string v = Trimmed(value);
  if (v.empty()) return Fail(Error::New("at least one branch is required"));
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // For "main , dev" the comma is at 5, giving "main"; start becomes 6 and the rest gives "dev".
    // After a trailing comma start equals the length, which substr accepts, and the empty entry is
    // caught below.
    size_t comma = v.find(',', start);
    std::string entry =
        Trimmed(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (entry.empty()) return Fail(Error::New("branch list contains an empty entry"));
    out.push_back(std::move(entry));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (auto st = auth::ValidateAllowedBranches(out); !st) return Fail(st.error());
  return out;
}

// Returns the normalized word, so " ENV " becomes "env" and later comparisons can be exact. Empty
// input is refused; the default "human" comes from the flag definition.
Result<std::string> ParseRunnerKeyOutputFormat(std::string_view value) {
  std::string v = gocompat::ToLower(gocompat::TrimSpace(value));
  if (v == "human" || v == "env") return v;
  return Fail(Error::New("must be one of human, env"));
}

// Any format but "env" yields the human text, so validate it first. The result has no final
// newline; the command adds it.
std::string RenderRunnerKeyOutput(std::string_view token, std::string_view repo,
                                  const std::vector<std::string>& branches, std::string_view format) {
  if (format == "env") return "CORVANE_API_KEY=" + std::string(token);
  return fmt::format(
      "Runner key created.\nRepo: {}\nBranch/base scope: {}\nRunner key: {}\nStore this key now. It will not be "
      "shown again.",
      repo, JoinBranches(branches), token);
}

Status RunCreateAPIKey(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                       const Env& env) {
  FlagSet fs("create-api-key");
  KeyFlags flags{fs.String("repo", "", "repository full name"),
                 fs.String("branches", "", "comma-separated branch allowlist"),
                 fs.String("label", "", "display label for the API key")};
  auto parsed = ParseKeyArgs(fs, args, err, flags);
  if (!parsed) return Fail(parsed.error());
  // The label may be empty here, unlike in create-runner-key, which fills in a default.
  auto token = IssueScopedSubmitAPIKeyFromEnv(ctx, env, parsed->repo, parsed->branches, Trimmed(*flags.label));
  if (!token) return Fail(token.error());
  // The key is already committed at this point; a write error is returned but does not take it
  // back.
  if (auto st = WriteText(out, *token + "\n"); !st) return Fail(Error::Wrap("write api key token", st.error()));
  return {};
}

Status RunCreateRunnerKey(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                          const Env& env) {
  FlagSet fs("create-runner-key");
  KeyFlags flags{fs.String("repo", "", "repository full name"),
                 fs.String("branches", "", "comma-separated branch/base-branch allowlist"),
                 fs.String("label", "", "display label for the API key"),
                 fs.String("format", "human", "output format: human, env")};
  auto parsed = ParseKeyArgs(fs, args, err, flags);
  if (!parsed) return Fail(parsed.error());
  // Checked before issuing, so a mistyped format doesn't leave a stored key behind.
  auto format = ParseRunnerKeyOutputFormat(*flags.format);
  if (!format) return Fail(Error::Wrap("invalid --format", format.error()));
  std::string label = Trimmed(*flags.label);
  // For the repository "owner/name" this gives "self-hosted-runner:owner/name".
  if (label.empty()) label = "self-hosted-runner:" + parsed->repo;
  auto token = IssueScopedSubmitAPIKeyFromEnv(ctx, env, parsed->repo, parsed->branches, label);
  if (!token) return Fail(token.error());
  std::string text = RenderRunnerKeyOutput(*token, parsed->repo, parsed->branches, *format) + "\n";
  if (auto st = WriteText(out, text); !st) return Fail(Error::Wrap("write runner key output", st.error()));
  return {};
}

Status RunAdminCommand(const Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                       const Env& env) {
  // Also guards the begin() + 1 below, which needs at least one element. args starts with the
  // subcommand name itself.
  if (args.empty()) return Fail(Error::New("missing admin subcommand"));
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create-api-key") return RunCreateAPIKey(ctx, rest, out, err, env);
  if (args[0] == "create-runner-key") return RunCreateRunnerKey(ctx, rest, out, err, env);
  return Fail(Error::New(fmt::format("unknown admin subcommand {}", gocompat::Quote(args[0]))));
}

Result<RunnerKeyCreateResult> DashboardRunnerKeyCreator::CreateRunnerKey(const Context& ctx,
                                                                         const RunnerKeyCreateRequest& request) const {
  auto repo = core::NormalizeGitHubRepoName(request.Repo);
  // The dashboard gets short fixed texts for bad input; the detailed reason, which the command
  // line shows, is dropped.
  if (!repo) return Fail(Error::New("invalid repository"));
  auto branches = ParseBranchList(request.Branches);
  if (!branches) return Fail(Error::New("invalid branch scope"));
  std::string label = Trimmed(request.Label);
  if (label.empty()) label = "local-dashboard-runner";
  auto token = CreateScopedSubmitAPIKey(ctx, store_.get(), pepper_, *repo, *branches, label);
  if (!token) return Fail(token.error());

  // The key is stored from here on. No later step returns an error, since that would lose the
  // token; problems are added to Warning, and several can accumulate there.
  RunnerKeyCreateResult result;
  result.RunnerKey = *token;
  result.Repo = *repo;
  // The cleaned list, so "main , dev" is shown as "main,dev"; the same text is written to
  // agents.env as the branch value.
  result.Branches = JoinBranches(*branches);
  result.Label = label;
  // Without an admission object the check is skipped. A refused repository still keeps its key and
  // gets the warning.
  if (repos_ && !repos_->AdmitRepo(ctx, result.Repo)) {
    result.Warning = JoinDashboardWarnings(
        result.Warning, "Runner Key created, but " + result.Repo +
                            " is not in CORVANE_ALLOWED_REPOS: every submission with this key is refused until the "
                            "repository is added there and the Gateway restarted.");
  }
  // Needs both the request's flag and a configured directory; otherwise the path and message stay
  // empty, with no warning.
  if (request.WriteAgentsEnv && !gocompat::TrimSpace(preview_data_dir_).empty()) {
    auto written =
        WritePreviewAgentsEnv(preview_data_dir_, result.Repo, result.Branches, result.RunnerKey, gateway_url_);
    if (written) {
      result.AgentsEnvPath = written->path;
      result.AgentsEnvMessage = written->message;
    } else {
      result.Warning = JoinDashboardWarnings(
          result.Warning,
          "Runner Key created, but data/agents.env could not be updated. Copy the local agent snippet manually.");
    }
  }
  // Runs whether or not agents.env was written, because the stored key needs the reload in either
  // case. Without a reloader the step is skipped silently.
  if (reloader_) {
    if (auto st = reloader_->Reload(ctx); !st) {
      result.Warning = JoinDashboardWarnings(result.Warning,
                                             "Runner Key created, but the Submit API did not reload it immediately. "
                                             "Restart the Gateway before using this key.");
    }
  }
  return result;
}

}  // namespace gw::gateway

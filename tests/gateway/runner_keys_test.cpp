// Runner-key issuing: the admin subcommands against a real store, their flags
// and error texts, and the dashboard's creator with its warnings.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "app/admission.hpp"
#include "auth/apikey.hpp"
#include "gateway/internal/flags.hpp"
#include "gateway/runner_keys.hpp"
#include "gateway_fixtures.hpp"
#include "store/store.hpp"

namespace gw::gateway::runner_keys_test {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// A temporary stdio stream whose text can be read back.
class Capture {
 public:
  // std::tmpfile gives a nameless file that is removed when it is closed, so nothing is left
  // behind.
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* Get() const { return f_; }
  // Flushes what the command wrote, then reads from the start, so each call returns everything
  // written so far and not just the latest part. The read loop ends at end of file, after which
  // the stream may be written again.
  std::string Text() const {
    std::fflush(f_);
    std::fseek(f_, 0, SEEK_SET);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // Owned by this object and closed in the destructor; Get lends it out, so callers must not close
  // it.
  std::FILE* f_;
};

// A token is 90 characters: the 9 of "cvn_live_", 16 hex digits of key id, an underscore and 64
// hex digits of secret. The id therefore starts at offset 9 and the secret at 9 + 16 + 1 = 26, the
// offsets used by the tests below.
const std::regex kToken("cvn_live_[0-9a-f]{16}_[0-9a-f]{64}");

// Runs the admin subcommands in-process against a SQLite file in a temporary directory, with both
// output streams captured. Tests check the printed text through out_ and err_, and the stored rows
// through Read.
class AdminTest : public ::testing::Test {
 protected:
  // Builds the settings from a fixed map, so these runs do not depend on the variables of the
  // process that runs the tests.
  Env TheEnv() const {
    return Env::FromMap({{"CORVANE_STATE_DB_PATH", tmp_ / "db/state.db"}, {"CORVANECTL_SECRET_PEPPER", "pep"}});
  }
  // out_ and err_ are shared by all calls within one test, so their text accumulates when a test
  // runs more than one command.
  Status Admin(const std::vector<std::string>& args) {
    return RunAdminCommand(Context::Background(), args, out_.Get(), err_.Get(), TheEnv());
  }
  // Gives "<ok>" on success, so a command that should have failed shows up as a plain text
  // mismatch instead of an access to a missing error.
  std::string AdminError(const std::vector<std::string>& args) {
    auto st = Admin(args);
    return st ? "<ok>" : st.error().Message();
  }
  // The stored keys and grants, read back through a fresh store.
  struct Stored {
    std::vector<auth::APIKeyRecord> keys;
    std::vector<auth::RepositoryRecord> repos;
    std::vector<auth::RepositoryGrant> grants;
  };
  // Uses EXPECT_TRUE because a fatal assertion cannot be used in a function that returns a value.
  // The rows are copied into out before the store is closed, so the result stays usable
  // afterwards.
  Stored Read() {
    auto s = store::NewSQLiteStore(tmp_ / "db/state.db");
    EXPECT_TRUE(s);
    Stored out{*(*s)->LoadAPIKeys(Context::Background()), *(*s)->LoadRepositories(Context::Background()),
               *(*s)->LoadAPIKeyRepositoryGrants(Context::Background())};
    (*s)->Close();
    return out;
  }
  TempDir tmp_;
  Capture out_, err_;
};

TEST_F(AdminTest, CreateRunnerKeyHumanOutput) {
  // Mixes the flag spellings on purpose: two dashes or one, and the value as the next argument or
  // after "=". The repository must come out in lower case and the blank after the comma must be
  // gone.
  ASSERT_TRUE(Admin({"create-runner-key", "--repo", "Acme/Widgets", "-branches=main, release/*"}));
  std::string text = out_.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kToken)) << text;
  std::string token = m.str();
  EXPECT_EQ(text, "Runner key created.\nRepo: acme/widgets\nBranch/base scope: main,release/*\nRunner key: " + token +
                      "\nStore this key now. It will not be shown again.\n");

  Stored s = Read();
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_EQ(s.keys[0].display_name, "self-hosted-runner:acme/widgets");
  EXPECT_EQ(s.keys[0].pepper_version, 1);
  // Cuts the 16 characters after "cvn_live_" out of the printed token, tying the stored row to the
  // key the operator was shown.
  EXPECT_EQ(s.keys[0].key_id, token.substr(9, 16));
  // The digest covers the 64 secret digits alone, not the whole token, and depends on the pepper.
  // The same pepper is therefore needed later to recognise the key.
  EXPECT_EQ(s.keys[0].secret_digest, auth::ComputeSecretDigest(token.substr(26), "pep"));
  ASSERT_EQ(s.repos.size(), 1u);
  EXPECT_EQ(s.repos[0].full_name, "acme/widgets");
  ASSERT_EQ(s.grants.size(), 1u);
  EXPECT_EQ(s.grants[0].allowed_branches, (std::vector<std::string>{"main", "release/*"}));
  EXPECT_TRUE(s.grants[0].can_submit_intent);
  // The grant must point at the two rows just stored; with wrong ids the key would exist but carry
  // no right on this repository.
  EXPECT_EQ(s.grants[0].api_key_id, s.keys[0].id);
  EXPECT_EQ(s.grants[0].repository_id, s.repos[0].id);
}

TEST_F(AdminTest, CreateRunnerKeyEnvFormat) {
  ASSERT_TRUE(
      Admin({"create-runner-key", "-repo=acme/widgets", "-branches", "main", "--format", "ENV", "-label", " bot "}));
  std::string text = out_.Text();
  // regex_match has to cover the whole output, so any extra line, such as the human text, fails
  // the test. This form can be appended to an environment file as it is.
  ASSERT_TRUE(std::regex_match(text, std::regex("CORVANE_API_KEY=cvn_live_[0-9a-f]{16}_[0-9a-f]{64}\n"))) << text;
  EXPECT_EQ(Read().keys[0].display_name, "bot");
}

TEST_F(AdminTest, CreateAPIKeyPrintsTheBareTokenAndKeepsAnEmptyLabel) {
  ASSERT_TRUE(Admin({"create-api-key", "-repo", "acme/widgets", "-branches", "main"}));
  std::string text = out_.Text();
  // 90 characters of token plus one newline, so a script can capture the output without parsing
  // it.
  ASSERT_EQ(text.size(), 91u);
  EXPECT_TRUE(std::regex_match(text.substr(0, 90), kToken)) << text;
  EXPECT_EQ(text.back(), '\n');
  // No -label was passed. create-runner-key fills in "self-hosted-runner:acme/widgets" in that
  // case, but this subcommand does not.
  EXPECT_EQ(Read().keys[0].display_name, "");
}

TEST_F(AdminTest, IssuedKeysAuthorize) {
  ASSERT_TRUE(Admin({"create-api-key", "-repo", "acme/widgets", "-branches", "main"}));
  // Takes the 90 token characters and leaves the newline behind, which would otherwise end up in
  // the Authorization value.
  std::string token = out_.Text().substr(0, 90);
  auto s = store::NewSQLiteStore(tmp_ / "db/state.db");
  ASSERT_TRUE(s);
  // Loads the issued key from the same database with the same pepper, so the test covers the whole
  // way from the printed token to an accepted submission.
  auto authorizer = auth::NewAuthorizer(Context::Background(), s->get(), "pep");
  ASSERT_TRUE(authorizer);
  auto r = (*authorizer)
               ->Authorize(Context::Background(), "Bearer " + token,
                           R"({"operation":"write","target_repo":"acme/widgets","target_branch":"main"})");
  EXPECT_TRUE(r.authorized) << r.refusal.reason;
  (*s)->Close();
}

TEST_F(AdminTest, ErrorTexts) {
  // Pairs of arguments and the exact error text. A lone "--" ends the flags, so the "-x" after it
  // is reported as an unexpected argument, while "-x" without it is an undefined flag. Blank
  // branches and an empty entry between commas are separate errors.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "missing admin subcommand"},
      {{"rotate"}, "unknown admin subcommand \"rotate\""},
      {{"create-api-key", "-repo", "a/b", "-branches", "main", "extra", "more"}, "unexpected arguments: extra more"},
      {{"create-api-key", "-repo", "a/b", "-branches", "main", "--", "-x"}, "unexpected arguments: -x"},
      {{"create-api-key", "-repo", "a/b", "-branches", "a,,b"},
       "invalid --branches: branch list contains an empty entry"},
      {{"create-api-key", "-repo", "a/b", "-branches", "   "}, "invalid --branches: at least one branch is required"},
      {{"create-runner-key", "-repo", "a/b", "-branches", "main", "-format", "json"},
       "invalid --format: must be one of human, env"},
      {{"create-api-key", "-x"}, "flag provided but not defined: -x"},
      {{"create-api-key", "-repo"}, "flag needs an argument: -repo"},
      {{"create-api-key", "---repo=a"}, "bad flag syntax: ---repo=a"},
      {{"create-api-key", "-h"}, "flag: help requested"},
      // A repository GitHub could never hold is refused before anything is opened.
      {{"create-runner-key", "-repo", "acme/widgets\r\nX: y", "-branches", "main"},
       "invalid --repo: repository must not contain control characters"},
      {{"create-api-key", "-repo", "acme--corp/widgets", "-branches", "main"},
       "invalid --repo: repository owner \"acme--corp\" must be 1 to 39 letters, digits or single hyphens, not "
       "starting or ending with a hyphen"},
      {{"create-runner-key", "-repo", "acme/wid gets", "-branches", "main"},
       "invalid --repo: repository name \"wid gets\" must be 1 to 100 letters, digits, \".\", \"-\" or \"_\", and "
       "not \".\" or \"..\""},
      {{"create-runner-key", "-repo", "acme", "-branches", "main"},
       "invalid --repo: invalid intent: target repo must use owner/repo format"},
  };
  // Compares whole messages, so any change of wording in the flag parser or the validators shows
  // up here. The argument list is printed to identify the failing row.
  for (const auto& [args, want] : cases) EXPECT_EQ(AdminError(args), want) << ::testing::PrintToString(args);
  // rfind with position 0 tests that the text begins with the prefix; the rest of this message is
  // left open.
  EXPECT_EQ(AdminError({"create-api-key", "-repo", "not a repo", "-branches", "main"}).rfind("invalid --repo: ", 0),
            0u);
  // Nothing was issued by any of them.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "db/state.db"));
}

// A grant that cannot be stored takes the key and the repository row with it: a
// key without its grant would be issued, printed and then refused.
TEST_F(AdminTest, AFailedGrantLeavesNoKey) {
  {
    // Opening the store once creates the database and its tables, which must exist before a
    // trigger can be put on one of them. It is closed again before the plain connection opens the
    // file.
    auto s = store::NewSQLiteStore(tmp_ / "db/state.db");
    ASSERT_TRUE(s);
    const std::string path = (*s)->Path();
    (*s)->Close();
    auto conn = store::sqlite::Conn::Open("file:" + path, false);
    ASSERT_TRUE(conn);
    // The trigger aborts the insert of a grant but leaves the key and repository tables alone, so
    // those writes can succeed and must then be undone.
    ASSERT_TRUE((*conn)->Exec(Context::Background(),
                              "CREATE TRIGGER fail_grant BEFORE INSERT ON api_key_repository_grants "
                              "BEGIN SELECT RAISE(ABORT, 'injected grant failure'); END"));
  }
  const std::string err = AdminError({"create-runner-key", "-repo", "acme/widgets", "-branches", "main"});
  // The prefix shows that the grant step failed, and the check after it that the planted trigger
  // was the cause, not some other database error.
  EXPECT_EQ(err.rfind("upsert api key repository grant: ", 0), 0u) << err;
  EXPECT_NE(err.find("injected grant failure"), std::string::npos) << err;
  EXPECT_EQ(out_.Text(), "");  // no token shown for a key that does not exist
  // All three tables must be empty: a leftover key or repository row would mean that the writes do
  // not share one transaction.
  Stored stored = Read();
  EXPECT_TRUE(stored.keys.empty());
  EXPECT_TRUE(stored.repos.empty());
  EXPECT_TRUE(stored.grants.empty());
}

TEST_F(AdminTest, StoreAndPepperErrors) {
  // Calls RunAdminCommand directly because Admin passes a complete environment. The arguments are
  // valid, so the missing database path is what fails.
  auto no_db = RunAdminCommand(Context::Background(), {"create-api-key", "-repo", "a/b", "-branches", "main"},
                               out_.Get(), err_.Get(), Env::FromMap({{"CORVANECTL_SECRET_PEPPER", "p"}}));
  ASSERT_FALSE(no_db);
  EXPECT_EQ(no_db.error().Message(),
            "invalid sqlite state configuration: missing required environment variable CORVANE_STATE_DB_PATH");
  // Here the database path is set, so the command gets past that check and stops at the pepper.
  // The message names both ways to supply it.
  auto no_pepper = RunAdminCommand(Context::Background(), {"create-api-key", "-repo", "a/b", "-branches", "main"},
                                   out_.Get(), err_.Get(), Env::FromMap({{"CORVANE_STATE_DB_PATH", tmp_ / "s.db"}}));
  ASSERT_FALSE(no_pepper);
  EXPECT_EQ(no_pepper.error().Message(),
            "invalid submit auth configuration: missing required environment variable CORVANECTL_SECRET_PEPPER or "
            "CORVANECTL_SECRET_PEPPER_FILE");
}

TEST_F(AdminTest, FlagErrorsPrintTheUsage) {
  ASSERT_FALSE(Admin({"create-runner-key", "-nope"}));
  // The error comes first and the usage after it, both on the error stream, with the flags in
  // alphabetical order. A default is shown for -format, the one flag here that lists one.
  EXPECT_EQ(err_.Text(),
            "flag provided but not defined: -nope\nUsage of create-runner-key:\n"
            "  -branches string\n    \tcomma-separated branch/base-branch allowlist\n"
            "  -format string\n    \toutput format: human, env (default \"human\")\n"
            "  -label string\n    \tdisplay label for the API key\n"
            "  -repo string\n    \trepository full name\n");
}

TEST_F(AdminTest, PreviewModeCreatesThePepperAndAnOwnerOnlyDataDirectory) {
  // The data directory and the pepper file are not made by the test, and no pepper is given
  // directly, so the command has to create both before it can issue a key.
  Env env = Env::FromMap({{"CORVANE_STATE_DB_PATH", tmp_ / "data/state.db"},
                          {"CORVANECTL_SECRET_PEPPER_FILE", tmp_ / "data/pepper"},
                          {"CORVANE_SELF_HOSTED_MODE", "true"}});
  ASSERT_TRUE(RunAdminCommand(Context::Background(), {"create-api-key", "-repo", "a/b", "-branches", "main"},
                              out_.Get(), err_.Get(), env));
  // The leading zero makes this octal: read, write and search for the owner, nothing for group or
  // others. The directory holds both the database and the pepper.
  EXPECT_EQ(testing::PermOf(tmp_ / "data"), 0700);
  EXPECT_EQ(ReadFileText(tmp_ / "data/pepper").size(), 65u);
}

// Entries are trimmed but not deduplicated, so "main,main" stays two entries. A comma at either
// end leaves an empty entry, which is an error and is not skipped. Names are checked as well: Git
// does not allow ".." in a branch name.
TEST(BranchList, Table) {
  EXPECT_EQ(*ParseBranchList(" main , release/* "), (std::vector<std::string>{"main", "release/*"}));
  EXPECT_EQ(*ParseBranchList("main,main"), (std::vector<std::string>{"main", "main"}));
  EXPECT_EQ(ParseBranchList(",main").error().Message(), "branch list contains an empty entry");
  EXPECT_EQ(ParseBranchList("main,").error().Message(), "branch list contains an empty entry");
  EXPECT_FALSE(ParseBranchList("bad..branch"));
}

TEST(RunnerKeyOutput, FormatsAndRendering) {
  EXPECT_EQ(*ParseRunnerKeyOutputFormat(" Human "), "human");
  EXPECT_EQ(*ParseRunnerKeyOutputFormat("ENV"), "env");
  EXPECT_EQ(ParseRunnerKeyOutputFormat("").error().Message(), "must be one of human, env");
  // The renderer adds no final newline, while the command's output ends in one, so the newline is
  // added by the caller. The format is given here in the lower-case form that
  // ParseRunnerKeyOutputFormat returns.
  EXPECT_EQ(RenderRunnerKeyOutput("T", "a/b", {"main"}, "env"), "CORVANE_API_KEY=T");
  EXPECT_EQ(RenderRunnerKeyOutput("T", "a/b", {"main", "dev"}, "human"),
            "Runner key created.\nRepo: a/b\nBranch/base scope: main,dev\nRunner key: T\n"
            "Store this key now. It will not be shown again.");
}

// Keys kept in memory for the dashboard creator.
class MemoryKeys final : public APIKeyStateStore {
 public:
  // Appends a row on every call instead of updating an existing one, so the vector also records
  // how often it was called. The fixed id 7 differs from the key's 9, so a grant with the two ids
  // swapped is noticed.
  Result<auth::RepositoryRecord> UpsertRepository(const Context&, const auth::RepositoryRecord& repo) override {
    auth::RepositoryRecord r = repo;
    r.id = 7;
    repos.push_back(r);
    return r;
  }
  Result<auth::APIKeyRecord> UpsertAPIKey(const Context&, const auth::APIKeyRecord& key) override {
    // Fails before anything is recorded, so keys holds just the rows that were reported as stored.
    if (key_err) return Fail(key_err);
    auth::APIKeyRecord k = key;
    k.id = 9;
    keys.push_back(k);
    return k;
  }
  Status UpsertAPIKeyRepositoryGrant(const Context&, const auth::RepositoryGrant& grant) override {
    grants.push_back(grant);
    return {};
  }
  // Runs the body on this same object with no rollback: rows added before a failing step remain.
  // Undoing a partial write is tested against the real store in AFailedGrantLeavesNoKey.
  Status InTransaction(const Context&, const std::function<Status(APIKeyStateStore&)>& body) override {
    return body(*this);
  }
  std::vector<auth::RepositoryRecord> repos;
  std::vector<auth::APIKeyRecord> keys;
  std::vector<auth::RepositoryGrant> grants;
  // Unset by default, which means success; a test sets it to make UpsertAPIKey fail from then on.
  Error key_err;
};

class FakeReloader final : public SubmitAuthorizerReloader {
 public:
  Status Reload(const Context&) override {
    // Counted before the error is considered, so a failed reload still shows up as an attempt.
    ++calls;
    if (err) return Fail(err);
    return {};
  }
  int calls = 0;
  Error err;
};

// The expected warnings are written out in full here, so a change of the dashboard's wording has
// to be made in both places.
constexpr std::string_view kReloadWarning =
    "Runner Key created, but the Submit API did not reload it immediately. Restart the Gateway before using this key.";
constexpr std::string_view kAgentsWarning =
    "Runner Key created, but data/agents.env could not be updated. Copy the local agent snippet manually.";

TEST(DashboardRunnerKeyCreator, IssuesWritesAgentSettingsAndReloads) {
  TempDir tmp;
  auto keys = std::make_shared<MemoryKeys>();
  auto reloader = std::make_shared<FakeReloader>();
  DashboardRunnerKeyCreator creator(keys, "pep", reloader, tmp / "data", "http://127.0.0.1:18081");
  auto r = creator.CreateRunnerKey(Context::Background(), {"Acme/Widgets", "main, dev", "", true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(std::regex_match(r->RunnerKey, kToken));
  EXPECT_EQ(r->Repo, "acme/widgets");
  EXPECT_EQ(r->Branches, "main,dev");
  EXPECT_EQ(r->Label, "local-dashboard-runner");
  EXPECT_EQ(r->Warning, "");
  // The answer names the path relative to the installation, not the temporary directory the file
  // was really written to.
  EXPECT_EQ(r->AgentsEnvPath, "data/agents.env");
  EXPECT_EQ(reloader->calls, 1);
  // at() throws when no grant was stored, which fails the test cleanly, where [0] on an empty
  // vector would be undefined behaviour.
  EXPECT_EQ(keys->grants.at(0).api_key_id, 9);
  EXPECT_EQ(keys->grants.at(0).repository_id, 7);
  // The newline is part of the search, so the line must end right after the key. The key in the
  // file has to be the one returned to the dashboard.
  EXPECT_NE(ReadFileText(tmp / "data/agents.env").find("CORVANE_API_KEY=" + r->RunnerKey + "\n"), std::string::npos);
  EXPECT_NE(ReadFileText(tmp / "data/agents.env").find("CORVANE_URL=http://127.0.0.1:18081\n"), std::string::npos);
}

TEST(DashboardRunnerKeyCreator, FailuresAfterTheKeyAreWarnings) {
  TempDir tmp;
  WriteFileText(tmp / "plain", "x");  // a file where the data directory should be
  auto reloader = std::make_shared<FakeReloader>();
  reloader->err = Error::New("database is locked");
  DashboardRunnerKeyCreator both(std::make_shared<MemoryKeys>(), "pep", reloader, tmp / "plain", "");
  auto r = both.CreateRunnerKey(Context::Background(), {"a/b", "main", "l", true});
  // Both later steps fail, yet the call succeeds: the key is already stored and this answer
  // carries its token, so reporting an error would lose it.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->RunnerKey.empty());
  // Warnings are joined with one space, the agents file first and the reload second.
  EXPECT_EQ(r->Warning, std::string(kAgentsWarning) + " " + std::string(kReloadWarning));

  DashboardRunnerKeyCreator reload_only(std::make_shared<MemoryKeys>(), "pep", reloader, "", "");
  auto r2 = reload_only.CreateRunnerKey(Context::Background(), {"a/b", "main", "l", true});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Warning, kReloadWarning);
  EXPECT_EQ(r2->AgentsEnvPath, "");  // outside preview mode nothing is written
}

// A key for a repository the service does not admit is still issued (the
// allow-list may be widened later), but the answer says it cannot be used.
TEST(DashboardRunnerKeyCreator, WarnsWhenTheRepositoryIsOutsideTheAllowlist) {
  auto reloader = std::make_shared<FakeReloader>();
  // The reload fails on purpose, so every case has at least one warning and the third also shows
  // the order: the allow-list text comes before the reload text.
  reloader->err = Error::New("database is locked");
  auto allow = std::make_shared<app::RepoAllowlistAdmission>(*app::NewRepoAllowlistAdmission("acme/widgets, acme/two"));
  DashboardRunnerKeyCreator creator(std::make_shared<MemoryKeys>(), "pep", reloader, "", "", allow);
  const std::string outside =
      "Runner Key created, but acme/other is not in CORVANE_ALLOWED_REPOS: every submission with this key is "
      "refused until the repository is added there and the Gateway restarted.";
  struct Case {
    std::string repo, warning;
  } cases[] = {
      {"acme/widgets", std::string(kReloadWarning)},
      {"Acme/Two", std::string(kReloadWarning)},
      {"acme/other", outside + " " + std::string(kReloadWarning)},
  };
  // "Acme/Two" gets no allow-list warning although the list has "acme/two", so the comparison
  // works on the lower-cased name. "acme/other" gets both texts, and its key is still returned.
  for (const auto& c : cases) {
    auto r = creator.CreateRunnerKey(Context::Background(), {c.repo, "main", "", false});
    ASSERT_TRUE(r) << c.repo;
    EXPECT_FALSE(r->RunnerKey.empty()) << c.repo;
    EXPECT_EQ(r->Warning, c.warning) << c.repo;
  }
  auto empty = std::make_shared<app::RepoAllowlistAdmission>(*app::NewRepoAllowlistAdmission(""));
  // A null reloader is accepted: the key is issued without one.
  DashboardRunnerKeyCreator none(std::make_shared<MemoryKeys>(), "pep", nullptr, "", "", empty);
  auto r = none.CreateRunnerKey(Context::Background(), {"acme/widgets", "main", "", false});
  ASSERT_TRUE(r);
  EXPECT_NE(r->Warning.find("acme/widgets is not in CORVANE_ALLOWED_REPOS"), std::string::npos) << r->Warning;
}

TEST(DashboardRunnerKeyCreator, Errors) {
  auto keys = std::make_shared<MemoryKeys>();
  DashboardRunnerKeyCreator creator(keys, "pep", nullptr, "", "");
  // All of these give the same short text, whereas the admin command names the exact rule that was
  // broken.
  for (std::string repo : {"nope", "acme/widgets\r\nX: y", "-acme/widgets", "acme/.."}) {
    EXPECT_EQ(creator.CreateRunnerKey(Context::Background(), {repo, "main", "", false}).error().Message(),
              "invalid repository")
        << repo;
  }
  // Nothing was recorded for the refused names, so the repository is validated before the store is
  // used.
  EXPECT_TRUE(keys->repos.empty());
  EXPECT_EQ(creator.CreateRunnerKey(Context::Background(), {"a/b", "a,,b", "", false}).error().Message(),
            "invalid branch scope");
  // Set only now, because the same store object serves the cases above. The store's own text is
  // passed on behind the name of the step that failed.
  keys->key_err = Error::New("disk full");
  EXPECT_EQ(creator.CreateRunnerKey(Context::Background(), {"a/b", "main", "", false}).error().Message(),
            "upsert api key: disk full");
  // A pepper made of blanks counts as missing. keys still has its error set, so getting the pepper
  // message shows that the pepper is checked before a key is stored.
  DashboardRunnerKeyCreator no_pepper(keys, "  ", nullptr, "", "");
  EXPECT_EQ(no_pepper.CreateRunnerKey(Context::Background(), {"a/b", "main", "", false}).error().Message(),
            "api key secret pepper is required");
  // A null store is reported as an error from CreateRunnerKey, not at construction, so a creator
  // can be built without one.
  DashboardRunnerKeyCreator no_store(nullptr, "pep", nullptr, "", "");
  EXPECT_EQ(no_store.CreateRunnerKey(Context::Background(), {"a/b", "main", "", false}).error().Message(),
            "sqlite store is not configured");
}

}  // namespace
}  // namespace gw::gateway::runner_keys_test

// The two demo scripts of examples/self-hosted/, run with /bin/sh as an
// operator runs them, against the whole gateway in front of a fake GitHub
// holding the test-repository template; the fake stands in for GitHub's API
// through GITHUB_API_URL and serves the agent's read-only token.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "template_repo_fixture.hpp"

namespace gw::gateway::self_hosted_scripts_test {
namespace {

using e2e::kTemplateRepo;
using e2e::SourcePath;
using e2e::TemplateRepoTest;

struct ScriptRun {
  int exit_code = -1;
  std::string output;  // standard output and error
};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SelfHostedScriptsTest : public TemplateRepoTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TemplateRepoTest::SetUp());
    env_ = {{"CORVANE_URL", "http://127.0.0.1:" + std::to_string(port_)},
            {"CORVANE_API_KEY", token_},
            {"GITHUB_READ_TOKEN", fake_.IssueReadToken(kTemplateRepo)},
            {"TEST_REPO", std::string(kTemplateRepo)},
            {"TEST_BRANCH", "main"},
            {"GITHUB_API_URL", fake_.BaseURL()}};
  }

  // Runs the script with exactly env_ (and PATH) in its environment.
  ScriptRun RunScript(const std::string& name) const {
    return Run({"/bin/sh", SourcePath("examples/self-hosted/" + name).string()});
  }

  // Runs a command (words quoted for the shell) with exactly env_ and PATH.
  ScriptRun Run(const std::vector<std::string>& words) const {
    std::string command = "env -i PATH=" + ShellQuote(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const auto& [key, value] : env_) command += " " + key + "=" + ShellQuote(value);
    for (const auto& word : words) command += " " + ShellQuote(word);
    command += " 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.output.append(buf, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::map<std::string, std::string> env_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(SelfHostedScriptsTest, CheckPassesOnAPreparedRepository) {
  ScriptRun run = RunScript("check-test-repo.sh");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (const char* line :
       {"ok    gateway answers", "ok    GitHub App authentication: GitHub App authentication verified.",
        "ok    Repository installation: GitHub App installation found for the target repository.",
        "ok    read token reads acme/velmora-test, branch main at ",
        "ok    policy file .github/corvane.yaml is on main:", "        - \"security/*\"",
        "ok    runner key is accepted for acme/velmora-test, branch main",
        "ok    gateway serves acme/velmora-test (it is on CORVANE_ALLOWED_REPOS)", "all checks passed"}) {
    EXPECT_TRUE(Has(run.output, line)) << "missing \"" << line << "\" in:\n" << run.output;
  }
  EXPECT_EQ(Writes(), 0u) << "the check changed the repository";
  EXPECT_FALSE(Has(run.output, "FAIL")) << run.output;
}

TEST_F(SelfHostedScriptsTest, StoryDemoIsBlockedThenAdmittedWithAPullRequest) {
  ScriptRun run = RunScript("run-story-demo.sh");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "decision: Blocked")) << run.output;
  EXPECT_TRUE(Has(run.output, "reason: situational access denied: \"security/story-demo.yaml\"")) << run.output;
  EXPECT_TRUE(Has(run.output, "decision: Admitted")) << run.output;

  auto pulls = fake_.Pulls(kTemplateRepo);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_TRUE(Has(run.output, "pull request: " + pulls[0].html_url)) << run.output;
  auto file = fake_.FileAt(kTemplateRepo, pulls[0].head_sha, "config/story-demo.yaml");
  ASSERT_TRUE(file);
  EXPECT_TRUE(Has(*file, "retries: 3")) << *file;
  EXPECT_FALSE(fake_.FileAt(kTemplateRepo, pulls[0].head_sha, "security/story-demo.yaml"));
  EXPECT_EQ(fake_.BranchHead(kTemplateRepo, "main"), head_) << "the demo must never write to main";
}

TEST_F(SelfHostedScriptsTest, BothScriptsNameTheMissingVariables) {
  env_.erase("GITHUB_READ_TOKEN");
  env_.erase("TEST_REPO");
  fake_.ClearCalls();
  for (const char* script : {"check-test-repo.sh", "run-story-demo.sh"}) {
    ScriptRun run = RunScript(script);
    EXPECT_EQ(run.exit_code, 2) << script << "\n" << run.output;
    EXPECT_TRUE(Has(run.output, "missing environment variable(s): GITHUB_READ_TOKEN TEST_REPO")) << script << "\n"
                                                                                                 << run.output;
  }
  EXPECT_EQ(fake_.TotalCalls(), 0u);
}

// One way the setup can be broken, and the line the check must print for it.
enum class Breakage {
  kUnknownKey,
  kKeyForAnotherBranch,
  kMistypedReadToken,
  kReadTokenOfAnotherRepo,
  kNoPolicy,
  kNotInstalled
};
struct BrokenSetup {
  const char* name;
  Breakage breakage;
  const char* line;
};

const BrokenSetup kBrokenSetups[] = {
    {"UnknownRunnerKey", Breakage::kUnknownKey, "FAIL  runner key: refused (401 unauthorized)"},
    {"RunnerKeyForAnotherBranch", Breakage::kKeyForAnotherBranch,
     "FAIL  runner key: not granted acme/velmora-test on branch release (403"},
    {"MistypedReadToken", Breakage::kMistypedReadToken,
     "FAIL  read token: GitHub refused GITHUB_READ_TOKEN (401 Bad credentials)"},
    {"ReadTokenOfAnotherRepository", Breakage::kReadTokenOfAnotherRepo,
     "FAIL  read token: acme/velmora-test or its branch main was not found (404)"},
    {"NoPolicyFile", Breakage::kNoPolicy, "FAIL  policy file: no .github/corvane.yaml on main"},
    {"AppNotInstalled", Breakage::kNotInstalled,
     "FAIL  Repository installation: Repository installation was not found or is inaccessible."},
};

void PrintTo(const BrokenSetup& setup, std::ostream* os) { *os << setup.name; }

class CheckTestRepoFailureTest : public SelfHostedScriptsTest, public ::testing::WithParamInterface<BrokenSetup> {
 protected:
  void Break(Breakage breakage) {
    switch (breakage) {
      case Breakage::kUnknownKey:
        env_["CORVANE_API_KEY"] = "cvn_live_0123456789abcdef_" + std::string(64, '0');
        break;
      case Breakage::kKeyForAnotherBranch:
        env_["TEST_BRANCH"] = "release";
        break;
      case Breakage::kMistypedReadToken:
        env_["GITHUB_READ_TOKEN"] = "github_pat_mistyped";
        break;
      case Breakage::kReadTokenOfAnotherRepo:
        env_["GITHUB_READ_TOKEN"] = fake_.IssueReadToken("acme/other");
        break;
      case Breakage::kNoPolicy:
        fake_.CommitFiles(kTemplateRepo, "main", {{".github/corvane.yaml", std::nullopt}});
        break;
      case Breakage::kNotInstalled:
        fake_.Uninstall(kTemplateRepo);
        break;
    }
  }
};

TEST_P(CheckTestRepoFailureTest, NamesTheFailureAndItsFix) {
  Break(GetParam().breakage);
  ScriptRun run = RunScript("check-test-repo.sh");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_TRUE(Has(run.output, GetParam().line)) << "missing \"" << GetParam().line << "\" in:\n" << run.output;
  EXPECT_TRUE(Has(run.output, "some checks failed")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(EachBrokenSetup, CheckTestRepoFailureTest, ::testing::ValuesIn(kBrokenSetups),
                         [](const ::testing::TestParamInfo<BrokenSetup>& info) { return info.param.name; });

// The check judges the repository it is asked about: the dashboard's
// installation check counts only when it is about TEST_REPO, and a repository
// the gateway does not serve fails, whatever the key was granted.
struct AllowListCase {
  const char* name;
  const char* allowed_repos;
  bool other_installed;
  bool served;
};

const AllowListCase kAllowListCases[] = {
    {"AnotherSingleEntryNotInstalled", "acme/other", false, false},
    {"AnotherSingleEntryInstalled", "acme/other", true, false},
    {"TwoOtherEntries", "acme/other,acme/third", true, false},
    {"TwoEntries", "acme/velmora-test,acme/other", true, true},
    {"TwoEntriesInAnotherCase", "acme/other, Acme/Velmora-Test", true, true},
};

void PrintTo(const AllowListCase& c, std::ostream* os) { *os << c.name; }

class CheckTestRepoAllowListTest : public SelfHostedScriptsTest, public ::testing::WithParamInterface<AllowListCase> {
 protected:
  CheckTestRepoAllowListTest() {
    extra_env_["CORVANE_ALLOWED_REPOS"] = GetParam().allowed_repos;
    fake_.AddRepository("acme/other");
    if (GetParam().other_installed) fake_.Install("acme/other");
  }
};

TEST_P(CheckTestRepoAllowListTest, JudgesTheRepositoryItWasAskedAbout) {
  ScriptRun run = RunScript("check-test-repo.sh");
  EXPECT_FALSE(Has(run.output, "Repository installation: GitHub App installation found")) << run.output;
  EXPECT_TRUE(Has(run.output, "note  Repository installation: the dashboard checks ")) << run.output;
  EXPECT_TRUE(Has(run.output, ", not acme/velmora-test;")) << run.output;
  EXPECT_TRUE(Has(run.output, "ok    read token reads acme/velmora-test, branch main at ")) << run.output;
  EXPECT_TRUE(Has(run.output, "ok    runner key is accepted for acme/velmora-test, branch main")) << run.output;
  EXPECT_EQ(Writes(), 0u) << "the check changed the repository";
  if (GetParam().served) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_FALSE(Has(run.output, "FAIL")) << run.output;
    EXPECT_TRUE(Has(run.output, "ok    gateway serves acme/velmora-test")) << run.output;
  } else {
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(Has(run.output,
                    "FAIL  gateway: acme/velmora-test is not on the gateway's CORVANE_ALLOWED_REPOS, so every "
                    "submission for it is refused (target repo is not in the configured allowlist); add it there "
                    "and restart the gateway"))
        << run.output;
    EXPECT_TRUE(Has(run.output, "some checks failed")) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(EachAllowList, CheckTestRepoAllowListTest, ::testing::ValuesIn(kAllowListCases),
                         [](const ::testing::TestParamInfo<AllowListCase>& info) { return info.param.name; });

// The reference agent loop of examples/reference-agent/, run with python3 as an
// agent runs it, through the recoveries the agent instructions describe.
class ReferenceAgentLoopTest : public SelfHostedScriptsTest {
 protected:
  ReferenceAgentLoopTest() { extra_env_["ENABLE_WRITE_SET_MATERIALIZATION"] = "1"; }

  // "repo_path=local_file" for the loop, the local file holding `content`.
  std::string Change(const std::string& repo_path, const std::string& content) {
    std::string local = tmp_ / ("agent-" + std::to_string(++files_));
    testing::WriteFileText(local, content, 0600);
    return repo_path + "=" + local;
  }

  ScriptRun Loop(std::vector<std::string> args) const {
    std::vector<std::string> words = {"python3", SourcePath("examples/reference-agent/agent_loop.py").string(),
                                      "--backoff", "0.2"};
    words.insert(words.end(), args.begin(), args.end());
    ScriptRun run = Run(words);
    std::printf("%s", run.output.c_str());  // the transcript, for the record
    return run;
  }

  // The keys of the loop's "send" lines, in order.
  static std::vector<std::string> SentKeys(const std::string& output) {
    std::vector<std::string> keys;
    for (size_t at = output.find(" under key "); at != std::string::npos; at = output.find(" under key ", at + 1)) {
      size_t from = at + 11;
      keys.push_back(output.substr(from, output.find(' ', from) - from));
    }
    return keys;
  }

  int files_ = 0;
};

TEST_F(ReferenceAgentLoopTest, MovedSnapshotIsReadAgainAndSentUnderANewKey) {
  fake_.ClearCalls();
  // The branch moves while the agent reads its file.
  fakes::Fault move;
  move.before_answer = [this] {
    fake_.CommitFiles(kTemplateRepo, "main", {{"CHANGELOG.md", std::string("Moved.\n")}}, "Someone else");
  };
  fake_.InjectFault(fakes::Route::GetContents, 1, move);

  ScriptRun run = Loop({Change("config/retries.yaml", "retries: 3\n")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "at drift_revalidation, next action re_read_target_branch")) << run.output;
  auto keys = SentKeys(run.output);
  ASSERT_EQ(keys.size(), 2u) << run.output;
  EXPECT_NE(keys[0], keys[1]) << "a rebuilt document needs a new key";

  auto pulls = fake_.Pulls(kTemplateRepo);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(fake_.FileAt(kTemplateRepo, pulls[0].head_sha, "config/retries.yaml"), "retries: 3\n");
  EXPECT_EQ(fake_.FileAt(kTemplateRepo, pulls[0].head_sha, "CHANGELOG.md"), "Moved.\n") << "not built on the new head";
  // The refusal was published as a check run too, on the commit the agent read.
  auto runs = fake_.CheckRuns(kTemplateRepo);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].head_sha, head_);
}

// A follow-up reads the base first: once the base moved on, the follow-up is not
// sent (it would only be refused) and the whole change goes into one new write set
// from the new base head, each of the pull request's files carried over only
// where the base left it as it was at the pull request's snapshot.
TEST_F(ReferenceAgentLoopTest, MovedBaseGetsANewWriteSetOfTheWholeChangeFromTheNewBaseHead) {
  struct Case {
    std::string name;
    bool moves_while_reading;  // after the agent read the base: the gateway refuses
  };
  for (const Case& c : {Case{"moved before", false}, Case{"moved while reading", true}}) {
    SCOPED_TRACE(c.name);
    const std::string a = "config/a-" + std::to_string(files_) + ".yaml",
                      b = "config/b-" + std::to_string(files_) + ".yaml";
    ScriptRun first = Loop({Change(a, "a: 1\n"), Change(b, "b: 1\n")});
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const fakes::PullInfo pr = fake_.Pulls(kTemplateRepo).back();
    const size_t pulls_before = fake_.Pulls(kTemplateRepo).size();

    std::string base;
    if (c.moves_while_reading) {
      fakes::Fault move;
      move.before_answer = [&] { base = fake_.CommitFiles(kTemplateRepo, "main", {{"CHANGELOG.md", c.name + "\n"}}); };
      fake_.InjectFaultNext(fakes::Route::GetContents, move);
    } else {
      base = fake_.CommitFiles(kTemplateRepo, "main", {{"CHANGELOG.md", c.name + "\n"}});
    }
    ScriptRun run = Loop({"--follow-up", std::to_string(pr.number), Change(a, "a: 2\n")});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(Has(run.output, "send  update_gateway_pr_write_set"), c.moves_while_reading) << run.output;
    EXPECT_EQ(Has(run.output, "at base_policy_revalidation, next action re_read_parent_pr"), c.moves_while_reading)
        << run.output;
    EXPECT_TRUE(Has(run.output, "send  write_set")) << "one write set, even for a one-file follow-up\n" << run.output;
    EXPECT_EQ(SentKeys(run.output).size(), c.moves_while_reading ? 2u : 1u) << run.output;
    EXPECT_TRUE(Has(run.output, "keep  " + a + ": unchanged on main since the snapshot")) << run.output;
    EXPECT_TRUE(Has(run.output, "close pull request #" + std::to_string(pr.number) + " is replaced by")) << run.output;

    auto pulls = fake_.Pulls(kTemplateRepo);
    ASSERT_EQ(pulls.size(), pulls_before + 1);
    EXPECT_EQ(fake_.Commit(kTemplateRepo, pulls.back().head_sha)->parents, std::vector<std::string>{base});
    // The new pull request holds exactly the old one's files, the follow-up applied.
    auto want = fake_.FilesAt(kTemplateRepo, base);
    want[a] = "a: 2\n";
    want[b] = "b: 1\n";
    EXPECT_EQ(fake_.FilesAt(kTemplateRepo, pulls.back().head_sha), want);
  }
}

// The base renamed the app in a file the pull request also changed: copying the
// pull request's file over would put the old name back, so the agent hands off,
// naming the file, and sends nothing.
TEST_F(ReferenceAgentLoopTest, MovedBaseThatChangedAFileOfThePullRequestIsHandedOff) {
  const std::string app = fake_.FileAt(kTemplateRepo, head_, "config/app.yaml").value_or("");
  ASSERT_NE(app.find("log_level: info"), std::string::npos);
  std::string debug = app;
  debug.replace(debug.find("log_level: info"), 15, "log_level: debug");
  ScriptRun first = Loop({Change("config/app.yaml", debug), Change("config/b.yaml", "b: 1\n")});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const fakes::PullInfo pr = fake_.Pulls(kTemplateRepo).back();

  std::string renamed = app;
  renamed.replace(renamed.find("name: velmora-test"), 18, "name: velmora-renamed");
  fake_.CommitFiles(kTemplateRepo, "main", {{"config/app.yaml", renamed}});
  fake_.ClearCalls();
  ScriptRun run = Loop({"--follow-up", std::to_string(pr.number), Change("config/b.yaml", "b: 2\n")});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_TRUE(Has(run.output, "stop  config/app.yaml changed on main since pull request #" + std::to_string(pr.number)))
      << run.output;
  EXPECT_TRUE(Has(run.output, "would undo that change")) << run.output;
  EXPECT_TRUE(SentKeys(run.output).empty()) << run.output;
  EXPECT_EQ(fake_.Pulls(kTemplateRepo).size(), 1u);
  EXPECT_EQ(fake_.CallCount(fakes::Route::CreateCommit), 0u);
}

// A write set whose pull request a follow-up has changed since is not "done": the
// agent puts its change onto that pull request as a follow-up, and it holds the
// change again.
TEST_F(ReferenceAgentLoopTest, WriteSetWhosePullRequestChangedGoesOntoItAsAFollowUp) {
  const std::vector<std::string> write_set = {Change("config/a.yaml", "a: 1\n"), Change("config/b.yaml", "b: 1\n")};
  ScriptRun first = Loop(write_set);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const fakes::PullInfo pr = fake_.Pulls(kTemplateRepo).back();
  ScriptRun changed = Loop({"--follow-up", std::to_string(pr.number), Change("config/a.yaml", "a: 2\n")});
  ASSERT_EQ(changed.exit_code, 0) << changed.output;

  ScriptRun again = Loop(write_set);
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_TRUE(Has(again.output, "at branch_integrity_mismatch, next action re_read_parent_pr")) << again.output;
  EXPECT_TRUE(Has(again.output, "send  update_gateway_pr_write_set")) << again.output;
  ASSERT_EQ(fake_.Pulls(kTemplateRepo).size(), 1u);
  const std::string head = fake_.Pull(kTemplateRepo, pr.number)->head_sha;
  EXPECT_EQ(fake_.FileAt(kTemplateRepo, head, "config/a.yaml"), "a: 1\n");
  EXPECT_EQ(fake_.FileAt(kTemplateRepo, head, "config/b.yaml"), "b: 1\n");
}

TEST_F(ReferenceAgentLoopTest, ClosedPullRequestIsNotFollowedUp) {
  ScriptRun first = Loop({Change("config/a.yaml", "a: 1\n"), Change("config/b.yaml", "b: 1\n")});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  auto pulls = fake_.Pulls(kTemplateRepo);
  ASSERT_EQ(pulls.size(), 1u);
  fake_.SetPullState(kTemplateRepo, pulls[0].number, "closed");
  std::string head = pulls[0].head_sha;

  ScriptRun run = Loop({"--follow-up", std::to_string(pulls[0].number), Change("config/a.yaml", "a: 2\n")});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_TRUE(Has(run.output, "is closed: a closed pull request cannot be followed up")) << run.output;
  EXPECT_TRUE(SentKeys(run.output).empty()) << run.output;
  EXPECT_EQ(fake_.Pulls(kTemplateRepo).size(), 1u);
  EXPECT_EQ(fake_.Pull(kTemplateRepo, pulls[0].number)->head_sha, head);
}

TEST_F(ReferenceAgentLoopTest, LostAnswerIsResentByteForByteUnderTheSameKey) {
  // The gateway acts, but its answer comes after the agent has stopped waiting.
  fakes::Fault slow;
  slow.delay = std::chrono::milliseconds(3000);
  fake_.InjectFault(fakes::Route::CreateCheckRun, 1, slow);

  ScriptRun run = Loop({"--timeout", "1.5", Change("config/retries.yaml", "retries: 5\n")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "lost  no answer")) << run.output;
  auto keys = SentKeys(run.output);
  ASSERT_GE(keys.size(), 2u) << run.output;
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]) << "a resend after a lost answer keeps its key";
  ASSERT_EQ(fake_.Pulls(kTemplateRepo).size(), 1u);
  EXPECT_EQ(fake_.CallCount(fakes::Route::CreatePull), 1u);
}

// A stand-in gateway: the first submission is answered `status` with `body` and
// `headers`, every later one admitted; it keeps each request's body, key and
// arrival time.
class StandInGateway {
 public:
  StandInGateway(int status, std::string body, httplib::Headers headers = {}) {
    server_.Post("/api/v1/submit", [=, this](const httplib::Request& req, httplib::Response& res) {
      bodies.push_back(req.body);
      keys.push_back(req.get_header_value("X-Idempotency-Key"));
      arrived.push_back(std::chrono::steady_clock::now());
      if (bodies.size() == 1) {
        res.status = status;
        for (const auto& [name, value] : headers) res.set_header(name, value);
        res.set_content(body, "application/json");
      } else {
        res.set_content(R"({"decision":"Admitted","required_next_action":"review_pull_request",)"
                        R"("pr_url":"https://github.com/acme/velmora-test/pull/9"})",
                        "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StandInGateway() { Stop(); }
  // After this the kept requests may be read.
  void Stop() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> bodies, keys;
  std::vector<std::chrono::steady_clock::time_point> arrived;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// While the same write set is in progress the loop waits at least its
// in-progress wait (150 s unless told), not its shorter back-off, and then
// sends the same document under the same key.
TEST_F(ReferenceAgentLoopTest, InProgressWaitsAtLeastItsInProgressWait) {
  StandInGateway gateway(
      500, R"({"decision":"Error","reject_stage":"in_progress","required_next_action":"retry_after_backoff",)"
           R"("retryable":true,"human_intervention_required":false,"request_status":"in_progress"})");
  env_["CORVANE_URL"] = gateway.URL();
  ScriptRun run =
      Loop({"--in-progress-wait", "0.7", Change("config/a.yaml", "a: 1\n"), Change("config/b.yaml", "b: 1\n")});
  gateway.Stop();
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "wait  0.7s, then the same document again under the same key")) << run.output;
  ASSERT_EQ(gateway.bodies.size(), 2u) << run.output;
  EXPECT_EQ(gateway.bodies[0], gateway.bodies[1]);
  EXPECT_EQ(gateway.keys[0], gateway.keys[1]);
}

// A retryable answer with Retry-After is resent no sooner than the larger of the
// header and the loop's own back-off.
TEST_F(ReferenceAgentLoopTest, RetryAfterIsWaitedWhenLongerThanTheBackOff) {
  struct Case {
    const char* name;
    std::string retry_after, backoff;
    double want_s;
  } cases[] = {
      {"the gateway's wait is longer", "5", "0.2", 5},
      {"the back-off is longer", "1", "1.5", 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInGateway gateway(
        429,
        R"({"decision":"Error","reject_stage":"materialization","required_next_action":"retry_after_backoff",)"
        R"("retryable":true,"human_intervention_required":false})",
        httplib::Headers{{"Retry-After", c.retry_after}});
    env_["CORVANE_URL"] = gateway.URL();
    ScriptRun run = Loop({"--backoff", c.backoff, Change("config/retries.yaml", "retries: 5\n")});
    gateway.Stop();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    ASSERT_EQ(gateway.arrived.size(), 2u) << run.output;
    EXPECT_GE(std::chrono::duration<double>(gateway.arrived[1] - gateway.arrived[0]).count(), c.want_s) << run.output;
    EXPECT_EQ(gateway.keys[0], gateway.keys[1]);
  }
}

TEST_F(ReferenceAgentLoopTest, PolicyRefusalStopsForTheOperator) {
  ScriptRun run = Loop({Change("security/flags.yaml", "flag: true\n")});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_TRUE(Has(run.output,
                  "got   HTTP 403 Blocked at policy_scope, next action (none): situational access denied: "
                  "\"security/flags.yaml\""))
      << run.output;
  EXPECT_TRUE(Has(run.output, "stop  tell the operator")) << run.output;
  EXPECT_EQ(SentKeys(run.output).size(), 1u) << "a policy refusal is not resent";
  EXPECT_TRUE(fake_.Pulls(kTemplateRepo).empty());
}

}  // namespace
}  // namespace gw::gateway::self_hosted_scripts_test

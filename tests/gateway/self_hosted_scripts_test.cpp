// The two demo scripts of examples/self-hosted/, run with /bin/sh as an
// operator runs them, against the whole gateway in front of a fake GitHub
// holding the test-repository template; the fake stands in for GitHub's API
// through GITHUB_API_URL and serves the agent's read-only token.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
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
    std::string command = "env -i PATH=" + ShellQuote(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const auto& [key, value] : env_) command += " " + key + "=" + ShellQuote(value);
    command += " /bin/sh " + ShellQuote(SourcePath("examples/self-hosted/" + name).string()) + " 2>&1";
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
        "ok    runner key is accepted for acme/velmora-test, branch main", "all checks passed"}) {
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

}  // namespace
}  // namespace gw::gateway::self_hosted_scripts_test

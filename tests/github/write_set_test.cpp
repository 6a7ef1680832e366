// The write-set materialization against the fake GitHub: one commit of every file
// on a new branch and one pull request, and how far it got when a step fails.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "evidence/render.hpp"
#include "github/internal/write_set.hpp"
#include "support/port_answers.hpp"
#include "write_fixture.hpp"

namespace gw::github {
namespace {

using fakes::Route;
using testing::kRepo;

class MaterializeWriteSetTest : public testing::WriteFixture {
 protected:
  core::WriteSetMaterializationRequest Request() const {
    core::WriteSetMaterializationRequest r;
    r.target_repo = std::string(kRepo);
    r.target_branch = "main";
    r.base_commit_sha = head;
    r.new_branch_name = "velmora/write-set-main-0a1b2c3d4e5f";
    r.commit_message = "Apply validated write_set";
    r.pr_title = "Velmora: update docs/a.md and 2 more files";
    r.pr_body = "Validated multi-file write_set admitted by Velmora.";
    r.intent.operation = core::IntentOperation(core::Operation::kWriteSet);
    r.intent.target_repo = r.target_repo;
    r.intent.target_branch = "main";
    r.intent.snapshot_hash = head;
    for (auto [path, bytes] : {std::pair{"docs/a.md", "alpha\n"}, {"docs/b.md", "beta\n"}, {"src/c.txt", "gamma\n"}}) {
      r.intent.changes.push_back({path, "absent", "", core::Payload{std::string(bytes)}});
      r.changes.push_back({path, bytes});
    }
    r.evidence.decision = core::Decision::kAdmitted;
    r.evidence.request_status = core::RequestStatus::kAdmitted;
    r.evidence.requested_effect_hash = core::RequestedEffectHash(r.intent);
    return r;
  }
};

TEST_F(MaterializeWriteSetTest, OneCommitOfAllFilesOnANewBranchAndOnePullRequest) {
  auto req = Request();
  req.base_commit_sha = gocompat::ToUpper(head);  // compared and sent in lower case
  auto out = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
  ASSERT_FALSE(out.error) << out.error.Message();
  const auto* result = &out.result;
  EXPECT_EQ(result->stage.Text(), "create_pr");
  EXPECT_EQ(result->created_branch, req.new_branch_name);
  ASSERT_TRUE(result->pr_number);

  auto branch_head = fake.BranchHead(kRepo, req.new_branch_name);
  ASSERT_TRUE(branch_head);
  EXPECT_EQ(result->head_commit, *branch_head);
  auto commit = fake.Commit(kRepo, *branch_head);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->parents, std::vector<std::string>{head});
  EXPECT_EQ(commit->message, "Apply validated write_set");
  auto files = fake.FilesAt(kRepo, *branch_head);
  EXPECT_EQ(files, (fakes::FakeGitHub::Files{{"README.md", "hello\n"},
                                             {"docs/guide.md", "guide\n"},
                                             {"docs/a.md", "alpha\n"},
                                             {"docs/b.md", "beta\n"},
                                             {"src/c.txt", "gamma\n"}}));
  EXPECT_EQ(fake.BranchHead(kRepo, "main"), head);

  // Three blobs, then one tree with one regular-file entry each, one commit.
  EXPECT_EQ(fake.CallCount(Route::CreateBlob), 3u);
  auto trees = fake.CallsTo(Route::CreateTree);
  ASSERT_EQ(trees.size(), 1u);
  auto tree = nlohmann::json::parse(trees[0].body);
  ASSERT_EQ(tree["tree"].size(), 3u);
  for (const auto& entry : tree["tree"]) {
    EXPECT_EQ(entry["mode"], "100644");
    EXPECT_EQ(entry["type"], "blob");
  }
  EXPECT_EQ(fake.CallCount(Route::CreateCommit), 1u);
  EXPECT_EQ(fake.CallCount(Route::CreateRef), 1u);

  auto pulls = fake.Pulls(kRepo);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(*result->pr_number, pulls[0].number);
  EXPECT_EQ(result->pr_url, pulls[0].html_url);
  EXPECT_EQ(pulls[0].title, req.pr_title);
  EXPECT_EQ(pulls[0].head_ref, req.new_branch_name);
  EXPECT_EQ(pulls[0].base_ref, "main");
  EXPECT_TRUE(pulls[0].maintainer_can_modify);
  // A write set's body is its rendered card with the managed block, not the plain text.
  EXPECT_NE(pulls[0].body.find(evidence::kPRBodyStartMarker), std::string::npos) << pulls[0].body;
  EXPECT_NE(pulls[0].body.find(evidence::kGuardResultHeading), std::string::npos);
  EXPECT_EQ(pulls[0].body.find(req.pr_body), std::string::npos);
  EXPECT_EQ(fake.CallCount(Route::UpdatePull), 0u);  // the body is not refreshed
}

TEST_F(MaterializeWriteSetTest, RefusesBadOrdersBeforeAnyCall) {
  struct Case {
    std::string name;
    std::function<void(core::WriteSetMaterializationRequest&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"six changes",
       [](auto& r) {
         for (int i = 0; i < 3; ++i) r.changes.push_back({"docs/x" + std::to_string(i) + ".md", "x"});
       },
       "write_set materialization changes must contain at most 5 items"},
      {"duplicate path", [](auto& r) { r.changes[2].file_path = "docs/a.md"; },
       "write_set materialization duplicate file_path: docs/a.md"},
      {"bad path", [](auto& r) { r.changes[1].file_path = "docs/../x"; },
       "write_set materialization changes[1].file_path is invalid: invalid file path: path traversal detected"},
      {"blocked evidence", [](auto& r) { r.evidence.decision = core::Decision::kBlocked; },
       "write_set materialization requires admitted evidence, got \"Blocked\""},
      {"no title", [](auto& r) { r.pr_title = "  "; }, "write_set materialization pr_title is required"},
      {"no commit message", [](auto& r) { r.commit_message = ""; },
       "write_set materialization commit_message is required"},
      {"no changes", [](auto& r) { r.changes.clear(); }, "write_set materialization changes are required"},
      {"short base", [](auto& r) { r.base_commit_sha = "abc"; },
       "write_set materialization base_commit_sha is invalid: "},
      {"bad new branch", [](auto& r) { r.new_branch_name = "velmora/a..b"; },
       "write_set materialization new_branch_name is invalid: "},
      {"bad repo", [](auto& r) { r.target_repo = "acme"; }, "write_set materialization target_repo is invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request();
    c.change(req);
    fake.ClearCalls();
    auto result = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error.Message().rfind(c.error, 0), 0u) << result.error.Message();
    EXPECT_EQ(result.result.stage.Text(), "");
    EXPECT_EQ(fake.TotalCalls(), 0u);
  }
  // The evidence decision is compared ignoring case, and may be empty.
  for (std::string decision : {"admitted", ""}) {
    auto req = Request();
    req.evidence.decision = core::DecisionValue::FromText(decision);
    auto normalized = ValidateWriteSetMaterializationRequest(req);
    EXPECT_TRUE(normalized) << decision;
  }
}

// A branch of the write set's name whose head this write set did not make is not
// its own: a conflict, and the branch is neither moved nor reused.
TEST_F(MaterializeWriteSetTest, TakenBranchNameIsAConflict) {
  auto req = Request();
  fake.SetBranch(kRepo, req.new_branch_name, head);
  auto result = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.result.stage.Text(), "create_branch");
  EXPECT_TRUE(core::IsGitHubFailureKind(result.error, core::GitHubFailureKind::kConflict)) << result.error.Message();
  EXPECT_NE(result.error.Message().find("that this write_set did not make"), std::string::npos)
      << result.error.Message();
  EXPECT_FALSE(result.result.pr_number);
  EXPECT_EQ(fake.BranchHead(kRepo, req.new_branch_name), head);  // never moved, never reused
  EXPECT_TRUE(fake.Pulls(kRepo).empty());
}

// The name is taken and the head there cannot be read: the failure still says that
// GitHub holds a branch of this name, so it is never taken for one that changed nothing.
TEST_F(MaterializeWriteSetTest, ATakenNameWhoseHeadCannotBeReadMayHoldTheBranch) {
  auto req = Request();
  fake.SetBranch(kRepo, req.new_branch_name, head);
  fake.ClearCalls();
  fake.InjectFault(Route::GetCommit, 2, fakes::Fault{.status = 500});  // the first reads the base
  auto result = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.result.stage.Text(), "create_branch");
  EXPECT_TRUE(core::ReferenceMayExist(core::ReadGitHubImpact(result.error).impact)) << result.error.Message();
  EXPECT_FALSE(core::IsGitHubFailureKind(result.error, core::GitHubFailureKind::kConflict));
  EXPECT_NE(result.error.Message().find("get write_set branch commit " + head), std::string::npos)
      << result.error.Message();
  EXPECT_EQ(fake.BranchHead(kRepo, req.new_branch_name), head);
}

// GitHub made the branch or the pull request but its answer was lost or said 5xx:
// the write set finds it by the branch name and carries it on, one of each.
TEST_F(MaterializeWriteSetTest, AnAnswerLostAfterTheEffectIsLookedUp) {
  struct Case {
    const char* name;
    Route route;
    fakes::Fault fault;
  } cases[] = {
      {"branch answer dropped", Route::CreateRef, {.after_effect = true, .drop = true}},
      {"branch 502 after the write", Route::CreateRef, {.status = 502, .after_effect = true}},
      {"pull request answer dropped", Route::CreatePull, {.after_effect = true, .drop = true}},
      {"pull request 502 after the write", Route::CreatePull, {.status = 502, .after_effect = true}},
      {"pull request name taken",
       Route::CreatePull,
       {.status = 422,
        .body = R"({"message":"Validation Failed","errors":[{"message":"A pull request already exists."}]})",
        .after_effect = true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request();
    req.new_branch_name += "-" + std::to_string(n++);
    fake.InjectFaultNext(c.route, c.fault);
    auto out = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
    ASSERT_FALSE(out.error) << out.error.Message();
    auto branch_head = fake.BranchHead(kRepo, req.new_branch_name);
    ASSERT_TRUE(branch_head);
    EXPECT_EQ(out.result.head_commit, *branch_head);
    int pulls = 0;
    for (const auto& pr : fake.Pulls(kRepo)) {
      if (pr.head_ref != req.new_branch_name) continue;
      ++pulls;
      EXPECT_EQ(out.result.pr_number, std::optional<int64_t>(pr.number));
    }
    EXPECT_EQ(pulls, 1);
  }
}

// A repeat that reconciles takes the branch and pull request an earlier attempt made
// as they are: no second commit, branch or pull request, and a closed pull request
// is handed back as it is rather than replaced.
TEST_F(MaterializeWriteSetTest, ReconcilingCarriesOnWhatAnEarlierAttemptMade) {
  auto req = Request();
  fake.InjectFaultNext(Route::CreatePull, fakes::Fault{.status = 500});
  ASSERT_TRUE(gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req)).error);
  const auto branch_head = fake.BranchHead(kRepo, req.new_branch_name);
  ASSERT_TRUE(branch_head);
  const size_t commits = fake.CallCount(Route::CreateCommit);

  req.reconcile = true;
  auto resumed = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
  ASSERT_FALSE(resumed.error) << resumed.error.Message();
  EXPECT_EQ(resumed.result.head_commit, *branch_head);
  EXPECT_EQ(fake.CallCount(Route::CreateCommit), commits);
  EXPECT_EQ(fake.CallCount(Route::CreateRef), 1u);
  ASSERT_EQ(fake.Pulls(kRepo).size(), 1u);
  const int64_t number = fake.Pulls(kRepo)[0].number;
  EXPECT_EQ(resumed.result.pr_number, std::optional(number));

  fake.SetPullState(kRepo, number, "closed");
  auto again = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_EQ(again.result.pr_number, std::optional(number));
  EXPECT_EQ(fake.Pulls(kRepo).size(), 1u);
  EXPECT_EQ(fake.CallCount(Route::CreatePull), 2u);  // the failed one and the first repeat's

  // Nothing there yet: reconciling makes it all.
  auto fresh = Request();
  fresh.new_branch_name += "-fresh";
  fresh.reconcile = true;
  auto made = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, fresh));
  ASSERT_FALSE(made.error) << made.error.Message();
  EXPECT_EQ(fake.BranchHead(kRepo, fresh.new_branch_name), made.result.head_commit);
  EXPECT_EQ(fake.Pulls(kRepo).size(), 2u);
}

// Taken over at a newer snapshot, the earlier attempt's branch is adopted only when
// its commit is byte for byte what the gateway makes of the changes on the earlier
// snapshot; a commit that also renames a file by a blank, or whose message differs
// by a blank, is someone else's.
TEST_F(MaterializeWriteSetTest, ATakeoverAdoptsAnEarlierBranchOnlyWhenItIsExactlyTheGateways) {
  const std::string earlier = head;
  const std::string newer = fake.CommitFiles(kRepo, "main", {{"docs/unrelated.md", "moved on\n"}});
  const std::string message = Request().commit_message;
  using Files = fakes::FakeGitHub::FileChanges;
  const Files files = {{"docs/a.md", "alpha\n"}, {"docs/b.md", "beta\n"}, {"src/c.txt", "gamma\n"}};
  struct Case {
    const char* name;
    Files extra;
    std::string message;
    bool ours;
  } cases[] = {
      {"the gateway's commit", {}, message, true},
      {"a file renamed with a trailing blank",
       {{"README.md", std::nullopt}, {"README.md ", "hello\n"}},
       message,
       false},
      {"a file renamed with a no-break space",
       {{"README.md", std::nullopt}, {"README.md\u00a0", "hello\n"}},
       message,
       false},
      {"the message with a trailing blank", {}, message + " ", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request();
    req.new_branch_name += "-" + std::to_string(n++);
    req.base_commit_sha = newer;
    req.intent.snapshot_hash = newer;
    req.reconcile = true;
    req.earlier_base_commit_sha = earlier;
    Files commit = files;
    commit.insert(c.extra.begin(), c.extra.end());
    fake.SetBranch(kRepo, "scratch", earlier);
    const std::string made = fake.CommitFiles(kRepo, "scratch", commit, c.message);
    fake.SetBranch(kRepo, req.new_branch_name, made);
    const size_t pulls = fake.Pulls(kRepo).size();

    auto out = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
    EXPECT_EQ(fake.BranchHead(kRepo, req.new_branch_name), made);
    if (c.ours) {
      ASSERT_FALSE(out.error) << out.error.Message();
      EXPECT_EQ(out.result.head_commit, made);
      EXPECT_EQ(out.result.base_commit_sha, earlier);
      EXPECT_EQ(fake.Pulls(kRepo).size(), pulls + 1);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(core::IsGitHubFailureKind(out.error, core::GitHubFailureKind::kConflict)) << out.error.Message();
      EXPECT_EQ(fake.Pulls(kRepo).size(), pulls);
    }
  }
}

TEST_F(MaterializeWriteSetTest, FailedPullRequestLeavesTheBranchAndSaysSo) {
  auto req = Request();
  fake.InjectFaultNext(Route::CreatePull, fakes::Fault{.status = 500});
  auto result = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.result.stage.Text(), "create_pr");
  EXPECT_EQ(result.result.created_branch, req.new_branch_name);
  auto branch_head = fake.BranchHead(kRepo, req.new_branch_name);
  ASSERT_TRUE(branch_head);
  EXPECT_EQ(result.result.head_commit, *branch_head);
  EXPECT_EQ(result.error.Message().rfind("write_set materialization partially failed at create_pr: ", 0), 0u)
      << result.error.Message();
  EXPECT_NE(result.error.Message().find("open write_set pull request from \"" + req.new_branch_name + "\" to \"main\""),
            std::string::npos)
      << result.error.Message();
  EXPECT_TRUE(fake.Pulls(kRepo).empty());
}

TEST_F(MaterializeWriteSetTest, FailureBeforeTheBranchLeavesNoReference) {
  auto req = Request();
  fake.InjectFault(Route::CreateBlob, 2, fakes::Fault{.status = 500});
  auto result = gw::testing::WriteSetAnswer::From(adapter->MaterializeWriteSet(ctx, req));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.result.stage.Text(), "");
  EXPECT_EQ(result.error.Message().rfind("create blob for write_set change 1 (docs/b.md): ", 0), 0u)
      << result.error.Message();
  EXPECT_EQ(fake.Branches(kRepo).size(), 1u);
  EXPECT_EQ(fake.CallCount(Route::CreateRef), 0u);
}

TEST(WriteSetPullRequestBody, FillsGapsOnlyForWriteSets) {
  core::WriteSetMaterializationRequest req;
  req.pr_body = "plain body";
  req.base_commit_sha = std::string(40, 'a');
  req.intent.operation = core::IntentOperation(core::Operation::kWrite);
  EXPECT_EQ(WriteSetPullRequestBody("velmora/x", std::string(40, 'b'), 3, "https://pr", req), "plain body");

  req.intent.operation = core::IntentOperation(core::Operation::kWriteSet);
  req.intent.changes.push_back({"docs/a.md", "absent", "", core::Payload{std::string("a")}});
  std::string body = WriteSetPullRequestBody("velmora/x", std::string(40, 'b'), std::nullopt, "", req);
  // An empty decision is rendered as admitted: the managed block of a pull-request
  // body, applying to the new head.
  EXPECT_NE(body.find(evidence::kPRBodyStartMarker), std::string::npos) << body;
  EXPECT_NE(body.find("`" + std::string(40, 'b') + "`"), std::string::npos) << body;
  EXPECT_NE(body.find("`created_pull_request`"), std::string::npos) << body;
}

}  // namespace
}  // namespace gw::github

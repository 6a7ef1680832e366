// The follow-up operations against the fake GitHub: one commit on top of the
// expected head moved forward without force, the refusal of a branch that moved,
// and the managed block of the body rewritten with the text around it kept.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/materialization.hpp"
#include "core/outcome_enums.hpp"
#include "evidence/render.hpp"
#include "github/internal/follow_up.hpp"
#include "github_status.hpp"
#include "support/port_answers.hpp"
#include "write_fixture.hpp"

namespace gw::github {
namespace {

using fakes::Route;
using testing::kRepo;

// The two builders give valid requests that agree on repository, branches and the expected head,
// so a test changes just the part it is about. The fake, the adapter and the starting commit come
// from the base fixture.
class FollowUpTest : public testing::WriteFixture {
 protected:
  core::FollowUpWriteSetMaterializationRequest Request() const {
    core::FollowUpWriteSetMaterializationRequest r;
    r.target_repo = std::string(kRepo);
    r.parent_pr_number = 7;
    // The commit the branch is expected to be at. The new commit is made on top of it, so the
    // branch can move without force as long as nothing else was pushed.
    r.expected_parent_head_commit = head;
    r.head_branch = "topic";
    r.base_branch = "main";
    r.commit_message = "Velmora follow-up update for PR #7";
    r.changes = {{"docs/b.md", "b\n"}, {"docs/a.md", "a\n"}};
    return r;
  }
  core::FollowUpPullRequestBodyUpdateRequest Body(int64_t number, std::string new_head) const {
    core::FollowUpPullRequestBodyUpdateRequest b;
    b.target_repo = std::string(kRepo);
    b.pull_request_number = number;
    b.branch_name = "topic";
    b.base_branch = "main";
    // The parent head before and the new head after describe one step of the branch. The caller
    // picks the second, so the same builder can render an old block and ask for a new one.
    b.parent_head_before = head;
    b.new_head_after = std::move(new_head);
    b.required_next_action = core::NextAction::kReviewUpdatedPullRequest;
    b.agent_message = "second pass";
    return b;
  }
};

TEST_F(FollowUpTest, OneCommitOnTheExpectedHeadMovesTheBranchForward) {
  // Puts topic exactly at the expected head, which makes the new commit a fast forward.
  fake.SetBranch(kRepo, "topic", head);
  auto out = gw::testing::FollowUpAnswer::From(adapter->MaterializeFollowUpWriteSet(ctx, Request()));
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(fake.BranchHead(kRepo, "topic"), out.result.head_commit);
  auto commit = fake.Commit(kRepo, out.result.head_commit);
  ASSERT_TRUE(commit);
  // The single parent shows that both changed files went into one commit directly on the expected
  // head.
  EXPECT_EQ(commit->parents, std::vector<std::string>{head});
  EXPECT_EQ(commit->message, "Velmora follow-up update for PR #7");
  EXPECT_EQ(fake.FileAt(kRepo, out.result.head_commit, "docs/a.md"), "a\n");
  // README.md is not among the changes. Finding it in the new commit proves that the tree was
  // built on the parent's tree and not from the changes alone.
  EXPECT_EQ(fake.FileAt(kRepo, out.result.head_commit, "README.md"), "hello\n");
  auto updates = fake.CallsTo(Route::UpdateRef);
  ASSERT_EQ(updates.size(), 1u);
  // Looks at the request as sent, because the flag must be there and be false. The moved branch
  // alone could not show this, as a forced update would have moved it too.
  EXPECT_NE(updates[0].body.find("\"force\":false"), std::string::npos) << updates[0].body;
}

TEST_F(FollowUpTest, ABranchThatMovedIsAConflictAndStaysWhereItWas) {
  fake.SetBranch(kRepo, "topic", head);
  // Someone else's commit lands on topic, while the request still names head. The adapter's commit
  // becomes a sibling of this one, so moving the branch to it is no fast forward.
  const std::string moved = fake.CommitFiles(kRepo, "topic", {{"docs/other.md", "x\n"}});
  auto out = gw::testing::FollowUpAnswer::From(adapter->MaterializeFollowUpWriteSet(ctx, Request()));
  ASSERT_TRUE(out.error);
  ASSERT_FALSE(out.result.head_commit.empty());  // the commit exists and is named
  EXPECT_TRUE(core::IsGitHubFailureKind(out.error, core::GitHubFailureKind::kConflict)) << out.error.Message();
  // The reason names the commit that was made, so that a reader can find it although no branch
  // points to it.
  EXPECT_EQ(out.conflict_reason, "non-force update of branch \"topic\" to " + out.result.head_commit +
                                     " was rejected because the branch moved");
  // Searching backwards from position 0 finds a match only at the very start, so this checks a
  // prefix. The error has to open with the reason, followed by its category and the failed step.
  EXPECT_EQ(out.error.Message().rfind(out.conflict_reason + ": github materialization conflict: update branch ref", 0),
            0u)
      << out.error.Message();
  // The conflict is a wrapper around GitHub's answer, and the original status must still be
  // reachable through it.
  EXPECT_TRUE(IsGitHubStatus(out.error, 422));
  EXPECT_NE(out.error.Message().find("Update is not a fast forward"), std::string::npos) << out.error.Message();
  // The other commit is still the head, so the refused update overwrote nothing.
  EXPECT_EQ(fake.BranchHead(kRepo, "topic"), moved);
}

TEST_F(FollowUpTest, GitBlobIDsAreGits) {
  // The last sample is a zero byte followed by 0xff. It needs the explicit length, since a C
  // string would end at the zero byte, and it shows that content is hashed as raw bytes and not as
  // text.
  for (std::string_view bytes : {std::string_view(""), std::string_view("a\n"), std::string_view("\0\xff", 2)}) {
    EXPECT_EQ(GitBlobSHA(bytes), fakes::FakeGitHub::BlobSHA(bytes));
  }
  EXPECT_EQ(GitBlobSHA(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

// Tree ids computed here are git's: the fake names its trees as git does, and the
// names that sort close to a directory's ("a-b", "a.b", "a/" as git orders a
// directory) or differ from it by blanks keep their order and their bytes.
TEST_F(FollowUpTest, GitTreeIDsAreGits) {
  // The id git gives to a tree without entries.
  EXPECT_EQ(GitTreeSHA({}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  const std::string nbsp = "\u00a0";
  // Maps a path to its mode and content. For the symbolic link, mode 120000, the content is the
  // link's target, and for the submodule, mode 160000, it is a commit id.
  const std::string at = fake.CommitEntries(kRepo, "trees",
                                            {{"a/x", {"100644", "x\n"}},
                                             {"a.b", {"100644", "dot\n"}},
                                             {"a-b", {"100755", "dash\n"}},
                                             {" a/y", {"100644", "y\n"}},
                                             {"a" + nbsp, {"120000", "a"}},
                                             {"m", {"160000", std::string(40, 'b')}}});
  // Listed out of order on purpose, so the function has to sort by itself. Git compares a
  // directory as if its name ended in a slash, which gives " a", "a-b", "a.b", "a", then the name
  // with the no-break space, then "m". Sorted by plain name, "a" would come before "a-b" and the
  // id would differ.
  std::vector<GitTreeObjectEntry> entries = {
      {"m", "160000", "commit", std::string(40, 'b')},
      {"a" + nbsp, "120000", "blob", fakes::FakeGitHub::BlobSHA("a")},
      {"a-b", "100755", "blob", fakes::FakeGitHub::BlobSHA("dash\n")},
      {"a.b", "100644", "blob", fakes::FakeGitHub::BlobSHA("dot\n")},
      {"a", "040000", "tree", fake.EntrySHAAt(kRepo, at, "a")},
      {" a", "040000", "tree", fake.EntrySHAAt(kRepo, at, " a")},
  };
  EXPECT_EQ(GitTreeSHA(entries), fake.Commit(kRepo, at)->tree_sha);
  // Entry 4 is the directory "a". If names were trimmed, the added blank would be lost and the id
  // would stay the same.
  entries[4].name = "a ";
  EXPECT_NE(GitTreeSHA(entries), fake.Commit(kRepo, at)->tree_sha);
  entries[4].name = " a";  // the same name twice
  // Entries 4 and 5 now share a name. A git tree cannot hold a name twice, so there is no id to
  // give.
  EXPECT_EQ(GitTreeSHA(entries), std::nullopt);
}

// A parent head past the expected one passes the validation only when it is the named
// follow-up's own commit on the expected head, told by reads alone.
TEST_F(FollowUpTest, ParentValidationTellsTheFollowUpsOwnCommitFromAMovedHead) {
  const std::string message = "Velmora follow-up update for PR #7";
  // The expected head holds a policy file and an executable script besides the seeded files.
  fake.CommitFiles(kRepo, "main", {{".github/corvane.yaml", "mode: guarded\n"}});
  // This is the expected head for all the cases. The local name is needed because the fixture's
  // own head lies before the two commits made here.
  const std::string base = fake.CommitEntry(kRepo, "main", "bin/run.sh", "100755", "old\n");
  using Files = fakes::FakeGitHub::FileChanges;
  // The second file lies several directories down, so the comparison has to follow the subtrees
  // and cannot stop at the first level.
  const Files files = {{"docs/a.md", "a\n"}, {"docs/deep/new/c.md", "c\n"}};
  // Changes the content of a file that is already executable. The request carries no mode, so the
  // file's mode at the expected head is the one the follow-up has to keep.
  const Files script = {{"bin/run.sh", "new\n"}};
  // The follow-up's files and, in the same commit, more.
  auto with = [&](Files more) {
    // Inserting keeps entries that are already there, so a path given in "more" would win over the
    // same path in the follow-up's files.
    more.insert(files.begin(), files.end());
    // The extra files are captured by value because they are a parameter that is gone once this
    // function returns, while the commit is made later, in the loop.
    return [&, more] { return fake.CommitFiles(kRepo, "topic", more, message); };
  };
  const std::string nbsp = "\u00a0";
  struct Case {
    const char* name;
    Files changes;                      // the follow-up's
    // A function and not a commit id, because the commit may be made only after the loop has put
    // the branch back to the base.
    std::function<std::string()> head;  // the commit the branch is found at, made on the base
    bool named;                         // the request names the follow-up
    bool ours;
  } cases[] = {
      {"its own commit", files, [&] { return fake.CommitFiles(kRepo, "topic", files, message); }, true, true},
      {"its own commit, not asked about", files, [&] { return fake.CommitFiles(kRepo, "topic", files, message); },
       false, false},
      {"another message", files, [&] { return fake.CommitFiles(kRepo, "topic", files, "change"); }, true, false},
      {"an extra file", files,
       [&] {
         // Everything the follow-up names is there, so the extra path alone has to make the
         // difference.
         Files more = files;
         more["docs/b.md"] = "b\n";
         return fake.CommitFiles(kRepo, "topic", more, message);
       },
       true, false},
      {"a file left out", files,
       [&] {
         // The opposite case: the one file present is right, but a named change is missing.
         return fake.CommitFiles(kRepo, "topic", {{"docs/a.md", "a\n"}}, message);
       },
       true, false},
      {"other bytes", files,
       [&] {
         // The paths match and just the content of docs/a.md differs, so comparing names is not
         // enough.
         return fake.CommitFiles(kRepo, "topic", {{"docs/a.md", "A\n"}, {"docs/deep/new/c.md", "c\n"}}, message);
       },
       true, false},
      {"a commit between", files,
       [&] {
         // The last commit has the right message and makes the right changes, but its parent is
         // the commit with z.md and not the expected head.
         fake.CommitFiles(kRepo, "topic", {{"docs/z.md", "z\n"}}, message);
         return fake.CommitFiles(kRepo, "topic", files, message);
       },
       true, false},
      // Names and the message are compared byte for byte.
      {"a file renamed with a trailing blank", files, with({{"README.md", std::nullopt}, {"README.md ", "hello\n"}}),
       true, false},
      {"a file renamed with a no-break space", files,
       with({{"README.md", std::nullopt}, {"README.md" + nbsp, "hello\n"}}), true, false},
      {"a new file stored under a trailing blank", files,
       [&] {
         // Compared with trimmed names this commit would pass, although docs/a.md does not exist
         // in it.
         return fake.CommitFiles(kRepo, "topic", {{"docs/a.md ", "a\n"}, {"docs/deep/new/c.md", "c\n"}}, message);
       },
       true, false},
      {"a directory renamed with a trailing blank", files,
       with({{".github/corvane.yaml", std::nullopt}, {".github /corvane.yaml", "mode: guarded\n"}}), true, false},
      {"a directory renamed with a leading no-break space", files,
       with({{".github/corvane.yaml", std::nullopt}, {nbsp + ".github/corvane.yaml", "mode: guarded\n"}}), true, false},
      {"a mode changed elsewhere", files,
       [&] {
         // The content of README.md is unchanged, so its blob id is too. The mode is the one thing
         // that gives this commit away.
         return fake.CommitEntries(kRepo, "topic",
                                   {{"docs/a.md", {"100644", "a\n"}},
                                    {"docs/deep/new/c.md", {"100644", "c\n"}},
                                    {"README.md", {"100755", "hello\n"}}},
                                   message);
       },
       true, false},
      {"the message with a trailing blank", files,
       [&] { return fake.CommitFiles(kRepo, "topic", files, message + " "); }, true, false},
      {"the message with a trailing line feed", files,
       [&] { return fake.CommitFiles(kRepo, "topic", files, message + "\n"); }, true, false},
      {"the message with a leading blank", files,
       [&] { return fake.CommitFiles(kRepo, "topic", files, " " + message); }, true, false},
      {"the script kept executable", script,
       [&] { return fake.CommitEntry(kRepo, "topic", "bin/run.sh", "100755", "new\n", message); }, true, true},
      {"the script made regular", script,
       [&] { return fake.CommitEntry(kRepo, "topic", "bin/run.sh", "100644", "new\n", message); }, true, false},
  };
  // The branch has to exist before a pull request can be opened from it.
  fake.SetBranch(kRepo, "topic", base);
  // One pull request serves all the cases, since its head follows the branch that the loop moves.
  const int64_t number =
      fake.OpenPull(kRepo, "topic", "main", "t", "Velmora\n\nGateway Guard Result\n\nGuarded by Velmora v1.3\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset a case would build on the commit of the case before it, and no commit
    // after the first would have the base as its parent.
    fake.SetBranch(kRepo, "topic", base);
    // Hides the fixture's member of the same name: from here on, head is the commit this case left
    // the branch at.
    const std::string head = c.head();
    core::ParentPullRequestValidationRequest request{std::string(kRepo), number, base};
    if (c.named) {
      // Without the message and the changes the adapter cannot recognise the commit, so the second
      // case is treated as a moved head although its commit equals that of the first.
      request.follow_up_commit_message = message;
      // In another order than the commit's, as an agent may list them.
      for (auto it = c.changes.rbegin(); it != c.changes.rend(); ++it) {
        // The content is optional because an empty one stands for a deletion. Reading it directly
        // works as the follow-up's own changes contain no deletions, which appear only in the
        // extra changes of some commits.
        request.follow_up_changes.push_back({it->first, *it->second, ""});
      }
    }
    // Starts the log afresh so that the check at the end of the loop sees the calls of this
    // validation alone.
    fake.ClearCalls();
    auto out = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, request));
    // A head that moved is a normal result with a reason, not an error, so callers must look at
    // the validated flag.
    ASSERT_FALSE(out.error) << out.error.Message();
    EXPECT_EQ(out.result.observed_head_commit, head);
    EXPECT_EQ(out.result.head_is_follow_up_commit, c.ours);
    // In this table the branch is never at the base itself, so being the follow-up's own commit is
    // the one way to pass.
    EXPECT_EQ(out.result.validated, c.ours);
    EXPECT_EQ(out.result.gateway_owned, c.ours);
    if (!c.ours) {
      EXPECT_EQ(out.result.reason, "parent pull request head changed since expected commit \"" + base +
                                       "\"; current head is \"" + head + "\"");
    }
    for (const auto& call : fake.Calls()) {
      // Getting a token is a POST that changes nothing in the repository. The rest must be reads,
      // as validation may not alter the branch or the pull request.
      if (call.route != Route::CreateInstallationToken) {
        EXPECT_EQ(call.method, "GET") << call.path;
      }
    }
  }
}

TEST_F(FollowUpTest, RequestChecksComeBeforeAnyCall) {
  struct Case {
    std::string name;
    // Spoils one part of an otherwise valid request, so that the expected message cannot come from
    // some other check.
    std::function<void(core::FollowUpWriteSetMaterializationRequest&)> change;
    std::string message;
  } cases[] = {
      {"six changes",
       [](auto& r) {
         r.changes.clear();
         // Six files with different names, one above the limit of five, so the check for
         // duplicates cannot be what refuses them.
         for (int i = 0; i < 6; ++i) r.changes.push_back({"docs/" + std::to_string(i) + ".md", "x"});
       },
       "follow-up materialization changes must contain at most 5 items"},
      {"duplicate",
       [](auto& r) {
         // The contents differ, so the path alone makes a duplicate.
         r.changes = {{"docs/a.md", "1"}, {"docs/a.md", "2"}};
       },
       "follow-up materialization duplicate file_path: docs/a.md"},
      {"dot segment",
       [](auto& r) {
         // The path would lead to the same file as docs/a.md, but it is refused and not rewritten.
         r.changes = {{"docs/./a.md", "2"}};
       },
       "follow-up materialization changes[0].file_path is invalid: "},
      {"short head", [](auto& r) { r.expected_parent_head_commit = "abc"; },
       "follow-up materialization expected_parent_head_commit is invalid: "},
  };
  for (const auto& c : cases) {
    auto r = Request();
    c.change(r);
    auto out = gw::testing::FollowUpAnswer::From(adapter->MaterializeFollowUpWriteSet(ctx, r));
    ASSERT_TRUE(out.error) << c.name;
    // Compares the start of the message, since some of the texts go on with the details of what
    // was wrong.
    EXPECT_EQ(out.error.Message().rfind(c.message, 0), 0u) << c.name << ": " << out.error.Message();
  }
  // Not even a token was asked for, so the checks run before the adapter contacts GitHub.
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

TEST_F(FollowUpTest, BodyUpdateRewritesOnlyTheManagedBlock) {
  fake.SetBranch(kRepo, "topic", head);
  // Rendered by the same code that writes the real block, so the markers match. The pull request
  // is not open yet, which is why its number is written out here.
  const std::string old_block = evidence::RenderFollowUpVisibilityBlock(Body(1, head));
  // The intro ends in a carriage return and line feed, and the notes end without a line feed. Both
  // ends of the human text are checked below.
  const std::string before = "Human intro.\r\n\n" + old_block + "\n\nHuman notes\nkept.";
  const int64_t number = fake.OpenPull(kRepo, "topic", "main", "t", before);
  const std::string new_head(40, 'c');
  ASSERT_TRUE(adapter->UpdateFollowUpPullRequestBody(ctx, Body(number, new_head)));
  const std::string after = fake.Pull(kRepo, number)->body;
  // The words of the intro are kept, but the carriage return is gone, so line endings outside the
  // block are normalised.
  EXPECT_EQ(after.rfind("Human intro.\n\n<!-- corvane-pr-body:start -->", 0), 0u) << after;
  // The text after the end marker must follow unchanged, with no line feed added at the end.
  EXPECT_TRUE(after.ends_with("<!-- corvane-pr-body:end -->\n\nHuman notes\nkept.")) << after;
  EXPECT_NE(after.find(new_head), std::string::npos);
  EXPECT_NE(after.find("`followup_completed`"), std::string::npos);
  // The whole change goes out as one edit. The count is also the starting point for the repeated
  // call below.
  EXPECT_EQ(fake.CallCount(Route::UpdatePull), 1u);

  // The same again changes nothing and edits nothing.
  ASSERT_TRUE(adapter->UpdateFollowUpPullRequestBody(ctx, Body(number, new_head)));
  // The count is still 1, so the adapter noticed that the new body equals the present one and sent
  // no edit. This makes the update fit to be repeated.
  EXPECT_EQ(fake.CallCount(Route::UpdatePull), 1u);
}

}  // namespace
}  // namespace gw::github

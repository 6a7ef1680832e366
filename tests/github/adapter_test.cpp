/*
 * Runs the GitHub adapter against a fake GitHub reached through its base URL, and compares
 * results, exact error texts and the calls the fake recorded. The fixture seeds one repository and
 * keeps the SHA of its first commit, which the path and policy tests pass back as the ref to read.
 * Tests that need another answer inject a fault just before the call meant to meet it, and tests
 * that count calls per operation clear the record first. A recurring rule is that absence must be
 * proven: a failed, truncated or unreadable answer has to surface as an error. The tests without
 * the fixture cover parsing, construction and checks that need no server.
 */
#include "github/adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "github/internal/repo_session.hpp"
#include "github_status.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace gw::github::adapter_test {
namespace {

using fakes::FakeGitHub;
using fakes::Route;

constexpr std::string_view kRepo = "acme/widgets";
// Written out as a literal, so EmptyPolicyFile checks the hash without relying on core::SHA256Hex,
// which the LoadPolicy test uses to build its expected value.
const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives each test its own fake, seeded repository and adapter, so commits, faults and call counts
// do not carry over from one test to the next.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Install(kRepo);
    // Two names mislead on purpose of the path tests: docs/a.md is a directory although it looks
    // like a file, and blobdir is a file. The deepest path, src/x/y/z.txt, takes four tree
    // listings to reach: the root, src, x and y.
    head = fake.SeedBranch(kRepo, "main",
                           {{"README.md", "hello\n"},
                            {"docs/a.md/inner.txt", "a tree named a.md\n"},
                            {"docs/guide/intro.md", "intro\n"},
                            {"src/x/y/z.txt", "deep\n"},
                            {"blobdir", "a blob\n"}});
    adapter = Make(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem);
  }

  // Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. On failure it
  // returns nullptr, so a caller must not go on to use the result. The error text is streamed, and
  // so evaluated, just when the check fails.
  std::shared_ptr<GitHubAdapter> Make(int64_t app_id, const std::string& pem) {
    ClientOptions o;
    o.api_base = fake.BaseURL();
    auto a = NewGitHubAppAdapter(app_id, pem, o);
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? *a : nullptr;
  }

  // Declared before the adapter and therefore destroyed after it, so the server behind the
  // adapter's base URL outlives the adapter.
  FakeGitHub fake;
  Context ctx = Context::Background();
  // Commit SHA of main as seeded. Later commits do not update it; a test that needs their content
  // must use the SHA its own commit returns.
  std::string head;
  std::shared_ptr<GitHubAdapter> adapter;
};

TEST(ParseTargetRepoTest, Rules) {
  // Blanks and tabs around the whole name are dropped, while letter case and the characters dot,
  // underscore and hyphen are kept.
  auto ok = ParseTargetRepo("  Owner/Repo.js_x-1 \t");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->owner, "Owner");
  EXPECT_EQ(ok->repo, "Repo.js_x-1");
  // Trimming stops at the ends: "owner /repo" has its blank before the slash and is refused. The
  // names "." and ".." are refused although a dot is a legal character, and the last entry shows
  // that a non-ASCII letter is not accepted.
  for (std::string_view bad : {"owner/repo/extra", "owner", "/repo", "owner/", "owner/..", "owner/.", "own er/repo",
                               "owner/re!po", "", "owner /repo", "ow\xC3\xA9ner/repo"}) {
    auto r = ParseTargetRepo(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The message quotes the input as it was given, so the expected text is built from the same
    // string with the same quoting helper.
    EXPECT_EQ(r.error().Message(), "target repo must use owner/repo format: " + gocompat::Quote(bad));
  }
}

TEST(FirstNonEmptyTest, Trims) {
  // An entry counts as empty when trimming leaves nothing, so "" and the two blanks are skipped.
  // The winner is returned trimmed, " b " as "b", and "c" is not chosen because the first match
  // wins.
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
}

TEST(NewGitHubAppAdapterTest, KeyErrorsAndOfflineHealth) {
  // An unreadable key fails at construction, before there is an adapter to ask anything of.
  auto bad = NewGitHubAppAdapter(1, "not a key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrInvalidPrivateKey()));

  // An app id of 0 does not stop construction; it comes out later, from CheckHealth. A caller that
  // checks just the constructor's result would miss it.
  auto zero = NewGitHubAppAdapter(0, fakes::SharedTestKeys().private_pkcs8_pem);
  ASSERT_TRUE(zero.has_value());
  Context ctx = Context::Background();
  auto st = (*zero)->CheckHealth(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "github app id is not configured");

  auto good = NewGitHubAppAdapter(7, fakes::SharedTestKeys().private_pkcs8_pem);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE((*good)->CheckHealth(ctx).has_value());

  // An adapter built without a client still answers with an error instead of dereferencing what it
  // lacks.
  GitHubAdapter empty({});
  auto unconfigured = empty.CheckHealth(ctx);
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().Message(), "github adapter is not configured");
  auto [cctx, cancel] = ctx.WithCancel();
  cancel();
  // Two failures are possible here, the missing client and the cancelled context, so the error
  // returned reveals which test comes first.
  auto cancelled = empty.FetchSnapshot(cctx, "acme/widgets", "main");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrContextCanceled())) << "the context is tested first";
}

TEST_F(AdapterTest, CancelledContextStopsEveryOperationBeforeAnyCall) {
  // Cancelled before the first operation, so none of the results below depends on timing.
  auto [cctx, cancel] = ctx.WithCancel();
  cancel();
  std::vector<Error> errs;
  errs.push_back(adapter->CheckHealth(cctx).error());
  errs.push_back(adapter->CheckAppAuthentication(cctx).error());
  errs.push_back(adapter->CheckRepositoryInstallation(cctx, kRepo).error());
  errs.push_back(adapter->FetchSnapshot(cctx, kRepo, "main").error());
  errs.push_back(GetBranchHeadSHA(cctx, *adapter, kRepo, "main").error());
  errs.push_back(adapter->ReadPathState(cctx, kRepo, head, "README.md").error());
  errs.push_back(adapter->LoadPolicy(cctx, kRepo, "main", head).error());
  for (const auto& e : errs) {
    EXPECT_TRUE(e.Is(ErrContextCanceled())) << e.Message();
    // The text is the bare context error, without the operation prefix that other failures get,
    // such as "get branch head for ...".
    EXPECT_EQ(e.Message(), "context canceled");
  }
  // The lookup and the token exchange count as calls too, so zero means the context was tested
  // ahead of both.
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

TEST_F(AdapterTest, ReadinessChecks) {
  EXPECT_TRUE(adapter->CheckHealth(ctx).has_value());
  EXPECT_EQ(fake.TotalCalls(), 0u) << "health never calls GitHub";

  EXPECT_TRUE(adapter->CheckAppAuthentication(ctx).has_value());
  // Same app id but a key the fake does not know, so construction succeeds and the mismatch shows
  // when GitHub is asked to verify the signed token.
  auto wrong = Make(fake.AppID(), fakes::OtherTestKeys().private_pkcs1_pem);
  auto st = wrong->CheckAppAuthentication(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "verify github app authentication: GET /app: 401 A JSON web token could not be decoded");
  // The status can still be read from the error after the operation prefix was added, so callers
  // need not parse the text.
  EXPECT_TRUE(IsGitHubStatus(st.error(), 401));

  // The padded name is accepted because the repository name is trimmed as in ParseTargetRepoTest.
  EXPECT_TRUE(adapter->CheckRepositoryInstallation(ctx, " acme/widgets ").has_value());
  EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 0u) << "no token for an installation check";
  auto fmt_err = adapter->CheckRepositoryInstallation(ctx, "acme");
  ASSERT_FALSE(fmt_err.has_value());
  EXPECT_EQ(fmt_err.error().Message(), "target repo must use owner/repo format: \"acme\"");
}

TEST_F(AdapterTest, NotInstalledFromEveryRepositoryOperation) {
  // The repository and its branch exist, but Install is not called for it. The failures below
  // therefore come from the missing installation and not from a missing repository.
  fake.AddRepository("acme/bare");
  fake.SeedBranch("acme/bare", "main", {{"a", "b"}});
  std::vector<Error> errs;
  errs.push_back(adapter->CheckRepositoryInstallation(ctx, "acme/bare").error());
  errs.push_back(adapter->FetchSnapshot(ctx, "acme/bare", "main").error());
  errs.push_back(GetBranchHeadSHA(ctx, *adapter, "acme/bare", "main").error());
  // The head passed here belongs to another repository. That does not matter, since the
  // installation lookup fails before the ref is used.
  errs.push_back(adapter->ReadPathState(ctx, "acme/bare", head, "a").error());
  errs.push_back(adapter->LoadPolicy(ctx, "acme/bare", "main", head).error());
  for (const auto& e : errs) {
    EXPECT_EQ(e.Message(), "github app is not installed on acme/bare");
    // GitHub's 404 stays on the chain as a verdict of the installation lookup,
    // never as an absent object of the repository.
    const core::GitHubFailure* f = core::AsGitHubFailure(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Step(), core::GitHubStep::kGetInstallation);
  }

  // A 500 says nothing about whether the app is installed, so it must keep its own message and not
  // turn into "not installed".
  fake.InjectFaultNext(Route::GetInstallation, {.status = 500, .body = R"({"message":"boom"})"});
  auto other = adapter->FetchSnapshot(ctx, kRepo, "main");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(),
            "resolve github app installation for acme/widgets: GET /repos/acme/widgets/installation: 500 boom");

  // A successful status is not enough: id 0 is treated as no id, and the operation stops there.
  fake.InjectFaultNext(Route::GetInstallation, {.status = 200, .body = R"({"id":0})"});
  auto empty = adapter->FetchSnapshot(ctx, kRepo, "main");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "github app installation for acme/widgets returned empty installation id");
  EXPECT_FALSE(core::ReadGitHubImpact(empty.error()).verdict) << "an answer that cannot be read is no verdict";
}

TEST_F(AdapterTest, BranchHeads) {
  // The blanks around the branch name are trimmed before the request is made.
  auto snap = adapter->FetchSnapshot(ctx, kRepo, " main ");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(*snap, head);
  EXPECT_EQ(fake.CallCount(Route::GetInstallation), 1u);
  EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 1u);

  auto blank = adapter->FetchSnapshot(ctx, kRepo, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "target branch is required");

  // FetchSnapshot needs the branch to exist, so a 404 stays an error here. GetBranchHeadSHA,
  // called next for the same name, turns that 404 into a successful result with exists set to
  // false.
  auto missing = adapter->FetchSnapshot(ctx, kRepo, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsGitHubStatus(missing.error(), 404));
  EXPECT_EQ(missing.error().Message(), "GET /repos/acme/widgets/git/ref/heads/nope: 404 Not Found");

  auto absent = GetBranchHeadSHA(ctx, *adapter, kRepo, "nope");
  ASSERT_TRUE(absent.has_value()) << absent.error().Message();
  EXPECT_FALSE(absent->exists);
  EXPECT_EQ(absent->sha, "");
  auto present = GetBranchHeadSHA(ctx, *adapter, kRepo, "main");
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->exists);
  EXPECT_EQ(present->sha, head);

  // The conversion to "absent" covers the 404 alone. If a 500 were read the same way, an existing
  // branch could be taken for a missing one.
  fake.InjectFaultNext(Route::GetRef, {.status = 500, .body = R"({"message":"boom"})"});
  auto broken = GetBranchHeadSHA(ctx, *adapter, kRepo, "main");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(),
            "get branch head for acme/widgets@main: GET /repos/acme/widgets/git/ref/heads/main: 500 boom");

  // Git does not allow ".." in a ref name, and the branch is refused by name validation.
  auto invalid = GetBranchHeadSHA(ctx, *adapter, kRepo, "a..b");
  ASSERT_FALSE(invalid.has_value());
  // rfind with position 0 tests for a prefix, which leaves the validator's own detail after the
  // colon open.
  EXPECT_EQ(invalid.error().Message().rfind("branch head branch is invalid: ", 0), 0u) << invalid.error().Message();

  fake.InjectFaultNext(Route::GetRef, {.status = 200, .body = R"({"ref":"refs/heads/main","object":{}})"});
  auto no_sha = adapter->FetchSnapshot(ctx, kRepo, "main");
  ASSERT_FALSE(no_sha.has_value());
  EXPECT_EQ(no_sha.error().Message(), "github ref acme/widgets@main did not include an object SHA");
  // The reading still names the step that failed, but a reply without a SHA gives no verdict, so
  // it cannot be taken as proof that the branch is absent.
  const core::GitHubImpactReading unreadable = core::ReadGitHubImpact(no_sha.error());
  ASSERT_NE(unreadable.failure, nullptr);
  EXPECT_EQ(unreadable.failure->Step(), core::GitHubStep::kGetRef);
  EXPECT_FALSE(unreadable.verdict);
}

TEST_F(AdapterTest, PathStates) {
  // The braces of want hold existence, type, SHA and mode; an empty pair means absent. tree_reads
  // is the number of listings the walk fetches, one per directory entered: docs/guide/intro.md
  // needs the root, docs and guide, so 3. For docs/a.md it is 2, because the entry is found in the
  // listing of docs and its own listing is not needed.
  struct Case {
    std::string path;
    core::TargetPathState want;
    size_t tree_reads;
  } cases[] = {
      {"README.md", {true, "blob", FakeGitHub::BlobSHA("hello\n"), "100644"}, 1},
      {"docs/guide/intro.md", {true, "blob", FakeGitHub::BlobSHA("intro\n"), "100644"}, 3},
      {"docs/a.md", {true, "tree", fake.EntrySHAAt(kRepo, head, "docs/a.md"), "040000"}, 2},
      {"missing/a.md", {}, 1},  // nothing on the way
      {"docs/missing.md", {}, 2},
      {"src/x/y/z.txt", {true, "blob", FakeGitHub::BlobSHA("deep\n"), "100644"}, 4},
      {"Readme.md", {}, 1},  // case-sensitive
  };
  for (const auto& c : cases) {
    // Without this the counts would add up over the cases, and the expected reads hold for a
    // single path.
    fake.ClearCalls();
    auto got = adapter->ReadPathState(ctx, kRepo, head, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
    EXPECT_EQ(fake.CallCount(Route::GetTree), c.tree_reads) << c.path;
    // One commit lookup turns the ref into its root tree, where the walk begins; deeper paths add
    // tree reads but no further commit reads.
    EXPECT_EQ(fake.CallCount(Route::GetCommit), 1u);
    EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 1u);
  }
}

// A file, symlink or submodule on the way is reported, not read as absent: the
// path cannot exist beneath it, and writing it would replace the entry.
TEST_F(AdapterTest, PathStateThroughANonDirectory) {
  // The mode decides what the last argument means: link target for 120000, file content for
  // 100755, and a commit SHA for 160000.
  fake.CommitEntry(kRepo, "main", "lnk", "120000", "docs");
  fake.CommitEntry(kRepo, "main", "docs/guide/run.sh", "100755", "#!/bin/sh\n");
  fake.CommitEntry(kRepo, "main", "docs/lnk", "120000", "guide");
  // The last of the four commits holds the entries of the earlier ones, so head must be taken from
  // this one.
  head = fake.CommitEntry(kRepo, "main", "vendor/mod", "160000", std::string(40, 'a'));
  // Builds the state of a path blocked by a non-directory. The other fields keep their defaults,
  // so it differs from plain absence just in non_tree_prefix.
  auto through = [](std::string prefix, std::string type, std::string mode) {
    core::TargetPathState s;
    s.non_tree_prefix = core::NonTreePrefix{std::move(prefix), std::move(type), std::move(mode)};
    return s;
  };
  // The walk stops at the first entry that is not a tree, whatever remains of the path:
  // blobdir/a/b.md ends after the root listing, so 1 read. A symlink is not followed, so lnk/x is
  // blocked at lnk although lnk points to the directory docs. When the blocking entry is itself
  // the path asked for, it is reported as existing with its own type and mode.
  struct Case {
    std::string path;
    core::TargetPathState want;
    size_t tree_reads;
  } cases[] = {
      // depth 1
      {"README.md/x", through("README.md", "blob", "100644"), 1},
      {"blobdir/a/b.md", through("blobdir", "blob", "100644"), 1},
      {"lnk/x", through("lnk", "blob", "120000"), 1},
      {"lnk", {true, "blob", fake.EntrySHAAt(kRepo, head, "lnk"), "120000"}, 1},
      // depth 2
      {"docs/lnk/intro.md", through("docs/lnk", "blob", "120000"), 2},
      {"vendor/mod/x.md", through("vendor/mod", "commit", "160000"), 2},
      {"vendor/mod", {true, "commit", std::string(40, 'a'), "160000"}, 2},
      {"docs/a.md/inner.txt", {true, "blob", FakeGitHub::BlobSHA("a tree named a.md\n"), "100644"}, 3},
      {"docs/nothing/x.md", {}, 2},
      // depth 3
      {"docs/guide/intro.md/x/y", through("docs/guide/intro.md", "blob", "100644"), 3},
      {"docs/guide/run.sh/x", through("docs/guide/run.sh", "blob", "100755"), 3},
      {"docs/guide/nothing/x", {}, 3},
  };
  for (const auto& c : cases) {
    fake.ClearCalls();
    auto got = adapter->ReadPathState(ctx, kRepo, head, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
    EXPECT_EQ(fake.CallCount(Route::GetTree), c.tree_reads) << c.path;
  }
}

// A tree entry is found by its exact name: siblings whose names differ from it only
// by a blank or a no-break space, sorted before or after it, are other entries, at
// every depth.
TEST_F(AdapterTest, PathStateMatchesEntryNamesExactly) {
  const std::string nbsp = "\u00a0";
  const std::string name = "corvane.yaml";
  const std::vector<std::string> siblings = {" " + name, name + " ", nbsp + name, name + nbsp};
  // From no directory to three, so the name is looked up in a root listing and in listings up to
  // three levels down.
  const std::vector<std::string> prefixes = {"", ".github/", ".github/x/", ".github/x/y/"};
  for (const std::string& prefix : prefixes) {
    // Without the real file, just the look-alikes remain, and a lookup that normalised names would
    // wrongly find one of them.
    for (bool real : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "prefix " << prefix << (real ? " with" : " without") << " the file");
      FakeGitHub::FileChanges files;
      if (real) files[prefix + name] = "policy\n";
      // The siblings are directories with a file inside, so matching one by mistake would show as
      // type tree or let the walk descend to pwn.
      for (const auto& sib : siblings) files[prefix + sib + "/pwn"] = "pwn\n";
      // CommitFiles builds on what the branch already holds. Starting over keeps the real file of
      // one round out of the next round, which must not have it.
      fake.DeleteBranch(kRepo, "names");
      const std::string at = fake.CommitFiles(kRepo, "names", files);
      struct Case {
        std::string path;
        core::TargetPathState want;
      };
      std::vector<Case> cases = {
          {prefix + name, real ? core::TargetPathState{true, "blob", FakeGitHub::BlobSHA("policy\n"), "100644"}
                               : core::TargetPathState{}},
          {prefix + name + "/x", {}},
      };
      if (real) {
        // Beneath the real file the path is blocked by a blob; in the round without the file the
        // same path is simply absent. This relies on the second element being the path ending in
        // "/x".
        cases[1].want.non_tree_prefix = core::NonTreePrefix{prefix + name, "blob", "100644"};
      }
      for (const auto& sib : siblings) {
        cases.push_back({prefix + sib, {true, "tree", fake.EntrySHAAt(kRepo, at, prefix + sib), "040000"}});
        cases.push_back({prefix + sib + "/pwn", {true, "blob", FakeGitHub::BlobSHA("pwn\n"), "100644"}});
      }
      for (const auto& c : cases) {
        auto got = adapter->ReadPathState(ctx, kRepo, at, c.path);
        // Only blanks at the ends of the whole path matter here. "corvane.yaml " is refused, while
        // "corvane.yaml /pwn" and ".github/ corvane.yaml" have the blank inside and must be found
        // under their exact names.
        if (gocompat::TrimSpace(c.path) != c.path) {
          // Never trimmed into the name beside it: no intent can name such a path.
          ASSERT_FALSE(got.has_value()) << "[" << c.path << "]";
          EXPECT_EQ(got.error().Message().rfind("read-state path is invalid: ", 0), 0u) << got.error().Message();
          continue;
        }
        ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << "[" << c.path << "]";
      }
    }
  }
}

TEST_F(AdapterTest, PathStateErrors) {
  // Both arguments are bad; the error shows that the ref is checked before the path.
  auto blank_ref = adapter->ReadPathState(ctx, kRepo, "  ", "../bad");
  ASSERT_FALSE(blank_ref.has_value());
  EXPECT_EQ(blank_ref.error().Message(), "read-state ref is required");

  auto bad_path = adapter->ReadPathState(ctx, kRepo, head, "../bad");
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error().Message().rfind("read-state path is invalid: ", 0), 0u) << bad_path.error().Message();

  // Has the form of a commit SHA but names no commit in the fake. The missing commit is an error:
  // reporting the path as absent would answer for a commit that was never read.
  std::string unknown(40, 'a');
  auto no_commit = adapter->ReadPathState(ctx, kRepo, unknown, "README.md");
  ASSERT_FALSE(no_commit.has_value());
  EXPECT_EQ(no_commit.error().Message(), "resolve read-state tree for README.md at " + unknown + ": get base commit " +
                                             unknown + ": GET /repos/acme/widgets/git/commits/" + unknown +
                                             ": 404 Not Found");

  fake.InjectFault(Route::GetTree, 0, {.status = 502, .body = R"({"message":"bad"})"});
  auto tree_err = adapter->ReadPathState(ctx, kRepo, head, "docs/x");
  ASSERT_FALSE(tree_err.has_value());
  // The walk's first listing is the root tree, so its SHA is the one the message must name, even
  // though the path asked for lies in docs.
  std::string root = fake.Commit(kRepo, head)->tree_sha;
  EXPECT_EQ(tree_err.error().Message(),
            "get tree " + root + " while resolving docs/x: GET /repos/acme/widgets/git/trees/" + root + ": 502 bad");
  // Lifts the tree fault so that the single answers injected below are the ones the next reads
  // meet.
  fake.ClearFaults();

  // A SHA of blanks counts as missing. This reply tests the final entry of a path; the next one
  // leaves out the SHA of a directory the walk still has to enter.
  fake.InjectFaultNext(Route::GetTree,
                       {.status = 200, .body = R"({"sha":"x","tree":[{"path":"README.md","type":"blob","sha":" "}]})"});
  auto no_sha = adapter->ReadPathState(ctx, kRepo, head, "README.md");
  ASSERT_FALSE(no_sha.has_value());
  EXPECT_EQ(no_sha.error().Message(), "blob entry \"README.md\" in README.md did not include a SHA");
  fake.InjectFaultNext(Route::GetTree,
                       {.status = 200, .body = R"({"sha":"x","tree":[{"path":"docs","type":"tree"}]})"});
  auto no_tree_sha = adapter->ReadPathState(ctx, kRepo, head, "docs/a");
  ASSERT_FALSE(no_tree_sha.has_value());
  EXPECT_EQ(no_tree_sha.error().Message(), "tree entry \"docs\" in docs/a did not include a SHA");

  fake.InjectFaultNext(Route::GetCommit, {.status = 200, .body = R"({"sha":"x","tree":{"sha":"  "},"parents":[]})"});
  auto no_tree = adapter->ReadPathState(ctx, kRepo, head, "README.md");
  ASSERT_FALSE(no_tree.has_value());
  EXPECT_EQ(no_tree.error().Message(), "resolve read-state tree for README.md at " + head + ": base commit " + head +
                                           " did not include a tree SHA");
  // These replies came with status 200 but cannot be used, so none of them may count as GitHub's
  // word on the path.
  for (const Error* e : {&no_sha.error(), &no_tree_sha.error(), &no_tree.error()}) {
    EXPECT_FALSE(core::ReadGitHubImpact(*e).verdict) << e->Message();
  }
}

TEST_F(AdapterTest, TruncatedListingIsNeverReadAsAbsent) {
  // Root entries in git order: README.md, blobdir, docs, src. Keep only the first two.
  fake.SetTreeListingLimit(2);
  // A cut listing still proves the presence of what it contains, so a hit is a normal result.
  auto listed = adapter->ReadPathState(ctx, kRepo, head, "README.md");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_TRUE(listed->exists);

  // Here src falls outside the two listed entries. A miss in a cut listing proves nothing and has
  // to be an error.
  auto cut = adapter->ReadPathState(ctx, kRepo, head, "src/x/y/z.txt");
  ASSERT_FALSE(cut.has_value()) << "the file exists; absent would let it be overwritten";
  EXPECT_NE(cut.error().Message().find("GitHub truncated the tree listing"), std::string::npos)
      << cut.error().Message();
}

TEST_F(AdapterTest, LoadPolicy) {
  // The last two keys must have no effect: unknown_key is skipped without an error, and the file
  // cannot set source_ref, which comes from the ref that was loaded.
  std::string yaml =
      "mode: fast\n"
      "allowed_paths:\n  - config/*\n  - docs/*.md\n"
      "blocked_paths: [security/*]\n"
      "unknown_key: {nested: [1, 2]}\n"
      "source_ref: ignored\n";
  std::string c1 = fake.CommitFiles(kRepo, "main", {{".github/corvane.yaml", yaml}});
  // Leaves the policy file as it is, giving two commits with the same policy bytes.
  std::string c2 = fake.CommitFiles(kRepo, "main", {{"other.txt", "x"}});

  fake.ClearCalls();
  // The named branch does not exist, yet the load succeeds, because the ref selects the content.
  // The blanks around the ref are trimmed before it is sent and stored.
  auto p1 = adapter->LoadPolicy(ctx, kRepo, "ignored-branch", " " + c1 + " ");
  ASSERT_TRUE(p1.has_value()) << p1.error().Message();
  EXPECT_EQ(p1->mode, "fast");
  EXPECT_EQ(p1->allowed_paths, (std::vector<std::string>{"config/*", "docs/*.md"}));
  EXPECT_EQ(p1->blocked_paths, std::vector<std::string>{"security/*"});
  EXPECT_EQ(p1->source_ref, c1);
  // The hash covers the raw text of the file and not the parsed fields, so even a changed comment
  // gives another policy_hash.
  EXPECT_EQ(p1->policy_hash, core::SHA256Hex(yaml));
  EXPECT_EQ(p1->blob_sha, FakeGitHub::BlobSHA(yaml));
  auto contents = fake.CallsTo(Route::GetContents);
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].target, "/repos/acme/widgets/contents/.github/corvane.yaml?ref=" + c1);

  auto p2 = adapter->LoadPolicy(ctx, kRepo, "main", c2);
  ASSERT_TRUE(p2.has_value());
  // Equal bytes give an equal hash at both commits, while source_ref tells the commits apart.
  EXPECT_EQ(p2->policy_hash, p1->policy_hash);
  EXPECT_EQ(p2->source_ref, c2);

  auto blank = adapter->LoadPolicy(ctx, kRepo, "main", " ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "policy ref is required");
}

TEST_F(AdapterTest, LoadPolicyFailures) {
  // The seeded commit has no policy file. That is a failure with the 404 still readable from it,
  // not a default policy; an existing but empty file is the case that gives defaults.
  auto missing = adapter->LoadPolicy(ctx, kRepo, "main", head);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "load .github/corvane.yaml from acme/widgets at " + head +
                                           ": GET /repos/acme/widgets/contents/.github/corvane.yaml: 404 Not Found");
  EXPECT_TRUE(IsGitHubStatus(missing.error(), 404));

  // Committing a file below the policy's path makes that path a directory.
  std::string dir = fake.CommitFiles(kRepo, "main", {{".github/corvane.yaml/x", "x"}});
  auto directory = adapter->LoadPolicy(ctx, kRepo, "main", dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), ".github/corvane.yaml is not a regular file in acme/widgets at " + dir);

  // The injected reply stands in for whatever the commit holds, so dir serves here just as the ref
  // that the message repeats.
  fake.InjectFaultNext(Route::GetContents, {.status = 200, .body = R"({"type":"symlink","target":"x"})"});
  auto symlink = adapter->LoadPolicy(ctx, kRepo, "main", dir);
  ASSERT_FALSE(symlink.has_value());
  EXPECT_EQ(symlink.error().Message(), ".github/corvane.yaml is not a regular file in acme/widgets at " + dir);

  // The content is empty because it was not delivered. Accepting it would give the default policy,
  // since an empty file is valid, so the encoding has to be checked first.
  fake.InjectFaultNext(Route::GetContents,
                       {.status = 200, .body = R"({"type":"file","encoding":"none","content":"","sha":"abc"})"});
  auto large = adapter->LoadPolicy(ctx, kRepo, "main", dir);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().Message().rfind("decode .github/corvane.yaml from acme/widgets at " + dir + ": ", 0), 0u)
      << large.error().Message();

  // Covers broken syntax, wrong value types, a repeated key and a mode outside the known ones;
  // they share one "parse" prefix. The last case nests 100000 lists and must come back as an
  // ordinary error instead of exhausting the stack.
  struct Case {
    const char* name;
    std::string yaml;
  } bad[] = {
      {"syntax", "mode: [unclosed\n"},
      {"list as text", "allowed_paths: config/*\n"},
      {"map as mode", "mode: {a: b}\n"},
      {"top-level list", "- a\n- b\n"},
      {"duplicate key", "mode: fast\nmode: strict\n"},
      {"unknown mode", "mode: turbo\n"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : bad) {
    std::string commit = fake.CommitFiles(kRepo, "main", {{".github/corvane.yaml", c.yaml}});
    auto p = adapter->LoadPolicy(ctx, kRepo, "main", commit);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Message().rfind("parse .github/corvane.yaml from acme/widgets at " + commit + ": ", 0), 0u)
        << c.name << ": " << p.error().Message();
  }
}

TEST_F(AdapterTest, ConcurrentOperationsShareOneAdapter) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Threads report through this counter and the main thread checks it after the joins, so a failed
  // operation shows as a total below 8.
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto snap = adapter->FetchSnapshot(ctx, kRepo, "main");
      auto state = adapter->ReadPathState(ctx, kRepo, head, "docs/guide/intro.md");
      if (snap && *snap == head && state && state->exists) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  // Each operation made its own lookup and its own token exchange.
  EXPECT_EQ(fake.CallCount(Route::GetInstallation), 2u * kThreads);
  // Two operations in each of 8 threads give 16 lookups and 16 exchanges; a lower count would mean
  // that operations shared a token.
  EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 2u * kThreads);
}

TEST_F(AdapterTest, EmptyPolicyFile) {
  std::string commit = fake.CommitFiles(kRepo, "main", {{".github/corvane.yaml", ""}});
  auto p = adapter->LoadPolicy(ctx, kRepo, "main", commit);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The expected mode comes from normalising a default policy, so the test follows the default if
  // it changes.
  auto want = core::NormalizeAndValidatePolicy(core::Policy{});
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(p->mode, want->mode);
  EXPECT_TRUE(p->allowed_paths.empty());
  EXPECT_EQ(p->policy_hash, kEmptySHA256);
  // Git hashes a header together with the content, so this value differs from policy_hash for the
  // same bytes.
  EXPECT_EQ(p->blob_sha, FakeGitHub::BlobSHA(""));

  // Comments only, or nulls, read as the same empty record.
  std::string nulls =
      fake.CommitFiles(kRepo, "main", {{".github/corvane.yaml", "# nothing\nmode:\nallowed_paths: ~\n"}});
  // A key with no value and "~" are both YAML nulls; they must leave the defaults in place and not
  // fail as a wrong type.
  auto q = adapter->LoadPolicy(ctx, kRepo, "main", nulls);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->mode, want->mode);
}

}  // namespace
}  // namespace gw::github::adapter_test

/*
 * Tests how one admitted change becomes a commit, a branch and a pull request, with a fake GitHub
 * on the other end. The pure helpers that derive the branch name come first, then whole runs of
 * MaterializeChange, and last the rules that match a pull request to a change. A run checks the
 * order, gets a token, builds blob, tree and commit, makes the branch, then looks for a pull
 * request before opening one. Since the branch name follows from the change, a later attempt meets
 * what an earlier one left, and many tests inject a fault at one route to set up that state. The
 * fake keeps its branches and pull requests between the attempts of a test.
 */
#include "github/internal/single_write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "evidence/render.hpp"
#include "github/internal/markers.hpp"
#include "github/internal/repo_session.hpp"
#include "github_status.hpp"
#include "write_fixture.hpp"

namespace gw::github {
namespace {

using fakes::Fault;
using fakes::Route;
using testing::kRepo;

// ---- the derived branch name -------------------------------------------------------------

core::AdmittedChange NamingChange() {
  // The expected digits in the naming tests depend on these exact values, so changing one of them
  // here breaks those tests. The intent ID has 32 characters and fits the name whole; the snapshot
  // has 40, so its cut to 32 is visible.
  core::AdmittedChange c;
  c.intent.target_repo = "acme/widgets";
  c.intent.target_branch = "main";
  c.intent.snapshot_hash = "0123456789012345678901234567890123456789";
  c.intent.file_path = "docs/a.md";
  c.intent_hash = "ih";
  c.idempotency_key = "key";
  c.evidence.intent_id = "0123456789abcdef0123456789abcdef";
  return c;
}

TEST(MaterializationBranchNameTest, MainAndIntentID) {
  // The 12 digits: SHA-256 over the six parts joined by NUL bytes.
  EXPECT_EQ(MaterializationBranchName(NamingChange()), "velmora/main-0123456789abcdef0123456789abcdef-a3d95ac50eab");
}

// The order is intent ID, idempotency key, intent hash, snapshot hash and then the word `request`.
// A value of blanks counts as absent.
TEST(MaterializationBranchNameTest, SecondComponentFallsBackInOrder) {
  auto c = NamingChange();
  c.evidence.intent_id = " ";
  // The digits are the same as with an intent ID, because that ID is not among the hashed parts.
  EXPECT_EQ(MaterializationBranchName(c), "velmora/main-key-a3d95ac50eab");
  c.idempotency_key = "";
  // From here on only the readable start is compared: the key and the hashes feed the digits, so
  // emptying them changes the end of the name. The 16 characters are 13 for `velmora/main-` and 3
  // for `ih-`.
  EXPECT_EQ(MaterializationBranchName(c).substr(0, 16), "velmora/main-ih-");
  c.intent_hash = "";
  // 46 is 13 for the prefix, 32 for the cut snapshot and 1 for the dash after it.
  EXPECT_EQ(MaterializationBranchName(c).substr(0, 46), "velmora/main-01234567890123456789012345678901-")
      << "the snapshot, cut to 32";
  c.intent.snapshot_hash = "";
  EXPECT_EQ(MaterializationBranchName(c).substr(0, 21), "velmora/main-request-");
}

TEST(MaterializationBranchNameTest, DigitsChangeWithEveryPartEvenWhiteSpace) {
  // Skips 13 characters of `velmora/main-` and 33 for the intent ID with its dash, which leaves
  // the 12 digits.
  const std::string base = MaterializationBranchName(NamingChange()).substr(13 + 33);
  EXPECT_EQ(base, "a3d95ac50eab");
  std::vector<std::function<void(core::AdmittedChange&)>> edits = {
      [](auto& c) { c.intent_hash += " "; },
      [](auto& c) { c.idempotency_key = "key2"; },
      [](auto& c) { c.intent.target_repo = "acme/widgets "; },
      [](auto& c) { c.intent.target_branch = " main"; },
      [](auto& c) { c.intent.snapshot_hash = "1123456789012345678901234567890123456789"; },
      [](auto& c) { c.intent.file_path = "docs/b.md"; },
  };
  // Each edit starts from a fresh change, so a difference in the digits comes from that edit
  // alone.
  for (size_t i = 0; i < edits.size(); ++i) {
    auto c = NamingChange();
    edits[i](c);
    std::string name = MaterializationBranchName(c);
    // Counting the 12 digits from the end works whatever length the readable part has.
    EXPECT_NE(name.substr(name.size() - 12), base) << "edit " << i;
  }
  // The leading blank is dropped from the readable part but still goes into the hash. Two orders
  // that differ only in white space therefore look alike up to the digits and still get separate
  // branches.
  auto c = NamingChange();
  c.intent.target_branch = " main";
  EXPECT_EQ(MaterializationBranchName(c), "velmora/main-0123456789abcdef0123456789abcdef-34bc3e3874b3");
}

// Letters are lower-cased, a run of other characters becomes one dash, and dashes at either end
// go. If nothing is left, the fallback word stands in.
TEST(SafeBranchComponentTest, Rules) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In the first row cut at 32, 26 letters and 5 digits make 31 characters and the dash is the
  // 32nd; it is dropped after the cut, so 31 remain. The last row has no dash at that place and
  // keeps all 32.
  const std::vector<Case> cases = {
      {"Feature/Big_Thing", "feature-big-thing"},
      {"  Release..2024__X  ", "release-2024-x"},
      {"/_./", "target"},  // only separators
      {"", "target"},
      {"caf\xC3\xA9-bar", "caf-bar"},  // a non-ASCII letter is a separator
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
      {"abcdefghijklmnopqrstuvwxyz01234-6789", "abcdefghijklmnopqrstuvwxyz01234"},  // cut at 32, "-" dropped
      {"abcdefghijklmnopqrstuvwxyz012345678", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeBranchComponent(c.in, "target", 32), c.want) << c.in;
  EXPECT_EQ(SafeBranchComponent("a-b", "x", 0), "a-b") << "no limit";
  EXPECT_EQ(SafeBranchComponent("a-----b", "x", 2), "a") << "cut, then trailing dash dropped";
}

// Without a separator both lists in the first check would hash the same text, `abc`, and different
// changes could share their digits.
TEST(ShortMaterializationHashTest, NulSeparated) {
  EXPECT_NE(ShortMaterializationHash({"ab", "c"}), ShortMaterializationHash({"a", "bc"}));
  EXPECT_EQ(ShortMaterializationHash({"ab"}), core::SHA256Hex("ab").substr(0, 12));
  // The length 3 is needed: built from the literal alone, the string would end at the NUL byte and
  // hold only `a`.
  EXPECT_EQ(ShortMaterializationHash({"a", "b"}), core::SHA256Hex(std::string("a\0b", 3)).substr(0, 12));
}

// ---- the order's own checks ------------------------------------------------------------

class MaterializeChangeTest : public testing::WriteFixture {
 protected:
  // The materialized file, parent and tree of the commit the branch points at.
  void ExpectCommitOnBranch(const core::MaterializationRef& ref, const core::AdmittedChange& c) {
    // A failed ASSERT here leaves only this helper; the test that called it goes on.
    auto tip = fake.BranchHead(kRepo, ref.branch_name);
    ASSERT_TRUE(tip.has_value());
    EXPECT_EQ(*tip, ref.commit_sha);
    auto commit = fake.Commit(kRepo, ref.commit_sha);
    ASSERT_TRUE(commit.has_value());
    // The base commit must be the only parent. A later attempt relies on this when it decides
    // whether the branch already holds the change.
    EXPECT_EQ(commit->parents, std::vector<std::string>{head});
    EXPECT_EQ(commit->message, "Velmora: update " + c.intent.file_path);
    EXPECT_EQ(fake.FileAt(kRepo, ref.commit_sha, c.intent.file_path), std::string(c.intent.payload.View()));
    // The change does not touch README.md, so the file can be in the new commit only if the tree
    // was made on top of the base tree.
    EXPECT_EQ(fake.FileAt(kRepo, ref.commit_sha, "README.md"), "hello\n") << "built on the base tree";
  }
};

// Every row spoils one value of a valid change and expects the whole message. The decision is
// compared by its exact text, so `admitted` in lower case is refused. The last row changes the
// policy hash but keeps the old integrity hash, which no longer fits what it binds.
TEST_F(MaterializeChangeTest, RefusesBadOrdersBeforeAnyCall) {
  struct Case {
    std::string name;
    std::function<void(core::AdmittedChange&)> edit;
    std::string want;
  };
  // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::vector<Case> cases = {
      {"repo", [](auto& c) { c.intent.target_repo = "acme"; }, "target repo must use owner/repo format: \"acme\""},
      {"no branch", [](auto& c) { c.intent.target_branch = "  "; }, "target branch is required for materialization"},
      {"no snapshot", [](auto& c) { c.intent.snapshot_hash = ""; }, "snapshot hash is required for materialization"},
      {"bad snapshot", [](auto& c) { c.intent.snapshot_hash = "abc"; },
       "snapshot hash is invalid for materialization: invalid intent: snapshot_hash must be exactly 40 hex characters"},
      {"no path", [](auto& c) { c.intent.file_path = " "; }, "file path is required for materialization"},
      {"traversal", [](auto& c) { c.intent.file_path = "docs/../x"; },
       "file path is invalid for materialization: invalid file path: path traversal detected"},
      {"operation", [](auto& c) { c.intent.operation = core::IntentOperation("Write"); },
       "unsupported materialization operation \"Write\""},
      {"no intent hash", [](auto& c) { c.intent_hash = " "; }, "intent hash is required for materialization"},
      {"reused", [](auto& c) { c.evidence.decision = core::Decision::kReused; },
       "materialization requires admitted evidence, got \"Reused\""},
      {"lower case", [](auto& c) { c.evidence.decision = core::DecisionValue::FromText("admitted"); },
       "materialization requires admitted evidence, got \"admitted\""},
      {"no integrity", [](auto& c) { c.evidence.integrity_hash = ""; },
       "integrity hash is required for materialization"},
      {"other binding", [](auto& c) { c.policy.policy_hash = core::SHA256Hex("other"); },
       "integrity hash does not match admitted change binding"},
  };
#pragma GCC diagnostic pop
  for (const auto& tc : cases) {
    // A fresh valid change for each row keeps one row's edit out of the next.
    auto c = Change();
    tc.edit(c);
    auto r = adapter->MaterializeChange(ctx, c);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }
  // Counted after all rows: a refused order does not even cost a token request.
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

TEST_F(MaterializeChangeTest, FirstMaterializationInOrder) {
  auto c = Change();
  // An integrity hash in upper case is the same hash.
  c.evidence.integrity_hash = gocompat::ToUpper(c.evidence.integrity_hash);
  auto r = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  EXPECT_EQ(r->branch_name, MaterializationBranchName(c));
  EXPECT_EQ(r->branch_name.rfind("velmora/main-" + c.evidence.intent_id + "-", 0), 0u) << r->branch_name;
  ExpectCommitOnBranch(*r, c);
  // The order is forced by the data: the tree names the blob, the commit names the tree, and the
  // branch needs the commit's SHA. The pull requests are listed before one is opened, so that an
  // existing one is reused.
  EXPECT_EQ(Routes(), (std::vector<Route>{Route::GetInstallation, Route::CreateInstallationToken, Route::GetCommit,
                                          Route::CreateBlob, Route::CreateTree, Route::CreateCommit, Route::CreateRef,
                                          Route::ListPulls, Route::CreatePull}))
      << "the card as opened is already current: no edit";

  // The content travels as base64, so bytes that are not valid JSON text would survive the
  // request.
  auto blob = nlohmann::json::parse(fake.CallsTo(Route::CreateBlob)[0].body);
  EXPECT_EQ(blob["encoding"], "base64");
  EXPECT_EQ(blob["content"], gocompat::EncodeBase64Std("new content\n"));
  auto tree = nlohmann::json::parse(fake.CallsTo(Route::CreateTree)[0].body);
  // One entry is enough because the rest comes from the base tree. Mode 100644 is Git's regular
  // file that is not executable.
  EXPECT_EQ(tree["tree"], nlohmann::json::parse(R"([{"path":"docs/new.md","mode":"100644","type":"blob","sha":")" +
                                                fakes::FakeGitHub::BlobSHA("new content\n") + R"("}])"));
  auto commit = nlohmann::json::parse(fake.CallsTo(Route::CreateCommit)[0].body);
  // With neither field in the request, GitHub fills in the identity that the token stands for.
  EXPECT_FALSE(commit.contains("author"));
  EXPECT_FALSE(commit.contains("committer"));
  auto list = fake.CallsTo(Route::ListPulls)[0];
  EXPECT_EQ(list.Param("state"), "open");
  // The list filter wants the owner before the branch, as in `acme:velmora/...`, while the request
  // that opens the pull request takes the bare branch name.
  EXPECT_EQ(list.Param("head"), "acme:" + r->branch_name);
  EXPECT_EQ(list.Param("base"), "main");
  auto create = nlohmann::json::parse(fake.CallsTo(Route::CreatePull)[0].body);
  EXPECT_EQ(create["title"], "Velmora: update docs/new.md");
  EXPECT_EQ(create["head"], r->branch_name);
  EXPECT_EQ(create["base"], "main");
  EXPECT_EQ(create["maintainer_can_modify"], true);

  auto pulls = fake.Pulls(kRepo);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(r->pull_request_number, pulls[0].number);
  EXPECT_EQ(r->pull_request_url, pulls[0].html_url);
  EXPECT_EQ(pulls[0].base_ref, "main");
  EXPECT_TRUE(PullRequestHasGatewayOwnership(pulls[0].body));
  // The card is rendered here from the finished result, which has the pull request's number and
  // link, and still equals the body sent before either existed. A card that showed them would need
  // an edit after opening.
  EXPECT_EQ(pulls[0].body, evidence::RenderMarkdownEvidenceCard(*r, c.evidence, c.intent));
}

TEST_F(MaterializeChangeTest, RepeatReusesBranchAndPullRequest) {
  auto c = Change();
  auto first = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Empties only the call log, so the routes checked below belong to the second run; the branch
  // and the pull request stay.
  fake.ClearCalls();

  auto again = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The equality covers the commit SHA too: the second run builds its own commit but reports the
  // one the branch already holds.
  EXPECT_EQ(*again, *first) << "same branch, head and pull request";
  EXPECT_EQ(fake.Pulls(kRepo).size(), 1u);
  // The new commit is equivalent (same tree, same single parent): the branch stays.
  EXPECT_EQ(fake.BranchHead(kRepo, first->branch_name), first->commit_sha);
  // The second run builds its objects again and only then learns that the name is taken. It reads
  // the branch, fetches the commit there to compare tree and parents, and finds the pull request
  // in the list, so no CreatePull follows.
  EXPECT_EQ(Routes(), (std::vector<Route>{Route::GetInstallation, Route::CreateInstallationToken, Route::GetCommit,
                                          Route::CreateBlob, Route::CreateTree, Route::CreateCommit, Route::CreateRef,
                                          Route::GetRef, Route::GetCommit, Route::ListPulls}))
      << "an unchanged card causes no edit";
  // This refusal is the expected signal that the branch exists, and it sends the run to the lookup
  // instead of failing it.
  EXPECT_EQ(fake.CallsTo(Route::CreateRef)[0].status, 422);
}

TEST_F(MaterializeChangeTest, RetryAfterPullRequestFailureReusesBranch) {
  auto c = Change();
  // Only this one opening fails, so the retry below gets through. By then the branch has been
  // made.
  fake.InjectFault(Route::CreatePull, 1, Fault{500, R"({"message":"Server Error"})"});
  auto failed = adapter->MaterializeChange(ctx, c);
  ASSERT_FALSE(failed.has_value());
  const std::string branch = MaterializationBranchName(c);
  // The message reads from the outside in: the step with its branches, the request, then GitHub's
  // status and text.
  EXPECT_EQ(failed.error().Message(),
            "open pull request from \"" + branch + "\" to \"main\": POST /repos/acme/widgets/pulls: 500 Server Error");
  ExpectNoCredentials(failed.error().Message());
  // Kept to compare with the retry, which must report this commit and not the one it builds
  // itself.
  auto left = fake.BranchHead(kRepo, branch);
  ASSERT_TRUE(left.has_value()) << "the branch stays";
  EXPECT_TRUE(fake.Pulls(kRepo).empty());

  auto retry = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(retry.has_value()) << retry.error().Message();
  EXPECT_EQ(retry->branch_name, branch);
  EXPECT_EQ(retry->commit_sha, *left) << "the branch was reused, not moved";
  ASSERT_EQ(fake.Pulls(kRepo).size(), 1u);
  EXPECT_EQ(retry->pull_request_number, fake.Pulls(kRepo)[0].number);
}

TEST_F(MaterializeChangeTest, BranchWithEquivalentCommitFromEarlierAttemptIsReused) {
  auto c = Change();
  const std::string branch = MaterializationBranchName(c);
  // Prepares by hand what an interrupted attempt leaves: the branch at the base commit with one
  // commit on top. Its tree and parent match the change but its message does not, so the message
  // plays no part in the comparison.
  fake.SetBranch(kRepo, branch, head);
  std::string earlier = fake.CommitFiles(kRepo, branch, {{"docs/new.md", "new content\n"}}, "earlier attempt");
  auto r = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->commit_sha, earlier);
  EXPECT_EQ(fake.BranchHead(kRepo, branch), earlier);
  auto pulls = fake.Pulls(kRepo);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].head_sha, earlier);
}

TEST_F(MaterializeChangeTest, BranchHoldingSomethingElseIsAConflict) {
  auto c = Change();
  const std::string branch = MaterializationBranchName(c);
  // The tree of the change, built on a scratch branch.
  fake.SetBranch(kRepo, "scratch", head);
  // Made for its tree, which is exactly what the change would produce. With that tree the
  // hand-made commits below can differ in their parents alone.
  std::string same_tree_commit = fake.CommitFiles(kRepo, "scratch", {{"docs/new.md", "new content\n"}});
  const std::string tree = fake.Commit(kRepo, same_tree_commit)->tree_sha;
  std::string other = fake.CommitFiles(kRepo, "other", {{"x", "y"}});  // a root commit elsewhere

  // Direct access to the client is needed to make commits with freely chosen parents.
  auto session = RepoSession::Open(ctx, *adapter, kRepo);
  ASSERT_TRUE(session.has_value());
  // The first commit has the right tree and the base as a parent, but one parent too many. The
  // second has the right tree and a single, wrong parent. The third holds other file content and
  // sits on the earlier scratch commit.
  auto two_parents = session->Client().CreateCommit(ctx, "acme", "widgets", "merge", tree, {head, other});
  auto other_parent = session->Client().CreateCommit(ctx, "acme", "widgets", "other parent", tree, {other});
  auto other_tree = fake.CommitFiles(kRepo, "scratch", {{"docs/new.md", "different\n"}});
  ASSERT_TRUE(two_parents.has_value() && other_parent.has_value());

  for (const std::string& tip : {*two_parents, *other_parent, other_tree}) {
    // Points the same branch at the next tip, so each round meets a taken name with different
    // contents.
    fake.SetBranch(kRepo, branch, tip);
    fake.ClearCalls();
    auto r = adapter->MaterializeChange(ctx, c);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::IsGitHubFailureKind(r.error(), core::GitHubFailureKind::kConflict));
    EXPECT_EQ(r.error().Message(),
              "github materialization conflict: existing branch \"" + branch + "\" points to a different commit");
    EXPECT_EQ(fake.BranchHead(kRepo, branch), tip) << "never moved";
    // The run stops at the branch, before it looks at or opens a pull request for contents it did
    // not make.
    EXPECT_EQ(fake.CallCount(Route::ListPulls), 0u);
    EXPECT_EQ(fake.CallCount(Route::CreatePull), 0u);
  }
  EXPECT_TRUE(fake.Pulls(kRepo).empty());
}

// Three ways to fail at the branch, on one fake: creation is refused, the taken name cannot be
// found, and the lookup itself fails. The first two leave no branch behind, which the second
// relies on.
TEST_F(MaterializeChangeTest, BranchStepFailures) {
  auto c = Change();
  const std::string branch = MaterializationBranchName(c);
  // Any refusal other than a taken name fails the step.
  fake.InjectFaultNext(Route::CreateRef, Fault{403, R"({"message":"Resource not accessible by integration"})"});
  auto denied = adapter->MaterializeChange(ctx, c);
  ASSERT_FALSE(denied.has_value());
  // The SHA after `at` belongs to a commit built during the run, so the message is checked in two
  // pieces around it.
  EXPECT_EQ(denied.error().Message().rfind("create branch ref \"" + branch + "\" at ", 0), 0u);
  EXPECT_NE(
      denied.error().Message().find(": POST /repos/acme/widgets/git/refs: 403 Resource not accessible by integration"),
      std::string::npos)
      << denied.error().Message();
  EXPECT_TRUE(IsGitHubStatus(denied.error(), 403));
  EXPECT_FALSE(core::IsGitHubFailureKind(denied.error(), core::GitHubFailureKind::kConflict));
  ExpectNoCredentials(denied.error().Message());

  // A taken name whose branch vanished before it could be read.
  fake.InjectFaultNext(Route::CreateRef, Fault{422, R"({"message":"Reference already exists"})"});
  auto vanished = adapter->MaterializeChange(ctx, c);
  ASSERT_FALSE(vanished.has_value());
  EXPECT_EQ(vanished.error().Message(),
            "lookup existing branch ref \"" + branch + "\" after collision: branch disappeared");

  // Now the branch exists and the fake itself refuses the name. The injected 502 then hits the
  // read that follows, before any commit is compared.
  fake.SetBranch(kRepo, branch, head);
  fake.InjectFaultNext(Route::GetRef, Fault{502, R"({"message":"Bad Gateway"})"});
  auto lookup = adapter->MaterializeChange(ctx, c);
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().Message(), "lookup existing branch ref \"" + branch +
                                          "\": GET /repos/acme/widgets/git/ref/heads/" + branch + ": 502 Bad Gateway");
}

TEST_F(MaterializeChangeTest, ForeignPullRequestFromTheBranchIsAConflict) {
  auto c = Change();
  // The failed opening is deliberate: it leaves the real branch with the right commit and no pull
  // request, so that the test can open its own from there.
  fake.InjectFault(Route::CreatePull, 1, Fault{500, {}});
  ASSERT_FALSE(adapter->MaterializeChange(ctx, c).has_value());
  const std::string branch = MaterializationBranchName(c);
  // Same head, but no ownership markers and none of the audit values.
  fake.OpenPull(kRepo, branch, "main", "hand made", "I opened this myself. Velmora is great.");

  auto r = adapter->MaterializeChange(ctx, c);
  ASSERT_FALSE(r.has_value());
  // The matching head is not enough either: without ownership or an audit value the run refuses to
  // adopt the pull request.
  EXPECT_TRUE(core::IsGitHubFailureKind(r.error(), core::GitHubFailureKind::kConflict));
  EXPECT_EQ(r.error().Message(),
            "github materialization conflict: existing pull request for \"" + branch + "\" does not match intent");
  EXPECT_EQ(fake.Pulls(kRepo).size(), 1u);
  EXPECT_EQ(fake.CallCount(Route::UpdatePull), 0u) << "a foreign body is never rewritten";
}

TEST_F(MaterializeChangeTest, PullRequestRecognisedByAuditValue) {
  auto c = Change();
  fake.InjectFault(Route::CreatePull, 1, Fault{500, {}});
  ASSERT_FALSE(adapter->MaterializeChange(ctx, c).has_value());
  const std::string branch = MaterializationBranchName(c);
  // The body has no card and no creator marker, only the intent hash under its label, and that is
  // enough to recognise the pull request.
  int64_t n = fake.OpenPull(kRepo, branch, "main", "older card", "- Intent hash: `" + c.intent_hash + "`\n");
  auto r = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->pull_request_number, n);
  // Recognition is followed by an edit: the one-line body is replaced by a card that passes the
  // ownership check.
  EXPECT_TRUE(PullRequestHasGatewayOwnership(fake.Pull(kRepo, n)->body)) << "the card was refreshed";
}

TEST_F(MaterializeChangeTest, PullRequestIntoAnotherBaseDoesNotCount) {
  auto c = Change();
  fake.SetBranch(kRepo, "develop", head);
  fake.InjectFault(Route::CreatePull, 1, Fault{500, {}});
  ASSERT_FALSE(adapter->MaterializeChange(ctx, c).has_value());
  const std::string branch = MaterializationBranchName(c);
  // Same head branch, but into `develop`. Its body would not match the change, so a run that
  // looked at it would end in a conflict.
  int64_t other = fake.OpenPull(kRepo, branch, "develop", "elsewhere", "unrelated");

  auto r = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The listing asks for base `main`, so the run sees no pull request and opens a second one from
  // the same branch, leaving the other untouched.
  EXPECT_NE(r->pull_request_number, other);
  EXPECT_EQ(fake.Pull(kRepo, r->pull_request_number)->base_ref, "main");
  EXPECT_EQ(fake.Pull(kRepo, other)->body, "unrelated");
}

TEST_F(MaterializeChangeTest, CreationRaceFindsThePullRequestOnSecondLookup) {
  auto c = Change();
  auto first = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  fake.ClearCalls();
  // The first listing misses the pull request that a concurrent attempt opened.
  fake.InjectFault(Route::ListPulls, 1, Fault{200, "[]"});
  auto r = adapter->MaterializeChange(ctx, c);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->pull_request_number, first->pull_request_number);
  EXPECT_EQ(fake.Pulls(kRepo).size(), 1u);
  auto routes = Routes();
  // The first run's calls are cleared, and the earlier steps of this run are covered elsewhere, so
  // only the last three routes matter.
  std::vector<Route> tail(routes.end() - 3, routes.end());
  EXPECT_EQ(tail, (std::vector<Route>{Route::ListPulls, Route::CreatePull, Route::ListPulls}));
  EXPECT_EQ(fake.CallsTo(Route::CreatePull)[0].status, 422);
}

TEST_F(MaterializeChangeTest, ConcurrentIdenticalSubmissionsShareBranchAndPullRequest) {
  auto c = Change();
  constexpr int kThreads = 4;
  // Each thread writes its own slot of a vector that is not resized, so no lock is needed. The
  // initial failure makes a slot that was not filled show up in the checks.
  std::vector<Result<core::MaterializationRef>> results(kThreads, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[size_t(i)] = adapter->MaterializeChange(ctx, c); });
  }
  // All threads must be done before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(fake.Pulls(kRepo).size(), 1u);
  // The threads do not share work up to the commit. They meet at the branch name, where one
  // creation wins and the others adopt the commit they find, and again at the pull request.
  EXPECT_EQ(fake.CallCount(Route::CreateCommit), size_t(kThreads)) << "each builds its own commit";
  EXPECT_EQ(fake.BranchHead(kRepo, results[0]->branch_name), results[0]->commit_sha);
}

TEST_F(MaterializeChangeTest, CreationRefusedAndNothingFoundReturnsCreationError) {
  auto c = Change();
  // GitHub's answer when a pull request from the head exists (here: one that closed meanwhile).
  fake.InjectFault(Route::CreatePull, 1,
                   Fault{422, R"({"message":"Validation Failed","errors":[{"resource":"PullRequest","code":"custom",)"
                              R"("message":"A pull request already exists for acme:x."}]})"});
  auto r = adapter->MaterializeChange(ctx, c);
  ASSERT_FALSE(r.has_value());
  // The caller gets GitHub's refusal, not a message about the lookup. The detail from the errors
  // list follows in square brackets.
  EXPECT_EQ(r.error().Message(), "open pull request from \"" + MaterializationBranchName(c) +
                                     "\" to \"main\": POST /repos/acme/widgets/pulls: 422 Validation Failed [A pull "
                                     "request already exists for acme:x.]");
  EXPECT_TRUE(IsGitHubStatus(r.error(), 422));
  EXPECT_EQ(fake.CallCount(Route::ListPulls), 2u) << "one second lookup, no more";
  EXPECT_EQ(fake.CallCount(Route::CreatePull), 1u) << "nothing retried";
}

TEST_F(MaterializeChangeTest, FailedBodyUpdateKeepsTheResult) {
  auto c = Change();
  fake.InjectFault(Route::CreatePull, 1, Fault{500, {}});
  ASSERT_FALSE(adapter->MaterializeChange(ctx, c).has_value());
  const std::string branch = MaterializationBranchName(c);
  // A body with only the integrity hash matches the change but differs from the current card, so
  // the run tries to refresh it.
  const std::string old_body = "- Integrity hash: `" + c.evidence.integrity_hash + "`\n";
  int64_t n = fake.OpenPull(kRepo, branch, "main", "older card", old_body);
  fake.InjectFault(Route::UpdatePull, 1, Fault{500, {}});
  // Resets the counts but leaves the fault armed, so the single UpdatePull counted below is the
  // one that fails.
  fake.ClearCalls();

  auto r = adapter->MaterializeChange(ctx, c);
  // Refreshing the card is not needed for success: branch, commit and pull request are in place,
  // and the old body still identifies the change.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(fake.CallCount(Route::UpdatePull), 1u);
  EXPECT_EQ(r->pull_request_number, n);
  EXPECT_EQ(r->pull_request_url, fake.Pull(kRepo, n)->html_url);
  EXPECT_EQ(fake.Pull(kRepo, n)->body, old_body);
}

TEST_F(MaterializeChangeTest, GitObjectStepFailuresNameTheStep) {
  struct Case {
    Route route;
    // Only the start is fixed here; the loop checks GitHub's text separately. The ListPulls row
    // stops at the quote because the branch name follows.
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {Route::GetCommit, "get base commit " + head + ": GET /repos/acme/widgets/git/commits/" + head + ": 409"},
      {Route::CreateBlob, "create blob: POST /repos/acme/widgets/git/blobs: 409"},
      {Route::CreateTree, "create tree: POST /repos/acme/widgets/git/trees: 409"},
      {Route::CreateCommit,
       "create commit for \"docs/new.md\": create commit: POST /repos/acme/widgets/git/commits: 409"},
      {Route::ListPulls, "list pull requests for existing branch \""},
  };
  for (const auto& tc : cases) {
    // Clears what the last row left, so one fault is active per row. Every row but ListPulls fails
    // before a branch is made, so the same change can be used throughout.
    fake.ClearFaults();
    fake.ClearCalls();
    fake.InjectFaultNext(tc.route, Fault{409, R"({"message":"Git Repository is empty."})"});
    auto r = adapter->MaterializeChange(ctx, Change());
    ASSERT_FALSE(r.has_value()) << fakes::RouteName(tc.route);
    const std::string msg = r.error().Message();
    EXPECT_EQ(msg.rfind(tc.want_prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find("409 Git Repository is empty."), std::string::npos) << msg;
    EXPECT_TRUE(IsGitHubStatus(r.error(), 409));
    // The conflict kind stands for a branch or pull request that does not fit the change. A 409
    // status from GitHub does not turn into it by itself.
    EXPECT_FALSE(core::IsGitHubFailureKind(r.error(), core::GitHubFailureKind::kConflict))
        << "a 409 is not read as a conflict here";
    ExpectNoCredentials(msg);
  }
}

// A success GitHub answered with nothing usable (`{}`, a bare string, a blank
// SHA) is no answer: GitHub may have made the object, so the failure names its
// step and carries no verdict; it is never a plain error.
TEST_F(MaterializeChangeTest, UnreadableSuccessesAreNoVerdict) {
  struct Case {
    Route route;
    std::string body;
    // The step the failure must carry, so that a caller can tell which object may exist without
    // reading the message.
    core::GitHubStep step;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Route::CreateBlob, R"({"sha":" "})", core::GitHubStep::kCreateBlob, "create blob returned empty SHA"},
      {Route::CreateTree, "{}", core::GitHubStep::kCreateTree, "create tree returned empty SHA"},
      {Route::CreateCommit, R"("created")", core::GitHubStep::kCreateCommit,
       "create commit for \"docs/new.md\": create commit returned empty SHA"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    fake.ClearFaults();
    fake.InjectFaultNext(tc.route, fakes::github_answers::AppliedButUnreadable(201, tc.body));
    auto r = adapter->MaterializeChange(ctx, Change());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), tc.want);
    const core::GitHubFailure* f = core::AsGitHubFailure(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Step(), tc.step);
    // The effect is applied although no SHA could be read, because GitHub answered with a success.
    EXPECT_EQ(f->Effect(), core::GitHubEffect::kApplied);
    const core::GitHubImpactReading read = core::ReadGitHubImpact(r.error());
    EXPECT_FALSE(read.verdict);
    // A blob, tree or commit that no branch points to cannot be reached in the repository, so
    // nothing visible has changed even if the object was made.
    EXPECT_EQ(read.impact, core::GitHubImpact::kNothingReachable);
  }
  // A pull request answered without its number: it may have been opened;
  // the branch is there, and the next attempt finds the pull request.
  for (const char* body : {"{}", R"({"number":0,"state":"open"})", R"("created")"}) {
    SCOPED_TRACE(body);
    fake.ClearFaults();
    // The count of pull requests gives each round its own path, and so its own branch. Each round
    // ends with one more, so the paths are docs/pr-0.md, docs/pr-1.md and docs/pr-2.md.
    auto c = Change("docs/pr-" + std::to_string(fake.Pulls(kRepo).size()) + ".md");
    fake.InjectFaultNext(Route::CreatePull, fakes::github_answers::AppliedButUnreadable(201, body));
    auto r = adapter->MaterializeChange(ctx, c);
    ASSERT_FALSE(r.has_value());
    const core::GitHubImpactReading read = core::ReadGitHubImpact(r.error());
    ASSERT_NE(read.failure, nullptr);
    EXPECT_EQ(read.failure->Step(), core::GitHubStep::kCreatePull);
    EXPECT_FALSE(read.verdict);
    // Unlike the object steps above, this one comes after the branch was made, so the impact is
    // already visible.
    EXPECT_EQ(read.impact, core::GitHubImpact::kMade);
    // The faulty answer is used up, so the same order now ends with a usable number.
    auto again = adapter->MaterializeChange(ctx, c);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_GT(again->pull_request_number, 0);
  }
}

// Right after the branch is made GitHub may refuse the pull request because it
// does not see the new head yet: no verdict, whichever attempt made the branch, while
// the commit it holds is younger than the bound. Past it the refusal is GitHub's word.
TEST_F(MaterializeChangeTest, HeadNotYetSeenIsNoVerdictWhileTheBranchIsYoung) {
  const std::string branch = MaterializationBranchName(Change());
  for (const auto& fault :
       {fakes::github_answers::PullRequestHeadInvalid(), fakes::github_answers::NoCommitsBetween("main", branch)}) {
    SCOPED_TRACE(fault.body);
    fake.ClearFaults();
    auto c = Change("docs/lag-" + std::to_string(fake.Pulls(kRepo).size()) + ".md");
    // With 0 the fault is not tied to one call: it meets each CreatePull until ClearFaults, which
    // covers both young attempts and the older one.
    fake.InjectFault(Route::CreatePull, 0, fault);
    // The second attempt does not make the branch but finds it taken, and must still report
    // lagging.
    for (const char* attempt : {"the attempt that made the branch", "the next, on the branch it found"}) {
      SCOPED_TRACE(attempt);
      auto young = adapter->MaterializeChange(ctx, c);
      ASSERT_FALSE(young.has_value());
      const core::GitHubImpactReading read = core::ReadGitHubImpact(young.error());
      ASSERT_NE(read.failure, nullptr);
      EXPECT_EQ(read.failure->Kind(), core::GitHubFailureKind::kLagging);
      EXPECT_FALSE(read.verdict);
      EXPECT_EQ(read.impact, core::GitHubImpact::kMade);
    }

    // A minute past the bound: the fake dates commits made within one second apart.
    AdvanceClock(std::chrono::duration_cast<std::chrono::seconds>(kYoungBranchLag) + std::chrono::minutes(1));
    // The same refusal, with only the clock moved, now counts as a verdict.
    auto older = adapter->MaterializeChange(ctx, c);
    ASSERT_FALSE(older.has_value());
    EXPECT_TRUE(core::ReadGitHubImpact(older.error()).verdict);

    fake.ClearFaults();
    // The verdict did not spoil the order: once GitHub accepts the head, the same branch serves
    // and the pull request opens.
    auto passed = adapter->MaterializeChange(ctx, c);
    ASSERT_TRUE(passed.has_value()) << passed.error().Message();
    // After the first round that is two branches and one pull request, after the second three and
    // two. Another branch made by a repeated attempt would break the sum.
    EXPECT_EQ(fake.Branches(kRepo).size(), fake.Pulls(kRepo).size() + 1);  // main, and one per pull request
  }
}

TEST_F(MaterializeChangeTest, NotInstalledAndCancelled) {
  fake.Uninstall(kRepo);
  auto r = adapter->MaterializeChange(ctx, Change());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "github app is not installed on acme/widgets");

  // The context is cancelled before the call, so the run must notice it ahead of its first
  // request.
  auto [cctx, cancel] = ctx.WithCancel();
  cancel();
  fake.ClearCalls();
  auto c = adapter->MaterializeChange(cctx, Change());
  ASSERT_FALSE(c.has_value());
  // The app is still uninstalled, yet the cancellation is what comes back, since no request was
  // sent that could have found that out.
  EXPECT_TRUE(c.error().Is(ErrContextCanceled()));
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

// ---- the match rule ------------------------------------------------------------------------

TEST(PullRequestMatchesChangeTest, RulesInOrder) {
  // An owned body counts only together with the expected head. Otherwise an audit value decides:
  // the integrity hash, then the intent hash, and the request ID only when the change has no
  // intent hash.
  core::AdmittedChange c;
  c.evidence.integrity_hash = "IH";
  c.intent_hash = "INT";
  c.evidence.intent_id = "RID";
  const std::string owned = "Velmora\nGateway Guard Result\nGuarded by Velmora v1.3\n";
  PullRequest pr;
  pr.head_sha = "ABC";
  pr.body = owned;
  EXPECT_TRUE(PullRequestMatchesChange(pr, " abc ", c)) << "head in any case, owned body";
  pr.head_sha = "def";
  EXPECT_FALSE(PullRequestMatchesChange(pr, "abc", c)) << "owned but another head, no audit values";
  // The head still differs here, so the integrity hash matches by itself, with no owned body.
  pr.body = "Integrity hash: `IH`";
  EXPECT_TRUE(PullRequestMatchesChange(pr, "abc", c));
  pr.body = "IntentHash: `INT`";
  EXPECT_TRUE(PullRequestMatchesChange(pr, "abc", c));
  pr.body = "Request ID: `RID`";
  EXPECT_FALSE(PullRequestMatchesChange(pr, "abc", c)) << "an intent hash that is absent ends the rules";
  // The same body as before now matches, because a blank intent hash lets the request ID be tried.
  c.intent_hash = "";
  EXPECT_TRUE(PullRequestMatchesChange(pr, "abc", c));
  // With a blank ID as well, no value is left to look for, and that counts as no match.
  c.evidence.intent_id = " ";
  EXPECT_FALSE(PullRequestMatchesChange(pr, "abc", c));
}

TEST(ContainsAuditValueTest, ExactLabelColonBlankBackticks) {
  // The value is trimmed before the search, and one label out of the list is enough; the next line
  // matches through the second.
  EXPECT_TRUE(ContainsAuditValue("x IntegrityHash: `v` y", " v ", {"IntegrityHash", "Integrity hash"}));
  EXPECT_TRUE(ContainsAuditValue("Integrity hash: `v`", "v", {"IntegrityHash", "Integrity hash"}));
  // The search is for the label, a colon, one blank and the value in backticks, in exact case. For
  // `v` that is `IntegrityHash: ` followed by the quoted value.
  EXPECT_FALSE(ContainsAuditValue("IntegrityHash:`v`", "v", {"IntegrityHash"}));
  EXPECT_FALSE(ContainsAuditValue("integrityhash: `v`", "v", {"IntegrityHash"}));
  // A blank value is not searched for, so a change that lacks it cannot match by accident.
  EXPECT_FALSE(ContainsAuditValue("IntegrityHash: `v`", " ", {"IntegrityHash"}));
  EXPECT_FALSE(ContainsAuditValue("  ", "v", {"IntegrityHash"}));
}

}  // namespace
}  // namespace gw::github

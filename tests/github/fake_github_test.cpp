// The fake GitHub is what every GitHub-side test trusts; these pin the GitHub
// behaviours the gateway relies on, driven through the real client.

#include "support/fake_github.hpp"

#include <gtest/gtest.h>

#include "core/gocompat.hpp"
#include "github/client.hpp"
#include "github_status.hpp"
#include "support/test_keys.hpp"

namespace gw::github {
namespace {

using fakes::FakeGitHub;
using fakes::Route;

// GoogleTest builds a new fixture for each test, so every test starts with its own fake and its
// own client. That is why a test can expect its first pull request to be number 1.
class FakeGitHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository has to be installed before the end of SetUp, where its installation ID is
    // looked up by owner and name. That lookup answers 404 for a repository that is not installed,
    // as ContentsErrorsAndUninstall shows.
    fake.Install("acme/widgets");
    base = fake.SeedBranch("acme/widgets", "main", {{"README.md", "hello\n"}, {"docs/guide/intro.md", "intro\n"}});
    ClientOptions o;
    // Points the real client at the fake's own address, so the requests in these tests go over
    // HTTP to the fake.
    o.api_base = fake.BaseURL();
    app = *AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs8_pem, o);
    gh = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));
  }

  // A commit on top of main that writes one file, through the REST calls.
  std::string WriteCommit(const std::string& parent, const std::string& path, const std::string& content) {
    // The steps follow git's object model: a tree entry needs the blob's id, and a commit needs
    // the tree's id. No ref is touched, so the returned commit is on no branch until the caller
    // creates or moves one to it.
    auto parent_commit = gh->GetCommit(ctx, "acme", "widgets", parent);
    // GoogleTest's ASSERT macros return without a value and so cannot be used in a function that
    // returns a string. This helper therefore uses EXPECT throughout.
    EXPECT_TRUE(parent_commit.has_value());
    auto blob = gh->CreateBlob(ctx, "acme", "widgets", content);
    EXPECT_TRUE(blob.has_value());
    // Passing the parent's tree as the base tree carries over the files not named here. With just
    // the one entry and no base, the commit would hold that single file.
    auto tree = gh->CreateTree(ctx, "acme", "widgets", parent_commit->tree_sha, {{path, "100644", "blob", *blob}});
    EXPECT_TRUE(tree.has_value()) << tree.error().Message();
    auto commit = gh->CreateCommit(ctx, "acme", "widgets", "write " + path, *tree, {parent});
    EXPECT_TRUE(commit.has_value());
    return *commit;
  }

  // Joins status and message into one string, such as "422 Reference already exists", so a single
  // comparison checks both. An error that did not come from a GitHub answer gives a text that
  // starts differently and shows the cause in the failure output.
  static std::string GitHubMessage(const Error& e) {
    const GitHubError* g = AsGitHubError(e);
    return g ? std::to_string(g->GitHubStatus()) + " " + g->GitHubMessage() : "not a GitHub answer: " + e.Message();
  }

  // Members are destroyed in reverse order, so declaring the fake first keeps it alive until both
  // clients that talk to it are gone.
  FakeGitHub fake;
  Context ctx = Context::Background();
  // The id of the seeded commit at the head of main. Tests use it as the parent of new commits and
  // as the ref to read from.
  std::string base;
  std::shared_ptr<const AppClient> app;
  std::unique_ptr<InstallationClient> gh;
};

TEST_F(FakeGitHubTest, NestedTreesOverABaseTree) {
  // The directory "new" does not exist yet, so the single path makes the fake create that tree and
  // rebuild guide, docs and the root above it. The sibling intro.md and the top-level README.md
  // must survive.
  std::string commit = WriteCommit(base, "docs/guide/new/deep.md", "deep\n");
  auto files = fake.FilesAt("acme/widgets", commit);
  EXPECT_EQ(files,
            (FakeGitHub::Files{
                {"README.md", "hello\n"}, {"docs/guide/intro.md", "intro\n"}, {"docs/guide/new/deep.md", "deep\n"}}));
  auto info = fake.Commit("acme/widgets", commit);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->parents, std::vector<std::string>{base});
  EXPECT_EQ(info->message, "write docs/guide/new/deep.md");

  // Walking the trees one level at a time, as GitHub lists them.
  auto root = gh->GetTree(ctx, "acme", "widgets", info->tree_sha);
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->truncated);
  // Three files but two entries, because the listing stops at the first level and shows docs as
  // one tree. README.md comes first because names sort by byte and 'R' is lower than 'd'.
  ASSERT_EQ(root->entries.size(), 2u);
  EXPECT_EQ(root->entries[0].path, "README.md");
  EXPECT_EQ(root->entries[0].type, "blob");
  EXPECT_EQ(root->entries[0].sha, FakeGitHub::BlobSHA("hello\n"));
  EXPECT_EQ(root->entries[1].path, "docs");
  EXPECT_EQ(root->entries[1].type, "tree");
  EXPECT_EQ(root->entries[1].mode, "040000");
  // The fake's shortcut for reading an entry's id must agree with what the REST listing reports,
  // since other tests compare against the shortcut.
  EXPECT_EQ(fake.EntrySHAAt("acme/widgets", commit, "docs"), root->entries[1].sha);

  // git's own ids: the empty blob and a known blob.
  EXPECT_EQ(FakeGitHub::BlobSHA(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // Git hashes a header with the type and length before the content, here "blob 6", a zero byte
  // and then the six bytes. A plain SHA-1 of the content would give another id.
  EXPECT_EQ(FakeGitHub::BlobSHA("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST_F(FakeGitHubTest, RefsCreateAndMoveOnlyForward) {
  // The commits built in this test form a fork: base, then commit, then next in one line, with
  // sideways as a second child of base.
  std::string commit = WriteCommit(base, "a.txt", "a");
  ASSERT_TRUE(gh->CreateBranchRef(ctx, "acme", "widgets", "velmora/x", commit).has_value());
  EXPECT_EQ(fake.BranchHead("acme/widgets", "velmora/x"), commit);

  // Same name and same commit, yet still refused, so creating a ref is not idempotent. A caller
  // that repeats the call has to expect this answer.
  auto dup = gh->CreateBranchRef(ctx, "acme", "widgets", "velmora/x", commit);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(GitHubMessage(dup.error()), "422 Reference already exists");

  // The parent of next is the current head of the branch, so moving there is a fast forward and
  // passes with force set to false.
  std::string next = WriteCommit(commit, "b.txt", "b");
  ASSERT_TRUE(gh->UpdateBranchRef(ctx, "acme", "widgets", "velmora/x", next, false).has_value());
  EXPECT_EQ(fake.BranchHead("acme/widgets", "velmora/x"), next);

  // The branch is at next by now, and next is not an ancestor of sideways. The unforced move is
  // refused and the branch has to stay where it was.
  std::string sideways = WriteCommit(base, "c.txt", "c");
  auto back = gh->UpdateBranchRef(ctx, "acme", "widgets", "velmora/x", sideways, false);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(GitHubMessage(back.error()), "422 Update is not a fast forward");
  EXPECT_EQ(fake.BranchHead("acme/widgets", "velmora/x"), next);

  // Updating a ref that does not exist answers 422, while reading the same ref below answers 404.
  // Code that looks for a missing branch must know which call it made.
  auto missing = gh->UpdateBranchRef(ctx, "acme", "widgets", "velmora/none", next, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(GitHubMessage(missing.error()), "422 Reference does not exist");

  auto no_ref = gh->GetBranchRef(ctx, "acme", "widgets", "velmora/none");
  ASSERT_FALSE(no_ref.has_value());
  EXPECT_EQ(GitHubMessage(no_ref.error()), "404 Not Found");
  auto no_commit = gh->GetCommit(ctx, "acme", "widgets", std::string(40, '0'));
  ASSERT_FALSE(no_commit.has_value());
  EXPECT_EQ(GitHubMessage(no_commit.error()), "404 Not Found");
}

TEST_F(FakeGitHubTest, OneOpenPullRequestPerHeadAndBase) {
  std::string commit = WriteCommit(base, "a.txt", "a");
  ASSERT_TRUE(gh->CreateBranchRef(ctx, "acme", "widgets", "velmora/x", commit).has_value());
  // The same request is sent three times below: accepted, refused as a duplicate, then accepted
  // again once the first pull request is closed.
  NewPullRequest req{"Title", "velmora/x", "main", "", true};
  auto pr = gh->CreatePullRequest(ctx, "acme", "widgets", req);
  ASSERT_TRUE(pr.has_value()) << pr.error().Message();
  EXPECT_EQ(pr->number, 1);
  EXPECT_EQ(pr->state, "open");
  EXPECT_EQ(pr->head_ref, "velmora/x");
  EXPECT_EQ(pr->head_sha, commit);
  EXPECT_EQ(pr->base_ref, "main");
  EXPECT_EQ(pr->body, "") << "GitHub sends null for an empty body";
  EXPECT_EQ(pr->html_url, "https://github.com/acme/widgets/pull/1");

  auto dup = gh->CreatePullRequest(ctx, "acme", "widgets", req);
  ASSERT_FALSE(dup.has_value());
  // The top-level message is just the general "Validation Failed". The actual reason stands in the
  // details, so code that wants to recognise a duplicate has to read those.
  const GitHubError* g = AsGitHubError(dup.error());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GitHubStatus(), 422);
  EXPECT_EQ(g->GitHubMessage(), "Validation Failed");
  EXPECT_EQ(g->Details(), std::vector<std::string>{"A pull request already exists for acme:velmora/x."});

  // Closed, it no longer blocks a new one.
  fake.SetPullState("acme/widgets", 1, "closed");
  auto second = gh->CreatePullRequest(ctx, "acme", "widgets", req);
  ASSERT_TRUE(second.has_value());
  // Numbers go on counting and a closed pull request keeps its own, so the second one gets 2.
  EXPECT_EQ(second->number, 2);

  auto bad_head = gh->CreatePullRequest(ctx, "acme", "widgets", {"T", "velmora/none", "main", "", true});
  ASSERT_FALSE(bad_head.has_value());
  EXPECT_TRUE(IsGitHubStatus(bad_head.error(), 422));

  // Moving the head branch moves the pull request's head.
  std::string next = WriteCommit(commit, "b.txt", "b");
  // Pull request 2 was opened while the branch was at commit, so reading next afterwards shows
  // that the head is not frozen at opening time.
  ASSERT_TRUE(gh->UpdateBranchRef(ctx, "acme", "widgets", "velmora/x", next, false).has_value());
  auto read = gh->GetPullRequest(ctx, "acme", "widgets", 2);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->head_sha, next);

  auto edited = gh->EditPullRequestBody(ctx, "acme", "widgets", 2, "new body");
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->body, "new body");
  // Checks the stored state as well as the answer, since an answer could echo the new body without
  // it having been saved.
  EXPECT_EQ(fake.Pull("acme/widgets", 2)->body, "new body");

  auto missing = gh->GetPullRequest(ctx, "acme", "widgets", 99);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsGitHubStatus(missing.error(), 404));
}

TEST_F(FakeGitHubTest, PullRequestListFilters) {
  // Pull requests 1 and 3 share a head branch but have different bases, and 2 is the closed one.
  // That lets the table tell the three filters apart.
  fake.CommitFiles("acme/widgets", "velmora/a", {{"a", "1"}});
  fake.CommitFiles("acme/widgets", "velmora/b", {{"b", "1"}});
  fake.SeedBranch("acme/widgets", "develop", {{"d", "1"}});
  fake.OpenPull("acme/widgets", "velmora/a", "main", "a", "");      // 1
  fake.OpenPull("acme/widgets", "velmora/b", "main", "b", "");      // 2
  fake.OpenPull("acme/widgets", "velmora/a", "develop", "a2", "");  // 3
  fake.SetPullState("acme/widgets", 2, "closed");
  // An empty head or base means no filter on that field. The head is written as owner:branch, the
  // owner matches without regard to case, and another owner matches nothing. Numbers are expected
  // newest first, so open with head acme:velmora/a gives 3, 1, and adding base main leaves 1.
  struct Case {
    std::string state, head, base;
    std::vector<int64_t> numbers;
  } cases[] = {
      {"open", "", "", {3, 1}},
      {"all", "", "", {3, 2, 1}},
      {"closed", "", "", {2}},
      {"open", "acme:velmora/a", "", {3, 1}},
      {"open", "acme:velmora/a", "main", {1}},
      {"open", "ACME:velmora/a", "develop", {3}},
      {"open", "acme:velmora/b", "main", {}},
      {"all", "acme:velmora/b", "main", {2}},
      {"open", "other:velmora/a", "", {}},
  };
  for (const auto& c : cases) {
    auto list = gh->ListPullRequests(ctx, "acme", "widgets", c.state, c.head, c.base);
    ASSERT_TRUE(list.has_value());
    std::vector<int64_t> got;
    for (const auto& p : *list) got.push_back(p.number);
    // Comparing whole vectors checks the order of the list as well as its members.
    EXPECT_EQ(got, c.numbers) << c.state << " " << c.head << " " << c.base;
  }
}

TEST_F(FakeGitHubTest, CheckRunsAreRecorded) {
  NewCheckRun run{"Velmora Admission",    base,       "key-1",       "completed", "success",
                  "2024-01-02T03:04:05Z", "Admitted", "summary text"};
  ASSERT_TRUE(gh->CreateCheckRun(ctx, "acme", "widgets", run).has_value());
  auto runs = fake.CheckRuns("acme/widgets");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "Velmora Admission");
  EXPECT_EQ(runs[0].head_sha, base);
  EXPECT_EQ(runs[0].external_id, "key-1");
  EXPECT_EQ(runs[0].conclusion, "success");
  EXPECT_EQ(runs[0].output_summary, "summary text");

  // A well-formed id that no commit in the repository has. The refusal is 422 here, not the 404
  // that reading an unknown commit gives.
  run.head_sha = std::string(40, 'f');
  auto unknown = gh->CreateCheckRun(ctx, "acme", "widgets", run);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsGitHubStatus(unknown.error(), 422));
}

TEST_F(FakeGitHubTest, FaultsHitTheNthCallOfARoute) {
  // Empties the call log so that the count and the indexes below cover just the calls made in this
  // test.
  fake.ClearCalls();
  // The fault is tied to the second call alone: the first and third succeed. A count of 3 for
  // three client calls also shows that the client did not retry the 502 by itself.
  fake.InjectFault(Route::GetRef, 2, {.status = 502});
  EXPECT_TRUE(gh->GetBranchRef(ctx, "acme", "widgets", "main").has_value());
  auto second = gh->GetBranchRef(ctx, "acme", "widgets", "main");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsGitHubStatus(second.error(), 502));
  EXPECT_TRUE(gh->GetBranchRef(ctx, "acme", "widgets", "main").has_value());
  EXPECT_EQ(fake.CallCount(Route::GetRef), 3u);
  auto calls = fake.CallsTo(Route::GetRef);
  // The log is indexed from zero, so the second call is entry 1.
  EXPECT_EQ(calls[1].status, 502);
  EXPECT_EQ(calls[2].status, 200);

  // A custom answer, e.g. a file GitHub does not send inline.
  fake.InjectFaultNext(Route::GetContents,
                       {.status = 200, .body = R"({"type":"file","encoding":"none","content":"","sha":"abc"})"});
  auto big = gh->GetContents(ctx, "acme", "widgets", "README.md", base);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->encoding, "none");
  // The answer is a 200 that carries no bytes. Decoding must fail, because an empty result would
  // look like a file that really is empty.
  EXPECT_FALSE(DecodeContent(*big).has_value());
}

TEST_F(FakeGitHubTest, TruncatedTreeListings) {
  // The root holds README.md and docs, so a limit of 1 cuts off one entry. The call still
  // succeeds, and the truncated flag is what tells a caller that the listing is incomplete.
  fake.SetTreeListingLimit(1);
  auto commit = gh->GetCommit(ctx, "acme", "widgets", base);
  ASSERT_TRUE(commit.has_value());
  auto tree = gh->GetTree(ctx, "acme", "widgets", commit->tree_sha);
  ASSERT_TRUE(tree.has_value());
  EXPECT_TRUE(tree->truncated);
  EXPECT_EQ(tree->entries.size(), 1u);
}

TEST_F(FakeGitHubTest, ContentsErrorsAndUninstall) {
  auto missing = gh->GetContents(ctx, "acme", "widgets", ".github/corvane.yaml", base);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsGitHubStatus(missing.error(), 404));

  fake.Uninstall("acme/widgets");
  // Asked through the app client, since finding an installation is a call made as the app and not
  // as an installation.
  auto gone = app->GetRepositoryInstallationID(ctx, "acme", "widgets");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsGitHubStatus(gone.error(), 404));
}

TEST_F(FakeGitHubTest, ManifestConversion) {
  // The conversion is registered for one code. The fake answers 404 for a code it was not given,
  // as the second request below checks.
  fake.SetManifestConversion("code-1", {{"id", 99}, {"pem", "PEM"}});
  ClientOptions o;
  o.api_base = fake.BaseURL();
  auto ok = SendManifestConversion(ctx, "code-1", o);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(nlohmann::json::parse(ok->body)["id"], 99);
  auto unknown = SendManifestConversion(ctx, "other code", o);
  // An HTTP failure comes back as a value with its status, not as an error, so the caller has to
  // look at the status itself.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
  auto calls = fake.CallsTo(Route::ManifestConversion);
  ASSERT_EQ(calls.size(), 2u);
  // The blank in the code must be percent-encoded, or it would break the path of the request.
  EXPECT_EQ(calls[1].target, "/app-manifests/other%20code/conversions");
  // The conversion is sent without credentials, and the log gives an empty string for the header.
  EXPECT_EQ(calls[1].Header("authorization"), "");
}

TEST_F(FakeGitHubTest, ErrorBodiesTakeGitHubsShape) {
  // A client call made first, so that a token has been issued and the list read on the next line
  // is not empty. The raw requests below send that token.
  ASSERT_TRUE(gh->GetBranchRef(ctx, "acme", "widgets", "main").has_value());
  const std::string token = fake.IssuedTokens().back();
  // The fault waits for the next GetCommit call, which is the third row of the table. A GetCommit
  // made before that row would use it up.
  fake.InjectFaultNext(Route::GetCommit, {.status = 500});
  struct Case {
    std::string method, path, body, credential;
    int status;
    std::string message, documentation_url;
    bool has_errors;
  };
  // The two 401 rows expect the general documentation page, although their paths differ. The other
  // rows expect the page of the operation that was called.
  const Case cases[] = {
      {"GET", "/repos/acme/widgets/git/ref/heads/missing", "", token, 404, "Not Found",
       "https://docs.github.com/rest/git/refs#get-a-reference", false},
      {"POST", "/repos/acme/widgets/pulls", R"({"title":"","head":"main","base":"main"})", token, 422,
       "Validation Failed", "https://docs.github.com/rest/pulls/pulls#create-a-pull-request", true},
      {"GET", "/repos/acme/widgets/git/commits/" + base, "", token, 500, "injected failure",
       "https://docs.github.com/rest/git/commits#get-a-commit-object", false},
      {"GET", "/app", "", "", 401, "A JSON web token could not be decoded", "https://docs.github.com/rest", false},
      {"GET", "/repos/acme/widgets/git/ref/heads/main", "", "ghs_unknown", 401, "Bad credentials",
       "https://docs.github.com/rest", false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = fake.BaseURL() + c.path;
    // The row for /app has no credential, so it sends no Authorization header at all instead of an
    // empty one.
    if (!c.credential.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.credential);
    if (!c.body.empty()) req.body = c.body;
    // Goes below the typed client, which would turn these answers into errors, so that the body
    // can be checked as it was sent.
    auto resp = Send(ctx, req, CallLimits{}, "raw");
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    SCOPED_TRACE(c.method + " " + c.path + " -> " + resp->body);
    EXPECT_EQ(resp->status, c.status);
    // With exceptions turned off, a body that is not JSON gives a discarded value. The check for
    // an object then fails with the trace above instead of the test ending in an exception.
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.value("message", ""), c.message);
    EXPECT_EQ(j.value("documentation_url", ""), c.documentation_url);
    // The status inside the body is a string such as "404", unlike the numeric status of the
    // response.
    EXPECT_EQ(j.value("status", ""), std::to_string(c.status));
    EXPECT_EQ(j.contains("errors"), c.has_errors);
    if (c.has_errors) {
      ASSERT_TRUE(j["errors"].is_array());
      EXPECT_EQ(j["errors"][0],
                (nlohmann::json{{"resource", "PullRequest"}, {"field", "title"}, {"code", "missing_field"}}));
    }
  }
}

}  // namespace
}  // namespace gw::github

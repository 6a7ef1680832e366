// GitHub's answers that give no verdict, or that a client must follow, as GitHub
// sends them (bodies and headers), read through the client's one classification:
// rate limits in their headers and in their old and new wording, the waits GitHub
// names, successes whose answer cannot be used, and redirects on writes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/github_failure.hpp"
#include "github/client.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace gw::github::failure_answers_test {
namespace {

using fakes::FakeGitHub;
using fakes::Fault;
using fakes::Route;
namespace answers = fakes::github_answers;
using std::chrono::seconds;

constexpr std::string_view kRepo = "acme/widgets";

class FailureAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Install(kRepo);
    head = fake.SeedBranch(kRepo, "main", {{"README.md", "hi\n"}});
    ClientOptions o;
    o.api_base = fake.BaseURL();
    o.now = [this] { return now; };
    // Each case starts past the waits the cases before it were told.
    o.steady_now = [this] { return std::chrono::steady_clock::now() + waits_passed; };
    auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    client = (*app)->NewInstallationClient(fake.Install(kRepo), "widgets");
  }
  int64_t NowEpoch() const { return std::chrono::duration_cast<seconds>(now.time_since_epoch()).count(); }

  // One call of the step the route serves; its error, or null on success.
  Error CallOf(Route route) {
    switch (route) {
      case Route::GetRef:
        return Failed(client->GetBranchRef(ctx, "acme", "widgets", "main"));
      case Route::GetPull:
        return Failed(client->GetPullRequest(ctx, "acme", "widgets", 1));
      case Route::ListPulls:
        return Failed(client->ListPullRequests(ctx, "acme", "widgets", "open", "acme:x", "main"));
      case Route::CreateBlob:
        return Failed(client->CreateBlob(ctx, "acme", "widgets", "bytes"));
      case Route::CreateCommit:
        return Failed(client->CreateCommit(ctx, "acme", "widgets", "m", TreeOfHead(), {head}));
      case Route::CreateRef:
        return Failed(client->CreateBranchRef(ctx, "acme", "widgets", "velmora/x", head));
      case Route::CreatePull:
        return Failed(client->CreatePullRequest(ctx, "acme", "widgets", {"t", "velmora/x", "main", "b", true}));
      case Route::GetCommit:
        return Failed(client->GetCommit(ctx, "acme", "widgets", head));
      case Route::GetTree:
        return Failed(client->GetTree(ctx, "acme", "widgets", TreeOfHead()));
      case Route::GetContents:
        return Failed(client->GetContents(ctx, "acme", "widgets", "README.md", head));
      case Route::CreateTree:
        return Failed(client->CreateTree(ctx, "acme", "widgets", TreeOfHead(), {}));
      case Route::UpdateRef:
        return Failed(
            client->UpdateBranchRef(ctx, "acme", "widgets", "velmora/x", ahead.empty() ? head : ahead, false));
      case Route::UpdatePull:
        return Failed(client->EditPullRequestBody(ctx, "acme", "widgets", 1, "edited"));
      default:
        ADD_FAILURE() << "no call for " << fakes::RouteName(route);
        return Error::New("no call");
    }
  }
  template <class T>
  static Error Failed(const Result<T>& r) {
    return r ? Error() : r.error();
  }
  std::string TreeOfHead() { return fake.Commit(kRepo, head)->tree_sha; }

  FakeGitHub fake;
  std::string head;
  std::string ahead;  // where a ref update moves velmora/x, when not head
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()));
  std::unique_ptr<InstallationClient> client;
  Context ctx = Context::Background();
  std::chrono::seconds waits_passed{0};
};

TEST_F(FailureAnswersTest, EachAnswerIsReadByTheOnePolicy) {
  using E = core::GitHubEffect;
  using K = core::GitHubFailureKind;
  struct Case {
    const char* name;
    Route route;
    std::function<Fault()> fault;
    E effect;
    K kind;
    bool verdict;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"403 abuse detection", Route::CreateRef, [] { return answers::AbuseDetected(); }, E::kNone, K::kRateLimited,
       false, seconds(60)},
      {"403 secondary limit with Retry-After", Route::CreateBlob, [] { return answers::SecondaryRateLimit(60); },
       E::kNone, K::kRateLimited, false, seconds(60)},
      {"403 with X-RateLimit-Remaining 0 and no body", Route::CreateCommit,
       [this] { return answers::PrimaryLimitWithoutBody(NowEpoch() + 30); }, E::kNone, K::kRateLimited, false,
       seconds(30)},
      {"429 Retry-After 7 on a write", Route::CreatePull, [] { return answers::TooManyRequests(7); }, E::kNone,
       K::kRateLimited, false, seconds(7)},
      {"429 Retry-After 7 on a read", Route::GetRef, [] { return answers::TooManyRequests(7); }, E::kNone,
       K::kRateLimited, false, seconds(7)},
      {"422 head invalid at pull-request creation", Route::CreatePull, [] { return answers::PullRequestHeadInvalid(); },
       E::kNone, K::kLagging, false, std::nullopt},
      {"422 no commits between", Route::CreatePull, [] { return answers::NoCommitsBetween("main", "velmora/x"); },
       E::kNone, K::kLagging, false, std::nullopt},
      {"403 denied is a verdict", Route::CreateRef,
       [] { return Fault{.status = 403, .body = R"({"message":"Resource not accessible by integration"})"}; }, E::kNone,
       K::kOther, true, std::nullopt},
      // A success the caller cannot read: a write may have been made, a read made nothing.
      {"2xx {} on a pull-request read", Route::GetPull, [] { return Fault{.status = 200, .body = "{}"}; }, E::kNone,
       K::kOther, false, std::nullopt},
      {"2xx pull-request list entry without number", Route::ListPulls,
       [] { return Fault{.status = 200, .body = R"([{"state":"open"}])"}; }, E::kNone, K::kOther, false, std::nullopt},
      {"2xx pull-request read without state", Route::GetPull,
       [] { return Fault{.status = 200, .body = R"({"number":1})"}; }, E::kNone, K::kOther, false, std::nullopt},
      {"2xx bare string on a pull-request read", Route::GetPull, [] { return Fault{.status = 200, .body = R"("ok")"}; },
       E::kNone, K::kOther, false, std::nullopt},
      // A redirect elsewhere is not followed: GitHub did not act, and says so for good.
      {"307 to another host on a write", Route::CreateRef,
       [] { return answers::Redirect(307, "https://api.elsewhere.example/repositories/1/git/refs"); }, E::kNone,
       K::kOther, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits_passed += core::kLongestGitHubWait;
    fake.ClearFaults();
    fake.InjectFaultNext(c.route, c.fault());
    Error err = CallOf(c.route);
    ASSERT_TRUE(err);
    const core::GitHubFailure* f = core::AsGitHubFailure(err);
    ASSERT_NE(f, nullptr) << err.Message();
    EXPECT_EQ(core::ToText(f->Effect()), core::ToText(c.effect)) << err.Message();
    EXPECT_EQ(core::ToText(f->Kind()), core::ToText(c.kind)) << err.Message();
    EXPECT_EQ(core::IsVerdict(f->Kind(), f->Status()), c.verdict) << err.Message();
    EXPECT_EQ(f->RetryAfter(), c.wait) << err.Message();
    EXPECT_EQ(core::ReadGitHubImpact(err).retry_after, c.wait);
  }
}

// GitHub answers a write to a renamed repository with a redirect to the same
// API: the client sends the same method and body there, once per hop, and gives
// up after a few hops with GitHub's redirect as the verdict.
TEST_F(FailureAnswersTest, WritesFollowRedirectsOnTheSameHost) {
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    fake.ClearFaults();
    fake.ClearCalls();
    const std::string branch = "velmora/moved-" + std::to_string(status);
    fake.InjectFault(Route::CreateRef, 1, answers::Redirect(status, fake.BaseURL() + "/repos/acme/widgets/git/refs"));
    auto made = client->CreateBranchRef(ctx, "acme", "widgets", branch, head);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    auto calls = fake.CallsTo(Route::CreateRef);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].body, calls[0].body);
    EXPECT_EQ(fake.BranchHead(kRepo, branch), head);
  }
  // A path on the same host, as a relative Location, is followed too.
  fake.ClearFaults();
  fake.InjectFault(Route::CreateBlob, 1, answers::Redirect(307, "/repos/acme/widgets/git/blobs"));
  auto blob = client->CreateBlob(ctx, "acme", "widgets", "bytes");
  ASSERT_TRUE(blob.has_value()) << blob.error().Message();

  // Redirected for ever: a few hops, then GitHub's redirect stands.
  fake.ClearFaults();
  fake.ClearCalls();
  fake.InjectFault(Route::CreateRef, 0, answers::Redirect(307, fake.BaseURL() + "/repos/acme/widgets/git/refs"));
  auto looping = client->CreateBranchRef(ctx, "acme", "widgets", "velmora/loop", head);
  ASSERT_FALSE(looping.has_value());
  EXPECT_EQ(fake.CallCount(Route::CreateRef), 4u);
  const core::GitHubFailure* f = core::AsGitHubFailure(looping.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Status(), 307);
  EXPECT_TRUE(core::ReadGitHubImpact(looping.error()).verdict);
}

// Every read names the fields of its answer that decide: an answer without one
// of them, or with it of another type or blank, is unreadable (no verdict, no
// effect), never read as an empty value. A tree answer without its entries is no
// empty directory.
TEST_F(FailureAnswersTest, AReadAnswerWithoutTheFieldsThatDecideIsUnreadable) {
  const std::string tree = TreeOfHead();
  const struct {
    Route route;
    std::string body;
  } unreadable[] = {
      {Route::GetTree, "{}"},
      {Route::GetTree, R"({"sha":"x"})"},
      {Route::GetTree, R"({"sha":"x","tree":"oops"})"},
      {Route::GetTree, R"({"sha":" ","tree":[]})"},
      {Route::GetTree, R"({"tree":[]})"},
      {Route::GetTree, R"({"sha":"x","tree":[{"path":"README.md","sha":"s"}]})"},
      {Route::GetTree, R"({"sha":"x","tree":["README.md"]})"},
      {Route::GetTree, R"({"sha":"x","tree":[],"truncated":"no"})"},
      {Route::GetCommit, "{}"},
      {Route::GetCommit, R"({"tree":{"sha":"t"}})"},
      {Route::GetCommit, R"({"tree":{"sha":"t"},"parents":{"sha":"p"}})"},
      {Route::GetCommit, R"({"tree":{"sha":"t"},"parents":[{"sha":" "}]})"},
      {Route::GetCommit, R"({"tree":"t","parents":[]})"},
      {Route::GetRef, "{}"},
      {Route::GetRef, R"({"object":"sha"})"},
      {Route::GetContents, "{}"},
      {Route::GetContents, R"("file")"},
      {Route::GetContents, R"({"type":" "})"},
      {Route::GetContents, R"({"type":"file","sha":"s","encoding":"base64"})"},
      {Route::GetContents, R"({"type":"file","sha":"s","content":7,"encoding":"base64"})"},
      {Route::GetContents, R"({"type":"file","sha":" ","content":"","encoding":"base64"})"},
      {Route::GetContents, R"({"type":"file","content":"","encoding":"base64"})"},
      {Route::ListPulls, "{}"},
      {Route::ListPulls, R"([{"number":1,"state":"open","head":{"ref":"a"},"base":{"ref":"m"}}])"},
      {Route::ListPulls, R"([{"number":4,"state":"open","head":"not an object","base":{"ref":"m"}}])"},
      {Route::GetPull, R"({"number":1,"state":"open","head":{"ref":"a","sha":"s"}})"},
      {Route::GetPull, R"({"number":1,"state":"open","head":{"ref":" ","sha":"s"},"base":{"ref":"m"}})"},
      {Route::UpdatePull, R"({"number":1,"state":"open"})"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(fmt::format("{} answering {}", fakes::RouteName(c.route), c.body));
    fake.ClearFaults();
    fake.InjectFaultNext(c.route, Fault{.status = 200, .body = c.body});
    Error err = CallOf(c.route);
    ASSERT_TRUE(err);
    const core::GitHubFailure* f = core::AsGitHubFailure(err);
    ASSERT_NE(f, nullptr) << err.Message();
    EXPECT_NE(err.Message().find("GitHub's answer has no"), std::string::npos) << err.Message();
    EXPECT_FALSE(core::ReadGitHubImpact(err).verdict) << err.Message();
    EXPECT_EQ(f->Effect(), c.route == Route::UpdatePull ? core::GitHubEffect::kApplied : core::GitHubEffect::kNone);
  }

  // Whole answers pass, a root commit and a cut listing among them (what a cut
  // listing proves is the caller's to judge).
  const struct {
    Route route;
    std::string body;
  } usable[] = {
      {Route::GetTree, R"({"sha":"x","tree":[]})"},
      {Route::GetTree, R"({"sha":"x","tree":[{"path":"a","type":"blob","sha":"s"}],"truncated":true})"},
      {Route::GetCommit, R"({"tree":{"sha":"t"},"parents":[]})"},
      {Route::GetContents, R"([{"type":"file"}])"},
      {Route::GetContents, R"({"type":"dir"})"},
      {Route::GetContents, R"({"type":"file","sha":"s","content":"","encoding":"base64"})"},
      {Route::ListPulls, "[]"},
  };
  for (const auto& c : usable) {
    SCOPED_TRACE(fmt::format("{} answering {}", fakes::RouteName(c.route), c.body));
    fake.ClearFaults();
    fake.InjectFaultNext(c.route, Fault{.status = 200, .body = c.body});
    Error err = CallOf(c.route);
    EXPECT_FALSE(err) << err.Message();
  }
}

// A redirect is followed only to the resource the call was for: the same
// scheme, host and port, the same path and query byte for byte, or the same
// under GitHub's /repositories/{id} name of this repository. A write sent
// anywhere else goes once and GitHub's redirect is the verdict; a read sent
// anywhere else got no answer of GitHub's about it.
TEST_F(FailureAnswersTest, ARedirectIsFollowedOnlyToTheSameResource) {
  fake.Install("acme/other", client->InstallationID());
  fake.SeedBranch("acme/other", "main", {{"other.txt", "o\n"}});
  fake.SetBranch(kRepo, "velmora/x", head);
  const int64_t pr = fake.OpenPull(kRepo, "velmora/x", "main", "mine", "mine");
  fake.SetBranch(kRepo, "velmora/y", head);
  const int64_t other_pr = fake.OpenPull(kRepo, "velmora/y", "main", "theirs", "theirs body");
  ASSERT_EQ(pr, 1);
  const std::string base = fake.BaseURL();
  const std::string own_id = std::to_string(fake.RepositoryID(kRepo));
  const std::string other_id = std::to_string(fake.RepositoryID("acme/other"));
  // The ref update moves velmora/x ahead: sent to main instead, it would move main.
  fake.SetBranch(kRepo, "scratch", head);
  ahead = fake.CommitFiles(kRepo, "scratch", {{"ahead.txt", "a\n"}});
  const std::string main_before = *fake.BranchHead(kRepo, "main");

  struct Case {
    const char* name;
    Route route;
    std::string location;
    bool followed;
    bool read = false;  // a read sent elsewhere is unreadable, a write's redirect GitHub's verdict
  } cases[] = {
      {"ref update to another reference", Route::UpdateRef, base + "/repos/acme/widgets/git/refs/heads/main", false},
      {"pull-request edit to another pull request", Route::UpdatePull,
       base + "/repos/acme/widgets/pulls/" + std::to_string(other_pr), false},
      {"blob into another repository", Route::CreateBlob, base + "/repos/acme/other/git/blobs", false},
      {"tree into another repository by id", Route::CreateTree, base + "/repositories/" + other_id + "/git/trees",
       false},
      {"owner in other letter case", Route::CreateBlob, base + "/repos/ACME/widgets/git/blobs", false},
      {"a query added", Route::CreateTree, base + "/repos/acme/widgets/git/trees?x=1", false},
      {"another port", Route::CreateBlob, "http://127.0.0.1:1/repos/acme/widgets/git/blobs", false},
      {"the same path", Route::CreateBlob, base + "/repos/acme/widgets/git/blobs", true},
      {"the repository by its id", Route::CreateTree, "/repositories/" + own_id + "/git/trees", true},
      {"a ref update by the repository's id", Route::UpdateRef,
       base + "/repositories/" + own_id + "/git/refs/heads/velmora/x", true},
      {"policy read to github.com", Route::GetContents, "https://github.com/acme/widgets/blob/main/README.md", false,
       true},
      {"ref read to another reference", Route::GetRef, base + "/repos/acme/widgets/git/ref/heads/velmora/x", false,
       true},
      {"ref read by the repository's id", Route::GetRef, base + "/repositories/" + own_id + "/git/ref/heads/main", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearFaults();
    fake.ClearCalls();
    fake.InjectFault(c.route, 1, answers::Redirect(c.read ? 301 : 307, c.location));
    Error err = CallOf(c.route);
    EXPECT_EQ(fake.CallCount(c.route), c.followed ? 2u : 1u);
    EXPECT_EQ(fake.BranchHead(kRepo, "main"), main_before);
    EXPECT_EQ(fake.Pull(kRepo, other_pr)->body, "theirs body");
    if (c.followed) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    const core::GitHubFailure* f = core::AsGitHubFailure(err);
    ASSERT_NE(f, nullptr) << err.Message();
    EXPECT_EQ(core::ReadGitHubImpact(err).verdict, !c.read) << err.Message();
    if (c.read) {
      EXPECT_EQ(AsGitHubError(err), nullptr) << "no answer of GitHub's: " << err.Message();
    } else {
      EXPECT_EQ(f->Status(), 307);
    }
  }
}

// The token is asked for the one repository the client works on: it reaches no
// other repository of the installation.
TEST_F(FailureAnswersTest, TheTokenIsForTheOneRepository) {
  fake.Install("acme/other", client->InstallationID());
  fake.SeedBranch("acme/other", "main", {{"other.txt", "o\n"}});
  Error err = CallOf(Route::GetRef);
  ASSERT_FALSE(err) << err.Message();
  const auto exchanges = fake.CallsTo(Route::CreateInstallationToken);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(exchanges[0].body), nlohmann::json::parse(R"({"repositories":["widgets"]})"));
  auto elsewhere = client->GetBranchRef(ctx, "acme", "other", "main");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 1u);
}

// The wait GitHub named on the token exchange reaches the call that needed the token.
TEST_F(FailureAnswersTest, TheTokenExchangesWaitReachesTheCall) {
  fake.InjectFaultNext(Route::CreateInstallationToken, answers::TooManyRequests(12));
  Error err = CallOf(Route::GetRef);
  ASSERT_TRUE(err);
  const core::GitHubImpactReading read = core::ReadGitHubImpact(err);
  EXPECT_FALSE(read.verdict);
  EXPECT_EQ(read.retry_after, seconds(12));
}

// Only the fields a caller uses are read from an answer, exactly as GitHub wrote
// them: escapes decoded, the last of duplicate keys, ids up to int64 and none past
// it, nested objects and arrays of entries, and answers short enough to sit inside
// a string's own storage (their fields must survive the answer being moved).
TEST_F(FailureAnswersTest, AnswersAreReadFieldByField) {
  fake.ClearFaults();
  fake.InjectFaultNext(Route::GetPull,
                       Fault{.status = 200,
                             .body = R"({"number":7,"state":"closed","number":9223372036854775807,)"
                                     R"("title":{"nested":[1,2,{"x":"y"}]},"body":"line\n\"q\" \u00e9 \ud83d\ude00",)"
                                     R"("head":{"ref":"velmora/a","sha":"abc"},"base":{"ref":"main"},)"
                                     R"("html_url":"https://h/p/1","url":"u","state":"open"})"});
  auto pr = client->GetPullRequest(ctx, "acme", "widgets", 1);
  ASSERT_TRUE(pr.has_value()) << pr.error().Message();
  EXPECT_EQ(pr->number, INT64_MAX);
  EXPECT_EQ(pr->state, "open");
  EXPECT_EQ(pr->body, "line\n\"q\" \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(pr->head_ref, "velmora/a");
  EXPECT_EQ(pr->head_sha, "abc");
  EXPECT_EQ(pr->base_ref, "main");
  EXPECT_EQ(pr->html_url, "https://h/p/1");

  // A number past int64, or one with a fraction, is no pull-request number.
  for (std::string_view number : {"9223372036854775808", "1.0", "1e2", "-18446744073709551617"}) {
    SCOPED_TRACE(number);
    fake.ClearFaults();
    fake.InjectFaultNext(Route::GetPull,
                         Fault{.status = 200, .body = fmt::format(R"({{"number":{},"state":"open"}})", number)});
    auto odd = client->GetPullRequest(ctx, "acme", "widgets", 1);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(core::ReadGitHubImpact(odd.error()).verdict, false) << odd.error().Message();
  }

  fake.ClearFaults();
  fake.InjectFaultNext(Route::GetRef, Fault{.status = 200, .body = R"({"object":{"sha":"s"}})"});
  auto ref = client->GetBranchRef(ctx, "acme", "widgets", "main");
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  EXPECT_EQ(ref->object_sha, "s");

  fake.ClearFaults();
  fake.InjectFaultNext(Route::ListPulls,
                       Fault{.status = 200,
                             .body = R"([{"number":3,"state":"open","head":{"ref":"a","sha":"s"},"base":{"ref":"m"}},)"
                                     R"({"number":4,"state":"closed","head":{"ref":"b","sha":"t"},"base":{"ref":"m"},)"
                                     R"("body":null}])"});
  auto list = client->ListPullRequests(ctx, "acme", "widgets", "open", "acme:x", "main");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].number, 3);
  EXPECT_EQ((*list)[0].head_ref, "a");
  EXPECT_EQ((*list)[1].number, 4);
  EXPECT_EQ((*list)[1].head_sha, "t");
  EXPECT_EQ((*list)[1].body, "");

  // GitHub's message and each of its errors, in either form, reach the error.
  fake.ClearFaults();
  fake.InjectFaultNext(Route::CreatePull,
                       Fault{.status = 422,
                             .body = R"({"message":"Validation Failed","errors":["plain",)"
                                     R"({"resource":"PullRequest","code":"custom","message":"A pull request exists"},)"
                                     R"({"resource":"PullRequest","field":"head","code":"invalid"},{"code":7}]})"});
  auto made = client->CreatePullRequest(ctx, "acme", "widgets", {"t", "velmora/x", "main", "b", true});
  ASSERT_FALSE(made.has_value());
  const GitHubError* g = AsGitHubError(made.error());
  ASSERT_NE(g, nullptr) << made.error().Message();
  EXPECT_EQ(g->GitHubStatus(), 422);
  EXPECT_EQ(g->Details(), (std::vector<std::string>{"plain", "A pull request exists", "PullRequest head invalid"}));
  EXPECT_EQ(g->GitHubMessage(), "Validation Failed");

  // A 2xx whose text is not JSON (invalid UTF-8 in a string, trailing bytes) is unreadable.
  for (std::string_view body : {"{\"object\":{\"sha\":\"\xff\"}}", R"({"object":{"sha":"s"}} x)", " "}) {
    SCOPED_TRACE(body);
    fake.ClearFaults();
    fake.InjectFaultNext(Route::GetRef, Fault{.status = 200, .body = std::string(body)});
    auto bad = client->GetBranchRef(ctx, "acme", "widgets", "main");
    ASSERT_FALSE(bad.has_value());
    const core::GitHubFailure* f = core::AsGitHubFailure(bad.error());
    ASSERT_NE(f, nullptr) << bad.error().Message();
    EXPECT_EQ(core::IsVerdict(f->Kind(), f->Status()), false) << bad.error().Message();
  }
}

}  // namespace
}  // namespace gw::github::failure_answers_test

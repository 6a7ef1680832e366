#include "core/github_failure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/answer_wait.hpp"
#include "core/materialization.hpp"

namespace gw::core {
namespace {

using E = GitHubEffect;
using K = GitHubFailureKind;
using S = GitHubStep;
using T = GitHubTransport;

TEST(GitHubFailure, ClassificationTable) {
  struct Case {
    const char* name;
    GitHubCallFacts facts;
    GitHubFailureClass want;
  } cases[] = {
      // Reads never have an effect, whatever became of them.
      {"read 404", {.step = S::kGetRef, .status = 404, .message = "Not Found"}, {E::kNone, K::kNotFound}},
      {"read 500", {.step = S::kGetPull, .status = 500}, {E::kNone, K::kOther}},
      {"read lost", {.step = S::kListPulls, .transport = T::kAnswerLost}, {E::kNone, K::kOther}},
      {"read stalled", {.step = S::kGetCommit, .transport = T::kStalled}, {E::kNone, K::kOther}},
      {"read rate limited", {.step = S::kGetContents, .status = 429}, {E::kNone, K::kRateLimited}},
      // A refusal is an answer: GitHub did not act.
      {"create ref taken",
       {.step = S::kCreateRef, .status = 422, .message = "Reference already exists"},
       {E::kNone, K::kNameTaken}},
      {"create ref other 422",
       {.step = S::kCreateRef, .status = 422, .message = "Object does not exist"},
       {E::kNone, K::kOther}},
      {"create pull exists (in errors)",
       {.step = S::kCreatePull,
        .status = 422,
        .message = "Validation Failed",
        .details = {"A pull request already exists for o:velmora/x."}},
       {E::kNone, K::kNameTaken}},
      // Right after the branch is made GitHub may not see it yet as the head.
      {"create pull no commits",
       {.step = S::kCreatePull,
        .status = 422,
        .message = "Validation Failed",
        .details = {"No commits between main and velmora/x"}},
       {E::kNone, K::kLagging}},
      {"create pull head invalid",
       {.step = S::kCreatePull, .status = 422, .message = "Validation Failed", .details = {"PullRequest head invalid"}},
       {E::kNone, K::kLagging}},
      {"create pull base invalid is GitHub's word",
       {.step = S::kCreatePull, .status = 422, .message = "Validation Failed", .details = {"PullRequest base invalid"}},
       {E::kNone, K::kOther}},
      {"head invalid elsewhere is no lag",
       {.step = S::kCreateRef, .status = 422, .message = "Validation Failed", .details = {"PullRequest head invalid"}},
       {E::kNone, K::kOther}},
      {"blob 422 'already exists' is no name",
       {.step = S::kCreateBlob, .status = 422, .message = "already exists"},
       {E::kNone, K::kOther}},
      {"update ref not fast forward",
       {.step = S::kUpdateRef, .status = 422, .message = "Update is not a fast forward"},
       {E::kNone, K::kConflict}},
      {"update ref 409", {.step = S::kUpdateRef, .status = 409}, {E::kNone, K::kConflict}},
      // Creating the branch, a 409 is neither a name taken nor a moved branch.
      {"create ref 409",
       {.step = S::kCreateRef, .status = 409, .message = "Git Repository is empty."},
       {E::kNone, K::kOther}},
      {"blob 409 is GitHub's state, no conflict",
       {.step = S::kCreateBlob, .status = 409, .message = "Git Repository is empty."},
       {E::kNone, K::kOther}},
      {"write 403 denied",
       {.step = S::kCreateRef, .status = 403, .message = "Resource not accessible by integration"},
       {E::kNone, K::kOther}},
      {"write 403 rate limit",
       {.step = S::kCreatePull, .status = 403, .message = "API rate limit exceeded for installation ID 1."},
       {E::kNone, K::kRateLimited}},
      {"write 403 secondary rate limit",
       {.step = S::kCreateBlob, .status = 403, .message = "You have exceeded a secondary rate limit."},
       {E::kNone, K::kRateLimited}},
      {"write 403 abuse detection",
       {.step = S::kCreateRef,
        .status = 403,
        .message = "You have triggered an abuse detection mechanism. Please wait a few minutes before you try again."},
       {E::kNone, K::kRateLimited}},
      // A limit GitHub states in its headers alone: the body may be lost or not JSON.
      {"write 403 remaining 0, no body",
       {.step = S::kCreateBlob, .status = 403, .rate_limit_remaining = "0", .rate_limit_reset = "1700000030"},
       {E::kNone, K::kRateLimited}},
      {"read 403 retry-after, no body",
       {.step = S::kGetRef, .status = 403, .retry_after = "60"},
       {E::kNone, K::kRateLimited}},
      {"403 remaining not 0 is a refusal",
       {.step = S::kCreateRef, .status = 403, .message = "Forbidden", .rate_limit_remaining = "4999"},
       {E::kNone, K::kOther}},
      {"write 429", {.step = S::kCreateCommit, .status = 429}, {E::kNone, K::kRateLimited}},
      // A redirect not followed: GitHub did not act on the request.
      {"write 307", {.step = S::kCreateRef, .status = 307}, {E::kNone, K::kOther}},
      {"write 404", {.step = S::kUpdatePull, .status = 404}, {E::kNone, K::kNotFound}},
      // A token exchange refused with 404 never reads as an absent object.
      {"token 404", {.step = S::kCreateInstallationToken, .status = 404}, {E::kNone, K::kOther}},
      // The request never left: nothing happened.
      {"write not sent", {.step = S::kCreatePull, .transport = T::kNotSent}, {E::kNone, K::kOther}},
      // A write that went out without a usable answer may have been applied.
      {"write 500", {.step = S::kCreatePull, .status = 500}, {E::kUnknown, K::kOther}},
      {"write 502", {.step = S::kUpdateRef, .status = 502}, {E::kUnknown, K::kOther}},
      {"write lost", {.step = S::kCreateRef, .transport = T::kAnswerLost}, {E::kUnknown, K::kOther}},
      {"write stalled", {.step = S::kUpdateRef, .transport = T::kStalled}, {E::kUnknown, K::kOther}},
      {"write cancelled", {.step = S::kCreateCheckRun, .transport = T::kCancelled}, {E::kUnknown, K::kOther}},
      {"write cut after 5xx head",
       {.step = S::kCreatePull, .transport = T::kAnswerLost, .status = 503},
       {E::kUnknown, K::kOther}},
      // The status line arrived and said what GitHub did, though the body did not.
      {"write cut after 201 head",
       {.step = S::kCreatePull, .transport = T::kAnswerLost, .status = 201},
       {E::kApplied, K::kOther}},
      {"write cut after 422 head",
       {.step = S::kCreateRef, .transport = T::kAnswerLost, .status = 422},
       {E::kNone, K::kOther}},
      {"write answered unreadably",
       {.step = S::kCreateBlob, .transport = T::kUnreadable, .status = 201},
       {E::kApplied, K::kOther}},
      {"read answered unreadably",
       {.step = S::kGetPull, .transport = T::kUnreadable, .status = 200},
       {E::kNone, K::kOther}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitHubFailureClass got = ClassifyGitHubCall(c.facts);
    EXPECT_EQ(ToText(got.effect), ToText(c.want.effect));
    EXPECT_EQ(ToText(got.kind), ToText(c.want.kind));
  }
}

// Whether a failure is GitHub's verdict comes from its kind's row, and for the
// kind the status decides, from the status.
TEST(GitHubFailure, VerdictByKindAndStatus) {
  struct Case {
    K kind;
    int status;
    bool verdict;
  } cases[] = {
      {K::kNameTaken, 422, false}, {K::kConflict, 422, true},     {K::kConflict, 0, true},
      {K::kNotFound, 404, true},   {K::kRateLimited, 403, false}, {K::kRateLimited, 429, false},
      {K::kLagging, 422, false},   {K::kOther, 403, true},        {K::kOther, 422, true},
      {K::kOther, 409, true},      {K::kOther, 307, true},        {K::kOther, 301, true},
      {K::kOther, 401, false},     {K::kOther, 408, false},       {K::kOther, 500, false},
      {K::kOther, 502, false},     {K::kOther, 0, false},         {K::kOther, 201, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ToText(c.kind)) + " " + std::to_string(c.status));
    EXPECT_EQ(IsVerdict(c.kind, c.status), c.verdict);
  }
}

// The wait GitHub named: Retry-After in seconds or as a date, else the reset of an
// exhausted limit; never negative, and none for anything else.
TEST(GitHubFailure, NamedWait) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    const char* name;
    std::string_view retry_after, remaining, reset;
    std::optional<seconds> want;
  } cases[] = {
      {"seconds", "7", "", "", seconds(7)},
      {"seconds with blanks", " 20 ", "", "", seconds(20)},
      {"zero", "0", "", "", seconds(0)},
      {"an HTTP date 30 s ahead", "Tue, 14 Nov 2023 22:13:50 GMT", "", "", seconds(30)},
      {"an HTTP date gone by", "Tue, 14 Nov 2023 22:00:00 GMT", "", "", seconds(0)},
      {"reset 30 s ahead once the limit is spent", "", "0", "1700000030", seconds(30)},
      {"reset gone by", "", "0", "1699999990", seconds(0)},
      {"Retry-After comes first", "5", "0", "1700000030", seconds(5)},
      {"an unreadable Retry-After falls back to the reset", "soon", "0", "1700000030", seconds(30)},
      {"a reset while calls remain is no wait", "", "12", "1700000030", std::nullopt},
      {"a reset without the remaining count", "", "", "1700000030", std::nullopt},
      {"negative", "-3", "", "", std::nullopt},
      {"a fraction", "1.5", "", "", std::nullopt},
      {"an unreadable reset", "", "0", "tomorrow", std::nullopt},
      {"nothing", "", "", "", std::nullopt},
      // Past the hour GitHub's limits reset in, the hour: never a short one.
      {"a date 40 s ahead", "Tue, 14 Nov 2023 22:14:00 GMT", "", "", seconds(40)},
      {"a day", "86400", "", "", seconds(3600)},
      {"ten digits", "9999999999", "", "", seconds(3600)},
      {"2^64 ns in seconds", "18446744074", "", "", seconds(3600)},
      {"too many digits to read", "99999999999999999999999999", "", "", seconds(3600)},
      {"a reset in 5138", "", "0", "99999999999", seconds(3600)},
      {"the year 9999", "Fri, 31 Dec 9999 23:59:59 GMT", "", "", seconds(3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GitHubNamedWait(c.retry_after, c.remaining, c.reset, now), c.want);
    // What the agent is told: the seconds left of the wait noted when it came.
    AnswerWait told;
    const auto at = AnswerWait::Clock::now();
    if (c.want) told.Note(*c.want, at);
    EXPECT_EQ(told.Left(at), c.want == seconds(0) ? std::nullopt : c.want);
  }
  // A wait noted from elsewhere is capped the same way before it is added to the
  // clock, where 2^64 ns would wrap to a second.
  AnswerWait huge;
  const auto at = AnswerWait::Clock::now();
  huge.Note(seconds(18'446'744'074), at);
  EXPECT_EQ(huge.Left(at), seconds(3600));
  // The classification carries it for a refusal, never for a success.
  GitHubCallFacts refused{.step = S::kCreatePull, .status = 429, .retry_after = "7", .now = now};
  EXPECT_EQ(ClassifyGitHubCall(refused).retry_after, seconds(7));
  GitHubCallFacts unreadable{
      .step = S::kCreateBlob, .transport = T::kUnreadable, .status = 201, .retry_after = "7", .now = now};
  EXPECT_EQ(ClassifyGitHubCall(unreadable).retry_after, std::nullopt);
}

// A rate limit that names no wait waits a minute; other refusals wait only when
// GitHub named a wait.
TEST(GitHubFailure, RateLimitWithoutANamedWaitWaitsAMinute) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    const char* name;
    GitHubCallFacts facts;
    std::optional<seconds> want;
  } cases[] = {
      {"429 without headers", {.status = 429}, seconds(60)},
      {"a secondary limit's 403", {.status = 403, .message = "You have exceeded a secondary rate limit"}, seconds(60)},
      {"abuse detection", {.status = 403, .message = "You have triggered an abuse detection mechanism."}, seconds(60)},
      {"a spent limit's reset",
       {.status = 403, .rate_limit_remaining = "0", .rate_limit_reset = "1700000030"},
       seconds(30)},
      {"a spent limit with an unreadable reset",
       {.status = 403, .rate_limit_remaining = "0", .rate_limit_reset = "x"},
       seconds(60)},
      {"429 naming none to wait", {.status = 429, .retry_after = "0"}, seconds(0)},
      {"a 403 that is no limit", {.status = 403, .message = "Resource not accessible by integration"}, std::nullopt},
      {"a 503", {.status = 503}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.facts.step = S::kCreateBlob;
    c.facts.now = now;
    EXPECT_EQ(ClassifyGitHubCall(c.facts).retry_after, c.want);
  }
}

// A row that leaves out a column a kind or step decides does not compile: the
// columns have no default. (A kind, step or effect added without a row at all is
// refused by MakeEnumTable; tests/core/rows_required.cmake shows both on the real
// header.)
template <typename Row, typename... Args>
concept RowFrom = requires(Args... args) {
  Row{args...};
};
using github_failure_detail::ImpactInfo;
using github_failure_detail::KindInfo;
using github_failure_detail::StepInfo;
static_assert(RowFrom<KindInfo, K, std::string_view, GitHubVerdict, bool>);
static_assert(!RowFrom<KindInfo, K, std::string_view>);
static_assert(!RowFrom<KindInfo, K, std::string_view, GitHubVerdict>);
static_assert(RowFrom<StepInfo, S, std::string_view, bool, bool, bool>);
static_assert(!RowFrom<StepInfo, S, std::string_view, bool, bool>);
static_assert(RowFrom<ImpactInfo, GitHubImpact, std::string_view, bool>);
static_assert(!RowFrom<ImpactInfo, GitHubImpact, std::string_view>);

// What the step table says must hang together: a read writes nothing and may
// always go again.
TEST(GitHubFailure, StepRowsHangTogether) {
  for (const auto& row : github_failure_detail::kSteps) {
    SCOPED_TRACE(std::string(row.text));
    if (row.read) {
      EXPECT_FALSE(row.writes_reference);
      EXPECT_TRUE(row.repeatable);
    }
  }
  EXPECT_TRUE(WritesReference(S::kCreatePull) && WritesReference(S::kUpdateRef));
  EXPECT_FALSE(WritesReference(S::kCreateCommit) || IsRepeatable(S::kCreateCheckRun));
}

TEST(GitHubFailure, NodeKeepsItsCauseTextAndIsFoundThroughWrapping) {
  Error cause = Error::New("POST /repos/o/r/git/refs: 422 Reference already exists");
  Error failure = NewGitHubFailure({.effect = E::kNone,
                                    .kind = K::kNameTaken,
                                    .step = S::kCreateRef,
                                    .status = 422,
                                    .github_message = "Reference already exists"},
                                   cause);
  EXPECT_EQ(failure.Message(), cause.Message());
  EXPECT_TRUE(failure.Is(cause));
  Error wrapped = Error::Wrap("create branch ref \"b\" at abc", failure);
  const GitHubFailure* f = AsGitHubFailure(wrapped);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Step(), S::kCreateRef);
  EXPECT_EQ(f->Kind(), K::kNameTaken);
  EXPECT_EQ(f->Status(), 422);
  EXPECT_EQ(f->GitHubMessage(), "Reference already exists");
  EXPECT_EQ(AsGitHubFailure(Error::New("target branch is required")), nullptr);
}

// What a failed attempt leaves on GitHub, read from the failed call and the
// progress on the chain: every road decides from this one reading.
TEST(GitHubFailure, ImpactReadingTable) {
  using I = GitHubImpact;
  using WS = WriteSetStage;
  struct Call {
    S step;
    E effect;
    K kind;
    int status;
  };
  struct Case {
    const char* name;
    std::optional<Call> call;  // none: no GitHub call failed
    GitHubProgress progress;
    I want;
    bool verdict;
  } cases[] = {
      {"refused before any call", std::nullopt, {}, I::kNothingMade, true},
      // Git objects that no reference reaches are nothing, however their call ended.
      {"blob 500", Call{S::kCreateBlob, E::kUnknown, K::kOther, 500}, {}, I::kNothingReachable, false},
      {"commit answered unreadably",
       Call{S::kCreateCommit, E::kApplied, K::kOther, 201},
       {},
       I::kNothingReachable,
       false},
      {"tree 422", Call{S::kCreateTree, E::kNone, K::kOther, 422}, {}, I::kNothingMade, true},
      // Reads make nothing; only GitHub's refusals are verdicts.
      {"read 500", Call{S::kGetRef, E::kNone, K::kOther, 500}, {}, I::kNothingMade, false},
      {"read lost", Call{S::kGetContents, E::kNone, K::kOther, 0}, {}, I::kNothingMade, false},
      {"read 429", Call{S::kGetContents, E::kNone, K::kRateLimited, 429}, {}, I::kNothingMade, false},
      {"read 403 secondary limit", Call{S::kGetPull, E::kNone, K::kRateLimited, 403}, {}, I::kNothingMade, false},
      {"read 401 expired token", Call{S::kGetRef, E::kNone, K::kOther, 401}, {}, I::kNothingMade, false},
      {"read 403 denied", Call{S::kGetRef, E::kNone, K::kOther, 403}, {}, I::kNothingMade, true},
      {"read 404", Call{S::kGetPull, E::kNone, K::kNotFound, 404}, {}, I::kNothingMade, true},
      {"token 500", Call{S::kCreateInstallationToken, E::kUnknown, K::kOther, 500}, {}, I::kNothingReachable, false},
      // A reference write without a usable answer may have been made; one answered
      // 2xx was made; one refused was not.
      {"branch 502", Call{S::kCreateRef, E::kUnknown, K::kOther, 502}, {}, I::kMayHaveBeenMade, false},
      {"branch lost", Call{S::kCreateRef, E::kUnknown, K::kOther, 0}, {}, I::kMayHaveBeenMade, false},
      {"branch name taken", Call{S::kCreateRef, E::kNone, K::kNameTaken, 422}, {}, I::kMayHaveBeenMade, false},
      {"branch 403 denied", Call{S::kCreateRef, E::kNone, K::kOther, 403}, {}, I::kNothingMade, true},
      // A verdict with nothing made: final, and the road asks for an operator.
      {"branch 409", Call{S::kCreateRef, E::kNone, K::kOther, 409}, {}, I::kNothingMade, true},
      {"branch 429", Call{S::kCreateRef, E::kNone, K::kRateLimited, 429}, {}, I::kNothingMade, false},
      {"pull cut after 201", Call{S::kCreatePull, E::kApplied, K::kOther, 201}, {}, I::kMade, false},
      {"ref update stalled", Call{S::kUpdateRef, E::kUnknown, K::kOther, 0}, {}, I::kMayHaveBeenMade, false},
      {"ref update refused: moved", Call{S::kUpdateRef, E::kNone, K::kConflict, 422}, {}, I::kNothingMade, true},
      // The progress names what was reached before the failed call.
      {"branch refused at the branch step",
       Call{S::kCreateRef, E::kNone, K::kOther, 403},
       {.stage = WS::kCreateBranch, .branch = "b"},
       I::kNothingMade,
       true},
      {"branch looked up and the look-up failed",
       Call{S::kGetRef, E::kNone, K::kOther, 500},
       {.stage = WS::kCreateBranch, .branch = "b"},
       I::kMayHaveBeenMade,
       false},
      {"no GitHub call failed at the branch step",
       std::nullopt,
       {.stage = WS::kCreateBranch},
       I::kMayHaveBeenMade,
       true},
      {"pull request refused once the branch exists",
       Call{S::kCreatePull, E::kNone, K::kOther, 422},
       {.stage = WS::kCreatePR, .branch = "b", .head = "h"},
       I::kMade,
       true},
      {"a pull request is known", Call{S::kGetPull, E::kNone, K::kOther, 500}, {.pr_number = 7}, I::kMade, false},
      // GitHub not yet seeing the branch just made as the head: no verdict.
      {"pull request head not yet seen",
       Call{S::kCreatePull, E::kNone, K::kLagging, 422},
       {.stage = WS::kCreatePR, .branch = "b", .head = "h"},
       I::kMade,
       false},
      {"redirect not followed on the branch write",
       Call{S::kCreateRef, E::kNone, K::kOther, 307},
       {.stage = WS::kCreateBranch, .branch = "b"},
       I::kNothingMade,
       true},
      {"pull request read answered unreadably",
       Call{S::kGetPull, E::kNone, K::kOther, 200},
       {.stage = WS::kCreatePR, .branch = "b", .pr_number = 4},
       I::kMade,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Error::New("failed");
    if (c.call) {
      err = Error::Wrap("step", NewGitHubFailure({.effect = c.call->effect,
                                                  .kind = c.call->kind,
                                                  .step = c.call->step,
                                                  .status = c.call->status,
                                                  .github_message = ""},
                                                 err));
    }
    if (c.progress != GitHubProgress{}) err = Error::Wrap("attempt", WithGitHubProgress(err, c.progress));
    const GitHubImpactReading r = ReadGitHubImpact(err);
    EXPECT_EQ(ToText(r.impact), ToText(c.want));
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.failure != nullptr, c.call.has_value());
    EXPECT_EQ(r.progress, c.progress);
    EXPECT_EQ(r.Conflict(), c.call && c.call->kind == K::kConflict);
  }
}

// A call never sent because its token could not be had carries the token
// exchange's verdict.
TEST(GitHubFailure, AnUnsentCallCarriesTheVerdictOfWhatStoppedIt) {
  for (const auto& [status, verdict] : {std::pair{403, true}, std::pair{503, false}}) {
    SCOPED_TRACE(status);
    const std::optional<std::chrono::seconds> wait =
        verdict ? std::nullopt : std::optional<std::chrono::seconds>(std::chrono::seconds(9));
    Error token = NewGitHubFailure({.effect = E::kNone,
                                    .kind = K::kOther,
                                    .step = S::kCreateInstallationToken,
                                    .status = status,
                                    .github_message = "",
                                    .retry_after = wait},
                                   Error::New("token refused"));
    Error unsent = NewGitHubFailure({.effect = E::kNone, .kind = K::kOther, .step = S::kGetContents}, token);
    const GitHubImpactReading r = ReadGitHubImpact(Error::Wrap("load policy", unsent));
    EXPECT_EQ(r.verdict, verdict);
    EXPECT_EQ(r.retry_after, wait);
    ASSERT_NE(r.failure, nullptr);
    EXPECT_EQ(r.failure->Step(), S::kGetContents);
  }
}

TEST(GitHubFailure, ProgressKeepsItsCauseText) {
  Error cause = Error::New("write_set materialization partially failed at create_pr: 422");
  Error err = WithGitHubProgress(cause, {.stage = WriteSetStage::kCreatePR, .branch = "b"});
  EXPECT_EQ(err.Message(), cause.Message());
  EXPECT_TRUE(err.Is(cause));
  // The newest progress on the chain is the one read.
  Error merged = WithGitHubProgress(err, {.stage = WriteSetStage::kCreatePR, .branch = "b", .pr_number = 3});
  ASSERT_NE(AsGitHubProgress(merged), nullptr);
  EXPECT_EQ(AsGitHubProgress(merged)->pr_number, 3);
  EXPECT_EQ(AsGitHubProgress(cause), nullptr);
}

// A check's findings ride on its error without hiding the failed call under them,
// and are found by their own type only.
TEST(GitHubFailure, FindingsKeepTheirCauseAndAreFoundByType) {
  Error cause = Error::New("GET /repos/o/r/pulls/3: 502 Bad Gateway");
  Error failure = NewGitHubFailure({.step = S::kGetPull, .status = 502}, cause);
  Error err = WithGitHubFindings(failure, MaterializationVerificationResult{.reason = "half", .branch_exists = true});
  EXPECT_EQ(err.Message(), cause.Message());
  EXPECT_TRUE(err.Is(cause));
  const auto* found = AsGitHubFindings<MaterializationVerificationResult>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->branch_exists);
  EXPECT_EQ(found->reason, "half");
  EXPECT_EQ(AsGitHubFindings<ParentPullRequestValidationResult>(err), nullptr);
  EXPECT_EQ(AsGitHubFindings<MaterializationVerificationResult>(failure), nullptr);
  const GitHubImpactReading read = ReadGitHubImpact(err);
  ASSERT_NE(read.failure, nullptr);
  EXPECT_EQ(read.failure->Step(), S::kGetPull);
  EXPECT_FALSE(read.verdict);
}

}  // namespace
}  // namespace gw::core

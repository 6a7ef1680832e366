#include "core/github_failure.hpp"

#include <gtest/gtest.h>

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
      {"create pull no commits",
       {.step = S::kCreatePull,
        .status = 422,
        .message = "Validation Failed",
        .details = {"No commits between main and velmora/x"}},
       {E::kNone, K::kOther}},
      {"blob 422 'already exists' is no name",
       {.step = S::kCreateBlob, .status = 422, .message = "already exists"},
       {E::kNone, K::kOther}},
      {"update ref not fast forward",
       {.step = S::kUpdateRef, .status = 422, .message = "Update is not a fast forward"},
       {E::kNone, K::kConflict}},
      {"update ref 409", {.step = S::kUpdateRef, .status = 409}, {E::kNone, K::kConflict}},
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
      {"write 429", {.step = S::kCreateCommit, .status = 429}, {E::kNone, K::kRateLimited}},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitHubFailureClass got = ClassifyGitHubCall(c.facts);
    EXPECT_EQ(ToText(got.effect), ToText(c.want.effect));
    EXPECT_EQ(ToText(got.kind), ToText(c.want.kind));
  }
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

}  // namespace
}  // namespace gw::core

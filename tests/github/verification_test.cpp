/*
 * Checks two read-only questions put to the GitHub adapter: whether an earlier pull request may
 * serve as the parent of a follow-up, and whether a materialized change still stands on GitHub as
 * it was written. The fixture first materializes a real change against the fake, and its helpers
 * build a request that passes. A test then spoils the request, the fake's state or a GitHub reply.
 * Refusals come back as results without an error, while malformed parent requests and failed
 * GitHub calls come back as errors, so the tests look at both halves of an answer.
 */
#include <gtest/gtest.h>

#include "core/gocompat.hpp"
#include "github/internal/single_write.hpp"
#include "github_status.hpp"
#include "support/port_answers.hpp"
#include "write_fixture.hpp"

namespace gw::github {
namespace {

using fakes::Fault;
using fakes::Route;
using testing::kRepo;

// Starts a test with one branch and one open pull request made by the adapter itself, so the
// ownership and evidence markers in the body are the ones it really writes, not a copy kept here.
class VerificationTest : public testing::WriteFixture {
 protected:
  // The base SetUp runs first because the adapter, the context and the fake are used right after
  // it. A failed materialization is fatal here, and googletest then skips the test body, so no
  // test runs with an empty ref.
  void SetUp() override {
    WriteFixture::SetUp();
    change = Change();
    auto r = adapter->MaterializeChange(ctx, change);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ref = *r;
    // Forgets the calls the materialization made. The exact route lists and call counts below then
    // cover only the check under test.
    fake.ClearCalls();
  }

  // A request that passes as it stands. The expected head goes out in upper case, so
  // ParentValidated also shows that letter case does not count as a changed head, while the
  // observed head is still compared with the commit as ref holds it.
  core::ParentPullRequestValidationRequest Parent() const {
    return {std::string(kRepo), ref.pull_request_number, gocompat::ToUpper(ref.commit_sha)};
  }

  // A request that passes as it stands, built from what the materialization returned. Tests take a
  // fresh one and alter a field, so one spoiled request does not leak into the next.
  core::MaterializationVerificationRequest Verify() const {
    core::MaterializationVerificationRequest r;
    r.operation = "write";
    r.target_repo = std::string(kRepo);
    r.target_branch = "main";
    r.branch_name = ref.branch_name;
    r.expected_head_commit = ref.commit_sha;
    r.pull_request_number = ref.pull_request_number;
    // Deliberately not the real URL: verification must still succeed, and MaterializationVerified
    // expects the real one in the result, so the request's value is not echoed back.
    r.pull_request_url = "ignored";
    // Both hashes come from the evidence of the change that was written, which is why the fixture
    // keeps the change and not just the ref.
    r.requested_effect_hash = change.evidence.requested_effect_hash;
    r.artifact_binding_hash = change.evidence.integrity_hash;
    return r;
  }

  core::AdmittedChange change;
  core::MaterializationRef ref;
};

// ---- the parent pull request of a follow-up ----

TEST_F(VerificationTest, ParentValidated) {
  auto answer = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, Parent()));
  ASSERT_FALSE(answer.error) << answer.error.Message();
  const auto* r = &answer.result;
  EXPECT_TRUE(r->validated) << r->reason;
  EXPECT_TRUE(r->pull_request_exists);
  EXPECT_TRUE(r->pull_request_open);
  EXPECT_TRUE(r->branch_exists);
  EXPECT_TRUE(r->gateway_owned);
  EXPECT_EQ(r->pull_request_number, ref.pull_request_number);
  EXPECT_EQ(r->pull_request_url, ref.pull_request_url);
  EXPECT_EQ(r->head_branch, ref.branch_name);
  EXPECT_EQ(r->base_branch, "main");
  EXPECT_EQ(r->observed_head_commit, ref.commit_sha);
  EXPECT_EQ(r->reason, "");
  EXPECT_EQ(Routes(), (std::vector<Route>{Route::GetInstallation, Route::CreateInstallationToken, Route::GetPull,
                                          Route::GetRef}));
}

// Each refusal is an answer with a reason and no error.
TEST_F(VerificationTest, ParentRefusals) {
  struct Case {
    std::string name;
    std::function<void(core::ParentPullRequestValidationRequest&)> setup;
    std::string reason;
    bool exists;
  };
  // A real commit that is not the pull request's head. It is well formed, so the request passes
  // the format check and fails on the comparison.
  const std::string other = fake.CommitFiles(kRepo, "main", {{"z", "z"}});
  fake.ClearCalls();
  // The order matters: the fake is not reset between cases, so its edits pile up. The branch is
  // deleted while the body still lacks the markers, and the missing branch is the reason given;
  // the pull request is then closed with both faults in place, and being closed is the reason. So
  // the open state is checked before the branch, and the branch before ownership. A new case that
  // edits the fake has to fit this order.
  const std::vector<Case> cases = {
      {"missing", [](auto& r) { r.parent_pr_number = 99; }, "parent pull request #99 was not found in acme/widgets",
       false},
      {"head moved", [&](auto& r) { r.expected_head_commit = other; },
       "parent pull request head changed since expected commit \"" + other + "\"; current head is \"" + ref.commit_sha +
           "\"",
       true},
      {"not owned", [&](auto&) { fake.SetPullBody(kRepo, ref.pull_request_number, "Velmora was here"); },
       "parent pull request is not verifiably owned by Velmora using existing PR body markers", true},
      {"branch deleted", [&](auto&) { fake.DeleteBranch(kRepo, ref.branch_name); },
       "parent pull request head branch \"" + ref.branch_name + "\" is missing", true},
      {"closed", [&](auto&) { fake.SetPullState(kRepo, ref.pull_request_number, "closed"); },
       "parent pull request is not open", true},
  };
  for (const auto& c : cases) {
    auto req = Parent();
    c.setup(req);
    auto answer = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, req));
    ASSERT_FALSE(answer.error) << c.name << ": " << answer.error.Message();
    const auto* r = &answer.result;
    EXPECT_FALSE(r->validated) << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
    EXPECT_EQ(r->pull_request_exists, c.exists) << c.name;
    // The number is the requested one even when nothing was found, as with 99 in the first case.
    EXPECT_EQ(r->pull_request_number, req.parent_pr_number) << c.name;
  }
}

// The branch still exists in the fake here. A false branch_exists after an early stop therefore
// means it was not looked up, not that it is gone.
TEST_F(VerificationTest, ParentClosedStopsBeforeTheBranchRead) {
  fake.SetPullState(kRepo, ref.pull_request_number, "closed");
  auto answer = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, Parent()));
  ASSERT_FALSE(answer.error);
  const auto* r = &answer.result;
  EXPECT_FALSE(r->validated);
  EXPECT_FALSE(r->pull_request_open);
  EXPECT_FALSE(r->branch_exists);
  EXPECT_EQ(fake.CallCount(Route::GetRef), 0u);
}

TEST_F(VerificationTest, ParentErrors) {
  auto req = Parent();
  req.parent_pr_number = 0;
  auto zero = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, req));
  ASSERT_TRUE(zero.error);
  EXPECT_EQ(zero.error.Message(), "parent pull request number must be positive");
  // The result comes back with the error: the requested number and the cause.
  EXPECT_EQ(zero.result.pull_request_number, 0);
  EXPECT_EQ(zero.result.reason, "parent pull request number must be positive");
  // A negative number is echoed as it came, not clamped to zero.
  req.parent_pr_number = -3;
  EXPECT_EQ(gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, req))
                .result.pull_request_number,
            -3);

  req = Parent();
  req.expected_head_commit = "abc";
  auto bad_head = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, req));
  ASSERT_TRUE(bad_head.error);
  EXPECT_EQ(bad_head.error.Message(), "invalid intent: expected_parent_head_commit must be exactly 40 hex characters");
  // A blank head counts as absent and gets the "required" message, not the one about 40 hex
  // characters.
  req.expected_head_commit = " ";
  EXPECT_EQ(gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, req)).error.Message(),
            "invalid intent: expected_parent_head_commit is required");

  req = Parent();
  req.target_repo = "acme/widgets/x";
  EXPECT_EQ(gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, req)).error.Message(),
            "target repo must use owner/repo format: \"acme/widgets/x\"");
  // Covers the five requests above: bad numbers, heads and repository name are all refused before
  // any call, even the installation lookup.
  EXPECT_EQ(fake.TotalCalls(), 0u);

  fake.InjectFaultNext(Route::GetPull, Fault{500, R"({"message":"Server Error"})"});
  auto pull = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, Parent()));
  ASSERT_TRUE(pull.error);
  // The reason names the step; the error is GitHub's own.
  EXPECT_EQ(pull.result.reason, "validate parent pull request: GET /repos/acme/widgets/pulls/" +
                                    std::to_string(ref.pull_request_number) + ": 500 Server Error");
  EXPECT_EQ(pull.error.Message(),
            "GET /repos/acme/widgets/pulls/" + std::to_string(ref.pull_request_number) + ": 500 Server Error");
  EXPECT_TRUE(IsGitHubStatus(pull.error, 500));
  ExpectNoCredentials(pull.result.reason);

  // The pull request read succeeds this time and only the branch read after it fails, so the
  // result is partly filled.
  fake.InjectFaultNext(Route::GetRef, Fault{403, R"({"message":"Forbidden"})"});
  auto branch = gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, Parent()));
  ASSERT_TRUE(branch.error);
  EXPECT_EQ(branch.result.reason, "validate parent pull request head branch: GET /repos/acme/widgets/git/ref/heads/" +
                                      ref.branch_name + ": 403 Forbidden");
  EXPECT_TRUE(IsGitHubStatus(branch.error, 403));
  // What was seen before the failure comes back with it.
  EXPECT_TRUE(branch.result.pull_request_exists);
  EXPECT_TRUE(branch.result.pull_request_open);
  EXPECT_EQ(branch.result.head_branch, ref.branch_name);
  EXPECT_EQ(branch.result.pull_request_number, ref.pull_request_number);
}

// ---- after a materialization ----

TEST_F(VerificationTest, MaterializationVerified) {
  auto answer = gw::testing::VerificationAnswer::From(adapter->VerifyMaterialization(ctx, Verify()));
  ASSERT_FALSE(answer.error) << answer.error.Message();
  const auto* r = &answer.result;
  EXPECT_TRUE(r->verified) << r->reason;
  EXPECT_EQ(r->status.Text(), "completed");
  EXPECT_EQ(r->failure_stage, "");
  EXPECT_EQ(r->reason, "");
  EXPECT_TRUE(r->branch_exists && r->pull_request_exists && r->pull_request_open);
  EXPECT_TRUE(r->gateway_owned && r->evidence_present);
  EXPECT_EQ(r->observed_branch_head, ref.commit_sha);
  EXPECT_EQ(r->pull_request_url, ref.pull_request_url);
  EXPECT_EQ(r->pull_request_head, ref.branch_name);
  EXPECT_EQ(r->pull_request_base, "main");
  // The branch is read before the pull request, the reverse of the parent check. The call counts
  // in MaterializationFindings rest on this order.
  EXPECT_EQ(Routes(), (std::vector<Route>{Route::GetInstallation, Route::CreateInstallationToken, Route::GetRef,
                                          Route::GetPull}));
}

TEST_F(VerificationTest, MaterializationFindings) {
  struct Case {
    std::string name;
    // May alter the request, the fake, or both.
    std::function<void(core::MaterializationVerificationRequest&)> setup;
    std::string status;
    std::string reason;
    // 0 means refused on format alone; 3 is installation, token and branch, stopping before the
    // pull request; 4 includes the pull request read.
    size_t calls;  // GitHub calls made
  };
  const std::string moved = fake.CommitFiles(kRepo, "main", {{"q", "q"}});
  fake.ClearCalls();
  // As with the parent refusals, edits to the fake last into later cases. The closed pull request
  // still has the body without markers, yet "not open" is the reason, so that check comes before
  // the evidence. The deleted branch must come last, since without it no case would get as far as
  // the pull request. The body without markers still names Velmora and the operation, which is not
  // enough to count as evidence.
  const std::vector<Case> cases = {
      {"bad branch name", [](auto& r) { r.branch_name = "bad..name"; }, "branch_integrity_mismatch",
       "materialized branch name is invalid: ", 0},
      {"bad head", [](auto& r) { r.expected_head_commit = "xyz"; }, "branch_integrity_mismatch",
       "expected materialized head commit is invalid: invalid intent: snapshot_hash must be exactly 40 hex characters",
       0},
      {"bad target", [](auto& r) { r.target_branch = " "; }, "branch_integrity_mismatch",
       "target branch is invalid: ", 0},
      {"no number", [](auto& r) { r.pull_request_number = 0; }, "partial_error",
       "pull request number is required for post-materialization verification", 0},
      {"head mismatch", [&](auto& r) { r.expected_head_commit = moved; }, "branch_integrity_mismatch",
       "materialized branch head mismatch: expected \"" + moved + "\", observed \"" + ref.commit_sha + "\"", 3},
      {"missing pull request", [](auto& r) { r.pull_request_number = 77; }, "partial_error",
       "materialized pull request is missing", 4},
      {"base mismatch",
       [&](auto& r) {
         // The branch named as target exists, so the mismatch can only come from comparing it with
         // the pull request's own base.
         fake.SetBranch(kRepo, "develop", head);
         r.target_branch = "develop";
       },
       "branch_integrity_mismatch", "materialized pull request base mismatch: expected \"develop\", observed \"main\"",
       4},
      {"head branch mismatch",
       [&](auto& r) {
         // The copy points at the expected commit, so the branch head check passes and the pull
         // request's head name is what fails.
         fake.SetBranch(kRepo, "velmora/copy", ref.commit_sha);
         r.branch_name = "velmora/copy";
       },
       "branch_integrity_mismatch",
       "materialized pull request head mismatch: expected \"velmora/copy\", observed \"" + ref.branch_name + "\"", 4},
      {"guard result gone", [&](auto&) { fake.SetPullBody(kRepo, ref.pull_request_number, "Velmora notes `write`"); },
       "evidence_missing", "materialized pull request is missing verifiable Velmora evidence markers", 4},
      {"merged", [&](auto&) { fake.SetPullState(kRepo, ref.pull_request_number, "closed"); },
       "branch_integrity_mismatch", "materialized pull request is not open", 4},
      {"branch deleted", [&](auto&) { fake.DeleteBranch(kRepo, ref.branch_name); }, "branch_integrity_mismatch",
       "materialized branch is missing", 3},
  };
  for (const auto& c : cases) {
    // Cleared per case, because the expected count is for one verification.
    fake.ClearCalls();
    auto req = Verify();
    c.setup(req);
    auto answer = gw::testing::VerificationAnswer::From(adapter->VerifyMaterialization(ctx, req));
    ASSERT_FALSE(answer.error) << c.name << ": " << answer.error.Message();
    const auto* r = &answer.result;
    EXPECT_FALSE(r->verified) << c.name;
    EXPECT_EQ(r->status.Text(), c.status) << c.name;
    EXPECT_EQ(r->failure_stage, c.status) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves open the detail that follows texts such as "target branch is invalid: ".
    EXPECT_EQ(r->reason.rfind(c.reason, 0), 0u) << c.name << ": " << r->reason;
    EXPECT_EQ(fake.TotalCalls(), c.calls) << c.name;
  }
}

// A failed read decides nothing about the change, so the status stays "verification_required"
// instead of one of the findings above.
TEST_F(VerificationTest, MaterializationErrorsKeepVerificationRequired) {
  fake.InjectFaultNext(Route::GetRef, Fault{500, R"({"message":"Server Error"})"});
  auto ref_err = gw::testing::VerificationAnswer::From(adapter->VerifyMaterialization(ctx, Verify()));
  ASSERT_TRUE(ref_err.error);
  EXPECT_EQ(ref_err.result.reason, "verify materialized branch head: GET /repos/acme/widgets/git/ref/heads/" +
                                       ref.branch_name + ": 500 Server Error");
  EXPECT_EQ(ref_err.result.status.Text(), "verification_required");
  EXPECT_EQ(ref_err.result.failure_stage, "verification_required");
  EXPECT_TRUE(IsGitHubStatus(ref_err.error, 500));
  ExpectNoCredentials(ref_err.result.reason);

  fake.InjectFaultNext(Route::GetPull, Fault{502, R"({"message":"Bad Gateway"})"});
  auto pull_err = gw::testing::VerificationAnswer::From(adapter->VerifyMaterialization(ctx, Verify()));
  ASSERT_TRUE(pull_err.error);
  EXPECT_EQ(pull_err.result.reason, "verify materialized pull request: GET /repos/acme/widgets/pulls/" +
                                        std::to_string(ref.pull_request_number) + ": 502 Bad Gateway");
  EXPECT_TRUE(pull_err.result.branch_exists);  // seen before the pull request failed

  auto req = Verify();
  req.target_repo = "nope";
  EXPECT_EQ(gw::testing::VerificationAnswer::From(adapter->VerifyMaterialization(ctx, req)).error.Message(),
            "target repo must use owner/repo format: \"nope\"");

  // Comes last, since both checks fail from here on. Each looks up the installation itself, so the
  // earlier successful calls do not hide the removal.
  fake.Uninstall(kRepo);
  EXPECT_EQ(gw::testing::VerificationAnswer::From(adapter->VerifyMaterialization(ctx, Verify())).error.Message(),
            "github app is not installed on acme/widgets");
  EXPECT_EQ(
      gw::testing::ParentValidationAnswer::From(adapter->ValidateParentPullRequest(ctx, Parent())).error.Message(),
      "github app is not installed on acme/widgets");
}

}  // namespace
}  // namespace gw::github

/*
 * Tests how a check of a materialization against GitHub is answered and how a failed check becomes
 * evidence. A request goes through VerifyMaterializationWith to a writer in memory, whose scripted
 * answer or error comes back as a Result with blank findings filled in. Confirmed, FindingsOf and
 * VerificationCouldNotLook each read that Result in their own way. The evidence builders then
 * merge the findings and the error text into evidence gathered earlier, and they also accept raw
 * findings that never went through the defaults.
 */
#include <gtest/gtest.h>

#include "app/internal/verification.hpp"
#include "core/github_failure.hpp"
#include "core/outcome_enums.hpp"
#include "core/record_status.hpp"
#include "support/memory_ports.hpp"

namespace gw::app {
namespace {

using core::MaterializationVerificationResult;

// The values are positional, so their order must follow the struct's fields. They all differ, so
// the equality check on the recorded request would notice two swapped fields.
const core::MaterializationVerificationRequest kRequest{"write",
                                                        "acme/widgets",
                                                        "main",
                                                        "velmora/x",
                                                        "0123456789abcdef0123456789abcdef01234567",
                                                        3,
                                                        "https://github.test/pull/3",
                                                        "effect",
                                                        "binding"};

// Blank findings are filled in a chain. A blank status becomes verification_required, a blank
// stage takes the resulting status, and a blank reason takes the error's text or, without an
// error, the general sentence. So evidence_missing alone yields stage evidence_missing, while a
// given create_pr stays. A verified answer goes the other way: its status becomes completed even
// though pr_created was sent, its stage stays blank and its reason is kept.
TEST(VerifyMaterialization, FillsDefaults) {
  struct Case {
    std::string name;
    // A default Error() means the check itself ran without failing.
    Error err;
    MaterializationVerificationResult answer;
    bool confirmed;
    std::string status, stage, reason;
    // True only when the Result holds an error. A check that ran and said "not verified" is still
    // a value, so this differs from !confirmed.
    bool has_error;
  } cases[] = {
      {"verified",
       Error(),
       {.verified = true, .status = core::MaterializationStatusValue::FromText("pr_created"), .reason = "kept"},
       true,
       "completed",
       "",
       "kept",
       false},
      {"not verified, nothing said",
       Error(),
       {.verified = false},
       false,
       "verification_required",
       "verification_required",
       "post-materialization verification did not prove required GitHub invariants",
       false},
      {"not verified, status only",
       Error(),
       {.verified = false, .status = core::MaterializationStatusValue::FromText("evidence_missing")},
       false,
       "evidence_missing",
       "evidence_missing",
       "post-materialization verification did not prove required GitHub invariants",
       false},
      {"not verified, all said",
       Error(),
       {.verified = false,
        .status = core::MaterializationStatusValue::FromText("partial_error"),
        .failure_stage = "create_pr",
        .reason = "half"},
       false,
       "partial_error",
       "create_pr",
       "half",
       false},
      {"error",
       Error::New("github 502"),
       {},
       false,
       "verification_required",
       "verification_required",
       "github 502",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case keeps its recorded calls at one; a shared one would make the size
    // check below fail from the second case on.
    testing::MemoryWriter w;
    w.verification = c.answer;
    w.verify_err = c.err;
    auto v = VerifyMaterializationWith(Context::Background(), &w, kRequest);
    EXPECT_EQ(Confirmed(v), c.confirmed);
    // FindingsOf reads findings from a value and from an error alike, so the same expectations
    // serve the "error" case too.
    const MaterializationVerificationResult found = core::FindingsOf(v);
    EXPECT_EQ(found.status.Text(), c.status);
    EXPECT_EQ(found.failure_stage, c.stage);
    EXPECT_EQ(found.reason, c.reason);
    EXPECT_EQ(!v.has_value(), c.has_error);
    // Must stop the test on a mismatch, because the next line indexes the first recorded call.
    ASSERT_EQ(w.Verifications().size(), 1u);
    EXPECT_EQ(w.Verifications()[0], kRequest);  // passed on unchanged
  }
}

// A failed check answers its findings on the error, defaults filled in, and GitHub's
// failure under them still says whether a repeat should look again.
TEST(VerifyMaterialization, FailureKeepsFindingsAndGitHubsVerdict) {
  // The two cases differ only in the HTTP status. A 502 leaves the state of the pull request
  // unknown, so looking again may help; a 403 is an answer from GitHub, so it does not count as
  // having been unable to look.
  struct Case {
    std::string name;
    int status;
    bool could_not_look;
  } cases[] = {{"no verdict", 502, true}, {"verdict", 403, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by shared_ptr because VerificationCouldNotLook is given the shared writer, while
    // VerifyMaterializationWith takes a plain pointer to it.
    auto w = std::make_shared<testing::MemoryWriter>();
    w->verify_err = core::NewGitHubFailure(
        {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kGetPull, c.status},
        Error::New("GET pull: failed"));
    // These findings travel with the error. Status and reason are left blank on purpose, so the
    // checks below can tell filled-in values from kept ones.
    w->verify_err_result = {.failure_stage = "read_pull", .observed_branch_head = "abc"};
    auto v = VerifyMaterializationWith(Context::Background(), w.get(), kRequest);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "GET pull: failed");
    const MaterializationVerificationResult found = core::FindingsOf(v);
    EXPECT_EQ(found.observed_branch_head, "abc");
    EXPECT_EQ(found.failure_stage, "read_pull");
    // The default status does not borrow from the stage: read_pull is kept as the stage while the
    // status still becomes verification_required.
    EXPECT_EQ(found.status, core::MaterializationStatus::kVerificationRequired);
    EXPECT_EQ(found.reason, "GET pull: failed");
    EXPECT_EQ(VerificationCouldNotLook(Context::Background(), v, w), c.could_not_look);
  }
}

// A verifier can be missing in two ways: there is no writer at all, or the writer is a
// TargetWriter that cannot verify. Both must give the same ordinary error with full findings, so
// callers need no special case for null.
TEST(VerifyMaterialization, MissingVerifierFails) {
  testing::MemoryBasicWriter no_verifier;
  // The casts give both list elements one type; without them the loop could not deduce what it
  // iterates over.
  for (ports::TargetWriter* w :
       {static_cast<ports::TargetWriter*>(nullptr), static_cast<ports::TargetWriter*>(&no_verifier)}) {
    auto v = VerifyMaterializationWith(Context::Background(), w, kRequest);
    EXPECT_FALSE(Confirmed(v));
    ASSERT_FALSE(v.has_value());
    const MaterializationVerificationResult found = core::FindingsOf(v);
    EXPECT_EQ(found.status.Text(), "verification_required");
    EXPECT_EQ(found.failure_stage, "verification_required");
    EXPECT_EQ(found.reason, "materialization verifier is not configured");
    EXPECT_EQ(v.error().Message(), "materialization verifier is not configured");
    // The reason in v is already the error's own text, so joining the two again would print the
    // sentence twice.
    auto e = MaterializationVerificationFailureEvidence(v, {});
    EXPECT_EQ(e.reason, "materialization verifier is not configured");  // not repeated
  }
}

// Confirmation needs two things at once: the Result holds a value, and that value says verified.
// The four lines cover the combinations, including an error that carries no findings.
TEST(VerifyMaterialization, ConfirmedNeedsAnAnswerThatSaysVerified) {
  using Answer = Result<MaterializationVerificationResult>;
  EXPECT_TRUE(Confirmed(Answer(MaterializationVerificationResult{.verified = true})));
  EXPECT_FALSE(Confirmed(Answer(MaterializationVerificationResult{.verified = false})));
  // A failure is never a confirmation, even with findings that say verified.
  EXPECT_FALSE(Confirmed(Answer(Fail(
      core::WithGitHubFindings(Error::New("late failure"), MaterializationVerificationResult{.verified = true})))));
  EXPECT_FALSE(Confirmed(Answer(Fail(Error::New("late failure")))));
}

// The findings' own reason, or the general sentence if blank, comes first, and the error's text is
// appended after a colon unless it is already in there. "no marker" with timeout gives "no marker:
// timeout", while "lookup failed: timeout" stays as it is. A status that is not a known failure
// status, such as completed or Partial_Error, is replaced by verification_required, and a blank
// stage then follows the status. Only the integrity mismatch is a Conflict here.
TEST(VerificationFailureEvidence, DecisionStageReasonAndStatus) {
  struct Case {
    std::string name;
    Error err;
    MaterializationVerificationResult result;
    std::string decision, stage, reason, status;
  } cases[] = {
      {"error and empty result",
       Error::New("boom"),
       {},
       "Error",
       "verification_required",
       "post-materialization verification did not prove required GitHub invariants: boom",
       "verification_required"},
      {"mismatch without stage",
       Error(),
       {.status = core::MaterializationStatusValue::FromText("branch_integrity_mismatch")},
       "Conflict",
       "branch_integrity_mismatch",
       "post-materialization verification did not prove required GitHub invariants",
       "branch_integrity_mismatch"},
      {"completed is not a failure status",
       Error(),
       {.status = core::MaterializationStatusValue::FromText("completed")},
       "Error",
       "verification_required",
       "post-materialization verification did not prove required GitHub invariants",
       "verification_required"},
      {"comparison is exact",
       Error(),
       {.status = core::MaterializationStatusValue::FromText("Partial_Error")},
       "Error",
       "verification_required",
       "post-materialization verification did not prove required GitHub invariants",
       "verification_required"},
      {"stage kept",
       Error(),
       {.status = core::MaterializationStatusValue::FromText("partial_error"), .failure_stage = "create_pr"},
       "Error",
       "create_pr",
       "post-materialization verification did not prove required GitHub invariants",
       "partial_error"},
      {"reason and other error",
       Error::New("timeout"),
       {.status = core::MaterializationStatusValue::FromText("evidence_missing"), .reason = "no marker"},
       "Error",
       "evidence_missing",
       "no marker: timeout",
       "evidence_missing"},
      {"reason holds the error",
       Error::New("timeout"),
       {.reason = "lookup failed: timeout"},
       "Error",
       "verification_required",
       "lookup failed: timeout",
       "verification_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Evidence from before the check. The findings in the table name no pull request, so number 9
    // and its URL must come through untouched.
    core::EvidenceResult before;
    before.pull_request_number = 9;
    before.pr_url = "https://github.test/pull/9";
    // The error and findings go in raw here, so the builder has to apply its own defaults. That is
    // why "boom" follows the general sentence instead of replacing it.
    auto e = MaterializationVerificationFailureEvidence(c.err, before, c.result);
    EXPECT_EQ(e.decision.Text(), c.decision);
    EXPECT_EQ(e.reject_stage.Text(), c.stage);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.request_status.Text(), c.status);
    EXPECT_EQ(e.next_action.Text(), "stop_and_surface_to_operator");
    // Compared with a set optional, because an explicit false is not the same as having no answer.
    EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
    EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(true));
    EXPECT_EQ(e.pull_request_number, 9);
    EXPECT_EQ(e.pr_url, "https://github.test/pull/9");
  }
}

// The verifier's own answer (not a bare error) reaches the evidence through the
// defaults: an error-only answer gives its text once.
TEST(VerificationFailureEvidence, VerifierErrorIsNotRepeated) {
  // The counterpart of the "boom" case: here the defaults have already made the error's text the
  // reason, so the general sentence does not appear at all.
  testing::MemoryWriter w;
  w.verify_err = Error::New("github 502");
  auto e =
      MaterializationVerificationFailureEvidence(VerifyMaterializationWith(Context::Background(), &w, kRequest), {});
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kVerificationRequired);
  EXPECT_EQ(e.reason, "github 502");
}

// What the check observed replaces the earlier facts field by field, and a field it did not
// observe keeps its earlier value. No URL or target branch was observed, so old-url and main
// remain.
TEST(FollowUpVerificationFailureEvidence, CarriesObservedParentFacts) {
  core::EvidenceResult before;
  before.pull_request_number = 5;
  before.pr_url = "old-url";
  before.created_branch = "old-head";
  before.target_branch = "main";
  before.head_sha = "old-sha";
  // The names do not line up with the evidence: observed_branch_head ends up in head_sha, and
  // pull_request_head in created_branch. The spaces around new-sha must be trimmed on the way.
  MaterializationVerificationResult observed{
      .status = core::MaterializationStatusValue::FromText("branch_integrity_mismatch"),
      .observed_branch_head = " new-sha ",
      .pull_request_number = 6,
      .pull_request_head = "new-head"};
  auto e = FollowUpMaterializationVerificationFailureEvidence(Error(), before, observed);
  EXPECT_EQ(e.pull_request_number, 6);
  EXPECT_EQ(e.pr_url, "old-url");
  EXPECT_EQ(e.created_branch, "new-head");
  EXPECT_EQ(e.target_branch, "main");
  EXPECT_EQ(e.head_sha, "new-sha");
  // The conflict comes from the observed status alone, since no error was passed in.
  EXPECT_EQ(e.decision, core::Decision::kConflict);
  EXPECT_EQ(e.request_status, core::RequestStatus::kBranchIntegrityMismatch);
}

}  // namespace
}  // namespace gw::app

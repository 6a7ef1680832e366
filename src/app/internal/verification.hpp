#pragma once
// Confirmation on GitHub of what the service made: the branch at the expected head,
// the open pull request on that branch and the service's own markers. The checks run
// in the GitHub adapter; this side fills in defaults and turns a failed confirmation
// into evidence.

#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/github_failure.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

inline constexpr std::string_view kVerificationDidNotProveInvariants =
    "post-materialization verification did not prove required GitHub invariants";
inline constexpr std::string_view kVerifierNotConfigured = "materialization verifier is not configured";

// A check's answer as the pipelines read it: the findings (from the answer, or those
// a failed check carried on its error's chain) and the error when GitHub could not
// be asked.
template <class Findings>
struct CheckReading {
  Findings result;
  Error error;  // null when the check could look

  static CheckReading Of(Result<Findings> answer) {
    if (answer) return {std::move(*answer), Error()};
    CheckReading r{{}, std::move(answer).error()};
    if (const Findings* found = core::AsGitHubFindings<Findings>(r.error)) r.result = *found;
    return r;
  }
};

// A verification as the pipelines read it.
struct MaterializationVerification : CheckReading<core::MaterializationVerificationResult> {
  // The only test of success: no error and verified. A result that says verified
  // next to an error, or no error next to an unverified result, is a failure.
  bool Confirmed() const { return !error && result.verified; }

  static MaterializationVerification Of(Result<core::MaterializationVerificationResult> answer) {
    return {CheckReading::Of(std::move(answer))};
  }
};

using ParentPullRequestValidation = CheckReading<core::ParentPullRequestValidationResult>;

// Asks the writer's verifier, when it has one; a missing verifier is a failure.
MaterializationVerification VerifyMaterializationWith(const Context& ctx, ports::TargetWriter* writer,
                                                      const core::MaterializationVerificationRequest& request);

// A verification status as evidence carries it: "branch_integrity_mismatch",
// "partial_error", "evidence_missing" or "verification_required" (every other value,
// "completed" and empty included). Exact comparison.
// Whether a verification that did not confirm proved nothing either way, so that a
// repeat looks again: a verifier was there, and it could not ask GitHub, or GitHub
// gave no verdict. A refusal with a verdict, the verifier's findings and a missing
// verifier are final.
bool VerificationCouldNotLook(const Context& ctx, const MaterializationVerification& verification,
                              const std::shared_ptr<ports::TargetWriter>& writer);

core::MaterializationStatus NormalizeVerificationFailureStatus(const core::MaterializationStatusValue& status);

// The evidence of a failed confirmation: "Conflict" for a branch-integrity mismatch,
// else "Error", always asking for an operator. Pull-request fields stay.
core::EvidenceResult MaterializationVerificationFailureEvidence(const Error& err, core::EvidenceResult evidence,
                                                                const core::MaterializationVerificationResult& result);
core::EvidenceResult MaterializationVerificationFailureEvidence(const MaterializationVerification& verification,
                                                                core::EvidenceResult evidence);

// The same, after carrying the facts observed on a follow-up's parent pull request
// into the evidence.
core::EvidenceResult FollowUpMaterializationVerificationFailureEvidence(
    const Error& err, core::EvidenceResult evidence, const core::MaterializationVerificationResult& result);
core::EvidenceResult FollowUpMaterializationVerificationFailureEvidence(const MaterializationVerification& verification,
                                                                        core::EvidenceResult evidence);

}  // namespace gw::app

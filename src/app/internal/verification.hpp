#pragma once
// Confirmation on GitHub of what the service made: the branch at the expected head,
// the open pull request on that branch and the service's own markers. The checks run
// in the GitHub adapter; this side fills in defaults and turns a failed confirmation
// into evidence.

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

inline constexpr std::string_view kVerificationDidNotProveInvariants =
    "post-materialization verification did not prove required GitHub invariants";
inline constexpr std::string_view kVerifierNotConfigured = "materialization verifier is not configured";

// Asks the writer's verifier, when it has one; a missing verifier is a failure.
core::MaterializationVerification VerifyMaterializationWith(const Context& ctx, ports::TargetWriter* writer,
                                                            const core::MaterializationVerificationRequest& request);

// A verification status as evidence carries it: "branch_integrity_mismatch",
// "partial_error", "evidence_missing" or "verification_required" (every other value,
// "completed" and empty included). Exact comparison.
// Whether a verification that did not confirm proved nothing either way, so that a
// repeat looks again: a verifier was there, and it could not ask GitHub, or GitHub
// gave no verdict. A refusal with a verdict, the verifier's findings and a missing
// verifier are final.
bool VerificationCouldNotLook(const core::MaterializationVerification& verification,
                              const std::shared_ptr<ports::TargetWriter>& writer);

core::MaterializationStatus NormalizeVerificationFailureStatus(const core::MaterializationStatusValue& status);

// The evidence of a failed confirmation: "Conflict" for a branch-integrity mismatch,
// else "Error", always asking for an operator. Pull-request fields stay.
core::EvidenceResult MaterializationVerificationFailureEvidence(const Error& err, core::EvidenceResult evidence,
                                                                const core::MaterializationVerificationResult& result);
core::EvidenceResult MaterializationVerificationFailureEvidence(const core::MaterializationVerification& verification,
                                                                core::EvidenceResult evidence);

// The same, after carrying the facts observed on a follow-up's parent pull request
// into the evidence.
core::EvidenceResult FollowUpMaterializationVerificationFailureEvidence(
    const Error& err, core::EvidenceResult evidence, const core::MaterializationVerificationResult& result);
core::EvidenceResult FollowUpMaterializationVerificationFailureEvidence(
    const core::MaterializationVerification& verification, core::EvidenceResult evidence);

}  // namespace gw::app

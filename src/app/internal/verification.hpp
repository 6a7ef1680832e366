#pragma once
// Confirmation on GitHub of what the service made: the branch at the expected head,
// the open pull request on that branch and the service's own markers. The checks run
// in the GitHub adapter; this side fills in defaults and turns a failed confirmation
// into evidence.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

inline constexpr std::string_view kVerificationDidNotProveInvariants =
    "post-materialization verification did not prove required GitHub invariants";
inline constexpr std::string_view kVerifierNotConfigured = "materialization verifier is not configured";

// A check answers its findings, or fails with an Error whose chain may carry what it
// had found (core::FindingsOf reads both). The only test of success: an answer that
// says verified. A failure whose findings say verified, or an answer that is not
// verified, is not confirmed.
inline bool Confirmed(const Result<core::MaterializationVerificationResult>& verification) {
  return verification && verification->verified;
}

// Asks the writer's verifier, when it has one; a missing verifier is a failure.
// A failure carries the findings, defaults filled in.
Result<core::MaterializationVerificationResult> VerifyMaterializationWith(
    const Context& ctx, ports::TargetWriter* writer, const core::MaterializationVerificationRequest& request);

// Whether a verification that did not confirm proved nothing either way, so that a
// repeat looks again: a verifier was there, and it could not ask GitHub, or GitHub
// gave no verdict. A refusal with a verdict, the verifier's findings and a missing
// verifier are final.
bool VerificationCouldNotLook(const Context& ctx, const Result<core::MaterializationVerificationResult>& verification,
                              const std::shared_ptr<ports::TargetWriter>& writer);

// A verification status as evidence carries it: "branch_integrity_mismatch",
// "partial_error", "evidence_missing" or "verification_required" (every other value,
// "completed" and empty included). Exact comparison.
core::MaterializationStatus NormalizeVerificationFailureStatus(const core::MaterializationStatusValue& status);

// The evidence of a failed confirmation: "Conflict" for a branch-integrity mismatch,
// else "Error", always asking for an operator. Pull-request fields stay.
core::EvidenceResult MaterializationVerificationFailureEvidence(const Error& err, core::EvidenceResult evidence,
                                                                const core::MaterializationVerificationResult& result);
core::EvidenceResult MaterializationVerificationFailureEvidence(
    const Result<core::MaterializationVerificationResult>& verification, core::EvidenceResult evidence);

// What the pull request of a reuse must still hold at its head: each path the
// intent names, as its materialization writes it, with its payload.
std::vector<core::WriteSetMaterializationChange> ReuseExpectedChanges(const core::StructuredIntent& intent);

// A reuse sends the agent to an earlier pull request as the home of its change, so
// a pull request that no longer is one gets an answer with a way on instead of the
// operator's refusal: closed (re-open it, or send a different change), or changed
// since it was opened (a follow-up onto it, or close it and send a changed request).
// None for any other finding.
std::optional<core::EvidenceResult> ReuseNoLongerHeld(
    const Result<core::MaterializationVerificationResult>& verification, const core::EvidenceResult& evidence);

// The same, after carrying the facts observed on a follow-up's parent pull request
// into the evidence.
core::EvidenceResult FollowUpMaterializationVerificationFailureEvidence(
    const Error& err, core::EvidenceResult evidence, const core::MaterializationVerificationResult& result);
core::EvidenceResult FollowUpMaterializationVerificationFailureEvidence(
    const Result<core::MaterializationVerificationResult>& verification, core::EvidenceResult evidence);

}  // namespace gw::app

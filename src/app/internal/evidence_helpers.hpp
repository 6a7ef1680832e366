#pragma once
// Small helpers every admission pipeline uses to shape its evidence. Each takes an
// evidence result and returns a changed copy.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/github_failure_fwd.hpp"
#include "core/gocompat.hpp"
#include "core/materialization.hpp"
#include "core/outcome_enums.hpp"
#include "core/text.hpp"
#include "core/types.hpp"

namespace gw::app {

// Names every pipeline file speaks in.
using core::EvidenceResult;
using core::StructuredIntent;
using gocompat::TrimSpace;

core::EvidenceResult Blocked(core::EvidenceResult e, core::RejectStageValue stage, std::string_view reason);
core::EvidenceResult Conflict(core::EvidenceResult e, core::RejectStageValue stage, std::string_view reason);
core::EvidenceResult ErrorResult(core::EvidenceResult e, core::RejectStageValue stage, std::string_view reason);
// Sets the next action and the two flags its row carries (present in the JSON form
// even when false).
core::EvidenceResult WithNextAction(core::EvidenceResult e, core::NextAction next_action);
// The answer of a stage whose GitHub read failed, keeping its decision, stage and
// reason. GitHub gave no verdict (a 5xx, a rate limit, a refused credential, no
// answer): the same submission may come again, retry_after_backoff. GitHub refused
// outright, other than finding the object absent: an operator is needed. Otherwise
// (an absent object, or no GitHub call failed) the stage's own answer stands.
// GitHub gave no verdict also when our own deadline or cancellation ended the read
// before any call.
core::EvidenceResult AnswerReadFailure(const Context& ctx, core::EvidenceResult e, const Error& err);
// AnswerReadFailure for the read of the target branch's head: GitHub's 404 of the
// branch alone answers re_read_target_branch.
core::EvidenceResult AnswerTargetBranchReadFailure(const Context& ctx, core::EvidenceResult e, const Error& err);
// The one reading of a failed GitHub call that an answer is built from; the wait
// GitHub named on it goes with the answer (the Retry-After of a retryable one).
core::GitHubImpactReading ReadFailureForAnswer(const Context& ctx, const Error& err);
core::EvidenceResult WithWarning(core::EvidenceResult e, std::string_view code);
core::EvidenceResult WithWarningDetail(core::EvidenceResult e, std::string_view code, std::string_view message,
                                       std::string_view severity);

// The request status an activity event shows for this evidence.
core::RequestStatusValue DashboardActivityRequestStatus(const core::EvidenceResult& e);

using core::FirstNonEmpty;
using core::FirstNonZero;
std::string MaterializationRefText(std::string_view branch_name, std::string_view commit_sha, int64_t pr_number,
                                   std::string_view pr_url);
using core::DeriveMaterializationRef;
// A path whose entry the gateway does not replace with a regular file: "path %q is
// a symlink (mode 120000); the gateway writes regular files only". Re-reading the
// path does not help, so the agent is sent to choose another path or a person.
std::string NonRegularEntryReason(std::string_view path, const core::NonRegularEntry& entry);
inline constexpr std::string_view kNonRegularEntryFailureCode = "unsupported_file_mode";
inline constexpr core::NextAction kNonRegularEntryNextAction = core::NextAction::kReviewPolicyRules;
// A path that runs through a file, a symlink or a submodule, or nothing: writing it
// would replace that entry by a directory, so it is refused like a symlink (with the
// same failure code and next action). `at` ("" or " at parent PR head ...") follows
// the entry's mode: "path \"README.md/x\" runs through \"README.md\", a file (mode
// 100644); the gateway does not replace a file with a directory".
std::optional<std::string> NonTreePrefixReason(std::string_view path, const core::TargetPathState& state,
                                               std::string_view at = "");
// Why a change to `path` is not written over `state`, or nothing: the path runs
// through a non-directory (NonTreePrefixReason) or is a symlink or a submodule
// (NonRegularEntryReason).
std::optional<std::string> UnwritablePathReason(std::string_view path, const core::TargetPathState& state);
// The change-failure code of a content-sanity error.
std::string ContentSanityFailureCode(const Error& err);

}  // namespace gw::app

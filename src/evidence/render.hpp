#pragma once
// The Markdown texts the gateway writes on GitHub: pull-request bodies with their
// managed guard-result block, the follow-up block that replaces it, the evidence
// cards used as check-run summaries, and the markers by which the GitHub side
// recognises the gateway's own pull requests. Every function here is pure and safe
// to call concurrently.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/materialization.hpp"
#include "core/text.hpp"
#include "core/types.hpp"

namespace gw::evidence {

// ---- fixed texts ----
// The frame of the managed block in a pull-request body.
inline constexpr std::string_view kPRBodyStartMarker = "<!-- corvane-pr-body:start -->";
inline constexpr std::string_view kPRBodyEndMarker = "<!-- corvane-pr-body:end -->";
// Frame of older follow-up blocks: recognised and replaced, never written.
inline constexpr std::string_view kLegacyFollowUpStartMarker = "<!-- corvane-followup:start -->";
inline constexpr std::string_view kLegacyFollowUpEndMarker = "<!-- corvane-followup:end -->";

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kGuardedByLine = "# Guarded by Velmora v1.3";
inline constexpr std::string_view kGuardResultHeading = "### Gateway Guard Result";
// The substrings of the body that the ownership test looks for.
inline constexpr std::string_view kGuardResultText = "Gateway Guard Result";
inline constexpr std::string_view kGuardedByText = "Guarded by Velmora v1.3";
inline constexpr std::string_view kEvidenceCardTitle = "# Velmora Evidence Card";
inline constexpr std::string_view kWriteSetCardTitle = "# Velmora Evidence: MULTI-FILE INTENT";

// ---- entries ----
// The document for one decision: the pull-request body for an admitted (or
// undecided) write or write_set, the write-set card for any other write_set
// decision, else the generic evidence card.
std::string RenderMarkdownEvidenceCard(const core::MaterializationRef& ref, const core::EvidenceResult& evidence,
                                       const core::StructuredIntent& intent);

// The managed block describing a follow-up commit (framed by the current markers,
// no line feed after the end marker).
std::string RenderFollowUpVisibilityBlock(const core::FollowUpPullRequestBodyUpdateRequest& request);

// The body with its managed block (current or older frame) replaced by the
// follow-up block, or the block appended when the body has none. Idempotent.
std::string UpsertFollowUpVisibilityBlock(std::string_view current_body,
                                          const core::FollowUpPullRequestBodyUpdateRequest& request);

// GitHub refuses check-run summaries longer than this.
inline constexpr std::size_t kMaxCheckRunSummaryBytes = 65535;
// The closing line a shortened summary ends with.
inline constexpr std::string_view kSummaryShortenedNote =
    "\n\n_This summary was shortened to fit GitHub's check-run size limit._\n";
// The summary unchanged when it fits in kMaxCheckRunSummaryBytes bytes; otherwise
// cut at a UTF-8 character boundary and closed with kSummaryShortenedNote, the
// whole at most kMaxCheckRunSummaryBytes bytes (bytes bound GitHub's character
// count from above).
std::string ShortenCheckRunSummary(std::string_view summary);

}  // namespace gw::evidence

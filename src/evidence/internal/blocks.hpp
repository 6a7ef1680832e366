#pragma once
// The building blocks the renderers share: the parts of the pull-request body
// and the cards, the check-status words, and the Markdown text helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/materialization.hpp"
#include "core/text.hpp"
#include "core/types.hpp"
#include "evidence/render.hpp"

namespace gw::evidence {

// ---- building blocks ----
std::string RenderGatewayPRBody(const core::MaterializationRef& ref, const core::EvidenceResult& evidence,
                                const core::StructuredIntent& intent);
void WriteGatewayGuardResult(std::string& buf, std::string_view decision, std::string_view request_status,
                             std::string_view commit);
std::string GatewayPRBodyRequestStatus(std::string_view decision, std::string_view request_status);
void WriteAgentMessageBlock(std::string& buf, std::string_view heading_level, std::string_view title,
                            std::string_view message);

struct ManagedBlockReplacement {
  std::string body;
  bool found = false;
};
ManagedBlockReplacement ReplaceManagedBlock(std::string_view body, std::string_view start_marker,
                                            std::string_view end_marker, std::string_view block);
// Replaces body[start, end) by the block, joined by one empty line on each side
// that has text.
std::string ReplaceManagedFollowUpBlock(std::string_view body, std::size_t start, std::size_t end,
                                        std::string_view block);

std::string RenderGenericEvidenceCard(const core::MaterializationRef& ref, const core::EvidenceResult& evidence,
                                      const core::StructuredIntent& intent);
std::string RenderWriteSetMarkdownEvidenceCard(const core::MaterializationRef& ref,
                                               const core::EvidenceResult& evidence,
                                               const core::StructuredIntent& intent);
std::string RenderWriteSetNonMaterializedMarkdownEvidenceCard(std::string_view decision, std::size_t file_count,
                                                              std::string_view base_snapshot,
                                                              std::string_view head_commit, std::string_view branch,
                                                              const core::EvidenceResult& evidence,
                                                              const core::StructuredIntent& intent);

// Check-status words.
inline constexpr std::string_view kCheckPass = "PASS";
inline constexpr std::string_view kCheckFail = "FAIL";
inline constexpr std::string_view kCheckNotRun = "NOT RUN";
inline constexpr std::string_view kCheckSkipped = "SKIPPED";

std::string_view CoreValidationStatus(const core::EvidenceResult& ev);
std::string_view RepoAllowlistStatus(const core::EvidenceResult& ev);
std::string_view PathSafetyStatus(const core::EvidenceResult& ev);
std::string_view PolicyScopeStatus(const core::EvidenceResult& ev);
std::string_view ContentSanityStatus(const core::EvidenceResult& ev);
std::string_view ReadStateValidationStatus(const core::EvidenceResult& ev);
std::string_view DriftRevalidationStatus(const core::EvidenceResult& ev);
std::string_view IdempotencyStatus(const core::EvidenceResult& ev);
std::string_view MaterializationStatus(const core::MaterializationRef& ref, const core::EvidenceResult& ev);

bool IsReplay(const core::EvidenceResult& ev);
bool HasPolicyContext(const core::EvidenceResult& ev);
bool HasMaterializationRef(const core::MaterializationRef& ref, const core::EvidenceResult& ev);
bool ShouldExpectMaterializationRef(const core::EvidenceResult& ev);
bool IsMaterializationFailure(const core::EvidenceResult& ev);
bool IsPathValidationReason(std::string_view lowered_reason);
bool IsPostPathCoreValidationReason(std::string_view lowered_reason);

std::vector<std::string> ReviewerFocusLines(const core::EvidenceResult& ev);
std::vector<std::string> WarningLines(const core::EvidenceResult& ev);

std::string RenderPullRequestValue(int64_t number, std::string_view url, const core::EvidenceResult& ev);
std::string RenderPullRequestLink(int64_t number, std::string_view url);

// ---- text helpers ----
// First text not empty after trimming, trimmed; "" when none.
using core::FirstNonEmpty;
// First integer that is not zero; 0 when none.
using core::FirstNonZero;

// Markdown inline code of the text as given, fenced by one more backtick than
// its longest backtick run.
std::string InlineCode(std::string_view text);
// Trimmed text in inline code; "None" when empty.
std::string RenderOptionalCode(std::string_view text);
// Trimmed text in inline code; "not provided" when empty.
std::string RenderRequestIDValue(std::string_view text);
// Trimmed text cut to 12 bytes plus "..." when longer, in inline code;
// "not available" when empty.
std::string RenderShortCode(std::string_view text);
// SHA-256 of the change's payload bytes, lower-case hex.
std::string PayloadHashForChange(const core::StructuredIntentChange& change);

// "|" as "\|", line breaks (CRLF, CR, LF) as "<br>", and "<!--" as "&lt;!--".
std::string EscapeTableCell(std::string_view text);
// Line breaks (CRLF, CR, LF) as "<br>", and "<!--" as "&lt;!--".
std::string EscapeMarkdownText(std::string_view text);
// "<!--" as "&lt;!--": outside text can neither open an HTML comment nor carry a
// block marker of ours verbatim.
std::string NeutralizeCommentOpeners(std::string_view text);

// "- label: value\n".
void WriteBullet(std::string& buf, std::string_view label, std::string_view value);
// "**label:** value\n".
void WriteStrongLine(std::string& buf, std::string_view label, std::string_view value);

}  // namespace gw::evidence

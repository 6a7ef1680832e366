// The evidence card of a write set that was not admitted: a multi-file summary,
// a per-file table and the audit values, with no repository impact.

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/operation.hpp"
#include "evidence/render.hpp"

namespace gw::evidence {

namespace {

using gocompat::TrimSpace;

// Shared by the summary and the audit list so that both state the same outcome.
constexpr std::string_view kNoImpact = "no repository impact created";

}  // namespace

// Settles the fallbacks between materialization, evidence and intent, then leaves all the writing
// to RenderWriteSetNonMaterializedMarkdownEvidenceCard. Values found nowhere stay empty and get
// their placeholder there.
std::string RenderWriteSetMarkdownEvidenceCard(const core::MaterializationRef& ref,
                                               const core::EvidenceResult& evidence,
                                               const core::StructuredIntent& intent) {
  const std::string decision = FirstNonEmpty({evidence.decision.Text(), "Unknown"});
  // The base recorded in the evidence takes precedence over the snapshot the intent names.
  const std::string base_snapshot = FirstNonEmpty({evidence.base_sha, intent.snapshot_hash});
  const std::string head_commit = FirstNonEmpty({ref.commit_sha, evidence.head_sha});
  const std::string branch = FirstNonEmpty({ref.branch_name, evidence.created_branch});
  return RenderWriteSetNonMaterializedMarkdownEvidenceCard(decision, intent.changes.size(), base_snapshot, head_commit,
                                                           branch, evidence, intent);
}

// Builds the card top to bottom: summary, reviewer note, then two collapsed sections for the files
// and the audit values. The file count comes from the caller, while the table rows come from
// core::NormalizedChanges(intent).
std::string RenderWriteSetNonMaterializedMarkdownEvidenceCard(std::string_view decision, std::size_t file_count,
                                                              std::string_view base_snapshot,
                                                              std::string_view head_commit, std::string_view branch,
                                                              const core::EvidenceResult& evidence,
                                                              const core::StructuredIntent& intent) {
  std::string buf;
  buf.reserve(4096);
  buf += kWriteSetCardTitle;
  buf += "\n\n";
  buf += "Velmora evaluated a multi-file ";
  buf += InlineCode(core::ToText(core::Operation::kWriteSet));
  buf += " intent and created no repository impact.\n\n";

  buf += "## Summary\n\n";
  WriteStrongLine(buf, "Intent class", "Multi-file intent");
  WriteStrongLine(buf, "Operation", InlineCode(core::ToText(core::Operation::kWriteSet)));
  WriteStrongLine(buf, "Decision", decision);
  WriteStrongLine(buf, "Files in intent", fmt::format("{}", file_count));
  WriteStrongLine(buf, "Materialization", kNoImpact);
  // The summary shows short forms: a 40-character hash becomes its first 12 characters plus "...".
  // A blank base reads "not available".
  WriteStrongLine(buf, "Base snapshot", RenderShortCode(base_snapshot));
  // Left out here when blank, whereas the audit list below keeps its row and shows "None".
  if (!TrimSpace(head_commit).empty()) WriteStrongLine(buf, "Head commit", RenderShortCode(head_commit));
  if (std::string_view stage = TrimSpace(evidence.reject_stage.Text()); !stage.empty()) {
    WriteStrongLine(buf, "Reject stage", InlineCode(stage));
  }
  if (std::string_view reason = TrimSpace(evidence.reason); !reason.empty()) {
    buf += '\n';
    // A reason of several lines is joined with "<br>", which keeps it within the one "Reason"
    // line.
    WriteStrongLine(buf, "Reason", EscapeMarkdownText(reason));
  }

  buf += "\n## Reviewer responsibility\n\n";
  buf +=
      "Velmora reports that this grouped intent was not materialized and that human review is still required "
      "before any equivalent change is applied by another path.\n\n";

  // The empty line after the summary tag is needed: without it GitHub treats the table that
  // follows as raw HTML text instead of Markdown.
  buf += "<details>\n<summary>File details</summary>\n\n";
  buf += "| # | Path | Source state | Payload hash | Read blob |\n";
  buf += "|---|------|--------------|--------------|-----------|\n";
  size_t position = 0;
  for (const core::StructuredIntentChange& change : core::NormalizedChanges(intent)) {
    std::string_view read_blob = TrimSpace(change.read_blob_sha);
    // The path is escaped before it is fenced, because a bare "|" splits a table cell even inside
    // inline code: "a|b.txt" is written as `a\|b.txt`. The position is raised before use, so rows
    // count from 1. A change without a read blob shows "-".
    buf += fmt::format("| {} | {} | {} | {} | {} |\n", ++position,
                       InlineCode(EscapeTableCell(TrimSpace(change.file_path))),
                       InlineCode(TrimSpace(change.source_state)), InlineCode("sha256:" + PayloadHashForChange(change)),
                       read_blob.empty() ? std::string("-") : InlineCode(read_blob));
  }
  buf += "\n</details>\n\n";

  buf += "<details>\n<summary>Technical audit evidence</summary>\n\n";
  // WriteBullet adds no emphasis, so these labels carry their own asterisks. Hashes appear here in
  // full, unlike the shortened ones in the summary.
  WriteBullet(buf, "**Intent ID**", RenderOptionalCode(evidence.intent_id));
  // Inline code changes only how text is displayed; the raw characters stay in the card. Comment
  // openers in the intent's repo and branch are therefore neutralised before fencing.
  WriteBullet(buf, "**Target repo**", RenderOptionalCode(NeutralizeCommentOpeners(intent.target_repo)));
  WriteBullet(buf, "**Base branch**", RenderOptionalCode(NeutralizeCommentOpeners(intent.target_branch)));
  WriteBullet(buf, "**Gateway branch**", RenderOptionalCode(branch));
  WriteBullet(buf, "**Head commit**", RenderOptionalCode(head_commit));
  WriteBullet(buf, "**Requested effect hash**", RenderOptionalCode(evidence.requested_effect_hash));
  WriteBullet(buf, "**Artifact binding hash**", RenderOptionalCode(evidence.integrity_hash));
  WriteBullet(buf, "**Policy hash**", RenderOptionalCode(evidence.policy_hash));
  WriteBullet(buf, "**Created by**", InlineCode(kProductName));
  WriteBullet(buf, "**Materialization**", kNoImpact);
  buf += "\n</details>\n";
  return buf;
}

}  // namespace gw::evidence

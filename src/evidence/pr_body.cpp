// The pull-request body with its guard-result block, the follow-up block, and the
// splice that swaps the managed block of an existing body.

#include <algorithm>

#include "core/gocompat.hpp"
#include "core/outcome.hpp"
#include "evidence/internal/blocks.hpp"
#include "evidence/render.hpp"

namespace gw::evidence {

namespace {

constexpr std::string_view kAgentMessageNotice =
    "> The agent submitted this message. Review the diff before trusting the explanation it gives.";

// Speaks of "the commit shown above", so it has to follow the table row that names the commit. It
// has no line feed of its own; the writer adds the empty line after it.
constexpr std::string_view kGuardResultWarning =
    "> This block records an admission for the commit shown above. If the head of this pull request changed "
    "after this write, the guard result may not describe the current head. Review the current diff and GitHub "
    "checks before merging. It does not prove semantic correctness, CI success, security safety or future PR "
    "state.";

// Only these four characters are trimmed at splice points.
bool IsSpliceSpace(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

// The result is a view into s, so the caller's text must outlive it.
std::string_view TrimSpliceRight(std::string_view s) {
  while (!s.empty() && IsSpliceSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpliceLeft(std::string_view s) {
  while (!s.empty() && IsSpliceSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool IsBlank(std::string_view s) { return gocompat::TrimSpace(s).empty(); }

// Opens the managed frame without closing it: the caller must append kPRBodyEndMarker, or a later
// ReplaceManagedBlock takes everything up to the end of the body as part of the block.
void WriteBlockFrameStart(std::string& buf) {
  buf += kPRBodyStartMarker;
  buf += '\n';
  // This line contains kGuardedByText, which the ownership test looks for, so the two constants
  // must change together.
  buf += kGuardedByLine;
  buf += "\n\n";
}

}  // namespace

// A message that is blank after trimming writes nothing at all, not even the heading. Otherwise
// the section ends with an empty line, which puts the end marker added by the callers on a line of
// its own.
void WriteAgentMessageBlock(std::string& buf, std::string_view heading_level, std::string_view title,
                            std::string_view message) {
  std::string_view m = gocompat::TrimSpace(message);
  if (m.empty()) return;
  buf += '\n';
  buf += heading_level;
  buf += ' ';
  buf += title;
  buf += "\n\n";
  buf += "> [!IMPORTANT]\n";
  buf += kAgentMessageNotice;
  buf += "\n\n";
  // A pre element is not ended by empty lines in Markdown, so a message of several paragraphs
  // stays one literal block.
  buf += "<pre><code>";
  // Escaping also keeps a forged block marker in the message from ending our block.
  buf += core::EscapeHTML(m);
  buf += "</code></pre>\n\n";
}

// Turns an admission into the wording for a new pull request. With decision kAdmitted in any
// letter case, an empty, kAdmitted or kAdmittedWithWarning status gives "created_pull_request";
// the status itself is compared case-sensitively. Any other status passes through trimmed, and an
// empty one without an admission gives "unknown".
std::string GatewayPRBodyRequestStatus(std::string_view decision, std::string_view request_status) {
  std::string_view status = gocompat::TrimSpace(request_status);
  if (gocompat::EqualFold(gocompat::TrimSpace(decision), core::ToText(core::Decision::kAdmitted)) &&
      (status.empty() || status == core::ToText(core::RequestStatus::kAdmitted) ||
       status == core::ToText(core::RequestStatus::kAdmittedWithWarning))) {
    return "created_pull_request";
  }
  if (status.empty()) return "unknown";
  return std::string(status);
}

// Blank values appear as "None" through RenderOptionalCode, so the table keeps the same rows
// whatever the input. The text ends with an empty line, so a section or marker can follow
// directly.
void WriteGatewayGuardResult(std::string& buf, std::string_view decision, std::string_view request_status,
                             std::string_view commit) {
  buf += kGuardResultHeading;
  buf += "\n\n";
  buf += "| Field | Value |\n";
  buf += "| :--- | :--- |\n";
  auto row = [&buf](std::string_view label, const std::string& value) {
    buf += "| ";
    buf += label;
    buf += " | ";
    buf += value;
    buf += " |\n";
  };
  row("Decision", RenderOptionalCode(decision));
  row("Request status", RenderOptionalCode(request_status));
  row("Applies to commit", RenderOptionalCode(commit));
  buf += "| Agent GitHub write access | Not required |\n";
  buf += "| Policy details | Not published in PR body |\n";
  buf += '\n';
  buf += "> [!WARNING]\n";
  buf += kGuardResultWarning;
  buf += "\n\n";
}

std::string RenderGatewayPRBody(const core::MaterializationRef& ref, const core::EvidenceResult& evidence,
                                const core::StructuredIntent& intent) {
  // The commit that was written wins over the evidence's head, and the snapshot hash is used only
  // when both are blank.
  const std::string commit = FirstNonEmpty({ref.commit_sha, evidence.head_sha, intent.snapshot_hash});
  // Missing decisions count as admitted. The default is set before the status is worked out, so
  // evidence with neither decision nor status shows "created_pull_request".
  const std::string decision = FirstNonEmpty({evidence.decision.Text(), core::ToText(core::Decision::kAdmitted)});
  const std::string status = GatewayPRBodyRequestStatus(decision, evidence.request_status.Text());

  std::string buf;
  buf.reserve(1024 + intent.agent_message.size());
  WriteBlockFrameStart(buf);
  WriteGatewayGuardResult(buf, decision, status, commit);
  WriteAgentMessageBlock(buf, "###", "Agent Message", intent.agent_message);
  buf += kPRBodyEndMarker;
  return buf;
}

std::string RenderFollowUpVisibilityBlock(const core::FollowUpPullRequestBodyUpdateRequest& request) {
  const std::string decision = FirstNonEmpty({request.decision.Text(), core::ToText(core::Decision::kAdmitted)});
  // Unlike the first body, the status does not go through GatewayPRBodyRequestStatus: no new pull
  // request was created, so a given status is shown as it is and a blank one becomes
  // kFollowupCompleted.
  const std::string status =
      FirstNonEmpty({request.request_status.Text(), core::ToText(core::RequestStatus::kFollowupCompleted)});

  std::string buf;
  buf.reserve(1024 + request.agent_message.size());
  WriteBlockFrameStart(buf);
  WriteGatewayGuardResult(buf, decision, status, request.new_head_after);
  WriteAgentMessageBlock(buf, "###", "Agent Message", request.agent_message);
  buf += kPRBodyEndMarker;
  return buf;
}

// Trims the text on both sides of the cut before joining, so repeated replacement does not pile up
// empty lines. With body "A\n\n\nOLD\nB", start 4, end 7 and block "NEW", the result is
// "A\n\nNEW\n\nB".
std::string ReplaceManagedFollowUpBlock(std::string_view body, std::size_t start, std::size_t end,
                                        std::string_view block) {
  // Start is bounded first because std::clamp needs its lower bound not to exceed the upper, and
  // substr throws when the offset lies past the end.
  start = std::min(start, body.size());
  end = std::clamp(end, start, body.size());
  const std::string_view before = TrimSpliceRight(body.substr(0, start));
  const std::string_view after = TrimSpliceLeft(body.substr(end));
  const bool before_blank = IsBlank(before);
  const bool after_blank = IsBlank(after);

  std::string out;
  // The 4 covers two joints of "\n\n".
  out.reserve(before.size() + block.size() + after.size() + 4);
  if (before_blank && after_blank) {
    out += block;
  } else if (before_blank) {
    out += block;
    out += "\n\n";
    out += after;
  } else if (!after_blank) {
    out += before;
    out += "\n\n";
    out += block;
    out += "\n\n";
    out += after;
  } else {
    out += before;
    out += "\n\n";
    out += block;
  }
  return out;
}

// Replaces only the first block found. Without a start marker the body comes back unchanged with
// found false, which lets the caller try another frame.
ManagedBlockReplacement ReplaceManagedBlock(std::string_view body, std::string_view start_marker,
                                            std::string_view end_marker, std::string_view block) {
  const size_t start = body.find(start_marker);
  if (start == std::string_view::npos) return {std::string(body), false};
  // Searching from the start marker ignores an end marker that stands earlier in the body.
  size_t end = body.find(end_marker, start);
  // Without an end marker the block runs to the end of the body.
  end = (end == std::string_view::npos) ? body.size() : end + end_marker.size();
  return {ReplaceManagedFollowUpBlock(body, start, end, block), true};
}

// Tries the current frame, then the older one, then appends. A replaced older block comes back in
// the current frame, so the next call matches at the first step.
std::string UpsertFollowUpVisibilityBlock(std::string_view current_body,
                                          const core::FollowUpPullRequestBodyUpdateRequest& request) {
  std::string block = RenderFollowUpVisibilityBlock(request);
  if (auto r = ReplaceManagedBlock(current_body, kPRBodyStartMarker, kPRBodyEndMarker, block); r.found) {
    // A member of a local is not moved implicitly on return, so std::move avoids copying the body.
    return std::move(r.body);
  }
  if (auto r = ReplaceManagedBlock(current_body, kLegacyFollowUpStartMarker, kLegacyFollowUpEndMarker, block);
      r.found) {
    return std::move(r.body);
  }
  const std::string_view rest = TrimSpliceRight(current_body);
  if (IsBlank(rest)) return block;
  std::string out;
  out.reserve(rest.size() + 2 + block.size());
  out += rest;
  out += "\n\n";
  out += block;
  return out;
}

}  // namespace gw::evidence

// The evidence card: the dispatch between the three documents, the generic card
// of refused, replayed and other decisions, and its check-status rules.

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/operation.hpp"
#include "core/outcome.hpp"
#include "evidence/internal/blocks.hpp"
#include "evidence/render.hpp"

namespace gw::evidence {

namespace {

using gocompat::TrimSpace;

using core::Decision;
using core::RejectStage;

// The card reads stored evidence leniently: surrounding blanks do not count.
RejectStage Stage(const core::EvidenceResult& ev) {
  return core::RejectStageValue::FromText(TrimSpace(ev.reject_stage.Text())).Code();
}
Decision DecisionOf(const core::EvidenceResult& ev) {
  return core::DecisionValue::FromText(TrimSpace(ev.decision.Text())).Code();
}
// An empty decision code means nothing has been decided yet. The check rules then report not run
// instead of pass when no stage settles the answer.
bool Decided(const core::EvidenceResult& ev) { return DecisionOf(ev) != Decision::kEmpty; }
// The usual last step of a check rule. The caller first returns for the stages that fail or
// precede its check, so a decision that gets this far counts as having passed it.
std::string_view PassIfDecided(const core::EvidenceResult& ev) { return Decided(ev) ? kCheckPass : kCheckNotRun; }

bool StageIn(RejectStage stage, std::initializer_list<RejectStage> stages) {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

// Evidence can stop at artifact binding with neither a policy hash nor a base commit. Policy
// scope, content sanity and read-state validation then report not run; with either value present,
// the same stage leaves them to the ordinary rules.
bool ArtifactBindingWithoutPolicy(const core::EvidenceResult& ev) {
  return Stage(ev) == RejectStage::kArtifactBinding && !HasPolicyContext(ev);
}

// Text that came from outside (repository, branch, path) shown as inline code.
std::string OutsideCode(std::string_view text) { return RenderOptionalCode(NeutralizeCommentOpeners(text)); }

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Compares the trimmed candidate with the finished lines, so callers must pass text already
// escaped or wrapped as code. The first occurrence keeps its place, and blank candidates add
// nothing.
void AddUnique(std::vector<std::string>& lines, std::string_view candidate) {
  std::string_view t = TrimSpace(candidate);
  if (t.empty()) return;
  if (std::find(lines.begin(), lines.end(), t) != lines.end()) return;
  lines.emplace_back(t);
}

// An empty list still prints one bullet, so a section never ends up as a bare heading.
void WriteLines(std::string& buf, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    buf += "- None\n";
    return;
  }
  for (const std::string& line : lines) {
    buf += "- ";
    buf += line;
    buf += '\n';
  }
}

// The leading newline makes the blank line between sections, which relies on the previous block
// having ended its own last line.
void WriteSectionHeading(std::string& buf, std::string_view heading) {
  buf += '\n';
  buf += heading;
  buf += '\n';
}

}  // namespace

// ---- predicates ----

bool IsReplay(const core::EvidenceResult& ev) {
  // Either signal is enough. A replay turns policy scope, content sanity, read-state validation,
  // drift revalidation and materialization into skipped, whatever stage is recorded; the remaining
  // checks do not ask.
  return gocompat::EqualFold(TrimSpace(ev.replay_status), "reused") || DecisionOf(ev) == Decision::kReused;
}

bool HasPolicyContext(const core::EvidenceResult& ev) {
  return !TrimSpace(ev.policy_hash).empty() || !TrimSpace(ev.base_sha).empty();
}

// One trace is enough, taken from the reference or from the evidence: a URL, a branch, a commit or
// a positive number. A branch name alone therefore counts even when no pull request is known.
bool HasMaterializationRef(const core::MaterializationRef& ref, const core::EvidenceResult& ev) {
  if (!FirstNonEmpty({ref.pull_request_url, ev.pr_url}).empty()) return true;
  if (!FirstNonEmpty({ref.branch_name, ev.created_branch}).empty()) return true;
  if (!FirstNonEmpty({ref.commit_sha, ev.head_sha}).empty()) return true;
  return FirstNonZero({ref.pull_request_number, ev.pull_request_number}) > 0;
}

// Decides whether a missing pull request reads as pending. A blank request status passes on the
// strength of the admitted decision, but a status other than the two admitted ones overrules it.
bool ShouldExpectMaterializationRef(const core::EvidenceResult& ev) {
  if (DecisionOf(ev) != Decision::kAdmitted) return false;
  std::string_view status = TrimSpace(ev.request_status.Text());
  return status.empty() || gocompat::EqualFold(status, ToText(core::RequestStatus::kAdmitted)) ||
         gocompat::EqualFold(status, ToText(core::RequestStatus::kAdmittedWithWarning));
}

// The integrity hash separates a failure after admission from one before it. An error at artifact
// binding without the hash is not a materialization failure, and MaterializationStatus reports it
// as not run.
bool IsMaterializationFailure(const core::EvidenceResult& ev) {
  return DecisionOf(ev) == Decision::kError && Stage(ev) == RejectStage::kArtifactBinding &&
         !TrimSpace(ev.integrity_hash).empty();
}

// Matches substrings case-sensitively against lowercase phrases, so the caller must lower the
// reason first. The phrases have to stay in step with the wording of the stored reasons: one
// reworded beyond recognition turns path safety from fail into not run.
bool IsPathValidationReason(std::string_view lowered_reason) {
  static constexpr std::string_view kPathReasons[] = {
      "invalid file path",        "file_path",      "path traversal", "absolute path",
      "backslash path separator", "malformed path", "empty path",     "current-directory path segment",
      "non-printing character",   "nul byte",
  };
  for (std::string_view r : kPathReasons) {
    if (Contains(lowered_reason, r)) return true;
  }
  return false;
}

// These reasons also belong to core validation, but PathSafetyStatus takes them as proof that the
// path had already been accepted.
bool IsPostPathCoreValidationReason(std::string_view lowered_reason) {
  return Contains(lowered_reason, "operation not supported") ||
         Contains(lowered_reason, "payload_hash does not match payload");
}

// ---- check statuses ----

std::string_view CoreValidationStatus(const core::EvidenceResult& ev) {
  if (Stage(ev) == RejectStage::kCoreValidation) return kCheckFail;
  return PassIfDecided(ev);
}

// A stop at core validation means the allowlist was never consulted, hence not run. A stop at a
// later stage implies that the repository was accepted.
std::string_view RepoAllowlistStatus(const core::EvidenceResult& ev) {
  const RejectStage s = Stage(ev);
  if (s == RejectStage::kRepoAllowlist) return kCheckFail;
  if (s == RejectStage::kCoreValidation) return kCheckNotRun;
  return PassIfDecided(ev);
}

std::string_view PathSafetyStatus(const core::EvidenceResult& ev) {
  // The path is checked within core validation, so a stop at any other stage leaves it passed once
  // there is a decision.
  if (Stage(ev) != RejectStage::kCoreValidation) return PassIfDecided(ev);
  const std::string reason = gocompat::ToLower(TrimSpace(ev.reason));
  // Within core validation only the reason text tells how far the checks got. Path phrases are
  // tried first, so a reason that matches both lists fails. "Operation not supported" gives pass,
  // and a blank or unfamiliar reason gives not run.
  if (IsPathValidationReason(reason)) return kCheckFail;
  if (IsPostPathCoreValidationReason(reason)) return kCheckPass;
  return kCheckNotRun;
}

std::string_view PolicyScopeStatus(const core::EvidenceResult& ev) {
  // Tested before the stage, so a reused decision shows skipped even if the evidence still names a
  // policy stage.
  if (IsReplay(ev)) return kCheckSkipped;
  const RejectStage s = Stage(ev);
  // Stages that end a request before policy is evaluated. A new stage that also stops earlier must
  // be added here and in the later checks' lists, or it falls through to pass.
  if (StageIn(s, {RejectStage::kIdempotency, RejectStage::kRepoAllowlist, RejectStage::kCoreValidation}) ||
      ArtifactBindingWithoutPolicy(ev)) {
    return kCheckNotRun;
  }
  if (s == RejectStage::kPolicyScope) return kCheckFail;
  return PassIfDecided(ev);
}

std::string_view ContentSanityStatus(const core::EvidenceResult& ev) {
  if (IsReplay(ev)) return kCheckSkipped;
  const RejectStage s = Stage(ev);
  if (StageIn(s, {RejectStage::kIdempotency, RejectStage::kPolicyScope, RejectStage::kRepoAllowlist,
                  RejectStage::kCoreValidation}) ||
      ArtifactBindingWithoutPolicy(ev)) {
    return kCheckNotRun;
  }
  if (s == RejectStage::kContentSanity) return kCheckFail;
  // Reaching read-state validation is itself proof that the content was accepted, so this passes
  // even without a decision, unlike the fallthrough below.
  if (s == RejectStage::kReadStateValidation) return kCheckPass;
  return PassIfDecided(ev);
}

std::string_view ReadStateValidationStatus(const core::EvidenceResult& ev) {
  if (IsReplay(ev)) return kCheckSkipped;
  const RejectStage s = Stage(ev);
  if (StageIn(s, {RejectStage::kIdempotency, RejectStage::kPolicyScope, RejectStage::kContentSanity,
                  RejectStage::kRepoAllowlist, RejectStage::kCoreValidation}) ||
      ArtifactBindingWithoutPolicy(ev)) {
    return kCheckNotRun;
  }
  // Only a conflict fails the check. The same stage with another decision, such as an error, falls
  // through and shows pass.
  if (s == RejectStage::kReadStateValidation && DecisionOf(ev) == Decision::kConflict) return kCheckFail;
  return PassIfDecided(ev);
}

std::string_view DriftRevalidationStatus(const core::EvidenceResult& ev) {
  if (IsReplay(ev)) return kCheckSkipped;
  const RejectStage s = Stage(ev);
  if (StageIn(s, {RejectStage::kIdempotency, RejectStage::kPolicyScope, RejectStage::kContentSanity,
                  RejectStage::kRepoAllowlist, RejectStage::kCoreValidation, RejectStage::kReadStateValidation})) {
    return kCheckNotRun;
  }
  if (s == RejectStage::kDriftRevalidation) return kCheckFail;
  const Decision d = DecisionOf(ev);
  // A decision alone does not show that drift was checked. A rejection at artifact binding, for
  // example, gives pass only when the fresh-check flag is set, while admitted and error decisions
  // pass without it.
  if (ev.fresh_drift_check_performed || d == Decision::kAdmitted || d == Decision::kError) return kCheckPass;
  return kCheckNotRun;
}

// Replays are not skipped here: a reused decision with no reject stage shows pass. A fail needs
// both the idempotency stage and a conflict.
std::string_view IdempotencyStatus(const core::EvidenceResult& ev) {
  const RejectStage s = Stage(ev);
  if (StageIn(s, {RejectStage::kRepoAllowlist, RejectStage::kCoreValidation})) return kCheckNotRun;
  if (s == RejectStage::kIdempotency && DecisionOf(ev) == Decision::kConflict) return kCheckFail;
  return PassIfDecided(ev);
}

std::string_view MaterializationStatus(const core::MaterializationRef& ref, const core::EvidenceResult& ev) {
  if (IsReplay(ev)) return kCheckSkipped;
  const RejectStage s = Stage(ev);
  const bool has_integrity = !TrimSpace(ev.integrity_hash).empty();
  // Stages that end before anything is written to the repository, plus artifact binding without an
  // integrity hash.
  if (StageIn(s, {RejectStage::kIdempotency, RejectStage::kPolicyScope, RejectStage::kContentSanity,
                  RejectStage::kRepoAllowlist, RejectStage::kCoreValidation, RejectStage::kDriftRevalidation,
                  RejectStage::kReadStateValidation}) ||
      (s == RejectStage::kArtifactBinding && !has_integrity)) {
    return kCheckNotRun;
  }
  // The hash is known to be present here, since the test above has already returned for artifact
  // binding without one.
  if (s == RejectStage::kArtifactBinding) return kCheckFail;
  // With no stage to go by, the traces decide and the decision is not consulted. An admitted
  // request with no URL, branch, commit or number yet stays not run.
  return HasMaterializationRef(ref, ev) ? kCheckPass : kCheckNotRun;
}

// ---- lists ----

std::vector<std::string> ReviewerFocusLines(const core::EvidenceResult& ev) {
  std::vector<std::string> lines;
  if (gocompat::EqualFold(TrimSpace(ev.request_status.Text()), ToText(core::RequestStatus::kAdmittedWithWarning)))
    AddUnique(lines, "Admitted with warning");
  if (Stage(ev) == RejectStage::kReadStateValidation) {
    AddUnique(lines, "Read-state validation requires the target file to be re-read before retry.");
  }
  if (IsMaterializationFailure(ev)) {
    AddUnique(lines, "Materialization failed after admission; no pull request was created.");
  }
  // The message stands in for the code here. A detail with code A and message M plus a plain
  // warning A therefore gives two lines, M and A, where WarningLines gives one.
  for (const core::EvidenceWarning& w : ev.warning_details) {
    std::string_view message = TrimSpace(w.message);
    std::string_view code = TrimSpace(w.code);
    if (!message.empty()) {
      AddUnique(lines, EscapeMarkdownText(message));
    } else if (!code.empty()) {
      AddUnique(lines, InlineCode(code));
    }
  }
  for (const std::string& w : ev.warnings) {
    std::string_view t = TrimSpace(w);
    if (!t.empty()) AddUnique(lines, InlineCode(t));
  }
  return lines;
}

std::vector<std::string> WarningLines(const core::EvidenceResult& ev) {
  std::vector<std::string> lines;
  // Holds the trimmed codes before formatting, so plain warnings can be compared with them below.
  // The views point into the evidence, which outlives this call.
  std::vector<std::string_view> codes;
  for (const core::EvidenceWarning& w : ev.warning_details) {
    std::string_view c = TrimSpace(w.code);
    std::string_view m = TrimSpace(w.message);
    std::string_view v = TrimSpace(w.severity);
    if (!c.empty()) codes.push_back(c);
    const std::string cs = c.empty() ? std::string() : InlineCode(c);
    const std::string ms = m.empty() ? std::string() : EscapeMarkdownText(m);
    const std::string vs = v.empty() ? std::string() : InlineCode(v);
    // One bit for each part present: code 4, message 2, severity 1. A code with a severity but no
    // message gives 4 + 1 = 5 and prints as code (severity). An entry with all three blank gives 0
    // and adds no line.
    const int which = (c.empty() ? 0 : 4) | (m.empty() ? 0 : 2) | (v.empty() ? 0 : 1);
    switch (which) {
      case 7:
        lines.push_back(fmt::format("{}: {} ({})", cs, ms, vs));
        break;
      case 6:
        lines.push_back(fmt::format("{}: {}", cs, ms));
        break;
      case 5:
        lines.push_back(fmt::format("{} ({})", cs, vs));
        break;
      case 4:
        lines.push_back(cs);
        break;
      case 3:
        lines.push_back(fmt::format("{} ({})", ms, vs));
        break;
      case 2:
        lines.push_back(ms);
        break;
      case 1:
        lines.push_back(vs);
        break;
      default:
        break;
    }
  }
  for (const std::string& w : ev.warnings) {
    std::string_view t = TrimSpace(w);
    // Drops a plain warning already covered by a detailed one. Two equal plain warnings without a
    // detail are both listed.
    if (t.empty() || std::find(codes.begin(), codes.end(), t) != codes.end()) continue;
    lines.push_back(InlineCode(t));
  }
  return lines;
}

// ---- pull-request values ----

std::string RenderPullRequestLink(int64_t number, std::string_view url) {
  // A number of zero or below counts as absent. Number 12 with a URL links as #12, number 12 alone
  // is shown as code, and a URL alone gets the text "link".
  if (number > 0 && !url.empty()) return fmt::format("[#{}]({})", number, url);
  if (number > 0) return InlineCode(fmt::format("#{}", number));
  if (!url.empty()) return fmt::format("[link]({})", url);
  return "None";
}

std::string RenderPullRequestValue(int64_t number, std::string_view url, const core::EvidenceResult& ev) {
  // A known pull request wins over every explanation below, so the card still links it when the
  // evidence records a failure.
  if (number > 0 || !url.empty()) return RenderPullRequestLink(number, url);
  if (IsMaterializationFailure(ev)) return "materialization failed";
  if (ShouldExpectMaterializationRef(ev)) return "Pending materialization";
  if (Decided(ev)) return "not created";
  return "not available";
}

// ---- documents ----

std::string RenderGenericEvidenceCard(const core::MaterializationRef& ref, const core::EvidenceResult& ev,
                                      const core::StructuredIntent& intent) {
  const std::string decision = FirstNonEmpty({ev.decision.Text(), "Unknown"});
  const std::string request_status = FirstNonEmpty({ev.request_status.Text(), "unknown"});
  // For branch, commit, number and URL the materialization reference comes first and the evidence
  // fills the gaps, in the same order of preference as HasMaterializationRef.
  const std::string branch = FirstNonEmpty({ref.branch_name, ev.created_branch});
  const std::string base_snapshot = FirstNonEmpty({ev.base_sha, intent.snapshot_hash});
  const std::string head_commit = FirstNonEmpty({ref.commit_sha, ev.head_sha});
  const int64_t pr_number = FirstNonZero({ref.pull_request_number, ev.pull_request_number});
  const std::string pr_url = FirstNonEmpty({ref.pull_request_url, ev.pr_url});
  const std::string_view stage = TrimSpace(ev.reject_stage.Text());
  const std::string_view reason = TrimSpace(ev.reason);

  std::string buf;
  buf.reserve(4096);
  buf += kEvidenceCardTitle;
  buf += "\n\n";

  buf += "## Human Summary\n";
  WriteBullet(buf, "Decision", InlineCode(decision));
  WriteBullet(buf, "Request status", InlineCode(request_status));
  WriteBullet(buf, "Pull request", RenderPullRequestValue(pr_number, pr_url, ev));
  WriteBullet(buf, "Branch", RenderOptionalCode(branch));
  WriteBullet(buf, "Base snapshot", RenderOptionalCode(base_snapshot));
  WriteBullet(buf, "Head commit", RenderOptionalCode(head_commit));
  if (!stage.empty()) WriteBullet(buf, "Reject stage", InlineCode(stage));
  if (!reason.empty()) WriteBullet(buf, "Reason", EscapeMarkdownText(reason));

  WriteSectionHeading(buf, "## Reviewer Focus");
  WriteLines(buf, ReviewerFocusLines(ev));

  WriteSectionHeading(buf, "## Decision Details");
  WriteBullet(buf, "Intent ID", RenderOptionalCode(ev.intent_id));
  WriteBullet(buf, "Request ID", RenderRequestIDValue(ev.request_id));
  WriteBullet(buf, "Target repo", OutsideCode(intent.target_repo));
  WriteBullet(buf, "Target branch", OutsideCode(intent.target_branch));
  WriteBullet(buf, "Target path", OutsideCode(intent.file_path));
  WriteBullet(buf, "Operation", OutsideCode(intent.operation.Text()));
  if (std::string_view replay = TrimSpace(ev.replay_status); !replay.empty()) {
    WriteBullet(buf, "Replay status", InlineCode(replay));
  }
  if (ev.reused_existing_pr) WriteBullet(buf, "Reused existing pull request", InlineCode("true"));
  if (std::string_view action = TrimSpace(ev.next_action.Text()); !action.empty()) {
    WriteBullet(buf, "Required next action", InlineCode(action));
  }
  // Three outcomes: true and false are both printed, and the line is left out when the next action
  // does not say.
  if (std::optional<bool> retryable = ev.next_action.Retryable()) {
    WriteBullet(buf, "Retryable", InlineCode(*retryable ? "true" : "false"));
  }

  WriteSectionHeading(buf, "## Checks");
  WriteBullet(buf, "Core validation", InlineCode(CoreValidationStatus(ev)));
  WriteBullet(buf, "Repo allowlist", InlineCode(RepoAllowlistStatus(ev)));
  WriteBullet(buf, "Path safety", InlineCode(PathSafetyStatus(ev)));
  WriteBullet(buf, "Policy scope", InlineCode(PolicyScopeStatus(ev)));
  WriteBullet(buf, "Content sanity", InlineCode(ContentSanityStatus(ev)));
  WriteBullet(buf, "Read-state validation", InlineCode(ReadStateValidationStatus(ev)));
  WriteBullet(buf, "Drift revalidation", InlineCode(DriftRevalidationStatus(ev)));
  WriteBullet(buf, "Idempotency", InlineCode(IdempotencyStatus(ev)));
  WriteBullet(buf, "Materialization", InlineCode(MaterializationStatus(ref, ev)));

  WriteSectionHeading(buf, "## Warnings");
  WriteLines(buf, WarningLines(ev));

  WriteSectionHeading(buf, "## Technical Evidence");
  WriteBullet(buf, "Policy hash", RenderOptionalCode(ev.policy_hash));
  // Payload and intent hashes are computed from the intent given to this call, while the other
  // hashes in this section are copied from the evidence.
  WriteBullet(buf, "Payload hash", RenderOptionalCode(core::PayloadHash(intent)));
  auto intent_hash = core::IntentHash(intent);
  // A failed hash costs only this bullet; the rest of the card is still rendered.
  WriteBullet(buf, "Intent hash", intent_hash ? RenderOptionalCode(*intent_hash) : std::string("Unavailable"));
  WriteBullet(buf, "Integrity hash", RenderOptionalCode(ev.integrity_hash));
  WriteBullet(buf, "Requested effect hash", RenderOptionalCode(ev.requested_effect_hash));

  WriteSectionHeading(buf, "## Admission Record");
  WriteBullet(buf, "Co-signed by", InlineCode(kProductName));
  WriteBullet(buf, "Co-signing mode", InlineCode("policy admission"));
  WriteBullet(buf, "Note", "not a cryptographic signature in V1");

  WriteSectionHeading(buf, "## Boundaries");
  buf += "- Does not prove semantic correctness\n";
  buf += "- Does not replace human review\n";
  buf += "- Does not merge automatically\n";
  buf += "- Only creates reviewable pull requests\n";

  WriteSectionHeading(buf, "## Links");
  // Uses the same number and URL as the summary. Without either it says just None, because the
  // summary bullet already gives the reason.
  if (pr_number > 0 || !pr_url.empty()) {
    WriteBullet(buf, "Pull request", RenderPullRequestLink(pr_number, pr_url));
  } else {
    buf += "- None\n";
  }
  return buf;
}

std::string RenderMarkdownEvidenceCard(const core::MaterializationRef& ref, const core::EvidenceResult& evidence,
                                       const core::StructuredIntent& intent) {
  // A blank decision counts as admitted here.
  const bool admitted = gocompat::EqualFold(FirstNonEmpty({evidence.decision.Text(), ToText(Decision::kAdmitted)}),
                                            ToText(Decision::kAdmitted));
  // An operation text with no known kind skips the switch and gets the generic card, even when
  // admitted.
  if (const std::optional<core::Operation> op = intent.operation.Kind()) {
    switch (*op) {
      case core::Operation::kWrite:
        if (admitted) return RenderGatewayPRBody(ref, evidence, intent);
        // A single write that was not admitted has no document of its own and leaves the switch
        // for the generic card, whereas a write set returns in both cases.
        break;
      case core::Operation::kWriteSet:
        if (admitted) return RenderGatewayPRBody(ref, evidence, intent);
        return RenderWriteSetMarkdownEvidenceCard(ref, evidence, intent);
      // Updates use the generic card whether or not they were admitted.
      case core::Operation::kUpdateGatewayPRWriteSet:
        break;
    }
  }
  return RenderGenericEvidenceCard(ref, evidence, intent);
}

}  // namespace gw::evidence

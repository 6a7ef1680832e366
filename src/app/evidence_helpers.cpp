/*
 * Shapes the evidence answers of the app layer: a helper takes the evidence by value, sets a
 * decision, next action or warning on it and hands it back, so calls nest and the outermost one
 * has the last word. Failed GitHub reads are turned into a next action from their impact reading,
 * by way of ReadFailureForAnswer. The remaining helpers word refusals about paths and derive short
 * codes and status texts.
 */
#include "app/internal/evidence_helpers.hpp"

#include <fmt/format.h>

#include "core/answer_wait.hpp"
#include "core/content_sanity.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/outcome.hpp"

namespace gw::app {

// Only the policy, allowlist and content stages get a next action here. For any other stage the
// one already in e stays, so a caller that needs another sets it afterwards.
EvidenceResult Blocked(EvidenceResult e, core::RejectStageValue stage, std::string_view reason) {
  e.decision = core::Decision::kBlocked;
  e.reject_stage = std::move(stage);
  e.reason = std::string(reason);
  if (e.reject_stage == core::RejectStage::kPolicyScope || e.reject_stage == core::RejectStage::kRepoAllowlist) {
    return WithNextAction(std::move(e), core::NextAction::kReviewPolicyRules);
  }
  if (e.reject_stage == core::RejectStage::kContentSanity)
    return WithNextAction(std::move(e), core::NextAction::kRevisePayload);
  return e;
}

EvidenceResult Conflict(EvidenceResult e, core::RejectStageValue stage, std::string_view reason) {
  e.decision = core::Decision::kConflict;
  e.reject_stage = std::move(stage);
  e.reason = std::string(reason);
  return e;
}

EvidenceResult ErrorResult(EvidenceResult e, core::RejectStageValue stage, std::string_view reason) {
  e.decision = core::Decision::kError;
  e.reject_stage = std::move(stage);
  e.reason = std::string(reason);
  return e;
}

EvidenceResult WithNextAction(EvidenceResult e, core::NextAction next_action) {
  e.next_action = next_action;
  return e;
}

// Besides reading the error, this notes GitHub's retry delay on ctx, so a failure read through
// here also leaves its wait for the answer.
core::GitHubImpactReading ReadFailureForAnswer(const Context& ctx, const Error& err) {
  core::GitHubImpactReading read = core::ReadGitHubImpact(err);
  if (read.retry_after) core::NoteAnswerWait(ctx, *read.retry_after);
  return read;
}

// Changes only the next action, and not always: where e comes back untouched, the action the
// caller put in beforehand is the answer. Callers therefore set their default first and pass the
// result in.
EvidenceResult AnswerReadFailure(const Context& ctx, EvidenceResult e, const Error& err) {
  const core::GitHubImpactReading read = ReadFailureForAnswer(ctx, err);
  if (read.failure == nullptr) {
    // Our own deadline or cancellation ended the read before GitHub was asked: no verdict.
    if (err.Is(ErrContextDeadlineExceeded()) || err.Is(ErrContextCanceled())) {
      return WithNextAction(std::move(e), core::NextAction::kRetryAfterBackoff);
    }
    return e;
  }
  if (!read.verdict) return WithNextAction(std::move(e), core::NextAction::kRetryAfterBackoff);
  // An object that is absent is the agent's to answer for; an App that is not
  // installed on the repository is the operator's.
  if (read.failure->Kind() == core::GitHubFailureKind::kNotFound &&
      read.failure->Step() != core::GitHubStep::kGetInstallation) {
    return e;
  }
  return WithNextAction(std::move(e), core::NextAction::kStopAndSurfaceToOperator);
}

// The general reading runs first and this one overrides it. A missing branch ref leaves
// AnswerReadFailure with e unchanged, then gets kReReadTargetBranch here; not-found at another
// step keeps the general answer.
EvidenceResult AnswerTargetBranchReadFailure(const Context& ctx, EvidenceResult e, const Error& err) {
  e = AnswerReadFailure(ctx, std::move(e), err);
  const core::GitHubFailure* f = core::AsGitHubFailure(err);
  // Only GitHub's word that the branch is not there sends the agent to read it again.
  if (f != nullptr && f->Kind() == core::GitHubFailureKind::kNotFound && f->Step() == core::GitHubStep::kGetRef) {
    return WithNextAction(std::move(e), core::NextAction::kReReadTargetBranch);
  }
  return e;
}

// Codes are trimmed before they are compared and stored, so " slow " after "slow" adds nothing.
// Letter case still tells two codes apart.
EvidenceResult WithWarning(EvidenceResult e, std::string_view code) {
  std::string_view c = TrimSpace(code);
  if (c.empty()) return e;
  for (const auto& w : e.warnings) {
    if (w == c) return e;
  }
  e.warnings.emplace_back(c);
  return e;
}

EvidenceResult WithWarningDetail(EvidenceResult e, std::string_view code, std::string_view message,
                                 std::string_view severity) {
  std::string_view c = TrimSpace(code), m = TrimSpace(message), s = TrimSpace(severity);
  if (c.empty() && m.empty() && s.empty()) return e;
  for (const auto& d : e.warning_details) {
    if (TrimSpace(d.code) == c && TrimSpace(d.message) == m && TrimSpace(d.severity) == s) return e;
  }
  // The plain list gets the message when there is no code: code "" with message "slow" adds the
  // warning "slow". With only a severity given, WithWarning adds nothing and just the detail is
  // kept.
  e = WithWarning(std::move(e), c.empty() ? m : c);
  e.warning_details.push_back(core::EvidenceWarning{std::string(c), std::string(m), std::string(s)});
  return e;
}

// A request status already set wins; only a blank one is derived from the decision.
core::RequestStatusValue DashboardActivityRequestStatus(const EvidenceResult& e) {
  using core::RequestStatus;
  std::string_view status = TrimSpace(e.request_status.Text());
  if (!status.empty()) return core::RequestStatusValue::FromText(status);
  std::string_view d = TrimSpace(e.decision.Text());
  switch (core::DecisionValue::FromText(d).Code()) {
    case core::Decision::kBlocked:
      return RequestStatus::kBlocked;
    case core::Decision::kAdmitted:
      return RequestStatus::kAdmitted;
    case core::Decision::kConflict:
      return RequestStatus::kConflict;
    case core::Decision::kReused:
      return RequestStatus::kReused;
    case core::Decision::kEmpty:
    case core::Decision::kError:
    case core::Decision::kOther:
      break;
  }
  // A decision outside the four cases becomes the status as lower-case text, so "Queued" gives
  // "queued" and an empty decision gives an empty status.
  return core::RequestStatusValue::FromText(gocompat::ToLower(d));
}

std::string MaterializationRefText(std::string_view branch_name, std::string_view commit_sha, int64_t /*pr_number*/,
                                   std::string_view pr_url) {
  // The first non-empty text wins: the pull request link, then the branch, then the commit.
  return FirstNonEmpty({pr_url, branch_name, commit_sha});
}

std::string NonRegularEntryReason(std::string_view path, const core::NonRegularEntry& entry) {
  return fmt::format("path {} is a {} (mode {}); the gateway writes regular files only", gocompat::Quote(path),
                     entry.kind, entry.mode);
}

std::optional<std::string> NonTreePrefixReason(std::string_view path, const core::TargetPathState& state,
                                               std::string_view at) {
  if (!state.non_tree_prefix) return std::nullopt;
  const core::NonTreePrefix& prefix = *state.non_tree_prefix;
  const std::string_view kind = core::NonTreePrefixKind(prefix);
  const std::string_view mode = gocompat::TrimSpace(prefix.mode);
  return fmt::format("path {} runs through {}, a {} (mode {}){}; the gateway does not replace a {} with a directory",
                     gocompat::Quote(path), gocompat::Quote(prefix.path), kind, mode.empty() ? "unknown" : mode, at,
                     kind);
}

// The prefix is checked first: when a parent of the path is no directory, that is the reason
// given, whatever the entry check would find.
std::optional<std::string> UnwritablePathReason(std::string_view path, const core::TargetPathState& state) {
  if (auto through = NonTreePrefixReason(path, state)) return through;
  if (auto entry = core::FindNonRegularEntry(state)) return NonRegularEntryReason(path, *entry);
  return std::nullopt;
}

// An error that is none of the four known kinds falls back to the general code, so the result is
// never empty.
std::string ContentSanityFailureCode(const Error& err) {
  if (err.Is(core::ErrContentSanityRejectedExecutable())) return "executable_content";
  if (err.Is(core::ErrContentSanityRejectedBinary())) return "binary_content";
  if (err.Is(core::ErrContentSanityRejectedInvalidYAML())) return "invalid_yaml";
  if (err.Is(core::ErrContentSanityRejectedInvalidJSON())) return "invalid_json";
  return "content_sanity";
}

}  // namespace gw::app

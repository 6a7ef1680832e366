// The verdict on one single write, published as a completed check run on the
// commit it concerns. Best effort for the caller; nothing is retried here.
#include "github/internal/check_run.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <chrono>
#include <ctime>
#include <optional>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "evidence/render.hpp"
#include "github/adapter.hpp"
#include "github/internal/repo_session.hpp"
#include "github/internal/single_write.hpp"

namespace gw::github {

using gocompat::TrimSpace;

namespace {

// RFC 3339 in UTC, whole seconds: "2006-01-02T15:04:05Z".
std::string UTCTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(secs));
}

}  // namespace

std::string_view CheckConclusionForDecision(const core::DecisionValue& decision) {
  switch (decision.Code()) {
    case core::Decision::kAdmitted:
    case core::Decision::kReused:
      return "success";
    case core::Decision::kBlocked:
      return "failure";
    case core::Decision::kConflict:
      return "action_required";
    case core::Decision::kEmpty:
    case core::Decision::kError:
    case core::Decision::kOther:
      break;
  }
  return "neutral";
}

std::string CheckRunSummary(const core::StructuredIntent& intent, const core::EvidenceResult& evidence) {
  return evidence::RenderMarkdownEvidenceCard(MaterializationRefFromEvidence(evidence), evidence, intent);
}

Status GitHubAdapter::PublishVerdict(const Context& ctx, const core::StructuredIntent& intent,
                                     const core::EvidenceResult& evidence, std::string_view /*intent_hash*/) {
  auto s = RepoSession::Open(ctx, *this, intent.target_repo);
  if (!s) return Fail(s.error());
  std::string head = FirstNonEmpty({evidence.head_sha, intent.snapshot_hash});
  if (head.empty()) return Fail(Error::New("snapshot hash is required for check run head SHA"));

  // A copy only when the decision has to be filled in.
  std::optional<core::EvidenceResult> filled;
  if (TrimSpace(evidence.decision.Text()).empty()) {
    filled = evidence;
    filled->decision = core::Decision::kAdmitted;
  }
  const core::EvidenceResult& defaulted = filled ? *filled : evidence;

  NewCheckRun run;
  run.name = std::string(kCheckRunName);
  run.head_sha = head;
  run.external_id = std::string(TrimSpace(evidence.intent_id));
  run.status = "completed";
  run.conclusion = std::string(CheckConclusionForDecision(defaulted.decision));
  run.completed_at = UTCTimestamp(std::chrono::system_clock::now());
  run.output_title = fmt::format("Decision: {} (Stage: {})", defaulted.decision, defaulted.reject_stage);
  // GitHub refuses longer summaries; a long card must not turn into a failed publication.
  run.output_summary = evidence::ShortenCheckRunSummary(CheckRunSummary(intent, defaulted));

  if (auto st = s->Client().CreateCheckRun(ctx, s->Owner(), s->Repo(), run); !st) {
    return Fail(
        Error::Wrap(fmt::format("create evidence check run for {}/{}@{}", s->Owner(), s->Repo(), head), st.error()));
  }
  return {};
}

}  // namespace gw::github

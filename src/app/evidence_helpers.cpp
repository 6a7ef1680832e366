#include "app/evidence_helpers.hpp"

#include "core/content_sanity.hpp"
#include "core/gocompat.hpp"

namespace gw::app {

using core::EvidenceResult;
using gocompat::TrimSpace;

EvidenceResult blocked(EvidenceResult e, std::string_view stage, std::string_view reason) {
  e.decision = "Blocked";
  e.reject_stage = std::string(stage);
  e.reason = std::string(reason);
  if (stage == "policy_scope" || stage == "repo_allowlist") {
    return withRunnerResponseAction(std::move(e), "review_policy_rules", false, false);
  }
  if (stage == "content_sanity") return withRunnerResponseAction(std::move(e), "revise_payload", false, false);
  return e;
}

EvidenceResult conflict(EvidenceResult e, std::string_view stage, std::string_view reason) {
  e.decision = "Conflict";
  e.reject_stage = std::string(stage);
  e.reason = std::string(reason);
  return e;
}

EvidenceResult errorResult(EvidenceResult e, std::string_view stage, std::string_view reason) {
  e.decision = "Error";
  e.reject_stage = std::string(stage);
  e.reason = std::string(reason);
  return e;
}

EvidenceResult withRunnerResponseAction(EvidenceResult e, std::string_view next_action, bool retryable,
                                        bool human_intervention_required) {
  e.required_next_action = std::string(next_action);
  e.retryable = retryable;
  e.human_intervention_required = human_intervention_required;
  return e;
}

EvidenceResult withWarning(EvidenceResult e, std::string_view code) {
  std::string_view c = TrimSpace(code);
  if (c.empty()) return e;
  for (const auto& w : e.warnings) {
    if (w == c) return e;
  }
  e.warnings.emplace_back(c);
  return e;
}

EvidenceResult withWarningDetail(EvidenceResult e, std::string_view code, std::string_view message,
                                 std::string_view severity) {
  std::string_view c = TrimSpace(code), m = TrimSpace(message), s = TrimSpace(severity);
  if (c.empty() && m.empty() && s.empty()) return e;
  for (const auto& d : e.warning_details) {
    if (TrimSpace(d.code) == c && TrimSpace(d.message) == m && TrimSpace(d.severity) == s) return e;
  }
  e = withWarning(std::move(e), c.empty() ? m : c);
  e.warning_details.push_back(core::EvidenceWarning{std::string(c), std::string(m), std::string(s)});
  return e;
}

std::string dashboardActivityRequestStatus(const EvidenceResult& e) {
  std::string_view status = TrimSpace(e.request_status);
  if (!status.empty()) return std::string(status);
  std::string_view d = TrimSpace(e.decision);
  if (d == "Blocked") return "blocked";
  if (d == "Admitted") return "admitted";
  if (d == "Conflict") return "conflict";
  if (d == "Reused") return "reused";
  return gocompat::ToLower(d);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

int64_t firstNonZeroInt(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v != 0) return v;
  }
  return 0;
}

std::string materializationRef(std::string_view branch_name, std::string_view commit_sha, int64_t /*pr_number*/,
                               std::string_view pr_url) {
  return firstNonEmpty({pr_url, branch_name, commit_sha});
}

std::string deriveMaterializationRef(const EvidenceResult& e) {
  return firstNonEmpty({e.pr_url, e.created_branch, e.head_sha});
}

std::string contentSanityFailureCode(const Error& err) {
  if (err.Is(core::ErrContentSanityRejectedExecutable())) return "executable_content";
  if (err.Is(core::ErrContentSanityRejectedBinary())) return "binary_content";
  if (err.Is(core::ErrContentSanityRejectedInvalidYAML())) return "invalid_yaml";
  if (err.Is(core::ErrContentSanityRejectedInvalidJSON())) return "invalid_json";
  return "content_sanity";
}

}  // namespace gw::app

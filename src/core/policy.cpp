/*
 * Normalizes a policy's execution mode and decides whether an intent's file path may be written
 * under the blocked and allowed patterns. Evaluate reads only the two lists and neither checks nor
 * uses the mode, so the strict-mode pattern rules take effect only when NormalizeAndValidatePolicy
 * has run on the policy first. Pattern errors travel as failed results up to Evaluate, which turns
 * them into a blocked decision with the error text as its reason.
 */
#include "core/policy.hpp"
#include "core/outcome_enums.hpp"

#include "core/gocompat.hpp"
#include "core/match.hpp"

namespace gw::core {
namespace {

EvidenceResult BlockedResult(std::string reason) {
  EvidenceResult r;
  r.decision = core::Decision::kBlocked;
  r.reject_stage = RejectStage::kPolicyScope;
  r.reason = std::move(reason);
  return r;
}

// The last element of a pattern: trailing slashes dropped, then what follows the
// last "/".
std::string_view LastElement(std::string_view pattern) {
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  const auto slash = pattern.rfind('/');
  return slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
}

}  // namespace

Result<ExecutionMode> NormalizeExecutionMode(std::string_view mode) {
  const std::string_view m = gocompat::TrimSpace(mode);
  if (m.empty()) return ExecutionMode(kExecutionModeGuarded);
  if (m == kExecutionModeFast || m == kExecutionModeStrict || m == kExecutionModeGuarded) {
    return ExecutionMode(m);
  }
  return Fail(Error::New("invalid execution mode " + gocompat::Quote(mode)));
}

Status ValidateStrictAllowedPaths(const std::vector<std::string>& allowed_paths) {
  for (const std::string& pattern : allowed_paths) {
    const std::string_view trimmed = gocompat::TrimSpace(pattern);
    if (trimmed.empty()) {
      return Fail(Error::New("strict mode requires non-empty allowed_paths entries"));
    }
    if (LastElement(trimmed) == "*") {
      return Fail(Error::New("strict mode forbids broad allowed path pattern " + gocompat::Quote(pattern)));
    }
    // Match against an empty name only to learn whether the pattern is well formed.
    auto checked = MatchPattern(trimmed, "");
    if (!checked) {
      return Fail(Error::WithMessage(
          "invalid strict allowed path pattern " + gocompat::Quote(pattern) + ": " + checked.error().Message(),
          checked.error()));
    }
  }
  return {};
}

Result<Policy> NormalizeAndValidatePolicy(const Policy& policy) {
  auto mode = NormalizeExecutionMode(policy.mode);
  if (!mode) return Fail(mode.error());
  // Tests the normalized mode, so a policy that says " strict " is held to the strict pattern
  // rules too.
  if (*mode == kExecutionModeStrict) {
    if (auto st = ValidateStrictAllowedPaths(policy.allowed_paths); !st) return Fail(st.error());
  }
  Policy out = policy;
  out.mode = std::move(*mode);
  return out;
}

Result<bool> MatchPolicyPath(std::string_view path, std::string_view pattern) {
  const std::string_view trimmed = gocompat::TrimSpace(pattern);
  if (trimmed.empty()) return Fail(Error::New("invalid repository policy: empty path pattern"));
  auto matched = MatchPattern(trimmed, path);
  if (!matched) {
    return Fail(Error::WithMessage(
        "invalid repository policy path pattern " + gocompat::Quote(pattern) + ": " + matched.error().Message(),
        matched.error()));
  }
  return *matched;
}

EvidenceResult Evaluate(const StructuredIntent& intent, const Policy& policy) {
  const std::string& path = intent.file_path;
  // Blocked patterns are all tried before any allowed one, and an error in one of them refuses the
  // path, since it can't be told whether that pattern was meant to cover it.
  for (const std::string& pattern : policy.blocked_paths) {
    auto m = MatchPolicyPath(path, pattern);
    if (!m) return BlockedResult(m.error().Message());
    if (*m) return BlockedResult("situational access denied: " + gocompat::Quote(path));
  }
  for (const std::string& pattern : policy.allowed_paths) {
    auto m = MatchPolicyPath(path, pattern);
    if (!m) return BlockedResult(m.error().Message());
    if (*m) {
      EvidenceResult admitted;
      admitted.decision = core::Decision::kAdmitted;
      return admitted;
    }
  }
  // An empty allowlist also ends here, so it admits nothing.
  return BlockedResult("path not in allowlist: " + gocompat::Quote(path));
}

void WriteJSON(json::Writer& w, const Policy& policy) {
  w.BeginObject();
  w.FieldOmitEmpty("mode", policy.mode);
  w.Key("allowed_paths").BeginArray();
  for (const auto& p : policy.allowed_paths) w.String(p);
  w.EndArray();
  w.Key("blocked_paths").BeginArray();
  for (const auto& p : policy.blocked_paths) w.String(p);
  w.EndArray();
  w.FieldOmitEmpty("source_ref", policy.source_ref);
  w.FieldOmitEmpty("policy_hash", policy.policy_hash);
  w.FieldOmitEmpty("policy_blob_sha", policy.blob_sha);
  w.EndObject();
}

}  // namespace gw::core

#pragma once
// The repository policy file's record, its normalization, and the decision
// whether one path may be written under it.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/types.hpp"

namespace gw::core {

inline constexpr std::string_view kExecutionModeFast = "fast";
inline constexpr std::string_view kExecutionModeStrict = "strict";
inline constexpr std::string_view kExecutionModeGuarded = "guarded";

struct Policy {
  ExecutionMode mode;                      // file key "mode"; empty means "guarded"
  std::vector<std::string> allowed_paths;  // file key "allowed_paths"
  std::vector<std::string> blocked_paths;  // file key "blocked_paths"; wins over allowed
  // Filled by the reader of the policy file, not from its content.
  std::string source_ref;   // the commit the policy was read at
  std::string policy_hash;  // SHA-256 of the file's bytes, lower-case hex
  std::string blob_sha;     // Git blob SHA of the file
  bool operator==(const Policy&) const = default;
};

// Trimmed; empty is "guarded"; otherwise exactly "fast", "strict" or "guarded".
// Error "invalid execution mode %q" with the mode as given.
Result<ExecutionMode> NormalizeExecutionMode(std::string_view mode);

// Normalizes the mode; in strict mode also checks every allowed pattern
// (ValidateStrictAllowedPaths). Everything else is returned unchanged.
Result<Policy> NormalizeAndValidatePolicy(const Policy& policy);
Status ValidateStrictAllowedPaths(const std::vector<std::string>& allowed_paths);

// Whether the trimmed pattern matches the whole path. Errors:
// "invalid repository policy: empty path pattern" and
// "invalid repository policy path pattern %q: %v".
Result<bool> MatchPolicyPath(std::string_view path, std::string_view pattern);

// The policy file's YAML decoded into the record as Go's yaml.v3 decodes it
// (non-strict: keys other than mode, allowed_paths and blocked_paths are
// ignored); errors carry that library's texts. Not normalized.
Result<Policy> DecodePolicyDocument(std::string_view text);

// Decides for the intent's file_path under the policy's two lists. Only decision
// and, for a refusal, reject_stage ("policy_scope") and reason are set.
EvidenceResult Evaluate(const StructuredIntent& intent, const Policy& policy);

// JSON form: mode, allowed_paths, blocked_paths, source_ref, policy_hash,
// policy_blob_sha; the four texts omitted when empty.
void WriteJSON(json::Writer& w, const Policy& policy);

}  // namespace gw::core

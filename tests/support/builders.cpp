/*
 * Builds the same write in two forms from one WriteSpec, as a record and as JSON text, and fills
 * in evidence results and policies from the few values a test gives. WriteIntent and
 * WriteIntentJSON both fix the operation to a write, and neither checks its input, so a test can
 * describe a malformed write too.
 */
#include "support/builders.hpp"

#include "core/gocompat.hpp"

namespace gw::testing {

core::StructuredIntent WriteIntent(const WriteSpec& spec) {
  core::StructuredIntent i;
  i.target_repo = spec.repo;
  i.target_branch = spec.branch;
  i.snapshot_hash = spec.snapshot;
  i.file_path = spec.path;
  i.operation = core::IntentOperation(core::Operation::kWrite);
  i.source_state = spec.source_state;
  i.read_blob_sha = spec.read_blob_sha;
  i.agent_message = spec.agent_message;
  i.payload = core::Payload(spec.payload);
  return i;
}

std::string WriteIntentJSON(const WriteSpec& spec) {
  // Only the payload is encoded here, "hello" becoming "aGVsbG8="; a quote or backslash in another
  // field has to arrive already escaped for the result to parse.
  std::string s = R"({"target_repo":")" + spec.repo + R"(","operation":"write","target_branch":")" + spec.branch +
                  R"(","snapshot_hash":")" + spec.snapshot + R"(","file_path":")" + spec.path + R"(","payload":")" +
                  gocompat::EncodeBase64Std(spec.payload) + R"(","source_state":")" + spec.source_state + R"(")";
  // Each optional member brings its own leading comma, so the closing brace has to wait until both
  // are decided.
  if (!spec.read_blob_sha.empty()) s += R"(,"read_blob_sha":")" + spec.read_blob_sha + R"(")";
  if (!spec.agent_message.empty()) s += R"(,"agent_message":")" + spec.agent_message + R"(")";
  return s + "}";
}

core::EvidenceResult Evidence(core::DecisionValue decision, core::RejectStageValue reject_stage, std::string reason) {
  core::EvidenceResult e;
  e.decision = std::move(decision);
  e.reject_stage = std::move(reject_stage);
  e.reason = std::move(reason);
  return e;
}

core::Policy GuardedPolicy(std::vector<std::string> allowed_paths, std::vector<std::string> blocked_paths) {
  core::Policy p;
  p.mode = "guarded";
  p.allowed_paths = std::move(allowed_paths);
  p.blocked_paths = std::move(blocked_paths);
  return p;
}

}  // namespace gw::testing

/*
 * Turns a refused follow-up intent and its caller's key id into a stable SHA-256 fingerprint, so
 * that repeats of the same attempt get the same value. The key id is hashed first, and that hash,
 * the trimmed target fields and the normalized changes are written as JSON whose text is hashed in
 * turn. Other operations and blank key ids give an error instead of a fingerprint.
 */
#include "core/rejected_attempt.hpp"

#include <algorithm>
#include <vector>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/json.hpp"

namespace gw::core {
namespace {

using gocompat::TrimSpace;

// Part of the hashed text, so changing it changes every fingerprint.
constexpr std::string_view kFingerprintVersion = "followup_rejected_attempt_v1";
constexpr std::string_view kFollowUpOperation = ToText(Operation::kUpdateGatewayPRWriteSet);

// Only refused follow-ups are remembered and counted.
bool Fingerprinted(const StructuredIntent& intent) {
  const std::optional<Operation> op = intent.operation.Kind();
  if (!op) return false;
  switch (*op) {
    case Operation::kUpdateGatewayPRWriteSet:
      return true;
    case Operation::kWrite:
    case Operation::kWriteSet:
      return false;
  }
  return false;
}

}  // namespace

std::string HashCallerKeyID(std::string_view key_id) {
  std::string_view t = TrimSpace(key_id);
  if (t.empty()) return std::string();
  return SHA256Hex(t);
}

Result<FollowUpRejectedAttemptFingerprint> BuildFollowUpRejectedAttemptFingerprint(std::string_view key_id,
                                                                                   const StructuredIntent& intent) {
  if (!Fingerprinted(intent)) {
    return Fail(Error::New("rejected-attempt fingerprint only supports " + gocompat::Quote(kFollowUpOperation)));
  }
  FollowUpRejectedAttemptFingerprint out;
  out.caller_key_hash = HashCallerKeyID(key_id);
  // HashCallerKeyID returns an empty text for a blank id, which is refused here so that callers
  // without an id don't share one fingerprint.
  if (out.caller_key_hash.empty()) return Fail(Error::New("authenticated api key id is required"));

  // The agent message takes no part: attempts that differ only there are the same attempt.
  json::Writer w;
  // The hash covers the exact bytes written, so renaming, adding or reordering a field makes new
  // fingerprints differ from those already computed.
  w.BeginObject();
  w.Field("version", kFingerprintVersion);
  w.Field("caller_key_hash", out.caller_key_hash);
  w.Field("operation", kFollowUpOperation);
  w.Field("target_repo", TrimSpace(intent.target_repo));
  w.IntField("parent_pr_number", intent.parent_pr_number);
  w.Field("expected_parent_head_commit", TrimSpace(intent.expected_parent_head_commit));
  w.Key("changes").BeginArray();
  for (const StructuredIntentChange* cp : NormalizedChangeRefs(intent)) {
    const auto& c = *cp;
    w.BeginObject();
    w.Field("file_path", TrimSpace(c.file_path));
    w.Field("source_state", TrimSpace(c.source_state));
    w.FieldOmitEmpty("read_blob_sha", TrimSpace(c.read_blob_sha));
    // Unlike the other texts, the payload is not trimmed: a change in whitespace alone makes a
    // different attempt.
    w.Field("payload_hash", SHA256Hex(c.payload.View()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out.fingerprint = SHA256Hex(w.Str());
  return out;
}

}  // namespace gw::core

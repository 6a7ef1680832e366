#pragma once
// The records that frame every submission: the normalized intent and the
// evidence result that answers it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/operation.hpp"
#include "core/outcome_fwd.hpp"

namespace gw::core {

using SourceState = std::string;    // "present" or "absent"
using ExecutionMode = std::string;  // "fast", "strict" or "guarded"
using IdempotencyKey = std::string;

// Bytes that know whether they are present: an absent payload writes JSON null,
// a present empty one writes "". Immutable, and copies share one buffer: a
// payload of several MiB travels with every copy of its intent, never copied.
class Payload {
 public:
  Payload() = default;
  Payload(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  bool Present() const { return bytes_ != nullptr; }
  std::string_view View() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  bool operator==(const Payload& o) const { return Present() == o.Present() && View() == o.View(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct StructuredIntentChange {
  std::string file_path;
  SourceState source_state;
  std::string read_blob_sha;
  Payload payload;
  bool operator==(const StructuredIntentChange&) const = default;
};

struct StructuredIntent {
  std::string target_repo;
  std::string target_branch;
  std::string snapshot_hash;
  std::string file_path;
  IntentOperation operation;
  std::string agent_message;
  int64_t parent_pr_number = 0;
  std::string expected_parent_head_commit;
  SourceState source_state;
  std::string read_blob_sha;
  Payload payload;
  std::string payload_hash;
  std::vector<StructuredIntentChange> changes;
  bool operator==(const StructuredIntent&) const = default;
};

struct EvidenceWarning {
  std::string code;
  std::string message;
  std::string severity;
  bool operator==(const EvidenceWarning&) const = default;
};

struct ChangeFailure {
  int64_t change_index = 0;
  int64_t display_index = 0;
  std::string file_path;
  std::string code;
  std::string message;
  bool operator==(const ChangeFailure&) const = default;
};

struct EvidenceResult {
  std::string intent_id;
  std::string request_id;
  DecisionValue decision;
  RejectStageValue reject_stage;
  std::string reason;
  std::vector<std::string> warnings;
  std::vector<EvidenceWarning> warning_details;
  NextActionValue next_action;  // "required_next_action", "retryable", "human_intervention_required"
  std::string evidence_ref;
  std::string policy_hash;
  std::string target_branch;
  std::string base_sha;
  std::string head_sha;
  std::string created_branch;
  bool reused_existing_pr = false;
  bool fresh_drift_check_performed = false;
  int64_t pull_request_number = 0;
  std::string pr_url;
  int64_t check_run_id = 0;
  int64_t comment_id = 0;
  int64_t record_id = 0;
  std::string integrity_hash;
  std::string requested_effect_hash;
  RequestStatusValue request_status;
  std::string replay_status;
  std::vector<ChangeFailure> failed_changes;
  bool operator==(const EvidenceResult&) const = default;
};

bool IsSingleWrite(const StructuredIntent& intent);
bool IsWriteSet(const StructuredIntent& intent);
bool IsUpdateGatewayPRWriteSet(const StructuredIntent& intent);
// The intent's changes sorted by path as bytes; the intent keeps its own order.
std::vector<StructuredIntentChange> NormalizedChanges(const StructuredIntent& intent);
// The same order as NormalizedChanges, pointing into the intent (no payload copies).
std::vector<const StructuredIntentChange*> NormalizedChangeRefs(const StructuredIntent& intent);

// JSON forms: declared key order and each record's omission rules.
void WriteJSON(json::Writer& w, const StructuredIntentChange& c);
void WriteJSON(json::Writer& w, const StructuredIntent& intent);
void WriteJSON(json::Writer& w, const EvidenceWarning& warning);
void WriteJSON(json::Writer& w, const ChangeFailure& failure);
void WriteJSON(json::Writer& w, const EvidenceResult& result);
std::string ToJSON(const StructuredIntent& intent);
std::string ToJSON(const EvidenceResult& result);

// Reads the JSON form back (stored evidence); absent keys stay empty.
Result<EvidenceResult> EvidenceResultFromJSON(std::string_view text);
// Reads what decodes: the whole form when it decodes, else every member that
// decodes on its own (a member that does not leaves its field as it was). Empty
// when the text is not one JSON value.
EvidenceResult EvidenceResultFromDecodableJSON(std::string_view text);
// The keys of the evidence result's JSON form, in the order they are written.
const std::vector<std::string_view>& EvidenceResultJSONKeys();
Result<StructuredIntent> StructuredIntentFromJSON(std::string_view text);

}  // namespace gw::core

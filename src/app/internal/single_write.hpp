#pragma once
// Steps of the single-write road that need no port: the replay of a record stored
// under the same key, the reuse of an admitted result stored for the same requested
// effect, the stored request status, and the writing of the record itself.

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

// What StoreResult writes and what is published after it.
struct StoredResultBundle {
  std::string intent_hash;
  std::string requested_effect_hash;
  const core::StructuredIntent& intent;
  core::EvidenceResult evidence;
  core::IdempotencyStatus status = core::IdempotencyStatus::kEmpty;
  std::string materialization_ref;
  // GitHub holds the effect: a record that cannot be written is then the operator's,
  // since the pull request exists and no record says so.
  bool after_impact = false;
};

// The request status a stored evidence carries: its own unless the status is
// "admitted"; an admission with any warning is "admitted_with_warning".
core::RequestStatusValue RequestStatusForStoredResult(core::IdempotencyStatus status,
                                                      const core::EvidenceResult& evidence);

// Adds the relaxed-validation warning when a fast-mode admission holds YAML or JSON
// that the stricter modes would refuse.
core::EvidenceResult AddFastModeContentWarnings(std::string_view execution_mode, core::EvidenceResult evidence,
                                                const core::StructuredIntent& intent);

// The answer to a record found under the submission's own key.
core::EvidenceResult ReplayExisting(std::string_view intent_hash, const core::IdempotencyRecord& record,
                                    core::EvidenceResult current);
// The answer to an admitted record stored under another key for the same effect.
core::EvidenceResult ReuseRequestedEffect(const core::IdempotencyRecord& record, const core::EvidenceResult& current);

// The order to confirm a stored single write's pull request, or an error naming the
// missing metadata.
Result<core::MaterializationVerificationRequest> SingleFileReuseVerificationRequest(
    const core::StructuredIntent& intent, const core::EvidenceResult& evidence);
core::EvidenceResult ReuseVerificationMetadataFailure(std::string_view reason, core::EvidenceResult evidence);

// Writes the record (with the intent when the store takes it) and returns the
// evidence as stored; a failed write turns it into a "Conflict" at "idempotency",
// or, once GitHub holds the effect, an "Error" at "persistence_after_impact" that
// keeps what was made.
// The bundle's evidence moves into the record.
core::EvidenceResult StoreResult(const Context& ctx, ports::IdempotencyStore& store, std::string_view idempotency_key,
                                 std::string_view caller_key, StoredResultBundle bundle, core::UTCTime now,
                                 std::chrono::nanoseconds ttl);

// Finds nothing and stores nothing: the single write's store when the service has none.
class NoopIdempotencyStore final : public ports::IdempotencyStore {
 public:
  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context&, const core::IdempotencyKey&) override {
    return std::optional<core::IdempotencyRecord>();
  }
  Status RecordExecution(const Context&, const core::IdempotencyRecord&) override { return {}; }
};

}  // namespace gw::app

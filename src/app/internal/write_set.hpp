#pragma once
// The write-set pipeline's pieces: the per-change checks (shared with the follow-up
// pipeline), the texts a write set sends to GitHub, and the recorders that write a
// failed materialization into its record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/verification.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/github_failure.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

// One change of a write set with its 0-based place in the normalized (path-ordered) list.
struct WriteSetChangeContext {
  int64_t index = 0;
  core::StructuredIntentChange change;
};

// The mode each changed file keeps, by cleaned path (absent: a regular file).
using FileModes = std::map<std::string, std::string, std::less<>>;

// What a passed admission hands to materialization.
struct WriteSetAdmission {
  core::EvidenceResult evidence;
  core::Policy policy;  // source reference set to the intent's snapshot
  std::string requested_effect_hash;
  std::string artifact_binding_hash;
  FileModes file_modes;
};

std::vector<WriteSetChangeContext> WriteSetChangeContexts(const core::StructuredIntent& intent);
// One failure per change whose path the policy blocks, in order.
std::vector<core::ChangeFailure> ValidateWriteSetPolicy(const std::vector<WriteSetChangeContext>& changes,
                                                        const core::StructuredIntent& intent,
                                                        const core::Policy& policy);
// One failure per change whose content fails the sanity checks, in order.
std::vector<core::ChangeFailure> ValidateWriteSetContentSanity(const std::vector<WriteSetChangeContext>& changes,
                                                               const core::Policy& policy);
// Lower-case hex SHA-256 of the payload bytes as submitted.
std::string PayloadHashBytes(std::string_view payload);

// The texts of a write set on GitHub.
inline constexpr std::string_view kWriteSetCommitMessage = "Apply validated write_set";
inline constexpr std::string_view kWriteSetPRBody = "Validated multi-file write_set admitted by Velmora.";
// "velmora/write-set-<target>-<first 12 of the hash>".
std::string WriteSetMaterializationBranchName(std::string_view requested_effect_hash,
                                              const core::StructuredIntent& intent);
std::string SanitizeBranchComponent(std::string_view text);
std::string WriteSetPullRequestTitle(const core::StructuredIntent& intent);
// At most 120 bytes; a longer title is cut at a character boundary and ends in "...".
std::string TruncatePullRequestTitle(std::string_view title);

std::vector<core::WriteSetRecordItem> WriteSetRecordItems(const core::StructuredIntent& intent);
core::WriteSetMaterializationRequest BuildWriteSetMaterializationRequest(std::string_view requested_effect_hash,
                                                                         const core::StructuredIntent& intent,
                                                                         const core::EvidenceResult& evidence,
                                                                         const FileModes& file_modes = {});
// The mode a change of this path is written with.
std::string FileModeOf(const FileModes& file_modes, std::string_view path);

// Once GitHub may have been written to, the verification and the saving of the
// outcome run detached from the request's cancellation, each within this bound.
inline constexpr std::chrono::seconds kAfterImpactBound{10};

// A pending record is taken over by a repeat once it has not moved for the write
// deadline plus this grace: the request that owned it cannot still be running.
inline constexpr std::chrono::seconds kStalePendingGrace{30};

// The context of a write set's GitHub steps once its pending record is saved: a
// client that goes away no longer cuts them short, but the request's deadline still
// bounds them all, so the attempt that owns the record ends in a known time.
Context WriteSetEffectContext(const Context& ctx);

// The answer while an identical write set is being materialized, here or by an
// attempt that may still be running: Error "in_progress", to be sent again later.
core::EvidenceResult WriteSetInProgress(core::EvidenceResult evidence, std::string_view reason);
inline constexpr std::string_view kWriteSetStillInProgress =
    "write_set materialization is still in progress; retry after back-off";

// The answer before any repository effect: Error "materialization", request status
// "failed_before_impact", asking for an operator.
core::EvidenceResult WriteSetFailedBeforeImpact(core::EvidenceResult evidence, std::string_view reason);

// Write a failed materialization into the pending record by compare-and-swap and
// answer with it; a failed or stale swap is reported in the answer's reason. The
// error's progress says what was reached (stage, branch, head commit, pull
// request). A failure that certainly left nothing is "failed_before_impact"; one
// after which GitHub may hold part of the write set is "partial_error"; either is
// taken over by the next repeat, which is asked for at once when GitHub gave no
// verdict and by an operator when it refused outright. A branch of its name that
// the gateway did not make is for an operator. `carries_on`: this attempt took an earlier one's record over, so that
// one may have made the branch.
core::EvidenceResult RecordWriteSetMaterializationFailure(const Context& ctx,
                                                          ports::WriteSetMaterializationStore& store, int64_t record_id,
                                                          const Error& err, core::EvidenceResult evidence,
                                                          bool carries_on);
core::EvidenceResult RecordWriteSetPartialMaterializationFailure(const Context& ctx,
                                                                 ports::WriteSetMaterializationStore& store,
                                                                 int64_t record_id, const Error& err,
                                                                 const core::GitHubProgress& progress,
                                                                 core::EvidenceResult evidence, core::NextAction next);
core::EvidenceResult RecordWriteSetFailedBeforeImpact(const Context& ctx, ports::WriteSetMaterializationStore& store,
                                                      int64_t record_id, const Error& err,
                                                      core::EvidenceResult evidence,
                                                      const core::GitHubProgress& progress, core::NextAction next);
// A branch of the write set's name that carries something the gateway did not make:
// "branch_integrity_mismatch", for an operator.
core::EvidenceResult RecordWriteSetForeignState(const Context& ctx, ports::WriteSetMaterializationStore& store,
                                                int64_t record_id, const Error& err, core::EvidenceResult evidence);
core::EvidenceResult RecordWriteSetVerificationFailure(
    const Context& ctx, ports::WriteSetMaterializationStore& store, int64_t record_id,
    const Result<core::MaterializationVerificationResult>& verification, core::EvidenceResult evidence,
    const core::WriteSetMaterializationResult& result, bool look_again);

}  // namespace gw::app

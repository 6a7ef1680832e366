#pragma once
// The closed sets of stored records: where a write set's materialization stands
// and the step it reached, and what a single write's stored record says. Each is an enum with one table to
// and from its texts, as the outcome sets are.
//
// A status read back from a stored row may be a text outside the set (written by
// another version or by hand); Coded<E> keeps it verbatim under E::kOther, so it
// is answered as unsupported and written back byte for byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/coded.hpp"
#include "core/enum_table.hpp"

namespace gw::core {

enum class MaterializationStatus : uint8_t {
  kEmpty,  // "": not stated (the store reads a blank status as "none")
  kNone,
  kPending,
  kCommitCreated,
  kBranchCreated,
  kPRCreated,
  kCompleted,
  kPartialError,
  kFailedBeforeImpact,
  kVerificationRequired,
  kBranchIntegrityMismatch,
  kEvidenceMissing,
  kAbandoned,
  kOther,  // a text outside the set, kept by Coded
};

enum class IdempotencyStatus : uint8_t {
  kEmpty,  // ""
  kAdmitted,
  kBlocked,
  kConflict,
  kReused,
  // Not final: the materialization failed after GitHub may already hold its branch
  // or pull request, so a retry under the key runs it again (and reuses what is
  // there) instead of being answered from the record.
  kRetryable,
  kOther,
};

// The last step a write set's materialization reached on the way to its pull
// request. Empty before the branch step.
enum class WriteSetStage : uint8_t {
  kEmpty,  // ""
  kCreateBranch,
  kCreatePR,
  kOther,
};

// Compiled with the tables (core/coded.cpp).
extern template class Coded<MaterializationStatus>;
extern template class Coded<IdempotencyStatus>;
extern template class Coded<WriteSetStage>;

namespace outcome_detail {

inline constexpr auto kWriteSetStageTexts = MakeEnumTable<WriteSetStage>(
    {
        {WriteSetStage::kEmpty, ""},
        {WriteSetStage::kCreateBranch, "create_branch"},
        {WriteSetStage::kCreatePR, "create_pr"},
    },
    WriteSetStage::kOther);

inline constexpr auto kMaterializationStatusTexts = MakeEnumTable<MaterializationStatus>(
    {
        {MaterializationStatus::kEmpty, ""},
        {MaterializationStatus::kNone, "none"},
        {MaterializationStatus::kPending, "pending"},
        {MaterializationStatus::kCommitCreated, "commit_created"},
        {MaterializationStatus::kBranchCreated, "branch_created"},
        {MaterializationStatus::kPRCreated, "pr_created"},
        {MaterializationStatus::kCompleted, "completed"},
        {MaterializationStatus::kPartialError, "partial_error"},
        {MaterializationStatus::kFailedBeforeImpact, "failed_before_impact"},
        {MaterializationStatus::kVerificationRequired, "verification_required"},
        {MaterializationStatus::kBranchIntegrityMismatch, "branch_integrity_mismatch"},
        {MaterializationStatus::kEvidenceMissing, "evidence_missing"},
        {MaterializationStatus::kAbandoned, "abandoned"},
    },
    MaterializationStatus::kOther);

inline constexpr auto kIdempotencyStatusTexts = MakeEnumTable<IdempotencyStatus>(
    {
        {IdempotencyStatus::kEmpty, ""},
        {IdempotencyStatus::kAdmitted, "admitted"},
        {IdempotencyStatus::kBlocked, "blocked"},
        {IdempotencyStatus::kConflict, "conflict"},
        {IdempotencyStatus::kReused, "reused"},
        {IdempotencyStatus::kRetryable, "retryable"},
    },
    IdempotencyStatus::kOther);

}  // namespace outcome_detail

constexpr std::string_view ToText(WriteSetStage s) { return outcome_detail::kWriteSetStageTexts.Text(s); }
constexpr std::string_view ToText(MaterializationStatus s) {
  return outcome_detail::kMaterializationStatusTexts.Text(s);
}
constexpr std::string_view ToText(IdempotencyStatus s) { return outcome_detail::kIdempotencyStatusTexts.Text(s); }

constexpr std::optional<WriteSetStage> WriteSetStageFromText(std::string_view text) {
  return outcome_detail::kWriteSetStageTexts.FromText(text);
}
constexpr std::optional<MaterializationStatus> MaterializationStatusFromText(std::string_view text) {
  return outcome_detail::kMaterializationStatusTexts.FromText(text);
}
constexpr std::optional<IdempotencyStatus> IdempotencyStatusFromText(std::string_view text) {
  return outcome_detail::kIdempotencyStatusTexts.FromText(text);
}

template <>
struct CodedTexts<WriteSetStage> {
  static constexpr auto FromText = WriteSetStageFromText;
};
template <>
struct CodedTexts<MaterializationStatus> {
  static constexpr auto FromText = MaterializationStatusFromText;
};
template <>
struct CodedTexts<IdempotencyStatus> {
  static constexpr auto FromText = IdempotencyStatusFromText;
};

using WriteSetStageValue = Coded<WriteSetStage>;
using MaterializationStatusValue = Coded<MaterializationStatus>;
using IdempotencyStatusValue = Coded<IdempotencyStatus>;

}  // namespace gw::core

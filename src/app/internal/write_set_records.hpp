#pragma once
// The answer to a write set whose requested effect already has a stored write-set
// record: "Reused" for a completed one whose pull request still verifies, else an
// error or conflict for an operator. Reads the record only; stores nothing.

#include <string_view>

#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"

namespace gw::app {

// The record's target, branch, head, pull request, id and hashes as evidence; every
// other field empty (no intent id).
core::EvidenceResult WriteSetEvidenceFromRecord(const core::WriteSetRecord& record);

// Stage as given; reason = the record's failure reason unless blank, else the default;
// request status as given unless blank, else the status; operator next action.
core::EvidenceResult WriteSetStoredStatusErrorOutcome(std::string_view status, core::RejectStageValue reject_stage,
                                                      std::string_view default_reason,
                                                      core::RequestStatusValue request_status,
                                                      const core::WriteSetRecord& record,
                                                      core::EvidenceResult evidence);
core::EvidenceResult WriteSetStoredStatusConflictOutcome(std::string_view status, core::RejectStageValue reject_stage,
                                                         std::string_view default_reason,
                                                         core::RequestStatusValue request_status,
                                                         const core::WriteSetRecord& record,
                                                         core::EvidenceResult evidence);

// The order to confirm a completed record's pull request, or an error naming what the
// record lacks.
Result<core::MaterializationVerificationRequest> WriteSetReuseVerificationRequest(const core::WriteSetRecord& record);

}  // namespace gw::app

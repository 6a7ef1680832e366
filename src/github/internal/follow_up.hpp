#pragma once
// The pure pieces of a follow-up: the orders' own checks and normalized copies.
// Exposed for tests.

#include "core/error.hpp"
#include "core/materialization.hpp"

namespace gw::github {

// The request checked and normalized (repository, lower-case expected head, branches,
// trimmed message, cleaned paths with their own payload copies), or the first failure.
Result<core::FollowUpWriteSetMaterializationRequest> ValidateFollowUpWriteSetMaterializationRequest(
    const core::FollowUpWriteSetMaterializationRequest& request);

// The request checked and normalized ("Admitted" and "followup_completed" when
// blank, lower-case heads, normalized agent message), or the first failure.
Result<core::FollowUpPullRequestBodyUpdateRequest> ValidateFollowUpPullRequestBodyUpdateRequest(
    const core::FollowUpPullRequestBodyUpdateRequest& request);

}  // namespace gw::github

#pragma once
// The pure pieces of a follow-up: the orders' own checks and normalized copies.
// Exposed for tests.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"

namespace gw::github {

class RepoSession;

// git's blob id of these bytes: the SHA-1 of "blob <size>", a NUL byte and the bytes.
std::string GitBlobSHA(std::string_view content);

// Whether the commit `head` is exactly what the gateway commits of `changes` on
// `parent`: `message`, `parent` as its only parent, and the parent's tree with each
// change's blob at its path (an executable file staying executable) and nothing else
// changed. Told by reads only (the commit, and the trees on the changed paths, of
// both commits); a cut tree listing proves nothing and reads as false. An error only
// when GitHub could not be asked.
Result<bool> IsCommitOfChanges(const RepoSession& session, std::string_view head, std::string_view parent,
                               std::string_view message,
                               const std::vector<core::WriteSetMaterializationChange>& changes);

// The request checked and normalized (repository, lower-case expected head, branches,
// trimmed message, cleaned paths with their own payload copies), or the first failure.
Result<core::FollowUpWriteSetMaterializationRequest> ValidateFollowUpWriteSetMaterializationRequest(
    const core::FollowUpWriteSetMaterializationRequest& request);

// The request checked and normalized ("Admitted" and "followup_completed" when
// blank, lower-case heads, normalized agent message), or the first failure.
Result<core::FollowUpPullRequestBodyUpdateRequest> ValidateFollowUpPullRequestBodyUpdateRequest(
    const core::FollowUpPullRequestBodyUpdateRequest& request);

}  // namespace gw::github

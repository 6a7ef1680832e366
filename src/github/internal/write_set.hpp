#pragma once
// The pure pieces of a write-set materialization: the order's own checks and
// normalized copy, and the body of the pull request it opens. Exposed for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/materialization.hpp"

namespace gw::github {

// At most this many files per write set.
inline constexpr std::size_t kMaxWriteSetChanges = 5;

// The changes of a write set or a follow-up checked (at most kMaxWriteSetChanges,
// each path clean and given once) and copied with cleaned paths, or the first
// failure, its text led by `what` ("write_set materialization").
Result<std::vector<core::WriteSetMaterializationChange>> NormalizeMaterializationChanges(
    std::string_view what, const std::vector<core::WriteSetMaterializationChange>& changes);

// The request checked and normalized (repository, branches, lower-case base commit,
// trimmed texts, cleaned paths with their own payload copies), or the first failure.
Result<core::WriteSetMaterializationRequest> ValidateWriteSetMaterializationRequest(
    const core::WriteSetMaterializationRequest& request);

// The evidence card of the write set, its gaps filled from what was just made; the
// request's own body when the intent is not a write set.
std::string WriteSetPullRequestBody(std::string_view branch, std::string_view head, std::optional<int64_t> number,
                                    std::string_view url, const core::WriteSetMaterializationRequest& request);

}  // namespace gw::github

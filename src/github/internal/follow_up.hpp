#pragma once
// The pure pieces of a follow-up: the orders' own checks and normalized copies.
// Exposed for tests.

#include <chrono>
#include <optional>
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

// One entry of a tree object, as a tree listing gives it.
struct GitTreeObjectEntry {
  std::string name;  // exact bytes
  std::string mode;  // "100644", "100755", "120000", "160000", "040000" or "40000"
  std::string type;  // "blob", "tree" or "commit"
  std::string sha;   // 40 hexadecimal digits
};
// git's id of the tree object of these entries, in any order: "<mode> <name>", a NUL
// byte and the 20-byte id per entry in git's order, under "tree <size>" and a NUL
// byte. None when an entry's mode or id is unusable or a name is given twice.
std::optional<std::string> GitTreeSHA(std::vector<GitTreeObjectEntry> entries);

// Whether the commit `head` is exactly what the gateway commits of `changes` on
// `parent`: byte for byte the (trimmed) `message`, `parent` as its only parent, and
// as its tree the id computed here from the parent's tree with each change's blob at
// its path (an executable file staying executable) and nothing else changed. Told by
// reads only (the commit, and the parent's trees on the changed paths); a cut tree
// listing proves nothing and reads as false. An error only when GitHub could not be
// asked. `committed_at`, when given, takes the commit's date.
Result<bool> IsCommitOfChanges(const RepoSession& session, std::string_view head, std::string_view parent,
                               std::string_view message,
                               const std::vector<core::WriteSetMaterializationChange>& changes,
                               std::optional<std::chrono::system_clock::time_point>* committed_at = nullptr);

// The request checked and normalized (repository, lower-case expected head, branches,
// trimmed message, cleaned paths with their own payload copies), or the first failure.
Result<core::FollowUpWriteSetMaterializationRequest> ValidateFollowUpWriteSetMaterializationRequest(
    const core::FollowUpWriteSetMaterializationRequest& request);

// The request checked and normalized ("Admitted" and "followup_completed" when
// blank, lower-case heads, normalized agent message), or the first failure.
Result<core::FollowUpPullRequestBodyUpdateRequest> ValidateFollowUpPullRequestBodyUpdateRequest(
    const core::FollowUpPullRequestBodyUpdateRequest& request);

}  // namespace gw::github

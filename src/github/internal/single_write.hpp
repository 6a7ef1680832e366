#pragma once
// The pure rules of a single-write materialization: the derived branch name,
// the commit message and title, and how an existing pull request is recognised
// as the same change. Exposed for tests; safe to call from any thread.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/materialization.hpp"
#include "core/types.hpp"
#include "github/client.hpp"

namespace gw::github {

// The branch the order names, else the one derived from its submission
// (core::SingleWriteBranchName).
std::string MaterializationBranchName(const core::AdmittedChange& change);
using core::SafeBranchComponent;
using core::ShortMaterializationHash;

// "Velmora: update <path>" (commit message and pull-request title alike).
std::string CommitMessage(const core::AdmittedChange& change);
std::string PullRequestTitle(const core::AdmittedChange& change);

// The order's own checks, before any GitHub call.
Status ValidateMaterializationChange(const core::AdmittedChange& change);

// label + ": `" + value + "`" for some label.
bool ContainsAuditValue(std::string_view body, std::string_view value, std::initializer_list<std::string_view> labels);
// Whether an open pull request from the derived branch is this change.
bool PullRequestMatchesChange(const PullRequest& pr, std::string_view branch_head, const core::AdmittedChange& change);

// A reference rebuilt from stored evidence.
core::MaterializationRef MaterializationRefFromEvidence(const core::EvidenceResult& evidence);

}  // namespace gw::github

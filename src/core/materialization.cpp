#include "core/materialization.hpp"

#include <fmt/core.h>

#include "core/gocompat.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"

namespace gw::core {

std::string DeriveMaterializationRef(const EvidenceResult& e) {
  return FirstNonEmpty({e.pr_url, e.created_branch, e.head_sha});
}

namespace {

bool Blank(std::string_view s) { return gocompat::TrimSpace(s).empty(); }

// The first change whose path fails, as "<prefix> changes[i].file_path is invalid: <cause>".
Status ValidateChangePaths(std::string_view prefix, const std::vector<WriteSetMaterializationChange>& changes) {
  for (size_t i = 0; i < changes.size(); ++i) {
    auto path = ValidateRelativePath(changes[i].file_path);
    if (!path) return Fail(Error::Wrap(fmt::format("{} changes[{}].file_path is invalid", prefix, i), path.error()));
  }
  return {};
}

}  // namespace

Status WriteSetMaterializationRequest::Validate() const {
  if (Blank(target_repo)) return Fail(Error::New("write_set materialization target_repo is required"));
  if (Blank(target_branch)) return Fail(Error::New("write_set materialization target_branch is required"));
  if (Blank(base_commit_sha)) return Fail(Error::New("write_set materialization base_commit_sha is required"));
  if (changes.empty()) return Fail(Error::New("write_set materialization changes are required"));
  return ValidateChangePaths("write_set materialization", changes);
}

Status FollowUpWriteSetMaterializationRequest::Validate() const {
  if (Blank(target_repo)) return Fail(Error::New("follow-up materialization target_repo is required"));
  if (parent_pr_number <= 0) return Fail(Error::New("follow-up materialization parent_pr_number must be positive"));
  if (Blank(expected_parent_head_commit)) {
    return Fail(Error::New("follow-up materialization expected_parent_head_commit is required"));
  }
  if (Blank(head_branch)) return Fail(Error::New("follow-up materialization head_branch is required"));
  if (Blank(base_branch)) return Fail(Error::New("follow-up materialization base_branch is required"));
  if (Blank(commit_message)) return Fail(Error::New("follow-up materialization commit_message is required"));
  if (changes.empty()) return Fail(Error::New("follow-up materialization changes are required"));
  return ValidateChangePaths("follow-up materialization", changes);
}

Status FollowUpPullRequestBodyUpdateRequest::Validate() const {
  if (Blank(target_repo)) return Fail(Error::New("follow-up PR body update target_repo is required"));
  if (pull_request_number <= 0) {
    return Fail(Error::New("follow-up PR body update pull_request_number must be positive"));
  }
  if (Blank(branch_name)) return Fail(Error::New("follow-up PR body update branch_name is required"));
  if (Blank(base_branch)) return Fail(Error::New("follow-up PR body update base_branch is required"));
  if (Blank(parent_head_before)) return Fail(Error::New("follow-up PR body update parent_head_before is required"));
  if (Blank(new_head_after)) return Fail(Error::New("follow-up PR body update new_head_after is required"));
  if (Blank(required_next_action)) {
    return Fail(Error::New("follow-up PR body update required_next_action is required"));
  }
  if (auto msg = NormalizeAgentMessage(agent_message); !msg) {
    return Fail(Error::Wrap("follow-up PR body update agent_message is invalid", msg.error()));
  }
  return {};
}

}  // namespace gw::core

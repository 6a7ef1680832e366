// A follow-up on a pull request the gateway opened: one commit of its files on top
// of the expected head, the head branch moved forward without force, and the
// managed block of the pull request's body rewritten.
#include "github/internal/follow_up.hpp"

#include <fmt/format.h>

#include <set>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/validator.hpp"
#include "evidence/render.hpp"
#include "github/adapter.hpp"
#include "github/internal/write_set.hpp"

namespace gw::github {

using gocompat::Quote;
using gocompat::TrimSpace;

Result<core::FollowUpWriteSetMaterializationRequest> ValidateFollowUpWriteSetMaterializationRequest(
    const core::FollowUpWriteSetMaterializationRequest& request) {
  if (auto st = request.Validate(); !st) return Fail(st.error());
  core::FollowUpWriteSetMaterializationRequest out;
  auto repo = core::NormalizeTargetRepo(request.target_repo);
  if (!repo) return Fail(Error::Wrap("follow-up materialization target_repo is invalid", repo.error()));
  auto head = core::ValidateSnapshotHash(request.expected_parent_head_commit);
  if (!head) {
    return Fail(Error::Wrap("follow-up materialization expected_parent_head_commit is invalid", head.error()));
  }
  auto head_branch = core::ValidateTargetBranch(request.head_branch);
  if (!head_branch) return Fail(Error::Wrap("follow-up materialization head_branch is invalid", head_branch.error()));
  auto base_branch = core::ValidateTargetBranch(request.base_branch);
  if (!base_branch) return Fail(Error::Wrap("follow-up materialization base_branch is invalid", base_branch.error()));
  std::string_view message = TrimSpace(request.commit_message);
  if (message.empty()) return Fail(Error::New("follow-up materialization commit_message is required"));
  if (request.changes.size() > kMaxWriteSetChanges) {
    return Fail(Error::New(
        fmt::format("follow-up materialization changes must contain at most {} items", kMaxWriteSetChanges)));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < request.changes.size(); ++i) {
    auto path = core::ValidateRelativePath(request.changes[i].file_path);
    if (!path) {
      return Fail(
          Error::Wrap(fmt::format("follow-up materialization changes[{}].file_path is invalid", i), path.error()));
    }
    if (!seen.insert(*path).second) return Fail(Error::New("follow-up materialization duplicate file_path: " + *path));
    out.changes.push_back(
        core::WriteSetMaterializationChange{*path, request.changes[i].payload, request.changes[i].file_mode});
  }
  out.target_repo = std::move(*repo);
  out.parent_pr_number = request.parent_pr_number;
  out.expected_parent_head_commit = gocompat::ToLower(TrimSpace(*head));
  out.head_branch = std::move(*head_branch);
  out.base_branch = std::move(*base_branch);
  out.commit_message = std::string(message);
  if (!TrimSpace(request.current_head).empty()) {
    auto current = core::ValidateSnapshotHash(request.current_head);
    if (!current) return Fail(Error::Wrap("follow-up materialization current_head is invalid", current.error()));
    out.current_head = gocompat::ToLower(TrimSpace(*current));
  }
  return out;
}

Result<core::FollowUpPullRequestBodyUpdateRequest> ValidateFollowUpPullRequestBodyUpdateRequest(
    const core::FollowUpPullRequestBodyUpdateRequest& request) {
  if (auto st = request.Validate(); !st) return Fail(st.error());
  auto repo = core::NormalizeTargetRepo(request.target_repo);
  if (!repo) return Fail(Error::Wrap("follow-up PR body update target_repo is invalid", repo.error()));
  auto branch = core::ValidateTargetBranch(request.branch_name);
  if (!branch) return Fail(Error::Wrap("follow-up PR body update branch_name is invalid", branch.error()));
  auto base = core::ValidateTargetBranch(request.base_branch);
  if (!base) return Fail(Error::Wrap("follow-up PR body update base_branch is invalid", base.error()));
  auto before = core::ValidateSnapshotHash(request.parent_head_before);
  if (!before) return Fail(Error::Wrap("follow-up PR body update parent_head_before is invalid", before.error()));
  auto after = core::ValidateSnapshotHash(request.new_head_after);
  if (!after) return Fail(Error::Wrap("follow-up PR body update new_head_after is invalid", after.error()));
  std::string_view next_action = TrimSpace(request.required_next_action);
  if (next_action.empty()) return Fail(Error::New("follow-up PR body update required_next_action is required"));
  auto message = core::NormalizeAgentMessage(request.agent_message);
  if (!message) return Fail(Error::Wrap("follow-up PR body update agent_message is invalid", message.error()));

  core::FollowUpPullRequestBodyUpdateRequest out;
  out.decision =
      core::DecisionValue::FromText(FirstNonEmpty({request.decision.Text(), core::ToText(core::Decision::kAdmitted)}));
  out.request_status = core::RequestStatusValue::FromText(
      FirstNonEmpty({request.request_status.Text(), core::ToText(core::RequestStatus::kFollowupCompleted)}));
  out.target_repo = std::move(*repo);
  out.pull_request_number = request.pull_request_number;
  out.pull_request_url = std::string(TrimSpace(request.pull_request_url));
  out.branch_name = std::move(*branch);
  out.base_branch = std::move(*base);
  out.parent_head_before = gocompat::ToLower(TrimSpace(*before));
  out.new_head_after = gocompat::ToLower(TrimSpace(*after));
  out.required_next_action = std::string(next_action);
  out.agent_message = std::move(*message);
  return out;
}

namespace {

// PATCH without force: GitHub moves the branch only forward from where it points.
// A refusal read as a conflict means the branch moved; *conflict_reason then says so.
Status UpdateBranchRef(const Context& ctx, InstallationClient& client, const RepoName& name, std::string_view branch,
                       std::string_view commit, std::string* conflict_reason) {
  auto st = client.UpdateBranchRef(ctx, name.owner, name.repo, branch, commit, /*force=*/false);
  if (st) return {};
  const std::string step = fmt::format("update branch ref {} to {}", Quote(branch), commit);
  if (core::IsGitHubFailureKind(st.error(), core::GitHubFailureKind::kConflict)) {
    *conflict_reason =
        fmt::format("non-force update of branch {} to {} was rejected because the branch moved", Quote(branch), commit);
    return Fail(Error::WithMessage(
        fmt::format("{}: github materialization conflict: {}: {}", *conflict_reason, step, st.error().Message()),
        st.error()));
  }
  return Fail(Error::Wrap(step, st.error()));
}

// The branch is not at the expected parent head: why, in the words of the parent check.
std::string MovedHeadReason(const core::FollowUpWriteSetMaterializationRequest& req) {
  return fmt::format("parent pull request head changed since expected commit {}; current head is {}",
                     Quote(req.expected_parent_head_commit), Quote(req.current_head));
}

}  // namespace

Result<core::FollowUpWriteSetMaterializationResult> GitHubAdapter::MaterializeFollowUpWriteSet(
    const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) {
  if (auto st = ValidateAdapter(ctx); !st) return Fail(st.error());
  auto normalized = ValidateFollowUpWriteSetMaterializationRequest(request);
  if (!normalized) return Fail(normalized.error());
  const core::FollowUpWriteSetMaterializationRequest& req = *normalized;
  auto name = ParseTargetRepo(req.target_repo);
  if (!name) return Fail(name.error());
  auto client = InstallationClientForRepo(ctx, name->owner, name->repo);
  if (!client) return Fail(client.error());
  InstallationClient& c = **client;

  // A branch found past the expected head is this follow-up's only when its head is
  // the one commit this follow-up makes on that head: its message, the expected head
  // as its only parent, and (below) its tree. Anything else is a conflict, found
  // before anything is written.
  const bool moved = !req.current_head.empty() && req.current_head != req.expected_parent_head_commit;
  auto moved_conflict = [&req]() -> Result<core::FollowUpWriteSetMaterializationResult> {
    core::GitHubProgress p;
    p.conflict_reason = MovedHeadReason(req);
    return Fail(core::WithGitHubProgress(MaterializationConflict(core::GitHubStep::kGetCommit, p.conflict_reason), p));
  };
  std::string moved_tree;
  if (moved) {
    auto head = c.GetCommit(ctx, name->owner, name->repo, req.current_head);
    if (!head) {
      return Fail(
          Error::Wrap(fmt::format("get commit {} at the parent pull request head", req.current_head), head.error()));
    }
    if (TrimSpace(head->message) != req.commit_message || head->parent_shas.size() != 1 ||
        !gocompat::EqualFold(TrimSpace(head->parent_shas[0]), req.expected_parent_head_commit)) {
      return moved_conflict();
    }
    moved_tree = std::string(TrimSpace(head->tree_sha));
  }

  auto base_tree = GetBaseTreeSHA(ctx, c, name->owner, name->repo, req.expected_parent_head_commit);
  if (!base_tree) return Fail(base_tree.error());

  std::vector<NewTreeEntry> entries;
  for (size_t i = 0; i < req.changes.size(); ++i) {
    const auto& change = req.changes[i];
    auto blob = CreateBlob(ctx, c, name->owner, name->repo, change.payload);
    if (!blob) {
      return Fail(
          Error::Wrap(fmt::format("create blob for follow-up change {} ({})", i, change.file_path), blob.error()));
    }
    entries.push_back(
        NewTreeEntry{change.file_path, std::string(core::WritableFileMode(change.file_mode)), "blob", *blob});
  }
  auto tree = CreateTreeEntries(ctx, c, name->owner, name->repo, *base_tree, entries);
  if (!tree) return Fail(tree.error());
  if (moved) {
    // Trees are named by their content: the same tree holds this follow-up's files.
    if (moved_tree != TrimSpace(*tree)) return moved_conflict();
    return core::FollowUpWriteSetMaterializationResult{req.current_head};
  }
  auto commit = CreateCommitWithParent(ctx, c, name->owner, name->repo, req.commit_message, *tree,
                                       req.expected_parent_head_commit);
  if (!commit) return Fail(commit.error());

  // The new commit is named even when the branch could not be moved to it.
  core::GitHubProgress progress;
  progress.branch = req.head_branch;
  progress.head = *commit;
  if (auto st = UpdateBranchRef(ctx, c, *name, req.head_branch, *commit, &progress.conflict_reason); !st) {
    return Fail(core::WithGitHubProgress(st.error(), std::move(progress)));
  }
  return core::FollowUpWriteSetMaterializationResult{*commit};
}

Status GitHubAdapter::UpdateFollowUpPullRequestBody(const Context& ctx,
                                                    const core::FollowUpPullRequestBodyUpdateRequest& request) {
  if (auto st = ValidateAdapter(ctx); !st) return Fail(st.error());
  auto normalized = ValidateFollowUpPullRequestBodyUpdateRequest(request);
  if (!normalized) return Fail(normalized.error());
  const core::FollowUpPullRequestBodyUpdateRequest& req = *normalized;
  auto name = ParseTargetRepo(req.target_repo);
  if (!name) return Fail(name.error());
  auto client = InstallationClientForRepo(ctx, name->owner, name->repo);
  if (!client) return Fail(client.error());
  auto pr = (*client)->GetPullRequest(ctx, name->owner, name->repo, req.pull_request_number);
  if (!pr) {
    return Fail(Error::Wrap(
        fmt::format("load parent pull request #{} for follow-up body update", req.pull_request_number), pr.error()));
  }
  const std::string body = evidence::UpsertFollowUpVisibilityBlock(pr->body, req);
  if (TrimSpace(body) == TrimSpace(pr->body)) return {};
  auto edited = (*client)->EditPullRequestBody(ctx, name->owner, name->repo, req.pull_request_number, body);
  if (!edited) {
    return Fail(Error::Wrap(fmt::format("update follow-up section for pull request #{}", req.pull_request_number),
                            edited.error()));
  }
  return {};
}

}  // namespace gw::github

// A follow-up on a pull request the gateway opened: one commit of its files on top
// of the expected head, the head branch moved forward without force, and the
// managed block of the pull request's body rewritten.
#include "github/internal/follow_up.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <map>
#include <set>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/validator.hpp"
#include "evidence/render.hpp"
#include "github/adapter.hpp"
#include "github/internal/repo_session.hpp"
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
  auto changes = NormalizeMaterializationChanges("follow-up materialization", request.changes);
  if (!changes) return Fail(changes.error());
  out.changes = std::move(*changes);
  out.target_repo = std::move(*repo);
  out.parent_pr_number = request.parent_pr_number;
  out.expected_parent_head_commit = gocompat::ToLower(TrimSpace(*head));
  out.head_branch = std::move(*head_branch);
  out.base_branch = std::move(*base_branch);
  out.commit_message = std::string(message);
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
Status UpdateBranchRef(const RepoSession& s, std::string_view branch, std::string_view commit,
                       std::string* conflict_reason) {
  auto st = s.Client().UpdateBranchRef(s.Ctx(), s.Owner(), s.Repo(), branch, commit, /*force=*/false);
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

// Path (relative to the tree at hand) -> the blob id it must hold.
using ExpectedBlobs = std::map<std::string, std::string>;

// Whether head_tree is base_tree (empty: no tree) with `blobs` written into it.
Result<bool> IsTreeWithBlobs(const RepoSession& s, const std::string& base_tree, const std::string& head_tree,
                             const ExpectedBlobs& blobs) {
  auto head = s.Client().GetTree(s.Ctx(), s.Owner(), s.Repo(), head_tree);
  if (!head) return Fail(Error::Wrap(fmt::format("get tree {}", head_tree), head.error()));
  GitTree base;
  if (base_tree == head_tree) {
    base = *head;
  } else if (!base_tree.empty()) {
    auto read = s.Client().GetTree(s.Ctx(), s.Owner(), s.Repo(), base_tree);
    if (!read) return Fail(Error::Wrap(fmt::format("get tree {}", base_tree), read.error()));
    base = std::move(*read);
  }
  if (head->truncated || base.truncated) return false;

  // The changes of this level: files here, and those further down by directory.
  std::map<std::string, std::string> files;
  std::map<std::string, ExpectedBlobs> dirs;
  for (const auto& [path, blob] : blobs) {
    const size_t slash = path.find('/');
    if (slash == std::string::npos) {
      files[path] = blob;
    } else {
      dirs[path.substr(0, slash)][path.substr(slash + 1)] = blob;
    }
  }
  std::map<std::string, const GitTreeEntry*> in_base, in_head;
  for (const auto& e : base.entries) in_base.emplace(std::string(TrimSpace(e.path)), &e);
  for (const auto& e : head->entries) {
    if (!in_head.emplace(std::string(TrimSpace(e.path)), &e).second) return false;
  }
  std::set<std::string> names;
  for (const auto& [n, e] : in_base) names.insert(n);
  for (const auto& [n, e] : in_head) names.insert(n);
  for (const auto& [n, b] : files) names.insert(n);
  for (const auto& [n, d] : dirs) names.insert(n);
  auto entry = [](const std::map<std::string, const GitTreeEntry*>& m, const std::string& n) -> const GitTreeEntry* {
    auto it = m.find(n);
    return it == m.end() ? nullptr : it->second;
  };
  auto field = [](std::string_view v) { return std::string(TrimSpace(v)); };
  for (const std::string& n : names) {
    const GitTreeEntry* b = entry(in_base, n);
    const GitTreeEntry* h = entry(in_head, n);
    if (auto file = files.find(n); file != files.end()) {
      if (h == nullptr || field(h->type) != "blob" || !gocompat::EqualFold(field(h->sha), file->second)) return false;
      core::TargetPathState was;
      if (b != nullptr) was = {true, field(b->type), field(b->sha), field(b->mode)};
      if (field(h->mode) != core::WritableFileMode(core::FileModeForChange(was))) return false;
      continue;
    }
    if (auto dir = dirs.find(n); dir != dirs.end()) {
      if (h == nullptr || field(h->type) != "tree") return false;
      const std::string sub_base = b != nullptr && field(b->type) == "tree" ? field(b->sha) : "";
      auto same = IsTreeWithBlobs(s, sub_base, field(h->sha), dir->second);
      if (!same || !*same) return same;
      continue;
    }
    // Untouched by the changes: as it was.
    if (b == nullptr || h == nullptr || field(b->type) != field(h->type) || field(b->mode) != field(h->mode) ||
        !gocompat::EqualFold(field(b->sha), field(h->sha))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string GitBlobSHA(std::string_view content) {
  const std::string head = "blob " + std::to_string(content.size()) + std::string(1, '\0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(c, head.data(), head.size()) == 1 &&
                  EVP_DigestUpdate(c, content.data(), content.size()) == 1 && EVP_DigestFinal_ex(c, md, &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return "";
  return gocompat::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<bool> IsCommitOfChanges(const RepoSession& s, std::string_view head, std::string_view parent,
                               std::string_view message,
                               const std::vector<core::WriteSetMaterializationChange>& changes) {
  auto commit = s.Client().GetCommit(s.Ctx(), s.Owner(), s.Repo(), head);
  if (!commit) return Fail(Error::Wrap(fmt::format("get commit {}", head), commit.error()));
  if (TrimSpace(commit->message) != TrimSpace(message) || commit->parent_shas.size() != 1 ||
      !gocompat::EqualFold(TrimSpace(commit->parent_shas[0]), TrimSpace(parent)) ||
      TrimSpace(commit->tree_sha).empty()) {
    return false;
  }
  ExpectedBlobs blobs;
  for (const auto& change : changes) {
    auto path = core::ValidateRelativePath(change.file_path);
    const std::string blob = GitBlobSHA(change.payload);
    if (!path || blob.empty() || !blobs.emplace(*path, blob).second) return false;
  }
  auto base_tree = s.BaseTreeSHA(TrimSpace(parent));
  if (!base_tree) return Fail(base_tree.error());
  return IsTreeWithBlobs(s, std::string(TrimSpace(*base_tree)), std::string(TrimSpace(commit->tree_sha)), blobs);
}

Result<core::FollowUpWriteSetMaterializationResult> GitHubAdapter::MaterializeFollowUpWriteSet(
    const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) {
  auto opened = RepoSession::OpenFor(ctx, *this, request, ValidateFollowUpWriteSetMaterializationRequest);
  if (!opened) return Fail(opened.error());
  const auto& [session, req] = *opened;
  auto base_tree = session.BaseTreeSHA(req.expected_parent_head_commit);
  if (!base_tree) return Fail(base_tree.error());
  auto tree = session.CreateTreeOfChanges(*base_tree, req.changes, "follow-up");
  if (!tree) return Fail(tree.error());
  auto commit = session.CreateCommit(req.commit_message, *tree, req.expected_parent_head_commit);
  if (!commit) return Fail(commit.error());

  // The new commit is named even when the branch could not be moved to it.
  core::GitHubProgress progress;
  progress.branch = req.head_branch;
  progress.head = *commit;
  if (auto st = UpdateBranchRef(session, req.head_branch, *commit, &progress.conflict_reason); !st) {
    return Fail(core::WithGitHubProgress(st.error(), std::move(progress)));
  }
  return core::FollowUpWriteSetMaterializationResult{*commit};
}

Status GitHubAdapter::UpdateFollowUpPullRequestBody(const Context& ctx,
                                                    const core::FollowUpPullRequestBodyUpdateRequest& request) {
  auto opened = RepoSession::OpenFor(ctx, *this, request, ValidateFollowUpPullRequestBodyUpdateRequest);
  if (!opened) return Fail(opened.error());
  const auto& [session, req] = *opened;
  auto pr = session.Client().GetPullRequest(ctx, session.Owner(), session.Repo(), req.pull_request_number);
  if (!pr) {
    return Fail(Error::Wrap(
        fmt::format("load parent pull request #{} for follow-up body update", req.pull_request_number), pr.error()));
  }
  const std::string body = evidence::UpsertFollowUpVisibilityBlock(pr->body, req);
  if (TrimSpace(body) == TrimSpace(pr->body)) return {};
  auto edited =
      session.Client().EditPullRequestBody(ctx, session.Owner(), session.Repo(), req.pull_request_number, body);
  if (!edited) {
    return Fail(Error::Wrap(fmt::format("update follow-up section for pull request #{}", req.pull_request_number),
                            edited.error()));
  }
  return {};
}

}  // namespace gw::github

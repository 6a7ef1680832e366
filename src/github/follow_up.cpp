// A follow-up on a pull request the gateway opened: one commit of its files on top
// of the expected head, the head branch moved forward without force, and the
// managed block of the pull request's body rewritten.
#include "github/internal/follow_up.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/outcome.hpp"
#include "core/validator.hpp"
#include "evidence/render.hpp"
#include "github/adapter.hpp"
#include "github/internal/repo_session.hpp"
#include "github/internal/write_set.hpp"

namespace gw::github {

using gocompat::Quote;
using gocompat::TrimSpace;

// Checks the request and returns a normalized copy, which is what the materialization then works
// with. The copy starts out empty and is filled field by field, so a field added to the request
// must be assigned here too or its value is lost.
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
  // A view into `request`, copied into the result at the end. The trimmed text is what gets
  // committed, and IsCommitOfChanges trims its message in the same way before comparing; the two
  // must stay in step.
  std::string_view message = TrimSpace(request.commit_message);
  if (message.empty()) return Fail(Error::New("follow-up materialization commit_message is required"));
  auto changes = NormalizeMaterializationChanges("follow-up materialization", request.changes);
  if (!changes) return Fail(changes.error());
  out.changes = std::move(*changes);
  out.target_repo = std::move(*repo);
  out.parent_pr_number = request.parent_pr_number;
  // Hexadecimal ids are the same commit in either case; one spelling is used from here on.
  out.expected_parent_head_commit = gocompat::ToLower(TrimSpace(*head));
  out.head_branch = std::move(*head_branch);
  out.base_branch = std::move(*base_branch);
  out.commit_message = std::string(message);
  return out;
}

// Follows the same pattern as the materialization check: each field is validated first, and the
// copy is filled only after the last check has passed. The error texts name the field, so a caller
// can tell which one was refused.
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
  auto message = core::NormalizeAgentMessage(request.agent_message);
  if (!message) return Fail(Error::Wrap("follow-up PR body update agent_message is invalid", message.error()));

  core::FollowUpPullRequestBodyUpdateRequest out;
  // An empty decision or status is replaced by the value of a completed follow-up (admitted,
  // follow-up completed); one that was given is kept.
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
  out.required_next_action = request.required_next_action;
  out.agent_message = std::move(*message);
  return out;
}

namespace {

// PATCH without force: GitHub moves the branch only forward from where it points.
// A failure carries the progress made; a refusal read as a conflict means the
// branch moved, and the progress then says so.
Status UpdateBranchRef(const RepoSession& s, std::string_view branch, std::string_view commit,
                       core::GitHubProgress progress) {
  auto st = s.Client().UpdateBranchRef(s.Ctx(), s.Owner(), s.Repo(), branch, commit, /*force=*/false);
  if (st) return {};
  const std::string step = fmt::format("update branch ref {} to {}", Quote(branch), commit);
  if (core::IsGitHubFailureKind(st.error(), core::GitHubFailureKind::kConflict)) {
    progress.conflict_reason =
        fmt::format("non-force update of branch {} to {} was rejected because the branch moved", Quote(branch), commit);
    // The reason is read here for the text, so `progress` may be moved away only afterwards. The
    // step and the underlying error's message are both spelled out because this text replaces that
    // message instead of being put in front of it.
    Error err = Error::WithMessage(fmt::format("{}: github materialization conflict: {}: {}", progress.conflict_reason,
                                               step, st.error().Message()),
                                   st.error());
    return Fail(core::WithGitHubProgress(std::move(err), std::move(progress)));
  }
  return Fail(core::WithGitHubProgress(Error::Wrap(step, st.error()), std::move(progress)));
}

// Path (relative to the tree at hand) -> the blob id it must hold.
using ExpectedBlobs = std::map<std::string, std::string>;

// Hashes `head` and `body` as one run of bytes without joining them, so a large content is not
// copied just to get its header. Gives 40 hexadecimal digits, or "" when hashing fails, which
// callers must test for.
std::string Sha1Hex(std::string_view head, std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // The chain stops at the first step that fails, so a null context is not used; EVP_MD_CTX_free
  // accepts null as well.
  const bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(c, head.data(), head.size()) == 1 &&
                  EVP_DigestUpdate(c, body.data(), body.size()) == 1 && EVP_DigestFinal_ex(c, md, &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return "";
  return gocompat::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The id of the tree that the gateway's change makes of `base_tree` (empty: no tree
// yet): each blob written at its path, an executable file staying executable, the
// directories on the way made where missing, every other entry kept byte for byte.
// Entries are found by their exact names. None when it cannot be told from the
// listings (a cut listing, an unreadable id, a file or submodule where a directory
// must be).
Result<std::optional<std::string>> ExpectedTreeSHA(const RepoSession& s, const std::string& base_tree,
                                                   const ExpectedBlobs& blobs) {
  // Stays empty without a base tree, so a new directory is built from the changes alone.
  std::vector<GitTreeObjectEntry> entries;
  if (!base_tree.empty()) {
    auto read = s.Client().GetTree(s.Ctx(), s.Owner(), s.Repo(), base_tree);
    if (!read) return Fail(Error::Wrap(fmt::format("get tree {}", base_tree), read.error()));
    // Hashing a cut listing would give a wrong id. The empty optional says "cannot be told", while
    // a failed Result says that a call to GitHub failed.
    if (read->truncated) return std::optional<std::string>();
    entries.reserve(read->entries.size());
    for (auto& e : read->entries) {
      entries.push_back({std::move(e.path), std::move(e.mode), std::string(TrimSpace(e.type)), std::move(e.sha)});
    }
  }
  // The pointer leads into `entries` and is invalid after a push_back, so each change looks its
  // entry up afresh.
  auto find = [&](std::string_view name) -> GitTreeObjectEntry* {
    for (auto& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };

  // The changes of this level: files here, and those further down by directory.
  std::map<std::string, ExpectedBlobs> dirs;
  // Each call handles one directory level. For "a.txt", "src/x.c" and "src/y.c", a.txt is placed
  // here, while x.c and y.c are gathered under "src" and passed down together, so the tree of src
  // is read once. The id that comes back goes into the src entry before this level is hashed,
  // because a tree's id depends on the ids of its subtrees.
  for (const auto& [path, blob] : blobs) {
    const size_t slash = path.find('/');
    if (slash != std::string::npos) {
      dirs[path.substr(0, slash)][path.substr(slash + 1)] = blob;
      continue;
    }
    GitTreeObjectEntry* at = find(path);
    core::TargetPathState was;
    // Left at its default when nothing is at the path; otherwise the old entry's type and mode
    // take part in choosing the new mode.
    if (at != nullptr) was = {true, at->type, std::string(TrimSpace(at->sha)), at->mode};
    const std::string mode(core::WritableFileMode(core::FileModeForChange(was)));
    if (at == nullptr) {
      entries.push_back({path, mode, "blob", blob});
    } else {
      *at = {path, mode, "blob", blob};
    }
  }
  for (const auto& [name, below] : dirs) {
    GitTreeObjectEntry* at = find(name);
    // Runs after the files are placed, so a change set holding both "a" and "a/b" finds the blob
    // "a" here and ends without an answer.
    if (at != nullptr && at->type != "tree") return std::optional<std::string>();
    auto sub = ExpectedTreeSHA(s, at != nullptr ? std::string(TrimSpace(at->sha)) : std::string(), below);
    // A failed call and "cannot be told" both go up unchanged: one unknown subtree makes every
    // tree above it unknown.
    if (!sub || !*sub) return sub;
    if (at == nullptr) {
      entries.push_back({name, "040000", "tree", **sub});
    } else {
      // Only the id changes; the directory keeps its name and mode.
      at->sha = **sub;
    }
  }
  return GitTreeSHA(entries);
}

}  // namespace

// The id git gives a file's content: SHA-1 over "blob", a space, the size in bytes as decimal
// text, a zero byte and the content. Six bytes of content are preceded by "blob 6" and the zero
// byte. That byte is added as a one-character string because a "\0" literal would append nothing.
// Empty when hashing fails.
std::string GitBlobSHA(std::string_view content) {
  return Sha1Hex("blob " + std::to_string(content.size()) + std::string(1, '\0'), content);
}

// Computes a tree's id locally, without a call to GitHub. The entries may come in any order, since
// they are sorted here. None is returned for a missing mode, an unreadable id or a repeated entry,
// so that callers do not compare against an id built from bad input.
std::optional<std::string> GitTreeSHA(std::vector<GitTreeObjectEntry> entries) {
  // git writes a directory's mode without its leading zero ("40000"), and orders
  // entries by name as bytes, a directory's name as if it ended in "/".
  auto mode_of = [](std::string_view mode) {
    mode = TrimSpace(mode);
    while (mode.size() > 1 && mode.front() == '0') mode.remove_prefix(1);
    return std::string(mode);
  };
  struct Keyed {
    std::string key;
    std::string record;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const auto& e : entries) {
    const std::string mode = mode_of(e.mode);
    auto id = gocompat::HexDecode(TrimSpace(e.sha));
    // The record holds the id as 20 raw bytes, not as its 40 hexadecimal digits, so an id of any
    // other length is refused.
    if (mode.empty() || !id || id->size() != 20) return std::nullopt;
    // Compared after the leading zeros are gone, so "040000" and "40000" both count as a
    // directory.
    const bool dir = mode == "40000";
    std::string record = mode + " " + e.name + std::string(1, '\0') + *id;
    // The added "/" decides the order: directory "a" has the key "a/" and sorts after file "a.b",
    // because "." (0x2E) is below "/" (0x2F). By bare name "a" would come first and the id would
    // differ from git's.
    keyed.push_back({dir ? e.name + "/" : e.name, std::move(record)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::string body;
  for (size_t i = 0; i < keyed.size(); ++i) {
    // Two entries of one name: not a tree git would make.
    if (i > 0 && keyed[i].key == keyed[i - 1].key) return std::nullopt;
    body += keyed[i].record;
  }
  std::string sha = Sha1Hex("tree " + std::to_string(body.size()) + std::string(1, '\0'), body);
  if (sha.empty()) return std::nullopt;
  return sha;
}

// Tells whether `head` is the commit the gateway would have made of `changes` on `parent`, by
// working out the tree id such a commit must have. The checks that need only the commit itself
// come first, and the trees are read only when those pass. False also covers the case where the
// expected tree cannot be told, so it does not prove that the commit is someone else's.
Result<bool> IsCommitOfChanges(const RepoSession& s, std::string_view head, std::string_view parent,
                               std::string_view message,
                               const std::vector<core::WriteSetMaterializationChange>& changes,
                               std::optional<std::chrono::system_clock::time_point>* committed_at) {
  auto commit = s.Client().GetCommit(s.Ctx(), s.Owner(), s.Repo(), head);
  if (!commit) return Fail(Error::Wrap(fmt::format("get commit {}", head), commit.error()));
  // Set before the comparisons, so the caller gets the time even when the answer is false. It is
  // left untouched when the commit could not be read.
  if (committed_at != nullptr) *committed_at = CommittedAt(*commit);
  // The message exactly as the gateway writes it; only the ids are read leniently.
  if (commit->message != TrimSpace(message) || commit->parent_shas.size() != 1 ||
      !gocompat::EqualFold(TrimSpace(commit->parent_shas[0]), TrimSpace(parent)) ||
      TrimSpace(commit->tree_sha).empty()) {
    return false;
  }
  ExpectedBlobs blobs;
  for (const auto& change : changes) {
    auto path = core::ValidateRelativePath(change.file_path);
    const std::string blob = GitBlobSHA(change.payload);
    // Paths are compared in their validated form, so two changes that end up at the same path give
    // false; there would be no telling which content should win.
    if (!path || blob.empty() || !blobs.emplace(*path, blob).second) return false;
  }
  auto base_tree = s.BaseTreeSHA(TrimSpace(parent));
  if (!base_tree) return Fail(base_tree.error());
  auto expected = ExpectedTreeSHA(s, std::string(TrimSpace(*base_tree)), blobs);
  if (!expected) return Fail(expected.error());
  // The first test guards the second: an empty optional gives false and is not dereferenced. Case
  // is ignored because the commit's id is used as GitHub sent it.
  return *expected && gocompat::EqualFold(**expected, TrimSpace(commit->tree_sha));
}

// Creates the tree, then the commit, and moves the branch last, so a failure before that step
// leaves the branch where it was. The commit's parent is the expected head, which is what reveals
// a concurrent push: if the branch has gone from A to B, a new commit C on A does not contain B,
// and the update without force is refused. If the branch is still at A, it moves forward to C.
Result<core::FollowUpWriteSetMaterializationResult> GitHubAdapter::MaterializeFollowUpWriteSet(
    const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) {
  auto opened = RepoSession::OpenFor(ctx, *this, request, ValidateFollowUpWriteSetMaterializationRequest);
  if (!opened) return Fail(opened.error());
  // `req` is the validated copy; the steps below must use it and not `request`, whose fields may
  // be untrimmed or in another case.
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
  // Only `progress` is given away here; `*commit` stays valid for the result below.
  if (auto st = UpdateBranchRef(session, req.head_branch, *commit, std::move(progress)); !st) return Fail(st.error());
  return core::FollowUpWriteSetMaterializationResult{*commit};
}

// Reads the pull request's present body, puts the follow-up block into it and sends the whole body
// back. The text must come from GitHub first because the edit replaces the body entirely,
// including what lies outside the block.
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
  // Nothing is sent when the two differ only in surrounding white space, so a repeated call whose
  // block is already in place ends in success without a write.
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

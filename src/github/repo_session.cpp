// The frame of a repository operation and the git-object steps the writing
// operations share.
#include "github/internal/repo_session.hpp"

#include <fmt/format.h>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "github/adapter.hpp"

namespace gw::github {

using gocompat::Quote;
using gocompat::TrimSpace;

// ---- names and texts ----------------------------------------------------------------

bool ValidRepoSegment(std::string_view segment) {
  // "." and ".." pass the character test below but mean directory steps in a path, so they are
  // refused by name.
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (TrimSpace(segment).size() != segment.size()) return false;
  // Read as unsigned char, bytes of 128 and up fall outside each range, so non-ASCII names are
  // refused.
  for (unsigned char c : segment) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<RepoName> ParseTargetRepo(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  auto slash = trimmed.find('/');
  // Exactly one slash: "a/b" passes, while "a" and "a/b/c" fail. "/b" gets through here but fails
  // on its empty owner in ValidRepoSegment.
  bool ok = slash != std::string_view::npos && trimmed.find('/', slash + 1) == std::string_view::npos;
  if (ok) {
    std::string_view owner = trimmed.substr(0, slash);
    std::string_view repo = trimmed.substr(slash + 1);
    if (ValidRepoSegment(owner) && ValidRepoSegment(repo)) return RepoName{std::string(owner), std::string(repo)};
  }
  return Fail(Error::New("target repo must use owner/repo format: " + Quote(text)));
}

std::string ChooseString(std::string_view primary, std::string_view fallback) {
  // Trimming only decides whether primary counts as blank; the text itself is returned with its
  // spaces.
  if (!TrimSpace(primary).empty()) return std::string(primary);
  return std::string(fallback);
}

Error MaterializationConflict(core::GitHubStep step, std::string_view detail) {
  return core::NewGitHubFailure({core::GitHubEffect::kNone, core::GitHubFailureKind::kConflict, step},
                                Error::New(fmt::format("github materialization conflict: {}", detail)));
}

Error UnreadableAnswer(core::GitHubStep step, std::string text) {
  constexpr int kSuccess = 200;  // which 2xx it was is not kept past the client
  // Effect and kind come from the classifier, which is given the step, so an unusable answer to a
  // write need not be read like one to a read.
  const core::GitHubFailureClass c =
      core::ClassifyGitHubCall({.step = step, .transport = core::GitHubTransport::kUnreadable, .status = kSuccess});
  return core::NewGitHubFailure({.effect = c.effect, .kind = c.kind, .step = step, .status = kSuccess},
                                Error::New(std::move(text)));
}

Error HeadRefusalOfABranch(Error err, std::optional<std::chrono::system_clock::time_point> committed_at,
                           std::chrono::system_clock::time_point now) {
  const core::GitHubFailure* f = core::AsGitHubFailure(err);
  // Only a lagging refusal depends on the branch's age; other errors pass through untouched.
  if (f == nullptr || f->Kind() != core::GitHubFailureKind::kLagging) return err;
  // A date ahead of our clock is GitHub's clock ahead of ours: as new as now.
  if (committed_at && now - *committed_at < kYoungBranchLag) return err;
  // Reached when the date is missing or the commit is old enough. With a commit made at 12:00, a
  // refusal at 12:09 stays kLagging, but at 12:10 the difference is no longer below ten minutes
  // and the kind becomes kOther. The other fields are copied, so step, effect and status are kept.
  core::GitHubFailure::Fields fields = f->AllFields();
  fields.kind = core::GitHubFailureKind::kOther;
  return core::NewGitHubFailure(std::move(fields), err);
}

std::optional<std::chrono::system_clock::time_point> CommittedAt(const GitCommit& commit) {
  auto at = core::ParseRFC3339(commit.committer_date);
  if (!at) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*at);
}

// ---- the frame ------------------------------------------------------------------------

Status RepoSession::Ready(const Context& ctx, const GitHubAdapter& adapter) {
  // The context is checked first, so a cancelled operation reports its cancellation and not a
  // configuration error.
  if (Error e = ctx.Err()) return Fail(e);
  // Both are needed: app_client looks up the installation id, and new_installation_client turns
  // that id into the client of the session.
  if (!adapter.p_.app_client || !adapter.p_.new_installation_client) {
    return Fail(Error::New("github adapter is not configured"));
  }
  return {};
}

Result<int64_t> RepoSession::InstallationID(const Context& ctx, const GitHubAdapter& adapter, std::string_view owner,
                                            std::string_view repo) {
  if (auto st = Ready(ctx, adapter); !st) return Fail(st.error());
  // Joining and parsing again applies the one-slash rule to the parts: owner "a/b" with repo "c"
  // gives "a/b/c" and is refused. The lookup then uses the parsed name, not the arguments.
  auto name = ParseTargetRepo(std::string(owner) + "/" + std::string(repo));
  if (!name) return Fail(name.error());
  auto id = adapter.p_.app_client->GetRepositoryInstallationID(ctx, name->owner, name->repo);
  if (!id) {
    if (core::IsGitHubFailureKind(id.error(), core::GitHubFailureKind::kNotFound)) {
      // GitHub's own 404 stays on the chain: it is a verdict, for the operator.
      return Fail(Error::WithMessage(fmt::format("github app is not installed on {}/{}", owner, repo), id.error()));
    }
    return Fail(Error::Wrap(fmt::format("resolve github app installation for {}/{}", owner, repo), id.error()));
  }
  // An id of zero or less cannot name an installation, so it is treated as an answer that could
  // not be read, not passed on to build a client.
  if (*id <= 0) {
    return Fail(
        UnreadableAnswer(core::GitHubStep::kGetInstallation,
                         fmt::format("github app installation for {}/{} returned empty installation id", owner, repo)));
  }
  return *id;
}

Result<RepoSession> RepoSession::Start(const Context& ctx, const GitHubAdapter& adapter, std::string_view target_repo) {
  if (auto st = Ready(ctx, adapter); !st) return Fail(st.error());
  auto name = ParseTargetRepo(target_repo);
  if (!name) return Fail(name.error());
  // The session keeps pointers to ctx and adapter, so both must outlive it. client_ stays null
  // until Connect, and the reads and git-object steps below dereference it unchecked.
  return RepoSession(ctx, adapter, std::move(*name));
}

Status RepoSession::Connect() {
  // This runs Ready again, so a context that ended between Start and Connect stops here before
  // GitHub is asked.
  auto id = InstallationID(*ctx_, *adapter_, name_.owner, name_.repo);
  if (!id) return Fail(id.error());
  client_ = adapter_->p_.new_installation_client(*id, name_.repo);
  return {};
}

std::chrono::system_clock::time_point RepoSession::Now() const {
  // The adapter's own clock wins when set, which lets a caller fix the time that
  // HeadRefusalOfABranch compares with.
  return adapter_->p_.now ? adapter_->p_.now() : std::chrono::system_clock::now();
}

Result<RepoSession> RepoSession::Open(const Context& ctx, const GitHubAdapter& adapter, std::string_view target_repo) {
  auto session = Start(ctx, adapter, target_repo);
  if (!session) return Fail(session.error());
  // On failure the session is dropped, so a caller of Open never holds one without having gone
  // through Connect.
  if (auto st = session->Connect(); !st) return Fail(st.error());
  return session;
}

// ---- reads ----------------------------------------------------------------------------

Result<std::string> RepoSession::BaseTreeSHA(std::string_view commit_sha) const {
  auto commit = client_->GetCommit(*ctx_, Owner(), Repo(), commit_sha);
  if (!commit) return Fail(Error::Wrap(fmt::format("get base commit {}", commit_sha), commit.error()));
  if (TrimSpace(commit->tree_sha).empty()) {
    return Fail(UnreadableAnswer(core::GitHubStep::kGetCommit,
                                 fmt::format("base commit {} did not include a tree SHA", commit_sha)));
  }
  // Returned as GitHub wrote it; PathState and IsOnlyChildWithTree trim it themselves.
  return commit->tree_sha;
}

Result<core::TargetPathState> RepoSession::PathState(std::string_view root_tree_sha, std::string_view path) const {
  using core::Trimmed;
  std::string current = Trimmed(root_tree_sha);
  std::vector<std::string_view> segments;
  // Splits at each slash, keeping empty parts: "src/a.cpp" gives "src" and "a.cpp", and "a//b" has
  // an empty segment in the middle. The segments are views into path, which the prefix computation
  // below relies on.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    // One listing per level. For "src/a.cpp" the root listing yields the SHA of "src", and the
    // listing of that tree yields the entry for "a.cpp".
    auto tree = client_->GetTree(*ctx_, Owner(), Repo(), current);
    if (!tree) return Fail(Error::Wrap(fmt::format("get tree {} while resolving {}", current, path), tree.error()));
    // A name is an identity: " a" and "a\u00a0" are other entries than "a".
    const GitTreeEntry* found = nullptr;
    for (const auto& e : tree->entries) {
      if (e.path == segment) {
        found = &e;
        break;
      }
    }
    if (!found) {
      // A cut listing proves nothing about absence: reading it as absent would let
      // an existing file be overwritten as if new.
      if (tree->truncated) {
        return Fail(UnreadableAnswer(
            core::GitHubStep::kGetTree,
            fmt::format("get tree {} while resolving {}: GitHub truncated the tree listing", current, path)));
      }
      // A complete listing without the name proves absence, also for a directory halfway: if
      // "docs" is missing, "docs/x/y.md" is absent and no deeper level is read.
      return core::TargetPathState{};
    }
    std::string type = Trimmed(found->type);
    std::string sha = Trimmed(found->sha);
    // The last segment is reported whatever its type, so a directory or submodule at the path is
    // returned as found. Only a blob is required to have a SHA.
    if (i + 1 == segments.size()) {
      if (type == "blob" && sha.empty()) {
        return Fail(UnreadableAnswer(core::GitHubStep::kGetTree,
                                     fmt::format("blob entry {} in {} did not include a SHA", Quote(segment), path)));
      }
      return core::TargetPathState{true, type, sha, Trimmed(found->mode)};
    }
    if (type != "tree") {
      // Nothing lies beneath a file, symlink or submodule; a write here would replace
      // it by a directory, so the caller is told what is in the way, not "absent".
      const size_t prefix_end = static_cast<size_t>(segment.data() - path.data()) + segment.size();
      // prefix_end is the segment's offset in path plus its length. For "a/b/c" with a file at
      // "a/b", the offset is 2 and the length 1, so the prefix is the first 3 bytes, "a/b".
      core::TargetPathState state;
      state.non_tree_prefix = core::NonTreePrefix{std::string(path.substr(0, prefix_end)), type, Trimmed(found->mode)};
      return state;
    }
    if (sha.empty()) {
      return Fail(UnreadableAnswer(core::GitHubStep::kGetTree,
                                   fmt::format("tree entry {} in {} did not include a SHA", Quote(segment), path)));
    }
    // The next round lists this subtree, so an empty SHA had to be refused just above.
    current = sha;
  }
  // Not reached by the loop: there is at least one segment, and the last one always returns.
  return core::TargetPathState{};
}

Result<bool> RepoSession::IsOnlyChildWithTree(
    std::string_view sha, std::string_view parent, std::string_view tree,
    std::optional<std::chrono::system_clock::time_point>* committed_at) const {
  auto commit = client_->GetCommit(*ctx_, Owner(), Repo(), sha);
  if (!commit) return Fail(commit.error());
  // Written before the comparison, so the caller gets the date even when the answer is false. A
  // failed call leaves it untouched.
  if (committed_at != nullptr) *committed_at = CommittedAt(*commit);
  // The size test must come before parent_shas[0], which a root commit does not have; a merge
  // commit fails it too. The parent is compared without regard to case, the tree exactly.
  return TrimSpace(commit->tree_sha) == TrimSpace(tree) && commit->parent_shas.size() == 1 &&
         gocompat::EqualFold(TrimSpace(commit->parent_shas[0]), TrimSpace(parent));
}

// ---- git objects ----------------------------------------------------------------------

Result<std::string> RepoSession::CreateBlob(std::string_view bytes) const {
  auto sha = client_->CreateBlob(*ctx_, Owner(), Repo(), bytes);
  if (!sha) return Fail(Error::Wrap("create blob", sha.error()));
  // An empty SHA stops here, since it would otherwise go into a tree entry as if it named a blob.
  if (TrimSpace(*sha).empty())
    return Fail(UnreadableAnswer(core::GitHubStep::kCreateBlob, "create blob returned empty SHA"));
  return *sha;
}

Result<std::string> RepoSession::CreateTree(std::string_view base_tree,
                                            const std::vector<NewTreeEntry>& entries) const {
  auto sha = client_->CreateTree(*ctx_, Owner(), Repo(), base_tree, entries);
  if (!sha) return Fail(Error::Wrap("create tree", sha.error()));
  if (TrimSpace(*sha).empty())
    return Fail(UnreadableAnswer(core::GitHubStep::kCreateTree, "create tree returned empty SHA"));
  return *sha;
}

Result<std::string> RepoSession::CreateTreeOfChanges(std::string_view base_tree, std::span<const TreeChange> changes,
                                                     std::string_view label) const {
  std::vector<NewTreeEntry> entries;
  entries.reserve(changes.size());
  // Blobs come first because the tree entries need their SHAs. A failure partway leaves blobs that
  // no tree or branch refers to, and no tree is made. The index in the error text counts from 0.
  for (size_t i = 0; i < changes.size(); ++i) {
    const TreeChange& change = changes[i];
    auto blob = CreateBlob(change.bytes);
    if (!blob) {
      if (label.empty()) return Fail(blob.error());
      return Fail(Error::Wrap(fmt::format("create blob for {} change {} ({})", label, i, change.path), blob.error()));
    }
    entries.push_back(
        NewTreeEntry{std::string(change.path), std::string(core::WritableFileMode(change.mode)), "blob", *blob});
  }
  return CreateTree(base_tree, entries);
}

Result<std::string> RepoSession::CreateTreeOfChanges(std::string_view base_tree,
                                                     const std::vector<core::WriteSetMaterializationChange>& changes,
                                                     std::string_view label) const {
  std::vector<TreeChange> views;
  views.reserve(changes.size());
  // The views point into changes, which stays alive for the whole call, so payloads are not copied
  // here.
  for (const auto& c : changes) views.push_back(TreeChange{c.file_path, c.payload, c.file_mode});
  return CreateTreeOfChanges(base_tree, views, label);
}

Result<std::string> RepoSession::CreateCommit(std::string_view message, std::string_view tree,
                                              std::string_view parent) const {
  // The single parent is what IsOnlyChildWithTree later looks for when it recognises such a
  // commit.
  auto sha = client_->CreateCommit(*ctx_, Owner(), Repo(), message, tree, {std::string(parent)});
  if (!sha) return Fail(Error::Wrap("create commit", sha.error()));
  if (TrimSpace(*sha).empty()) {
    return Fail(UnreadableAnswer(core::GitHubStep::kCreateCommit, "create commit returned empty SHA"));
  }
  return *sha;
}

// This comes after blob, tree and commit: until a ref points at the commit, no branch shows the
// change, so a failure in an earlier step leaves branches as they were.
Status RepoSession::CreateBranchRef(std::string_view branch, std::string_view commit_sha) const {
  auto st = client_->CreateBranchRef(*ctx_, Owner(), Repo(), branch, commit_sha);
  if (!st) return Fail(Error::Wrap(fmt::format("create branch ref {} at {}", Quote(branch), commit_sha), st.error()));
  return {};
}

}  // namespace gw::github

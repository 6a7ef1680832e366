// The git-object steps shared by the writing operations of the adapter.
#include <fmt/format.h>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "github/adapter.hpp"

namespace gw::github {

using gocompat::Quote;
using gocompat::TrimSpace;

// Turns each GitHub call that makes a git object into a checked step: a failed call comes back
// with the step's name wrapped round its cause, and a blank SHA in the answer counts as a failure
// too. The SHAs chain in one order: a blob's goes into a tree, the tree's into a commit, the
// commit's into a branch ref. Nothing is kept here between the steps, so the caller carries each
// SHA to the next.
std::string ChooseString(std::string_view primary, std::string_view fallback) {
  // Trimming serves the test alone: " main " comes back with its spaces, while "  " gives way to
  // the fallback, which is returned unchecked even when empty.
  if (!TrimSpace(primary).empty()) return std::string(primary);
  return std::string(fallback);
}

Result<std::string> GitHubAdapter::CreateBlob(const Context& ctx, InstallationClient& client, std::string_view owner,
                                              std::string_view repo, std::string_view bytes) {
  auto sha = client.CreateBlob(ctx, owner, repo, bytes);
  if (!sha) return Fail(Error::Wrap("create blob", sha.error()));
  if (TrimSpace(*sha).empty()) return Fail(Error::New("create blob returned empty SHA"));
  return *sha;
}

Result<std::string> GitHubAdapter::CreateTreeEntries(const Context& ctx, InstallationClient& client,
                                                     std::string_view owner, std::string_view repo,
                                                     std::string_view base_tree,
                                                     const std::vector<NewTreeEntry>& entries) {
  auto sha = client.CreateTree(ctx, owner, repo, base_tree, entries);
  if (!sha) return Fail(Error::Wrap("create tree", sha.error()));
  if (TrimSpace(*sha).empty()) return Fail(Error::New("create tree returned empty SHA"));
  return *sha;
}

// The one-file case: a single blob entry sent through CreateTreeEntries, so its errors read the
// same.
Result<std::string> GitHubAdapter::CreateTree(const Context& ctx, InstallationClient& client, std::string_view owner,
                                              std::string_view repo, std::string_view base_tree, std::string_view path,
                                              std::string_view blob_sha, std::string_view mode) {
  NewTreeEntry entry;
  entry.path = std::string(path);
  entry.mode = std::string(core::WritableFileMode(mode));
  entry.type = "blob";
  entry.sha = std::string(blob_sha);
  return CreateTreeEntries(ctx, client, owner, repo, base_tree, {entry});
}

Result<std::string> GitHubAdapter::CreateCommitWithParent(const Context& ctx, InstallationClient& client,
                                                          std::string_view owner, std::string_view repo,
                                                          std::string_view message, std::string_view tree,
                                                          std::string_view parent) {
  // Exactly one parent goes in, the shape that IsOnlyChildWithTree looks for.
  auto sha = client.CreateCommit(ctx, owner, repo, message, tree, {std::string(parent)});
  if (!sha) return Fail(Error::Wrap("create commit", sha.error()));
  if (TrimSpace(*sha).empty()) return Fail(Error::New("create commit returned empty SHA"));
  return *sha;
}

Status GitHubAdapter::CreateBranchRef(const Context& ctx, InstallationClient& client, std::string_view owner,
                                      std::string_view repo, std::string_view branch, std::string_view commit_sha) {
  auto st = client.CreateBranchRef(ctx, owner, repo, branch, commit_sha);
  if (!st) return Fail(Error::Wrap(fmt::format("create branch ref {} at {}", Quote(branch), commit_sha), st.error()));
  return {};
}

// False is a valid answer, meaning the commit has another tree or other parents; an error means
// the commit could not be read, so callers must keep the two apart. The message is not compared.
Result<bool> GitHubAdapter::IsOnlyChildWithTree(const Context& ctx, InstallationClient& client, std::string_view owner,
                                                std::string_view repo, std::string_view sha, std::string_view parent,
                                                std::string_view tree) {
  auto commit = client.GetCommit(ctx, owner, repo, sha);
  if (!commit) return Fail(commit.error());
  // The size test must stay ahead of parent_shas[0]: a root commit has no element to read. A merge
  // with two parents gives false even if its first one matches.
  return TrimSpace(commit->tree_sha) == TrimSpace(tree) && commit->parent_shas.size() == 1 &&
         gocompat::EqualFold(TrimSpace(commit->parent_shas[0]), TrimSpace(parent));
}

// Only builds the error, for the caller to return. The effect is kNone whatever the step, so the
// caller must know that this holds.
Error GitHubAdapter::MaterializationConflict(core::GitHubStep step, std::string_view detail) {
  return core::NewGitHubFailure({core::GitHubEffect::kNone, core::GitHubFailureKind::kConflict, step},
                                Error::New(fmt::format("github materialization conflict: {}", detail)));
}

}  // namespace gw::github

#include "github/adapter.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"

namespace gw::github {

namespace {

using gocompat::Quote;
using gocompat::TrimSpace;

using core::Trimmed;

}  // namespace

// ---- construction -------------------------------------------------------------------

Result<std::shared_ptr<GitHubAdapter>> NewGitHubAppAdapter(int64_t app_id, std::string_view private_key_pem,
                                                           ClientOptions options) {
  auto app = AppClient::New(app_id, private_key_pem, std::move(options));
  if (!app) return Fail(app.error());
  GitHubAdapter::Parts parts;
  parts.app_id = app_id;
  parts.private_key = std::string(private_key_pem);
  parts.app_client = *app;
  const auto& client = *app;
  parts.new_installation_client = [client](int64_t id) { return client->NewInstallationClient(id); };
  return std::make_shared<GitHubAdapter>(std::move(parts));
}

// ---- the frame -------------------------------------------------------------------------

Status GitHubAdapter::ValidateAdapter(const Context& ctx) const {
  if (Error e = ctx.Err()) return Fail(e);
  if (!p_.app_client || !p_.new_installation_client) return Fail(Error::New("github adapter is not configured"));
  return {};
}

bool GitHubAdapter::ValidRepoSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (TrimSpace(segment).size() != segment.size()) return false;
  for (unsigned char c : segment) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<RepoName> GitHubAdapter::ParseTargetRepo(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  auto slash = trimmed.find('/');
  bool ok = slash != std::string_view::npos && trimmed.find('/', slash + 1) == std::string_view::npos;
  if (ok) {
    std::string_view owner = trimmed.substr(0, slash);
    std::string_view repo = trimmed.substr(slash + 1);
    if (ValidRepoSegment(owner) && ValidRepoSegment(repo)) return RepoName{std::string(owner), std::string(repo)};
  }
  return Fail(Error::New("target repo must use owner/repo format: " + Quote(text)));
}

Result<int64_t> GitHubAdapter::ResolveInstallationID(const Context& ctx, std::string_view owner,
                                                     std::string_view repo) const {
  if (auto st = ValidateAdapter(ctx); !st) return Fail(st.error());
  auto name = ParseTargetRepo(std::string(owner) + "/" + std::string(repo));
  if (!name) return Fail(name.error());
  auto id = p_.app_client->GetRepositoryInstallationID(ctx, name->owner, name->repo);
  if (!id) {
    if (core::IsGitHubFailureKind(id.error(), core::GitHubFailureKind::kNotFound)) {
      // GitHub's own 404 stays on the chain: it is a verdict, for the operator.
      return Fail(Error::WithMessage(fmt::format("github app is not installed on {}/{}", owner, repo), id.error()));
    }
    return Fail(Error::Wrap(fmt::format("resolve github app installation for {}/{}", owner, repo), id.error()));
  }
  if (*id <= 0) {
    return Fail(
        Error::New(fmt::format("github app installation for {}/{} returned empty installation id", owner, repo)));
  }
  return *id;
}

Result<std::unique_ptr<InstallationClient>> GitHubAdapter::InstallationClientForRepo(const Context& ctx,
                                                                                     std::string_view owner,
                                                                                     std::string_view repo) const {
  auto id = ResolveInstallationID(ctx, owner, repo);
  if (!id) return Fail(id.error());
  return p_.new_installation_client(*id);
}

// ---- readiness ----------------------------------------------------------------------------

Status GitHubAdapter::CheckHealth(const Context& ctx) {
  if (auto st = ValidateAdapter(ctx); !st) return st;
  if (p_.app_id <= 0) return Fail(Error::New("github app id is not configured"));
  if (p_.private_key.empty()) return Fail(Error::New("github app private key is not loaded"));
  if (!p_.app_client) return Fail(Error::New("github app transport is not configured"));
  return {};
}

Status GitHubAdapter::CheckAppAuthentication(const Context& ctx) {
  if (auto st = ValidateAdapter(ctx); !st) return st;
  if (auto st = p_.app_client->GetApp(ctx); !st) {
    return Fail(Error::Wrap("verify github app authentication", st.error()));
  }
  return {};
}

Status GitHubAdapter::CheckRepositoryInstallation(const Context& ctx, std::string_view target_repo) {
  auto name = ParseTargetRepo(target_repo);
  if (!name) return Fail(name.error());
  auto id = ResolveInstallationID(ctx, name->owner, name->repo);
  if (!id) return Fail(id.error());
  return {};
}

// ---- repository reads ------------------------------------------------------------------------

Result<std::string> GitHubAdapter::FetchSnapshot(const Context& ctx, std::string_view target_repo,
                                                 std::string_view branch) {
  if (auto st = ValidateAdapter(ctx); !st) return Fail(st.error());
  auto name = ParseTargetRepo(target_repo);
  if (!name) return Fail(name.error());
  std::string b = Trimmed(branch);
  if (b.empty()) return Fail(Error::New("target branch is required"));
  auto client = InstallationClientForRepo(ctx, name->owner, name->repo);
  if (!client) return Fail(client.error());
  auto ref = (*client)->GetBranchRef(ctx, name->owner, name->repo, b);
  if (!ref) return Fail(ref.error());
  if (ref->object_sha.empty()) {
    return Fail(Error::New(fmt::format("github ref {}@{} did not include an object SHA", target_repo, b)));
  }
  return ref->object_sha;
}

Result<BranchHead> GitHubAdapter::GetBranchHeadSHA(const Context& ctx, std::string_view target_repo,
                                                   std::string_view branch) const {
  if (auto st = ValidateAdapter(ctx); !st) return Fail(st.error());
  auto name = ParseTargetRepo(target_repo);
  if (!name) return Fail(name.error());
  auto b = core::ValidateTargetBranch(branch);
  if (!b) return Fail(Error::Wrap("branch head branch is invalid", b.error()));
  auto client = InstallationClientForRepo(ctx, name->owner, name->repo);
  if (!client) return Fail(client.error());
  auto ref = (*client)->GetBranchRef(ctx, name->owner, name->repo, *b);
  if (!ref) {
    if (core::IsGitHubFailureKind(ref.error(), core::GitHubFailureKind::kNotFound)) return BranchHead{};
    return Fail(Error::Wrap(fmt::format("get branch head for {}@{}", target_repo, *b), ref.error()));
  }
  std::string sha = Trimmed(ref->object_sha);
  if (sha.empty()) {
    return Fail(Error::New(fmt::format("github ref {}@{} did not include an object SHA", target_repo, *b)));
  }
  return BranchHead{sha, true};
}

Result<std::string> GitHubAdapter::GetBaseTreeSHA(const Context& ctx, InstallationClient& client,
                                                  std::string_view owner, std::string_view repo,
                                                  std::string_view commit_sha) {
  auto commit = client.GetCommit(ctx, owner, repo, commit_sha);
  if (!commit) return Fail(Error::Wrap(fmt::format("get base commit {}", commit_sha), commit.error()));
  if (TrimSpace(commit->tree_sha).empty()) {
    return Fail(Error::New(fmt::format("base commit {} did not include a tree SHA", commit_sha)));
  }
  return commit->tree_sha;
}

Result<core::TargetPathState> GitHubAdapter::ResolvePathState(const Context& ctx, InstallationClient& client,
                                                              std::string_view owner, std::string_view repo,
                                                              std::string_view root_tree_sha, std::string_view path) {
  std::string current = Trimmed(root_tree_sha);
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    auto tree = client.GetTree(ctx, owner, repo, current);
    if (!tree) return Fail(Error::Wrap(fmt::format("get tree {} while resolving {}", current, path), tree.error()));
    const GitTreeEntry* found = nullptr;
    for (const auto& e : tree->entries) {
      if (TrimSpace(e.path) == segment) {
        found = &e;
        break;
      }
    }
    if (!found) {
      // A cut listing proves nothing about absence: reading it as absent would let
      // an existing file be overwritten as if new.
      if (tree->truncated) {
        return Fail(Error::New(
            fmt::format("get tree {} while resolving {}: GitHub truncated the tree listing", current, path)));
      }
      return core::TargetPathState{};
    }
    std::string type = Trimmed(found->type);
    std::string sha = Trimmed(found->sha);
    if (i + 1 == segments.size()) {
      if (type == "blob" && sha.empty()) {
        return Fail(Error::New(fmt::format("blob entry {} in {} did not include a SHA", Quote(segment), path)));
      }
      return core::TargetPathState{true, type, sha, Trimmed(found->mode)};
    }
    if (type != "tree") {
      // Nothing lies beneath a file, symlink or submodule; a write here would replace
      // it by a directory, so the caller is told what is in the way, not "absent".
      const size_t prefix_end = static_cast<size_t>(segment.data() - path.data()) + segment.size();
      core::TargetPathState state;
      state.non_tree_prefix = core::NonTreePrefix{std::string(path.substr(0, prefix_end)), type, Trimmed(found->mode)};
      return state;
    }
    if (sha.empty()) {
      return Fail(Error::New(fmt::format("tree entry {} in {} did not include a SHA", Quote(segment), path)));
    }
    current = sha;
  }
  return core::TargetPathState{};
}

Result<core::TargetPathState> GitHubAdapter::ReadPathState(const Context& ctx, std::string_view target_repo,
                                                           std::string_view ref, std::string_view file_path) {
  if (auto st = ValidateAdapter(ctx); !st) return Fail(st.error());
  std::string r = Trimmed(ref);
  if (r.empty()) return Fail(Error::New("read-state ref is required"));
  auto path = core::ValidateRelativePath(TrimSpace(file_path));
  if (!path) return Fail(Error::Wrap("read-state path is invalid", path.error()));
  auto name = ParseTargetRepo(target_repo);
  if (!name) return Fail(name.error());
  auto client = InstallationClientForRepo(ctx, name->owner, name->repo);
  if (!client) return Fail(client.error());
  auto tree = GetBaseTreeSHA(ctx, **client, name->owner, name->repo, r);
  if (!tree) return Fail(Error::Wrap(fmt::format("resolve read-state tree for {} at {}", *path, r), tree.error()));
  return ResolvePathState(ctx, **client, name->owner, name->repo, *tree, *path);
}

Result<core::Policy> GitHubAdapter::ParsePolicyDocument(std::string_view text) {
  auto decoded = core::DecodePolicyDocument(text);
  if (!decoded) return Fail(decoded.error());
  return core::NormalizeAndValidatePolicy(*decoded);
}

Result<core::Policy> GitHubAdapter::LoadPolicy(const Context& ctx, std::string_view target_repo,
                                               std::string_view /*branch*/, std::string_view ref) {
  if (auto st = ValidateAdapter(ctx); !st) return Fail(st.error());
  std::string r = Trimmed(ref);
  if (r.empty()) return Fail(Error::New("policy ref is required"));
  auto name = ParseTargetRepo(target_repo);
  if (!name) return Fail(name.error());
  auto client = InstallationClientForRepo(ctx, name->owner, name->repo);
  if (!client) return Fail(client.error());
  auto content = (*client)->GetContents(ctx, name->owner, name->repo, kPolicyPath, r);
  if (!content) {
    return Fail(Error::Wrap(fmt::format("load {} from {} at {}", kPolicyPath, target_repo, r), content.error()));
  }
  if (content->is_directory || content->type != "file") {
    return Fail(Error::New(fmt::format("{} is not a regular file in {} at {}", kPolicyPath, target_repo, r)));
  }
  auto bytes = DecodeContent(*content);
  if (!bytes) {
    return Fail(Error::Wrap(fmt::format("decode {} from {} at {}", kPolicyPath, target_repo, r), bytes.error()));
  }
  auto policy = ParsePolicyDocument(*bytes);
  if (!policy) {
    return Fail(Error::Wrap(fmt::format("parse {} from {} at {}", kPolicyPath, target_repo, r), policy.error()));
  }
  policy->source_ref = r;
  policy->policy_hash = core::SHA256Hex(*bytes);
  policy->blob_sha = content->sha;
  return *policy;
}

}  // namespace gw::github

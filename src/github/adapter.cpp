/*
 * Builds the App adapter and carries out its readiness checks and repository reads. A read checks
 * its inputs, gets a RepoSession for the target repository, calls GitHub through the session's
 * client and turns the answer into a core type or an error. Operations with inputs of their own to
 * check do so before connecting, so a blank branch or ref fails early. No method here changes the
 * adapter's parts, so requests share no mutable state through them.
 */
#include "github/adapter.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"
#include "github/internal/repo_session.hpp"

namespace gw::github {

namespace {

using core::Trimmed;

}  // namespace

// ---- construction -------------------------------------------------------------------

Result<std::shared_ptr<GitHubAdapter>> NewGitHubAppAdapter(int64_t app_id, std::string_view private_key_pem,
                                                           ClientOptions options) {
  // Copied before options is moved into the client below; read afterwards, the clock could be
  // empty.
  auto now = options.now;
  auto app = AppClient::New(app_id, private_key_pem, std::move(options));
  if (!app) return Fail(app.error());
  GitHubAdapter::Parts parts;
  parts.app_id = app_id;
  parts.private_key = std::string(private_key_pem);
  parts.app_client = *app;
  parts.now = std::move(now);
  const auto& client = *app;
  // The lambda captures its own copy of the shared pointer, so the factory stays valid wherever it
  // is copied, independent of the local it was made from.
  parts.new_installation_client = [client](int64_t id, std::string_view repository) {
    return client->NewInstallationClient(id, repository);
  };
  return std::make_shared<GitHubAdapter>(std::move(parts));
}

// ---- readiness ----------------------------------------------------------------------------

std::optional<GitHubWait> GitHubAdapter::LongestWait() const {
  return p_.app_client ? p_.app_client->LongestWait() : std::nullopt;
}

// The checks run in order and the first failure is the one reported, so an adapter lacking several
// parts names one at a time.
Status GitHubAdapter::CheckHealth(const Context& ctx) {
  if (auto st = RepoSession::Ready(ctx, *this); !st) return st;
  if (p_.app_id <= 0) return Fail(Error::New("github app id is not configured"));
  if (p_.private_key.empty()) return Fail(Error::New("github app private key is not loaded"));
  if (!p_.app_client) return Fail(Error::New("github app transport is not configured"));
  return {};
}

Status GitHubAdapter::CheckAppAuthentication(const Context& ctx) {
  // Has to come first: the next statement dereferences the app client without a check of its own.
  if (auto st = RepoSession::Ready(ctx, *this); !st) return st;
  if (auto st = p_.app_client->GetApp(ctx); !st) {
    return Fail(Error::Wrap("verify github app authentication", st.error()));
  }
  return {};
}

// A malformed name fails before any lookup. The installation id itself is discarded; that the
// lookup succeeded is the whole answer.
Status GitHubAdapter::CheckRepositoryInstallation(const Context& ctx, std::string_view target_repo) {
  auto name = ParseTargetRepo(target_repo);
  if (!name) return Fail(name.error());
  auto id = RepoSession::InstallationID(ctx, *this, name->owner, name->repo);
  if (!id) return Fail(id.error());
  return {};
}

// ---- repository reads ------------------------------------------------------------------------

Result<std::string> GitHubAdapter::FetchSnapshot(const Context& ctx, std::string_view target_repo,
                                                 std::string_view branch) {
  // Start and Connect are separate steps so that the branch can be checked between them. The
  // branch is trimmed and must not be blank, but it doesn't go through ValidateTargetBranch as in
  // GetBranchHeadSHA.
  auto s = RepoSession::Start(ctx, *this, target_repo);
  if (!s) return Fail(s.error());
  std::string b = Trimmed(branch);
  if (b.empty()) return Fail(Error::New("target branch is required"));
  if (auto st = s->Connect(); !st) return Fail(st.error());
  auto ref = s->Client().GetBranchRef(ctx, s->Owner(), s->Repo(), b);
  if (!ref) return Fail(ref.error());
  // An empty SHA is turned into an error here, as the caller would otherwise receive an empty
  // string as a successful snapshot.
  if (ref->object_sha.empty()) {
    return Fail(UnreadableAnswer(core::GitHubStep::kGetRef,
                                 fmt::format("github ref {}@{} did not include an object SHA", target_repo, b)));
  }
  return ref->object_sha;
}

// Unlike FetchSnapshot, treats a missing branch as an answer and not a failure, so a caller can
// ask whether a branch exists.
Result<BranchHead> GetBranchHeadSHA(const Context& ctx, const GitHubAdapter& adapter, std::string_view target_repo,
                                    std::string_view branch) {
  auto s = RepoSession::Start(ctx, adapter, target_repo);
  if (!s) return Fail(s.error());
  auto b = core::ValidateTargetBranch(branch);
  if (!b) return Fail(Error::Wrap("branch head branch is invalid", b.error()));
  if (auto st = s->Connect(); !st) return Fail(st.error());
  auto ref = s->Client().GetBranchRef(ctx, s->Owner(), s->Repo(), *b);
  if (!ref) {
    // Not found gives a default BranchHead with success. Other failures, such as a refused or
    // broken request, stay errors, so they can't be mistaken for an absent branch.
    if (core::IsGitHubFailureKind(ref.error(), core::GitHubFailureKind::kNotFound)) return BranchHead{};
    return Fail(Error::Wrap(fmt::format("get branch head for {}@{}", target_repo, *b), ref.error()));
  }
  std::string sha = Trimmed(ref->object_sha);
  if (sha.empty()) {
    return Fail(UnreadableAnswer(core::GitHubStep::kGetRef,
                                 fmt::format("github ref {}@{} did not include an object SHA", target_repo, *b)));
  }
  return BranchHead{sha, true};
}

// Works in two steps: the ref is resolved to its base tree, then the path is looked up in that
// tree. Ref and path are both checked before the session is opened.
Result<core::TargetPathState> GitHubAdapter::ReadPathState(const Context& ctx, std::string_view target_repo,
                                                           std::string_view ref, std::string_view file_path) {
  if (auto st = RepoSession::Ready(ctx, *this); !st) return Fail(st.error());
  std::string r = Trimmed(ref);
  if (r.empty()) return Fail(Error::New("read-state ref is required"));
  // As given: a trimmed path would name another entry than the one asked about.
  auto path = core::ValidateRelativePath(file_path);
  if (!path) return Fail(Error::Wrap("read-state path is invalid", path.error()));
  auto s = RepoSession::Open(ctx, *this, target_repo);
  if (!s) return Fail(s.error());
  auto tree = s->BaseTreeSHA(r);
  if (!tree) return Fail(Error::Wrap(fmt::format("resolve read-state tree for {} at {}", *path, r), tree.error()));
  return s->PathState(*tree, *path);
}

// Decoding and rule checking are separate stages, and errors from either come back without
// context; LoadPolicy adds the file, repository and ref.
Result<core::Policy> GitHubAdapter::ParsePolicyDocument(std::string_view text) {
  auto decoded = core::DecodePolicyDocument(text);
  if (!decoded) return Fail(decoded.error());
  return core::NormalizeAndValidatePolicy(*decoded);
}

Result<core::Policy> GitHubAdapter::LoadPolicy(const Context& ctx, std::string_view target_repo,
                                               std::string_view /*branch*/, std::string_view ref) {
  if (auto st = RepoSession::Ready(ctx, *this); !st) return Fail(st.error());
  std::string r = Trimmed(ref);
  if (r.empty()) return Fail(Error::New("policy ref is required"));
  auto s = RepoSession::Open(ctx, *this, target_repo);
  if (!s) return Fail(s.error());
  auto content = s->Client().GetContents(ctx, s->Owner(), s->Repo(), kPolicyPath, r);
  if (!content) {
    return Fail(Error::Wrap(fmt::format("load {} from {} at {}", kPolicyPath, target_repo, r), content.error()));
  }
  // GitHub's contents API also answers for directories, symlinks and submodules, which hold no
  // policy text, so they are refused before decoding.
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
  // These fields tie the policy to its source: the trimmed ref it was read at, a hash of the
  // decoded file and GitHub's own SHA for the blob. The hash covers the file's bytes, not the
  // normalized policy, so editing just a comment or spacing changes policy_hash even when the
  // rules stay the same.
  policy->source_ref = r;
  policy->policy_hash = core::SHA256Hex(*bytes);
  policy->blob_sha = content->sha;
  return *policy;
}

}  // namespace gw::github

#pragma once
// The frame every repository operation of the adapter opens with (adapter ready,
// repository named, an installation client of the operation's own), and the
// git-object steps the writing operations share on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/github_failure.hpp"
#include "core/materialization.hpp"
#include "core/text.hpp"
#include "github/client.hpp"

namespace gw::github {

class GitHubAdapter;

struct RepoName {
  std::string owner;
  std::string repo;
};

// "owner/repo" once trimmed, each part of letters, digits, "-", "_" and ".", and
// neither "." nor "..": "target repo must use owner/repo format: %q" otherwise.
Result<RepoName> ParseTargetRepo(std::string_view text);
bool ValidRepoSegment(std::string_view segment);

// The web address when its trimmed text is not empty, else the API address.
std::string ChooseString(std::string_view primary, std::string_view fallback);

// The first text that is not empty after trimming, trimmed; "" when none.
using core::FirstNonEmpty;

// The branch or pull request of a change's name holds something else, as GitHub's
// answers read here show: final for the change.
Error MaterializationConflict(core::GitHubStep step, std::string_view detail);

// How long after its commit was made a branch of the gateway's counts as new: GitHub
// may refuse it as a pull request's head for a while after it is made.
inline constexpr std::chrono::minutes kYoungBranchLag{10};

// GitHub refusing a pull request because it does not see its head is GitHub lagging
// while the branch is new, whichever attempt made it: the commit it holds (the
// gateway's, made just before the branch) dated less than kYoungBranchLag before
// `now`. For an older branch, or a commit of no readable date, the refusal is
// GitHub's word on it. err is returned with that reading.
Error HeadRefusalOfABranch(Error err, std::optional<std::chrono::system_clock::time_point> committed_at,
                           std::chrono::system_clock::time_point now);
// When GitHub says the commit was made; none for a date it did not write readably.
std::optional<std::chrono::system_clock::time_point> CommittedAt(const GitCommit& commit);

// A success of GitHub's whose answer lacks what the step reads (a SHA, an id, a
// number), with its text: no verdict, and for a write GitHub may have made it.
Error UnreadableAnswer(core::GitHubStep step, std::string text);

// One file of a tree to build. Views: a payload of several MiB is not copied.
struct TreeChange {
  std::string_view path;
  std::string_view bytes;
  std::string_view mode;  // the mode the file keeps (core::WritableFileMode)
};

// One repository operation on one installation client. Not shared between
// operations or threads: each opens its own (its own lookup and its own token).
class RepoSession {
 public:
  // Context already done: its error; adapter without clients: "github adapter is not configured".
  static Status Ready(const Context& ctx, const GitHubAdapter& adapter);
  // The App's installation on the repository (checks the adapter and the name again).
  static Result<int64_t> InstallationID(const Context& ctx, const GitHubAdapter& adapter, std::string_view owner,
                                        std::string_view repo);

  // The adapter ready and target_repo parsed; nothing asked of GitHub yet. The
  // operation's checks that come once the name is known go next, then Connect.
  static Result<RepoSession> Start(const Context& ctx, const GitHubAdapter& adapter, std::string_view target_repo);
  // The installation client: the operation's first call to GitHub.
  Status Connect();
  // Start and Connect at once.
  static Result<RepoSession> Open(const Context& ctx, const GitHubAdapter& adapter, std::string_view target_repo);
  // For an operation whose request is checked before its repository is read: the
  // adapter ready, then `validate(request)` (the normalized copy, or the first
  // failure), then the repository that copy names opened.
  template <class Request, class Validate>
  static Result<std::pair<RepoSession, Request>> OpenFor(const Context& ctx, const GitHubAdapter& adapter,
                                                         const Request& request, Validate&& validate) {
    if (auto st = Ready(ctx, adapter); !st) return Fail(st.error());
    Result<Request> normalized = validate(request);
    if (!normalized) return Fail(normalized.error());
    auto session = Open(ctx, adapter, normalized->target_repo);
    if (!session) return Fail(session.error());
    return std::pair<RepoSession, Request>(std::move(*session), std::move(*normalized));
  }

  const Context& Ctx() const { return *ctx_; }
  // The time on the client's clock.
  std::chrono::system_clock::time_point Now() const;
  const RepoName& Name() const { return name_; }
  const std::string& Owner() const { return name_.owner; }
  const std::string& Repo() const { return name_.repo; }
  // Only after Connect.
  InstallationClient& Client() const { return *client_; }

  // ---- reads ----
  // The tree of a commit: "get base commit %s: %w".
  Result<std::string> BaseTreeSHA(std::string_view commit_sha) const;
  // What the path holds under the tree, walked one level at a time.
  Result<core::TargetPathState> PathState(std::string_view root_tree_sha, std::string_view path) const;
  // Whether the commit has this tree and this one parent: what the gateway makes of a
  // change on that parent (trees are named by their content). The client's error as it is.
  // `committed_at`, when given, takes the commit's date.
  Result<bool> IsOnlyChildWithTree(std::string_view sha, std::string_view parent, std::string_view tree,
                                   std::optional<std::chrono::system_clock::time_point>* committed_at = nullptr) const;

  // ---- git objects ----
  // POST git/blobs with the bytes in padded Base64: "create blob: %w".
  Result<std::string> CreateBlob(std::string_view bytes) const;
  // POST git/trees: "create tree: %w".
  Result<std::string> CreateTree(std::string_view base_tree, const std::vector<NewTreeEntry>& entries) const;
  // A blob for each change, in order, then one tree of them on base_tree, "100755"
  // where a change's mode says so, else "100644". Blobs and trees are named by their
  // content: made again, they are the same objects. A failed blob is named
  // "create blob for <label> change %d (%s): %w", or left as it is when label is "".
  Result<std::string> CreateTreeOfChanges(std::string_view base_tree, std::span<const TreeChange> changes,
                                          std::string_view label) const;
  Result<std::string> CreateTreeOfChanges(std::string_view base_tree,
                                          const std::vector<core::WriteSetMaterializationChange>& changes,
                                          std::string_view label) const;
  // POST git/commits with exactly one parent, no author or committer: "create commit: %w".
  Result<std::string> CreateCommit(std::string_view message, std::string_view tree, std::string_view parent) const;
  // POST git/refs "refs/heads/{branch}": "create branch ref %q at %s: %w" (the
  // refusal's kind stays on the chain: a taken name is kNameTaken).
  Status CreateBranchRef(std::string_view branch, std::string_view commit_sha) const;

 private:
  RepoSession(const Context& ctx, const GitHubAdapter& adapter, RepoName name)
      : ctx_(&ctx), adapter_(&adapter), name_(std::move(name)) {}

  const Context* ctx_;
  const GitHubAdapter* adapter_;
  RepoName name_;
  std::unique_ptr<InstallationClient> client_;
};

struct BranchHead {
  std::string sha;
  bool exists = false;
};
// Like GitHubAdapter::FetchSnapshot, but a missing branch is exists = false, not
// an error, and the branch name must be one a write could use.
Result<BranchHead> GetBranchHeadSHA(const Context& ctx, const GitHubAdapter& adapter, std::string_view target_repo,
                                    std::string_view branch);

}  // namespace gw::github

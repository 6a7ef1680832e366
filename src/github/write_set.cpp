// One admitted write set turned into blobs, one tree, one commit on the base, a new
// branch and one pull request. Never reuses a branch or pull request: a repeated
// write set is answered earlier from its stored record.
#include "github/internal/write_set.hpp"

#include <fmt/format.h>

#include <set>

#include "core/gocompat.hpp"
#include "core/operation.hpp"
#include "core/types.hpp"
#include "core/validator.hpp"
#include "evidence/render.hpp"
#include "github/adapter.hpp"

namespace gw::github {

using gocompat::Quote;
using gocompat::TrimSpace;

namespace {

// Whether the pull request of a write-set materialization carries the card rendered
// here; any other intent brings its own body.
bool RendersWriteSetCard(const core::StructuredIntent& intent) {
  const std::optional<core::Operation> op = intent.operation.Kind();
  if (!op) return false;
  switch (*op) {
    case core::Operation::kWriteSet:
      return true;
    case core::Operation::kWrite:
    case core::Operation::kUpdateGatewayPRWriteSet:
      return false;
  }
  return false;
}

}  // namespace

Result<core::WriteSetMaterializationRequest> ValidateWriteSetMaterializationRequest(
    const core::WriteSetMaterializationRequest& request) {
  if (auto st = request.Validate(); !st) return Fail(st.error());
  core::WriteSetMaterializationRequest out;
  auto repo = core::NormalizeTargetRepo(request.target_repo);
  if (!repo) return Fail(Error::Wrap("write_set materialization target_repo is invalid", repo.error()));
  auto target = core::ValidateTargetBranch(request.target_branch);
  if (!target) return Fail(Error::Wrap("write_set materialization target_branch is invalid", target.error()));
  auto base = core::ValidateSnapshotHash(request.base_commit_sha);
  if (!base) return Fail(Error::Wrap("write_set materialization base_commit_sha is invalid", base.error()));
  auto branch = core::ValidateTargetBranch(request.new_branch_name);
  if (!branch) return Fail(Error::Wrap("write_set materialization new_branch_name is invalid", branch.error()));
  std::string_view message = TrimSpace(request.commit_message);
  if (message.empty()) return Fail(Error::New("write_set materialization commit_message is required"));
  std::string_view title = TrimSpace(request.pr_title);
  if (title.empty()) return Fail(Error::New("write_set materialization pr_title is required"));
  std::string_view decision = TrimSpace(request.evidence.decision.Text());
  if (!decision.empty() && !gocompat::EqualFold(decision, core::ToText(core::Decision::kAdmitted))) {
    return Fail(Error::New("write_set materialization requires admitted evidence, got " + Quote(decision)));
  }
  if (request.changes.size() > kMaxWriteSetChanges) {
    return Fail(Error::New(
        fmt::format("write_set materialization changes must contain at most {} items", kMaxWriteSetChanges)));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < request.changes.size(); ++i) {
    auto path = core::ValidateRelativePath(request.changes[i].file_path);
    if (!path) {
      return Fail(
          Error::Wrap(fmt::format("write_set materialization changes[{}].file_path is invalid", i), path.error()));
    }
    if (!seen.insert(*path).second) {
      return Fail(Error::New("write_set materialization duplicate file_path: " + *path));
    }
    out.changes.push_back(
        core::WriteSetMaterializationChange{*path, request.changes[i].payload, request.changes[i].file_mode});
  }
  out.target_repo = std::move(*repo);
  out.target_branch = std::move(*target);
  out.base_commit_sha = gocompat::ToLower(TrimSpace(*base));
  out.new_branch_name = std::move(*branch);
  out.commit_message = std::string(message);
  out.pr_title = std::string(title);
  out.pr_body = request.pr_body;
  out.intent = request.intent;
  out.evidence = request.evidence;
  return out;
}

std::string WriteSetPullRequestBody(std::string_view branch, std::string_view head, std::optional<int64_t> number,
                                    std::string_view url, const core::WriteSetMaterializationRequest& request) {
  if (!RendersWriteSetCard(request.intent)) return request.pr_body;
  core::EvidenceResult e = request.evidence;
  e.decision =
      core::DecisionValue::FromText(FirstNonEmpty({e.decision.Text(), core::ToText(core::Decision::kAdmitted)}));
  e.request_status = core::RequestStatusValue::FromText(
      FirstNonEmpty({e.request_status.Text(), core::ToText(core::RequestStatus::kAdmitted)}));
  e.base_sha = FirstNonEmpty({e.base_sha, request.base_commit_sha});
  e.head_sha = FirstNonEmpty({e.head_sha, head});
  e.created_branch = FirstNonEmpty({e.created_branch, branch});
  if (e.pull_request_number == 0) e.pull_request_number = number.value_or(0);
  e.pr_url = FirstNonEmpty({e.pr_url, url});
  core::MaterializationRef ref{std::string(branch), std::string(head), number.value_or(0), std::string(url)};
  return evidence::RenderMarkdownEvidenceCard(ref, e, request.intent);
}

namespace {

Result<std::pair<int64_t, std::string>> OpenWriteSetPullRequest(const Context& ctx, InstallationClient& client,
                                                                const RepoName& name, std::string_view head,
                                                                const core::WriteSetMaterializationRequest& request) {
  NewPullRequest pr;
  pr.title = request.pr_title;
  pr.head = request.new_branch_name;
  pr.base = request.target_branch;
  pr.body = WriteSetPullRequestBody(request.new_branch_name, head, std::nullopt, "", request);
  pr.maintainer_can_modify = true;
  auto opened = client.CreatePullRequest(ctx, name.owner, name.repo, pr);
  if (!opened) {
    return Fail(Error::Wrap(fmt::format("open write_set pull request from {} to {}", Quote(request.new_branch_name),
                                        Quote(request.target_branch)),
                            opened.error()));
  }
  if (opened->number <= 0) return Fail(Error::New("open write_set pull request returned empty number"));
  return std::pair(opened->number, ChooseString(opened->html_url, opened->url));
}

}  // namespace

core::WriteSetMaterialization GitHubAdapter::MaterializeWriteSet(const Context& ctx,
                                                                 const core::WriteSetMaterializationRequest& request) {
  auto fail = [](Error err) { return core::WriteSetMaterialization{{}, std::move(err)}; };
  if (auto st = ValidateAdapter(ctx); !st) return fail(st.error());
  auto normalized = ValidateWriteSetMaterializationRequest(request);
  if (!normalized) return fail(normalized.error());
  const core::WriteSetMaterializationRequest& req = *normalized;
  auto name = ParseTargetRepo(req.target_repo);
  if (!name) return fail(name.error());
  auto client = InstallationClientForRepo(ctx, name->owner, name->repo);
  if (!client) return fail(client.error());
  InstallationClient& c = **client;
  auto base_tree = GetBaseTreeSHA(ctx, c, name->owner, name->repo, req.base_commit_sha);
  if (!base_tree) return fail(base_tree.error());

  std::vector<NewTreeEntry> entries;
  for (size_t i = 0; i < req.changes.size(); ++i) {
    const auto& change = req.changes[i];
    auto blob = CreateBlob(ctx, c, name->owner, name->repo, change.payload);
    if (!blob) {
      return fail(
          Error::Wrap(fmt::format("create blob for write_set change {} ({})", i, change.file_path), blob.error()));
    }
    entries.push_back(
        NewTreeEntry{change.file_path, std::string(core::WritableFileMode(change.file_mode)), "blob", *blob});
  }
  // Nothing made so far is reachable from any reference: a failure up to the commit
  // leaves the repository as it was.
  auto tree = CreateTreeEntries(ctx, c, name->owner, name->repo, *base_tree, entries);
  if (!tree) return fail(tree.error());
  auto commit = CreateCommitWithParent(ctx, c, name->owner, name->repo, req.commit_message, *tree, req.base_commit_sha);
  if (!commit) return fail(commit.error());

  core::WriteSetMaterialization out;
  out.result.created_branch = req.new_branch_name;
  out.result.head_commit = *commit;
  // From here on the repository may change: the result says how far it got, and
  // the error's text says it got part of the way.
  auto partial = [&](std::string_view stage, Error cause) {
    out.result.stage = std::string(stage);
    out.error = Error::WithMessage(
        fmt::format("write_set materialization partially failed at {}: {}", stage, cause.Message()), cause);
    return out;
  };
  if (auto st = CreateBranchRef(ctx, c, name->owner, name->repo, req.new_branch_name, *commit); !st) {
    // A refusal that left no branch under the name changed nothing.
    if (!core::MayHoldEffect(st.error())) {
      out.result.stage = std::string(core::kWriteSetStageCreateBranch);
      out.error = st.error();
      return out;
    }
    return partial(core::kWriteSetStageCreateBranch, st.error());
  }
  auto pr = OpenWriteSetPullRequest(ctx, c, *name, *commit, req);
  if (!pr) return partial(core::kWriteSetStageCreatePR, pr.error());
  out.result.stage = std::string(core::kWriteSetStageCreatePR);
  out.result.pr_number = pr->first;
  out.result.pr_url = pr->second;
  return out;
}

}  // namespace gw::github

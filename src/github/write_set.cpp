// One admitted write set turned into blobs, one tree, one commit on the base, a new
// branch and one pull request. The branch name is the write set's own, so whatever an
// earlier attempt or a lost answer left on GitHub is found by it and carried on: one
// branch and one pull request per write set, whatever happened on the way.
#include "github/internal/write_set.hpp"

#include <fmt/format.h>

#include <set>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/operation.hpp"
#include "core/outcome.hpp"
#include "core/types.hpp"
#include "core/validator.hpp"
#include "evidence/render.hpp"
#include "github/adapter.hpp"
#include "github/internal/follow_up.hpp"
#include "github/internal/repo_session.hpp"

namespace gw::github {

using gocompat::Quote;
using gocompat::TrimSpace;

namespace {

// Whether the pull request of a write-set materialization carries the card rendered
// here; any other intent brings its own body.
bool RendersWriteSetCard(const core::StructuredIntent& intent) { return core::IsWriteSet(intent); }

}  // namespace

Result<std::vector<core::WriteSetMaterializationChange>> NormalizeMaterializationChanges(
    std::string_view what, const std::vector<core::WriteSetMaterializationChange>& changes) {
  if (changes.size() > kMaxWriteSetChanges) {
    return Fail(Error::New(fmt::format("{} changes must contain at most {} items", what, kMaxWriteSetChanges)));
  }
  std::vector<core::WriteSetMaterializationChange> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < changes.size(); ++i) {
    auto path = core::ValidateRelativePath(changes[i].file_path);
    if (!path) return Fail(Error::Wrap(fmt::format("{} changes[{}].file_path is invalid", what, i), path.error()));
    if (!seen.insert(*path).second) return Fail(Error::New(fmt::format("{} duplicate file_path: {}", what, *path)));
    out.push_back(core::WriteSetMaterializationChange{*path, changes[i].payload, changes[i].file_mode});
  }
  return out;
}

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
  auto changes = NormalizeMaterializationChanges("write_set materialization", request.changes);
  if (!changes) return Fail(changes.error());
  out.changes = std::move(*changes);
  out.target_repo = std::move(*repo);
  out.target_branch = std::move(*target);
  out.base_commit_sha = gocompat::ToLower(TrimSpace(*base));
  out.new_branch_name = std::move(*branch);
  out.commit_message = std::string(message);
  out.pr_title = std::string(title);
  out.pr_body = request.pr_body;
  out.intent = request.intent;
  out.evidence = request.evidence;
  out.reconcile = request.reconcile;
  if (!TrimSpace(request.earlier_base_commit_sha).empty()) {
    auto earlier = core::ValidateSnapshotHash(request.earlier_base_commit_sha);
    if (!earlier) {
      return Fail(Error::Wrap("write_set materialization earlier_base_commit_sha is invalid", earlier.error()));
    }
    out.earlier_base_commit_sha = gocompat::ToLower(TrimSpace(*earlier));
  }
  out.earlier_artifact_binding_hash = std::string(TrimSpace(request.earlier_artifact_binding_hash));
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

// A branch head taken as this write set's, and the commit it stands on.
struct AdoptedHead {
  std::string head;
  std::string base;
  std::optional<std::chrono::system_clock::time_point> committed_at;  // the head's date
};

// The steps of one write set on one installation client. Every step that GitHub may
// have applied without the gateway hearing of it (a lost answer, a 5xx, a time-out,
// a name already taken) is looked up by the branch name before a failure is told.
struct WriteSetSteps {
  const RepoSession& s;
  const core::WriteSetMaterializationRequest& req;

  // The head of the write set's branch; none when GitHub has no such branch.
  Result<std::optional<std::string>> BranchHead() {
    auto ref = s.Client().GetBranchRef(s.Ctx(), s.Owner(), s.Repo(), req.new_branch_name);
    if (!ref) {
      if (core::IsGitHubFailureKind(ref.error(), core::GitHubFailureKind::kNotFound))
        return std::optional<std::string>();
      return Fail(Error::Wrap(fmt::format("look up write_set branch {}", Quote(req.new_branch_name)), ref.error()));
    }
    return std::optional<std::string>(std::string(TrimSpace(ref->object_sha)));
  }

  // The branch head found on GitHub as this write set's head, and the commit it is
  // on, or the conflict of a branch of this name that carries something else.
  Result<AdoptedHead> AdoptBranchHead(const std::string& head, std::string_view tree) {
    if (head.empty()) {
      return Fail(
          UnreadableAnswer(core::GitHubStep::kGetRef,
                           fmt::format("write_set branch {} returned empty commit SHA", Quote(req.new_branch_name))));
    }
    // The gateway's when it is the one commit of this write set on the base.
    std::optional<std::chrono::system_clock::time_point> committed_at;
    auto ours = s.IsOnlyChildWithTree(head, req.base_commit_sha, tree, &committed_at);
    if (!ours) return Fail(Error::Wrap(fmt::format("get write_set branch commit {}", head), ours.error()));
    if (*ours) return AdoptedHead{head, req.base_commit_sha, committed_at};
    // Taken over at a newer snapshot: the earlier attempt's branch is on the snapshot
    // it recorded, and is judged there.
    if (!req.earlier_base_commit_sha.empty() && req.earlier_base_commit_sha != req.base_commit_sha) {
      auto earlier =
          IsCommitOfChanges(s, head, req.earlier_base_commit_sha, req.commit_message, req.changes, &committed_at);
      if (!earlier) return Fail(Error::Wrap(fmt::format("get write_set branch commit {}", head), earlier.error()));
      if (*earlier) return AdoptedHead{head, req.earlier_base_commit_sha, committed_at};
    }
    return Fail(
        MaterializationConflict(core::GitHubStep::kCreateRef,
                                fmt::format("existing branch {} points to commit {} that this write_set did not make",
                                            Quote(req.new_branch_name), head)));
  }

  // The pull request from the write set's branch to its target, of any state (an
  // open one first): a closed one is not replaced by a second.
  Result<std::optional<PullRequest>> ExistingPullRequest() {
    auto list = s.Client().ListPullRequests(s.Ctx(), s.Owner(), s.Repo(), "all", s.Owner() + ":" + req.new_branch_name,
                                            req.target_branch);
    if (!list) {
      return Fail(Error::Wrap(fmt::format("list pull requests for write_set branch {}", Quote(req.new_branch_name)),
                              list.error()));
    }
    std::optional<PullRequest> found;
    for (const auto& pr : *list) {
      if (pr.number <= 0 || pr.head_ref != req.new_branch_name) continue;
      if (gocompat::EqualFold(TrimSpace(pr.state), "open")) return std::optional<PullRequest>(pr);
      if (!found) found = pr;
    }
    return found;
  }

  // `base`: the commit the head is on; the card names it, and the earlier attempt's
  // binding when it is that attempt's snapshot.
  Result<PullRequest> OpenPullRequest(std::string_view head, std::string_view base) {
    NewPullRequest pr;
    pr.title = req.pr_title;
    pr.head = req.new_branch_name;
    pr.base = req.target_branch;
    if (base == req.base_commit_sha) {
      pr.body = WriteSetPullRequestBody(req.new_branch_name, head, std::nullopt, "", req);
    } else {
      core::WriteSetMaterializationRequest earlier = req;
      earlier.base_commit_sha = std::string(base);
      earlier.intent.snapshot_hash = std::string(base);
      earlier.evidence.base_sha = std::string(base);
      earlier.evidence.integrity_hash = req.earlier_artifact_binding_hash;
      pr.body = WriteSetPullRequestBody(req.new_branch_name, head, std::nullopt, "", earlier);
    }
    pr.maintainer_can_modify = true;
    auto opened = s.Client().CreatePullRequest(s.Ctx(), s.Owner(), s.Repo(), pr);
    if (!opened) {
      return Fail(Error::Wrap(fmt::format("open write_set pull request from {} to {}", Quote(req.new_branch_name),
                                          Quote(req.target_branch)),
                              opened.error()));
    }
    if (opened->number <= 0) {
      // GitHub answered that it opened one: it is looked up by its head.
      return Fail(UnreadableAnswer(core::GitHubStep::kCreatePull, "open write_set pull request returned empty number"));
    }
    return *opened;
  }
};

}  // namespace

Result<core::WriteSetMaterializationResult> GitHubAdapter::MaterializeWriteSet(
    const Context& ctx, const core::WriteSetMaterializationRequest& request) {
  auto opened = RepoSession::OpenFor(ctx, *this, request, ValidateWriteSetMaterializationRequest);
  if (!opened) return Fail(opened.error());
  const auto& [session, req] = *opened;
  WriteSetSteps steps{session, req};
  auto base_tree = session.BaseTreeSHA(req.base_commit_sha);
  if (!base_tree) return Fail(base_tree.error());
  auto tree = session.CreateTreeOfChanges(*base_tree, req.changes, "write_set");
  if (!tree) return Fail(tree.error());

  // From here on the repository may change: the error's chain says how far it got,
  // and its text says it got part of the way.
  core::WriteSetMaterializationResult out;
  out.created_branch = req.new_branch_name;
  auto progress = [&](core::WriteSetStage stage) {
    core::GitHubProgress p{stage, out.created_branch, out.head_commit, out.pr_number.value_or(0), out.pr_url, {}};
    p.base = out.base_commit_sha;
    return p;
  };
  auto partial = [&](core::WriteSetStage stage, Error cause) -> Result<core::WriteSetMaterializationResult> {
    // A branch of this name that carries something else is not this write set's.
    if (core::IsGitHubFailureKind(cause, core::GitHubFailureKind::kConflict)) {
      return Fail(core::WithGitHubProgress(std::move(cause), progress(stage)));
    }
    Error err = Error::WithMessage(
        fmt::format("write_set materialization partially failed at {}: {}", core::ToText(stage), cause.Message()),
        cause);
    return Fail(core::WithGitHubProgress(std::move(err), progress(stage)));
  };

  // An earlier attempt's branch is taken as it is, never made again.
  std::string& head = out.head_commit;
  std::string& base = out.base_commit_sha;
  bool branch_existed = false;
  std::optional<std::chrono::system_clock::time_point> head_committed_at;  // of a branch that existed
  if (req.reconcile) {
    auto existing = steps.BranchHead();
    if (!existing) return partial(core::WriteSetStage::kCreateBranch, existing.error());
    if (*existing) {
      auto adopted = steps.AdoptBranchHead(**existing, *tree);
      if (!adopted) return partial(core::WriteSetStage::kCreateBranch, adopted.error());
      head = std::move(adopted->head);
      base = std::move(adopted->base);
      head_committed_at = adopted->committed_at;
      branch_existed = true;
    }
  }
  if (head.empty()) {
    // Nothing made so far is reachable from any reference: a failure up to the commit
    // leaves the repository as it was.
    auto commit = session.CreateCommit(req.commit_message, *tree, req.base_commit_sha);
    if (!commit) return Fail(commit.error());
    head = *commit;
    base = req.base_commit_sha;
    if (auto st = session.CreateBranchRef(req.new_branch_name, *commit); !st) {
      // A refusal that left no branch under the name changed nothing.
      if (!core::ReferenceMayExist(core::ReadGitHubImpact(st.error()).impact)) {
        return Fail(core::WithGitHubProgress(st.error(), progress(core::WriteSetStage::kCreateBranch)));
      }
      // The branch may have been made although the answer was lost, or by an
      // earlier attempt: what GitHub holds decides.
      auto existing = steps.BranchHead();
      if (!existing || !*existing) return partial(core::WriteSetStage::kCreateBranch, st.error());
      if (**existing != *commit) {
        auto adopted = steps.AdoptBranchHead(**existing, *tree);
        if (!adopted && !core::IsGitHubFailureKind(adopted.error(), core::GitHubFailureKind::kConflict)) {
          // A branch is there whatever failed next: the branch step leads the chain
          // (the text stays the later step's own).
          return partial(core::WriteSetStage::kCreateBranch,
                         Error::WithMessage(adopted.error().Message(), Error::Join({st.error(), adopted.error()})));
        }
        if (!adopted) return partial(core::WriteSetStage::kCreateBranch, adopted.error());
        head = std::move(adopted->head);
        base = std::move(adopted->base);
        head_committed_at = adopted->committed_at;
        branch_existed = true;
      }
    }
  }

  std::optional<PullRequest> pr;
  if (branch_existed) {
    auto existing = steps.ExistingPullRequest();
    if (!existing) return partial(core::WriteSetStage::kCreatePR, existing.error());
    pr = std::move(*existing);
  }
  if (!pr) {
    auto opened = steps.OpenPullRequest(head, base);
    if (opened) {
      pr = std::move(*opened);
    } else {
      // Only a pull request GitHub may have opened is looked for.
      if (!core::ReferenceMayExist(core::ReadGitHubImpact(opened.error()).impact)) {
        return partial(
            core::WriteSetStage::kCreatePR,
            branch_existed ? HeadRefusalOfABranch(opened.error(), head_committed_at, session.Now()) : opened.error());
      }
      auto existing = steps.ExistingPullRequest();
      if (!existing || !*existing) return partial(core::WriteSetStage::kCreatePR, opened.error());
      pr = std::move(*existing);
    }
  }
  out.stage = core::WriteSetStage::kCreatePR;
  out.pr_number = pr->number;
  out.pr_url = ChooseString(pr->html_url, pr->url);
  return out;
}

}  // namespace gw::github

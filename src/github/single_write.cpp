// One admitted single write turned into a branch, a commit and a pull request.
// Safe to repeat: a retry derives the same branch name and reuses the branch and
// the pull request of an earlier attempt when they carry the same change.
#include "github/internal/single_write.hpp"

#include <fmt/format.h>
#include <optional>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/operation.hpp"
#include "core/outcome.hpp"
#include "core/validator.hpp"
#include "evidence/render.hpp"
#include "github/adapter.hpp"
#include "github/internal/markers.hpp"
#include "github/internal/repo_session.hpp"

namespace gw::github {

using gocompat::Quote;
using gocompat::TrimSpace;

namespace {

// Whether an intent of this operation is materialized as one file. The kind is
// the intent's own; the text must still name it exactly.
bool MaterializedAsSingleWrite(const core::IntentOperation& operation) {
  const std::optional<core::Operation> op = operation.Kind();
  if (!op || operation.Text() != core::ToText(*op)) return false;
  switch (*op) {
    case core::Operation::kWrite:
      return true;
    case core::Operation::kWriteSet:
    case core::Operation::kUpdateGatewayPRWriteSet:
      return false;
  }
  return false;
}

}  // namespace

// ---- pure rules ---------------------------------------------------------------------

std::string MaterializationBranchName(const core::AdmittedChange& change) {
  if (std::string_view named = TrimSpace(change.branch_name); !named.empty()) return std::string(named);
  return core::SingleWriteBranchName(change.intent, change.evidence.intent_id, change.idempotency_key,
                                     change.intent_hash);
}

std::string CommitMessage(const core::AdmittedChange& change) {
  return "Velmora: update " + std::string(TrimSpace(change.intent.file_path));
}

std::string PullRequestTitle(const core::AdmittedChange& change) { return CommitMessage(change); }

Status ValidateMaterializationChange(const core::AdmittedChange& change) {
  const auto& in = change.intent;
  if (auto r = core::NormalizeTargetRepo(in.target_repo); !r) {
    return Fail(Error::Wrap("target repo is invalid for materialization", r.error()));
  }
  if (TrimSpace(in.target_branch).empty()) return Fail(Error::New("target branch is required for materialization"));
  if (auto r = core::ValidateTargetBranch(in.target_branch); !r) {
    return Fail(Error::Wrap("target branch is invalid for materialization", r.error()));
  }
  if (TrimSpace(in.snapshot_hash).empty()) return Fail(Error::New("snapshot hash is required for materialization"));
  if (auto r = core::ValidateSnapshotHash(in.snapshot_hash); !r) {
    return Fail(Error::Wrap("snapshot hash is invalid for materialization", r.error()));
  }
  if (TrimSpace(in.file_path).empty()) return Fail(Error::New("file path is required for materialization"));
  // The path goes into the tree exactly as held, so that is the text checked.
  if (auto r = core::ValidateRelativePath(in.file_path); !r) {
    return Fail(Error::Wrap("file path is invalid for materialization", r.error()));
  }
  if (!TrimSpace(change.branch_name).empty()) {
    if (auto r = core::ValidateTargetBranch(TrimSpace(change.branch_name)); !r) {
      return Fail(Error::Wrap("branch name is invalid for materialization", r.error()));
    }
  }
  if (!in.operation.Text().empty() && !MaterializedAsSingleWrite(in.operation)) {
    return Fail(Error::New("unsupported materialization operation " + Quote(in.operation.Text())));
  }
  if (TrimSpace(change.intent_hash).empty()) return Fail(Error::New("intent hash is required for materialization"));
  if (TrimSpace(change.evidence.decision.Text()) != core::ToText(core::Decision::kAdmitted)) {
    return Fail(
        Error::New("materialization requires admitted evidence, got " + Quote(change.evidence.decision.Text())));
  }
  std::string_view integrity = TrimSpace(change.evidence.integrity_hash);
  if (integrity.empty()) return Fail(Error::New("integrity hash is required for materialization"));
  auto binding = core::ArtifactBindingHash(in, change.policy);
  if (!binding) return Fail(Error::Wrap("recompute integrity hash for materialization", binding.error()));
  if (!gocompat::EqualFold(integrity, *binding)) {
    return Fail(Error::New("integrity hash does not match admitted change binding"));
  }
  return {};
}

bool ContainsAuditValue(std::string_view body, std::string_view value, std::initializer_list<std::string_view> labels) {
  body = TrimSpace(body);
  value = TrimSpace(value);
  if (body.empty() || value.empty()) return false;
  for (std::string_view label : labels) {
    std::string needle = std::string(label) + ": `" + std::string(value) + "`";
    if (body.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool PullRequestMatchesChange(const PullRequest& pr, std::string_view branch_head, const core::AdmittedChange& change) {
  std::string_view head = TrimSpace(branch_head);
  if (!head.empty() && gocompat::EqualFold(TrimSpace(pr.head_sha), head) && PullRequestHasGatewayOwnership(pr.body)) {
    return true;
  }
  std::string_view integrity = TrimSpace(change.evidence.integrity_hash);
  if (!integrity.empty() && ContainsAuditValue(pr.body, integrity, {"IntegrityHash", "Integrity hash"})) return true;
  std::string_view intent_hash = TrimSpace(change.intent_hash);
  if (!intent_hash.empty()) return ContainsAuditValue(pr.body, intent_hash, {"IntentHash", "Intent hash"});
  std::string_view intent_id = TrimSpace(change.evidence.intent_id);
  if (intent_id.empty()) return false;
  return ContainsAuditValue(pr.body, intent_id, {"RequestID", "Request ID"});
}

core::MaterializationRef MaterializationRefFromEvidence(const core::EvidenceResult& evidence) {
  core::MaterializationRef ref;
  ref.branch_name = std::string(TrimSpace(evidence.created_branch));
  ref.commit_sha = std::string(TrimSpace(evidence.head_sha));
  ref.pull_request_number = evidence.pull_request_number;
  ref.pull_request_url = std::string(TrimSpace(evidence.pr_url));
  return ref;
}

// ---- the GitHub steps ------------------------------------------------------------------

namespace {

// The steps of one materialization on one installation client.
struct Materializer {
  const RepoSession& s;
  const core::AdmittedChange& change;
  // When the commit the branch holds was made, as far as known: now for one this
  // attempt made.
  std::optional<std::chrono::system_clock::time_point> head_committed_at;

  Result<std::string> CreateCommit(std::string_view tree, std::string_view base) {
    auto sha = s.CreateCommit(CommitMessage(change), tree, base);
    if (!sha) return Fail(Error::Wrap("create commit for " + Quote(change.intent.file_path), sha.error()));
    return sha;
  }

  // The branch head after this call; an existing branch is reused, never moved.
  Result<std::string> EnsureBranch(const std::string& branch, std::string_view base, const std::string& commit,
                                   std::string_view tree) {
    auto created = s.CreateBranchRef(branch, commit);
    if (created) {
      head_committed_at = s.Now();
      return commit;
    }
    if (!core::IsGitHubFailureKind(created.error(), core::GitHubFailureKind::kNameTaken)) {
      return Fail(created.error());
    }
    // The name is taken: an earlier attempt of the same change, or something else.
    // What fails from here fails with the branch there, so the taken name leads
    // the chain (its text stays the later step's own).
    auto taken = [&created](Error later) {
      return Fail(Error::WithMessage(later.Message(), Error::Join({created.error(), later})));
    };
    auto ref = s.Client().GetBranchRef(s.Ctx(), s.Owner(), s.Repo(), branch);
    if (!ref) {
      if (core::IsGitHubFailureKind(ref.error(), core::GitHubFailureKind::kNotFound)) {
        return taken(Error::New(
            fmt::format("lookup existing branch ref {} after collision: branch disappeared", Quote(branch))));
      }
      return taken(Error::Wrap(fmt::format("lookup existing branch ref {}", Quote(branch)), ref.error()));
    }
    std::string existing(TrimSpace(ref->object_sha));
    if (existing.empty()) {
      return taken(UnreadableAnswer(core::GitHubStep::kGetRef,
                                    fmt::format("existing branch ref {} returned empty commit SHA", Quote(branch))));
    }
    if (existing == commit) {
      head_committed_at = s.Now();  // the commit this attempt just made
      return existing;
    }
    auto matches = s.IsOnlyChildWithTree(existing, base, tree, &head_committed_at);
    if (!matches) {
      return taken(Error::Wrap(fmt::format("get existing branch commit {}", existing), matches.error()));
    }
    if (!*matches) {
      return Fail(MaterializationConflict(
          core::GitHubStep::kCreateRef, fmt::format("existing branch {} points to a different commit", Quote(branch))));
    }
    return existing;
  }

  Result<std::optional<PullRequest>> FindExisting(const std::string& branch, std::string_view head) {
    auto list = s.Client().ListPullRequests(s.Ctx(), s.Owner(), s.Repo(), "open", s.Owner() + ":" + branch,
                                            TrimSpace(change.intent.target_branch));
    if (!list) {
      return Fail(Error::Wrap(fmt::format("list pull requests for existing branch {}", Quote(branch)), list.error()));
    }
    if (list->empty()) return std::optional<PullRequest>();
    for (const auto& pr : *list) {
      if (PullRequestMatchesChange(pr, head, change)) return std::optional<PullRequest>(pr);
    }
    return Fail(
        MaterializationConflict(core::GitHubStep::kListPulls,
                                fmt::format("existing pull request for {} does not match intent", Quote(branch))));
  }

  // The edited pull request, or the given one with the edit's error.
  std::pair<PullRequest, Error> Refresh(const PullRequest& pr, const core::MaterializationRef& ref) {
    if (pr.number <= 0) return {pr, Error()};
    std::string card = evidence::RenderMarkdownEvidenceCard(ref, change.evidence, change.intent);
    if (TrimSpace(pr.body) == TrimSpace(card)) return {pr, Error()};
    auto edited = s.Client().EditPullRequestBody(s.Ctx(), s.Owner(), s.Repo(), pr.number, card);
    if (!edited) {
      return {pr, Error::Wrap(fmt::format("update pull request evidence card for #{}", pr.number), edited.error())};
    }
    if (edited->number <= 0) return {pr, Error()};
    return {*edited, Error()};
  }

  // Best effort: a failed body update never fails the materialization.
  PullRequest Sync(const PullRequest& pr, const std::string& branch, std::string_view head) {
    core::MaterializationRef ref{branch, std::string(head), pr.number > 0 ? pr.number : 0,
                                 ChooseString(pr.html_url, pr.url)};
    auto [refreshed, err] = Refresh(pr, ref);
    if (err) return pr;
    return refreshed;
  }

  Result<PullRequest> Open(const std::string& branch, std::string_view head) {
    NewPullRequest req;
    req.title = PullRequestTitle(change);
    req.head = branch;
    req.base = std::string(TrimSpace(change.intent.target_branch));
    req.body = evidence::RenderMarkdownEvidenceCard(core::MaterializationRef{branch, std::string(head), 0, ""},
                                                    change.evidence, change.intent);
    req.maintainer_can_modify = true;
    auto pr = s.Client().CreatePullRequest(s.Ctx(), s.Owner(), s.Repo(), req);
    if (!pr) {
      Error refused = HeadRefusalOfABranch(pr.error(), head_committed_at, s.Now());
      return Fail(Error::Wrap(
          fmt::format("open pull request from {} to {}", Quote(branch), Quote(change.intent.target_branch)), refused));
    }
    if (pr->number <= 0) {
      // GitHub answered that it opened one: the next attempt finds it.
      return Fail(UnreadableAnswer(core::GitHubStep::kCreatePull, "open pull request returned empty number"));
    }
    return Sync(*pr, branch, head);
  }

  Result<PullRequest> EnsurePullRequest(const std::string& branch, std::string_view head) {
    auto found = FindExisting(branch, head);
    if (!found) return Fail(found.error());
    if (*found) return Sync(**found, branch, head);
    auto opened = Open(branch, head);
    if (opened) return opened;
    if (!core::IsGitHubFailureKind(opened.error(), core::GitHubFailureKind::kNameTaken)) return Fail(opened.error());
    // A pull request from this head was opened meanwhile.
    auto again = FindExisting(branch, head);
    if (!again) return Fail(again.error());
    if (*again) return Sync(**again, branch, head);
    return Fail(opened.error());
  }
};

}  // namespace

Result<core::MaterializationRef> GitHubAdapter::MaterializeChange(const Context& ctx,
                                                                  const core::AdmittedChange& change) {
  // Up to the branch, nothing a retry could find is written (git objects that no
  // ref reaches do not count); the failed step in the error says how far it got.
  auto s = RepoSession::Start(ctx, *this, change.intent.target_repo);
  if (!s) return Fail(s.error());
  if (auto st = ValidateMaterializationChange(change); !st) return Fail(st.error());
  if (auto st = s->Connect(); !st) return Fail(st.error());
  Materializer m{*s, change};

  std::string base(TrimSpace(change.intent.snapshot_hash));
  auto base_tree = s->BaseTreeSHA(base);
  if (!base_tree) return Fail(base_tree.error());
  const TreeChange file{change.intent.file_path, change.intent.payload.View(), change.file_mode};
  auto tree = s->CreateTreeOfChanges(*base_tree, {&file, 1}, "");
  if (!tree) return Fail(tree.error());
  auto commit = m.CreateCommit(*tree, base);
  if (!commit) return Fail(commit.error());

  std::string branch = MaterializationBranchName(change);
  auto head = m.EnsureBranch(branch, base, *commit, *tree);
  if (!head) return Fail(head.error());
  auto pr = m.EnsurePullRequest(branch, *head);
  if (!pr) {
    // The branch exists: whatever failed at the pull request, the error names it.
    core::GitHubProgress reached;
    reached.stage = core::WriteSetStage::kCreatePR;
    reached.branch = branch;
    reached.head = *head;
    return Fail(core::WithGitHubProgress(pr.error(), std::move(reached)));
  }

  core::MaterializationRef ref;
  ref.branch_name = branch;
  ref.commit_sha = *head;
  ref.pull_request_number = pr->number > 0 ? pr->number : 0;
  ref.pull_request_url = ChooseString(pr->html_url, pr->url);
  return ref;
}

}  // namespace gw::github

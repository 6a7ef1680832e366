// Read-only checks of what is on GitHub: a follow-up's parent pull request, and
// the branch and pull request a materialization left. The findings are the answer;
// an error means GitHub could not be asked, and carries on its chain what was seen
// so far, with a reason naming the failed step.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/intent_fields.hpp"
#include "core/outcome.hpp"
#include "core/validator.hpp"
#include "github/adapter.hpp"
#include "github/internal/follow_up.hpp"
#include "github/internal/markers.hpp"
#include "github/internal/repo_session.hpp"

namespace gw::github {

using gocompat::EqualFold;
using gocompat::Quote;
using gocompat::TrimSpace;

namespace {

// GitHub could not be asked: the error carries what was found so far, and the
// reason is its text, after reason_prefix (the failed step) when GitHub's own.
template <class Findings>
std::unexpected<Error> FailWithFindings(Findings& out, Error err, std::string_view reason_prefix) {
  // The text is read from err before the next line moves it away, and out gets its reason before
  // it is attached, so the findings on the chain already hold it. With the prefix "validate parent
  // pull request" and the message "timeout", the reason becomes "validate parent pull request:
  // timeout"; err's own message is not prefixed.
  out.reason = reason_prefix.empty() ? err.Message() : std::string(reason_prefix) + ": " + err.Message();
  return Fail(core::WithGitHubFindings(std::move(err), out));
}

// The paths whose entry at the commit is not a blob of exactly the change's payload.
Result<std::vector<std::string>> ChangedPaths(const RepoSession& s, std::string_view head,
                                              const std::vector<core::WriteSetMaterializationChange>& changes) {
  // The tree is looked up once for the given head, so every path is judged against the same
  // commit.
  auto tree = s.BaseTreeSHA(head);
  if (!tree) return Fail(tree.error());
  std::vector<std::string> changed;
  for (const auto& change : changes) {
    auto path = core::ValidateRelativePath(change.file_path);
    if (!path) {
      // A path that fails validation is reported as changed, spelled as the caller gave it, and
      // does not stop the scan.
      changed.push_back(change.file_path);
      continue;
    }
    auto state = s.PathState(*tree, *path);
    // One unreadable path discards what was collected: callers get the complete list or an error,
    // never a partial list that could pass for complete.
    if (!state) return Fail(state.error());
    // Comparing git blob hashes settles equality without fetching file contents. An absent path or
    // an entry of another type, such as a directory, counts as changed.
    if (!state->exists || state->object_type != "blob" || !EqualFold(state->blob_sha, GitBlobSHA(change.payload))) {
      changed.push_back(*path);
    }
  }
  return changed;
}

}  // namespace

// A negative finding returns as a value with a reason and without validated being set; unusable
// input and failed reads return as errors. Fields of out are filled as each read succeeds, so an
// early return of either kind shows how far the check got.
Result<core::ParentPullRequestValidationResult> GitHubAdapter::ValidateParentPullRequest(
    const Context& ctx, const core::ParentPullRequestValidationRequest& request) {
  using Answer = Result<core::ParentPullRequestValidationResult>;
  core::ParentPullRequestValidationResult out;
  // Holds the requested number until GitHub's answer replaces it, so a refusal for a pull request
  // that was not found still names it.
  out.pull_request_number = request.parent_pr_number;
  auto refuse = [&](std::string reason) -> Answer {
    out.reason = std::move(reason);
    return out;
  };
  auto fail = [&](Error err, std::string_view reason_prefix = "") -> Answer {
    return FailWithFindings(out, std::move(err), reason_prefix);
  };
  constexpr auto kNotFound = core::GitHubFailureKind::kNotFound;

  auto s = RepoSession::Start(ctx, *this, request.target_repo);
  if (!s) return fail(s.error());
  if (request.parent_pr_number < 1) return fail(Error::New("parent pull request number must be positive"));
  // Later comparisons use this validated form, not the raw request text.
  auto expected = core::ValidateExpectedParentHeadCommit(request.expected_head_commit);
  if (!expected) return fail(expected.error());
  if (auto st = s->Connect(); !st) return fail(st.error());

  auto pr = s->Client().GetPullRequest(ctx, s->Owner(), s->Repo(), request.parent_pr_number);
  if (!pr) {
    // Not found is an answer about the parent, hence a refusal; any other failure leaves the
    // question open and becomes an error.
    if (core::IsGitHubFailureKind(pr.error(), kNotFound)) {
      return refuse(
          fmt::format("parent pull request #{} was not found in {}", request.parent_pr_number, request.target_repo));
    }
    return fail(pr.error(), "validate parent pull request");
  }
  // Recorded before any of it is judged, so a refusal for a closed pull request still carries its
  // URL and branches.
  out.pull_request_exists = true;
  out.pull_request_number = pr->number;
  out.pull_request_url = ChooseString(pr->html_url, pr->url);
  out.pull_request_open = EqualFold(TrimSpace(pr->state), "open");
  out.head_branch = std::string(TrimSpace(pr->head_ref));
  out.base_branch = std::string(TrimSpace(pr->base_ref));
  if (!out.pull_request_open) return refuse("parent pull request is not open");
  if (out.head_branch.empty()) return refuse("parent pull request head branch is missing or unidentifiable");

  // The head is read from the branch ref itself, which also reveals a branch that is gone while
  // its pull request is still open.
  auto ref = s->Client().GetBranchRef(ctx, s->Owner(), s->Repo(), out.head_branch);
  if (!ref) {
    if (core::IsGitHubFailureKind(ref.error(), kNotFound)) {
      return refuse(fmt::format("parent pull request head branch {} is missing", Quote(out.head_branch)));
    }
    return fail(ref.error(), "validate parent pull request head branch");
  }
  out.branch_exists = true;
  out.observed_head_commit = std::string(TrimSpace(ref->object_sha));
  // Without a SHA there is nothing to compare, so this is an unreadable answer and not a moved
  // head.
  if (out.observed_head_commit.empty()) {
    return fail(
        UnreadableAnswer(core::GitHubStep::kGetRef, "parent pull request head branch did not include an object SHA"));
  }
  if (!EqualFold(out.observed_head_commit, *expected)) {
    auto moved = [&] {
      return refuse(fmt::format("parent pull request head changed since expected commit {}; current head is {}",
                                Quote(*expected), Quote(out.observed_head_commit)));
    };
    // Past the expected head only the follow-up's own commit passes (its earlier
    // attempt's answer was lost); anything else is a moved head, found by reads alone.
    if (TrimSpace(request.follow_up_commit_message).empty() || !core::ValidateSnapshotHash(out.observed_head_commit)) {
      // With no message there is no follow-up commit to recognise, and a head that is not a valid
      // hash cannot be looked up as one.
      return moved();
    }
    auto ours = IsCommitOfChanges(*s, out.observed_head_commit, *expected, request.follow_up_commit_message,
                                  request.follow_up_changes);
    // A failed read does not show whose commit it is, so it must not be reported as a moved head.
    if (!ours) return fail(ours.error(), "validate parent pull request head commit");
    if (!*ours) return moved();
    // In this case observed_head_commit differs from the expected commit although validation can
    // still succeed; callers need this flag to tell the two apart.
    out.head_is_follow_up_commit = true;
  }
  out.gateway_owned = PullRequestHasGatewayOwnership(pr->body);
  if (!out.gateway_owned) {
    return refuse("parent pull request is not verifiably owned by Velmora using existing PR body markers");
  }
  out.validated = true;
  out.reason.clear();
  return out;
}

// Checks run from the branch to the pull request, its body and finally the file contents, and the
// first one that fails decides the status. Later checks rely on earlier ones, so their order
// matters.
Result<core::MaterializationVerificationResult> GitHubAdapter::VerifyMaterialization(
    const Context& ctx, const core::MaterializationVerificationRequest& request) {
  using Answer = Result<core::MaterializationVerificationResult>;
  core::MaterializationVerificationResult out;
  // The starting status is what every failed read reports, since nothing has been proven either
  // way by then.
  out.status = core::MaterializationStatus::kVerificationRequired;
  out.failure_stage = out.status.Text();
  auto mark = [&](core::MaterializationStatus status, std::string reason) -> Answer {
    out.status = status;
    out.failure_stage = core::ToText(status);
    out.reason = std::move(reason);
    return out;
  };
  // Keeps "verification_required".
  auto fail = [&](Error err, std::string_view reason_prefix = "") -> Answer {
    return FailWithFindings(out, std::move(err), reason_prefix);
  };
  constexpr auto kMismatch = core::MaterializationStatus::kBranchIntegrityMismatch;
  constexpr auto kNotFound = core::GitHubFailureKind::kNotFound;
  constexpr auto kPartial = core::MaterializationStatus::kPartialError;

  auto s = RepoSession::Start(ctx, *this, request.target_repo);
  if (!s) return fail(s.error());
  auto branch = core::ValidateTargetBranch(request.branch_name);
  // Unlike in the parent check, invalid input here is a finding with a status, not an error.
  if (!branch) return mark(kMismatch, "materialized branch name is invalid: " + branch.error().Message());
  auto expected = core::ValidateSnapshotHash(request.expected_head_commit);
  if (!expected) return mark(kMismatch, "expected materialized head commit is invalid: " + expected.error().Message());
  auto target = core::ValidateTargetBranch(request.target_branch);
  if (!target) return mark(kMismatch, "target branch is invalid: " + target.error().Message());
  if (request.pull_request_number <= 0) {
    return mark(kPartial, "pull request number is required for post-materialization verification");
  }
  if (auto st = s->Connect(); !st) return fail(st.error());

  auto ref = s->Client().GetBranchRef(ctx, s->Owner(), s->Repo(), *branch);
  if (!ref) {
    if (core::IsGitHubFailureKind(ref.error(), kNotFound)) return mark(kMismatch, "materialized branch is missing");
    return fail(ref.error(), "verify materialized branch head");
  }
  out.branch_exists = true;
  out.observed_branch_head = std::string(TrimSpace(ref->object_sha));
  // An empty observed SHA counts as a mismatch here, while the parent check treats it as an error.
  if (out.observed_branch_head.empty() || !EqualFold(out.observed_branch_head, *expected)) {
    return mark(kMismatch, fmt::format("materialized branch head mismatch: expected {}, observed {}", Quote(*expected),
                                       Quote(out.observed_branch_head)));
  }

  auto pr = s->Client().GetPullRequest(ctx, s->Owner(), s->Repo(), request.pull_request_number);
  if (!pr) {
    // The branch head already matched, so only the pull request half is absent: partial, where a
    // missing branch is a mismatch.
    if (core::IsGitHubFailureKind(pr.error(), kNotFound)) return mark(kPartial, "materialized pull request is missing");
    return fail(pr.error(), "verify materialized pull request");
  }
  out.pull_request_exists = true;
  out.pull_request_number = pr->number;
  out.pull_request_url = ChooseString(pr->html_url, pr->url);
  out.pull_request_open = EqualFold(TrimSpace(pr->state), "open");
  out.pull_request_head = std::string(TrimSpace(pr->head_ref));
  out.pull_request_base = std::string(TrimSpace(pr->base_ref));
  if (out.pull_request_number != request.pull_request_number) {
    return mark(kMismatch, fmt::format("materialized pull request number mismatch: expected {}, observed {}",
                                       request.pull_request_number, out.pull_request_number));
  }
  if (!out.pull_request_open) return mark(kMismatch, "materialized pull request is not open");
  // Branch names are compared exactly, including case, whereas commit hashes ignore it.
  if (out.pull_request_head != *branch) {
    return mark(kMismatch, fmt::format("materialized pull request head mismatch: expected {}, observed {}",
                                       Quote(*branch), Quote(out.pull_request_head)));
  }
  if (out.pull_request_base != *target) {
    return mark(kMismatch, fmt::format("materialized pull request base mismatch: expected {}, observed {}",
                                       Quote(*target), Quote(out.pull_request_base)));
  }
  auto found = PullRequestHasGatewayEvidence(pr->body, request);
  // Both findings are stored before they are judged, so a caller can see which one was lacking.
  out.gateway_owned = found.owned;
  out.evidence_present = found.evidence;
  if (found.owned && found.evidence) {
    // Contents are checked only when the caller lists changes; otherwise the matching head and the
    // body markers suffice. Running last avoids a lookup per path for a pull request already
    // rejected.
    if (!request.expected_changes.empty()) {
      auto held = ChangedPaths(*s, out.observed_branch_head, request.expected_changes);
      if (!held) return fail(held.error(), "verify materialized pull request head contents");
      out.changed_paths = std::move(*held);
      if (!out.changed_paths.empty()) {
        return mark(kMismatch, fmt::format("materialized pull request head {} no longer holds the requested "
                                           "content of {}",
                                           Quote(out.observed_branch_head), fmt::join(out.changed_paths, ", ")));
      }
    }
    // The sole place that sets verified; status and failure_stage must be replaced too, as they
    // still hold their starting values.
    out.verified = true;
    out.status = core::MaterializationStatus::kCompleted;
    out.failure_stage.clear();
    out.reason.clear();
    return out;
  }
  // Reached when either marker finding is false: owned but without evidence ends here with
  // gateway_owned true and evidence_present false.
  return mark(core::MaterializationStatus::kEvidenceMissing,
              "materialized pull request is missing verifiable Velmora evidence markers");
}

}  // namespace gw::github

#include "core/github_failure.hpp"

#include <algorithm>

#include "core/gocompat.hpp"

namespace gw::core {

namespace {

bool Mentions(const GitHubCallFacts& f, std::string_view needle) {
  auto has = [needle](std::string_view text) { return gocompat::ToLower(text).find(needle) != std::string::npos; };
  if (has(f.message)) return true;
  for (const auto& d : f.details) {
    if (has(d)) return true;
  }
  return false;
}

GitHubEffect EffectOf(const GitHubCallFacts& f) {
  if (IsRead(f.step)) return GitHubEffect::kNone;
  const bool ok = f.status >= 200 && f.status <= 299;
  switch (f.transport) {
    case GitHubTransport::kNotSent:
      return GitHubEffect::kNone;
    case GitHubTransport::kUnreadable:
      return GitHubEffect::kApplied;
    case GitHubTransport::kAnswered:
    case GitHubTransport::kAnswerLost:
    case GitHubTransport::kStalled:
    case GitHubTransport::kCancelled:
      break;
  }
  // The status, when its line arrived, says what GitHub did; a 5xx comes from
  // anywhere between the edge and the store, possibly after the write.
  if (ok) return GitHubEffect::kApplied;
  if (f.status >= 500) return GitHubEffect::kUnknown;
  if (f.status != 0) return GitHubEffect::kNone;
  return f.transport == GitHubTransport::kAnswered ? GitHubEffect::kNone : GitHubEffect::kUnknown;
}

GitHubFailureKind KindOf(const GitHubCallFacts& f) {
  switch (f.status) {
    case 404:
      // A refused token exchange says nothing about the object the call was for.
      return f.step == GitHubStep::kCreateInstallationToken ? GitHubFailureKind::kOther : GitHubFailureKind::kNotFound;
    case 409:
    case 422:
      // A non-forced ref update refused: the branch is no longer where it was.
      // Elsewhere a 409 is GitHub's own state ("Git Repository is empty").
      if (f.step == GitHubStep::kUpdateRef) return GitHubFailureKind::kConflict;
      if (f.status == 409) return GitHubFailureKind::kOther;
      if ((f.step == GitHubStep::kCreateRef || f.step == GitHubStep::kCreatePull) && Mentions(f, "already exists")) {
        return GitHubFailureKind::kNameTaken;
      }
      return GitHubFailureKind::kOther;
    case 429:
      return GitHubFailureKind::kRateLimited;
    case 403:
      return Mentions(f, "rate limit") ? GitHubFailureKind::kRateLimited : GitHubFailureKind::kOther;
    default:
      return GitHubFailureKind::kOther;
  }
}

}  // namespace

GitHubFailureClass ClassifyGitHubCall(const GitHubCallFacts& facts) { return {EffectOf(facts), KindOf(facts)}; }

std::vector<std::shared_ptr<const ErrorNode>> GitHubFailure::Causes() const {
  if (!cause_) return {};
  return {cause_.Node()};
}

Error NewGitHubFailure(GitHubFailure::Fields fields, Error cause) {
  return Error(std::make_shared<GitHubFailure>(std::move(fields), std::move(cause)));
}

const GitHubFailure* AsGitHubFailure(const Error& err) { return err.As<GitHubFailure>(); }

std::vector<std::shared_ptr<const ErrorNode>> GitHubProgressNode::Causes() const {
  if (!cause_) return {};
  return {cause_.Node()};
}

Error WithGitHubProgress(Error cause, GitHubProgress progress) {
  return Error(std::make_shared<GitHubProgressNode>(std::move(progress), std::move(cause)));
}

const GitHubProgress* AsGitHubProgress(const Error& err) {
  const auto* node = err.As<GitHubProgressNode>();
  return node != nullptr ? &node->Progress() : nullptr;
}

bool GaveVerdict(const GitHubFailure& failure) {
  // A name already taken says nothing yet: what holds it decides, once looked up.
  if (failure.Kind() == GitHubFailureKind::kRateLimited || failure.Kind() == GitHubFailureKind::kNameTaken) {
    return false;
  }
  const int status = failure.Status();
  if (status < 400 || status >= 500) return false;  // no answer, a 5xx, or a success whose answer was unusable
  return status != 401 && status != 408;
}

GitHubImpactReading ReadGitHubImpact(const Error& err) {
  GitHubImpactReading r;
  r.failure = AsGitHubFailure(err);
  if (const GitHubProgress* p = AsGitHubProgress(err)) r.progress = *p;
  if (r.failure != nullptr) {
    // A call that was never sent (its token could not be had) carries the verdict of
    // what stopped it.
    const GitHubFailure* answered = r.failure;
    while (answered->Status() == 0) {
      const GitHubFailure* inner = AsGitHubFailure(answered->Cause());
      if (inner == nullptr) break;
      answered = inner;
    }
    r.verdict = GaveVerdict(*answered);
  }

  // The failed call's own effect, when it writes a reference.
  GitHubImpact call = GitHubImpact::kNothingMade;
  if (r.failure != nullptr && WritesReference(r.failure->Step())) {
    if (r.failure->Effect() == GitHubEffect::kApplied) {
      call = GitHubImpact::kMade;
    } else if (r.failure->Effect() == GitHubEffect::kUnknown || r.failure->Kind() == GitHubFailureKind::kNameTaken) {
      call = GitHubImpact::kMayHaveBeenMade;
    }
  }
  // What the attempt had reached before it: a pull request, or the pull-request step
  // (the branch exists); at the branch step the branch may exist unless the branch
  // write itself was refused outright.
  GitHubImpact reached = GitHubImpact::kNothingMade;
  const bool refused_branch_write =
      r.failure != nullptr && r.failure->Step() == GitHubStep::kCreateRef && call == GitHubImpact::kNothingMade;
  if (r.progress.pr_number > 0 || r.progress.stage == WriteSetStage::kCreatePR) {
    reached = GitHubImpact::kMade;
  } else if (r.progress.stage == WriteSetStage::kCreateBranch && !refused_branch_write) {
    reached = GitHubImpact::kMayHaveBeenMade;
  }
  r.impact = std::max(call, reached);
  return r;
}

}  // namespace gw::core

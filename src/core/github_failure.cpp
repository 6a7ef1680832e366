#include "core/github_failure.hpp"

#include <algorithm>

#include "core/gocompat.hpp"
#include "core/text.hpp"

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

// A 403 of GitHub's primary or secondary rate limit: said by its headers (its body
// may be lost or not JSON) or by its text, old ("abuse detection mechanism") or new.
bool RateLimited(const GitHubCallFacts& f) {
  if (gocompat::TrimSpace(f.rate_limit_remaining) == "0") return true;
  if (!gocompat::TrimSpace(f.retry_after).empty()) return true;
  return Mentions(f, "rate limit") || Mentions(f, "abuse detection");
}

// A non-negative decimal count of seconds, as GitHub writes them, saturating
// far above any wait kept (so a run of digits too long is long, never short);
// nullopt for anything else (a sign, a fraction, blanks inside).
std::optional<int64_t> Seconds(std::string_view text) {
  constexpr int64_t kSaturated = int64_t{1} << 62;
  text = gocompat::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n >= kSaturated / 10 ? kSaturated : n * 10 + (c - '0');
  }
  return n;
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
      // Right after a branch is made GitHub may not see it yet as a pull request's
      // head, and says so in one of these two ways; the same call passes later.
      if (f.step == GitHubStep::kCreatePull &&
          (Mentions(f, "pullrequest head invalid") || Mentions(f, "no commits between"))) {
        return GitHubFailureKind::kLagging;
      }
      return GitHubFailureKind::kOther;
    case 429:
      return GitHubFailureKind::kRateLimited;
    case 403:
      return RateLimited(f) ? GitHubFailureKind::kRateLimited : GitHubFailureKind::kOther;
    default:
      return GitHubFailureKind::kOther;
  }
}

}  // namespace

std::optional<std::chrono::seconds> GitHubNamedWait(std::string_view retry_after, std::string_view remaining,
                                                    std::string_view reset, std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  const int64_t now_s = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  // Both are far inside int64_t (epoch seconds, and Seconds saturates at 2^62).
  auto capped = [](int64_t s) { return seconds(std::clamp<int64_t>(s, 0, kLongestGitHubWait.count())); };
  auto from_now = [now_s, capped](int64_t at) { return capped(at - now_s); };
  if (!gocompat::TrimSpace(retry_after).empty()) {
    if (auto n = Seconds(retry_after)) return capped(*n);
    if (auto at = ParseHTTPDate(gocompat::TrimSpace(retry_after))) return from_now(int64_t(*at));
  }
  if (gocompat::TrimSpace(remaining) == "0") {
    if (auto at = Seconds(reset)) return from_now(*at);
  }
  return std::nullopt;
}

GitHubFailureClass ClassifyGitHubCall(const GitHubCallFacts& facts) {
  // A success names no wait, whatever its headers say.
  std::optional<std::chrono::seconds> wait;
  if (facts.status < 200 || facts.status > 299) {
    wait = GitHubNamedWait(facts.retry_after, facts.rate_limit_remaining, facts.rate_limit_reset, facts.now);
  }
  const GitHubFailureKind kind = KindOf(facts);
  if (kind == GitHubFailureKind::kRateLimited && !wait) wait = kUnnamedRateLimitWait;
  return {EffectOf(facts), kind, wait};
}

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

bool IsVerdict(GitHubFailureKind kind, int status) {
  switch (KindRow(kind).verdict) {
    case GitHubVerdict::kNone:
      return false;
    case GitHubVerdict::kGiven:
      return true;
    case GitHubVerdict::kByStatus:
      // No answer, a 5xx, or a success whose answer was unusable, is none; so is a
      // refused credential (out of the clock window, or expired) and a time-out.
      return status >= 300 && status < 500 && status != 401 && status != 408;
  }
  return true;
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
    r.verdict = IsVerdict(answered->Kind(), answered->Status());
    r.retry_after = answered->RetryAfter();
  }

  // The failed call's own effect: on a reference it writes, or on git objects that
  // none reaches.
  GitHubImpact call = GitHubImpact::kNothingMade;
  if (r.failure != nullptr) {
    const bool acted = r.failure->Effect() != GitHubEffect::kNone;
    if (!WritesReference(r.failure->Step())) {
      call = acted ? GitHubImpact::kNothingReachable : GitHubImpact::kNothingMade;
    } else if (r.failure->Effect() == GitHubEffect::kApplied) {
      call = GitHubImpact::kMade;
    } else if (acted || KindRow(r.failure->Kind()).name_may_be_ours) {
      call = GitHubImpact::kMayHaveBeenMade;
    }
  }
  // What the attempt had reached before it: a pull request, or the pull-request step
  // (the branch exists); at the branch step the branch may exist unless the branch
  // write itself was refused outright.
  GitHubImpact reached = GitHubImpact::kNothingMade;
  const bool refused_branch_write =
      r.failure != nullptr && r.failure->Step() == GitHubStep::kCreateRef && !ReferenceMayExist(call);
  if (r.progress.pr_number > 0 || r.progress.stage == WriteSetStage::kCreatePR) {
    reached = GitHubImpact::kMade;
  } else if (r.progress.stage == WriteSetStage::kCreateBranch && !refused_branch_write) {
    reached = GitHubImpact::kMayHaveBeenMade;
  }
  r.impact = std::max(call, reached);
  return r;
}

}  // namespace gw::core

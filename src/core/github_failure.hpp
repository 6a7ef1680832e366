#pragma once
// What a failed GitHub call means, decided once where its answer is read (the
// GitHub client) and read by every road through one accessor: whether the call
// had no effect, had its effect, or has an unknown outcome, and the kind of
// refusal the pipelines tell apart. The closed sets are enums with one text
// table each, as the outcome sets are.
//
// A GitHubFailure node sits in an error chain; its text is its cause's own, so
// wrapping an error in one never changes what agents read.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enum_table.hpp"
#include "core/error.hpp"
#include "core/github_failure_fwd.hpp"
#include "core/record_status.hpp"

namespace gw::core {

// Whether GitHub holds the effect of the call.
enum class GitHubEffect : uint8_t {
  kNone,     // GitHub did not act: a read, a refusal, or a request that never reached it
  kApplied,  // GitHub acted, but its answer could not be used
  kUnknown,  // a write may or may not have been applied: look it up, never re-send it blindly
};

// The refusals the pipelines decide on.
enum class GitHubFailureKind : uint8_t {
  kNameTaken,    // a branch or pull request of that name (or head) already exists
  kConflict,     // the branch moved, or the name holds something that is not this change
  kNotFound,     // the object asked for is absent
  kRateLimited,  // GitHub's rate limit refused the call (primary or secondary)
  kLagging,      // GitHub has not caught up with a write it answered: a branch just made refused as a head
  kOther,
};

// Whether GitHub's answer decided the call: the same call made again gets the
// same refusal.
enum class GitHubVerdict : uint8_t {
  kNone,      // no verdict: the same call may pass later
  kGiven,     // GitHub refused the call itself
  kByStatus,  // the status says: a 3xx or 4xx other than 401 and 408 is a verdict, anything else none
};

// The GitHub call that failed.
enum class GitHubStep : uint8_t {
  kGetApp,
  kGetInstallation,
  kCreateInstallationToken,
  kGetRef,
  kCreateRef,
  kUpdateRef,
  kGetCommit,
  kCreateCommit,
  kGetTree,
  kCreateTree,
  kCreateBlob,
  kGetContents,
  kListPulls,
  kCreatePull,
  kGetPull,
  kUpdatePull,
  kCreateCheckRun,
  kManifestConversion,
};

namespace github_failure_detail {

inline constexpr auto kEffectTexts = MakeEnumTable<GitHubEffect>({
    {GitHubEffect::kNone, "no_effect"},
    {GitHubEffect::kApplied, "applied"},
    {GitHubEffect::kUnknown, "unknown_outcome"},
});

inline constexpr auto kVerdictTexts = MakeEnumTable<GitHubVerdict>({
    {GitHubVerdict::kNone, "none"},
    {GitHubVerdict::kGiven, "given"},
    {GitHubVerdict::kByStatus, "by_status"},
});

// Each kind with what it decides. Both columns are required: a kind added
// without saying whether it is a verdict does not compile.
struct KindInfo {
  GitHubFailureKind value;
  std::string_view text;
  Required<GitHubVerdict> verdict;
  // The name the failed call wrote may already hold this attempt's effect (an
  // earlier attempt whose answer was lost made it): look it up before deciding.
  Required<bool> name_may_be_ours;
};
inline constexpr auto kKinds = MakeEnumTable<GitHubFailureKind, KindInfo>({
    // What holds the name decides, once it is looked up.
    {GitHubFailureKind::kNameTaken, "name_taken", GitHubVerdict::kNone, true},
    {GitHubFailureKind::kConflict, "conflict", GitHubVerdict::kGiven, false},
    {GitHubFailureKind::kNotFound, "not_found", GitHubVerdict::kGiven, false},
    {GitHubFailureKind::kRateLimited, "rate_limited", GitHubVerdict::kNone, false},
    {GitHubFailureKind::kLagging, "lagging", GitHubVerdict::kNone, false},
    {GitHubFailureKind::kOther, "other", GitHubVerdict::kByStatus, false},
});

// Each step with its text and what it does. Every column is required.
struct StepInfo {
  GitHubStep value;
  std::string_view text;
  // A read has no effect, whatever happens to it.
  Required<bool> read;
  // It writes something a reference reaches (a branch, a pull request).
  Required<bool> writes_reference;
  // It may be sent again after the connection it went out on died before any
  // answer: reads; the token exchange (another token); blobs, trees and commits
  // (content-addressed: the same object again, or an unreferenced one); a ref or
  // pull request (a repeat that finds the name taken is looked up, as after a
  // lost answer); a ref moved without force and a pull request's body (setting
  // what is already set changes nothing). A check run would be made twice.
  Required<bool> repeatable;
};
inline constexpr auto kSteps = MakeEnumTable<GitHubStep, StepInfo>({
    // step, text, read, writes_reference, repeatable
    {GitHubStep::kGetApp, "get_app", true, false, true},
    {GitHubStep::kGetInstallation, "get_installation", true, false, true},
    {GitHubStep::kCreateInstallationToken, "create_installation_token", false, false, true},
    {GitHubStep::kGetRef, "get_ref", true, false, true},
    {GitHubStep::kCreateRef, "create_ref", false, true, true},
    {GitHubStep::kUpdateRef, "update_ref", false, true, true},
    {GitHubStep::kGetCommit, "get_commit", true, false, true},
    {GitHubStep::kCreateCommit, "create_commit", false, false, true},
    {GitHubStep::kGetTree, "get_tree", true, false, true},
    {GitHubStep::kCreateTree, "create_tree", false, false, true},
    {GitHubStep::kCreateBlob, "create_blob", false, false, true},
    {GitHubStep::kGetContents, "get_contents", true, false, true},
    {GitHubStep::kListPulls, "list_pulls", true, false, true},
    {GitHubStep::kCreatePull, "create_pull", false, true, true},
    {GitHubStep::kGetPull, "get_pull", true, false, true},
    {GitHubStep::kUpdatePull, "update_pull", false, true, true},
    {GitHubStep::kCreateCheckRun, "create_check_run", false, false, false},
    {GitHubStep::kManifestConversion, "manifest_conversion", false, false, false},
});

}  // namespace github_failure_detail

constexpr std::string_view ToText(GitHubEffect e) { return github_failure_detail::kEffectTexts.Text(e); }
constexpr std::string_view ToText(GitHubFailureKind k) { return github_failure_detail::kKinds.Text(k); }
constexpr std::string_view ToText(GitHubVerdict v) { return github_failure_detail::kVerdictTexts.Text(v); }
constexpr std::string_view ToText(GitHubStep s) { return github_failure_detail::kSteps.Text(s); }
// The step's row; every step has one.
constexpr const github_failure_detail::StepInfo& StepRow(GitHubStep s) { return github_failure_detail::kSteps[s]; }
constexpr bool IsRead(GitHubStep s) { return StepRow(s).read; }
constexpr bool WritesReference(GitHubStep s) { return StepRow(s).writes_reference; }
constexpr bool IsRepeatable(GitHubStep s) { return StepRow(s).repeatable; }
// The kind's row; every kind has one.
constexpr const github_failure_detail::KindInfo& KindRow(GitHubFailureKind k) {
  return github_failure_detail::kKinds[k];
}

// How the exchange itself went, as the HTTP client saw it.
enum class GitHubTransport : uint8_t {
  kAnswered,    // a whole answer came back (its status says the rest)
  kNotSent,     // nothing of the request was written: connect failed, or the call never started
  kAnswerLost,  // the request went out, and no answer (or only part of one) came back
  kStalled,     // nothing moved for the client's stall limit while the call was under way
  kCancelled,   // the caller's context ended while the call was under way
  kUnreadable,  // a 2xx answer whose body could not be read
};

// Everything the classification looks at.
struct GitHubCallFacts {
  GitHubStep step = GitHubStep::kGetRef;
  GitHubTransport transport = GitHubTransport::kAnswered;
  int status = 0;                    // GitHub's status when its answer's head arrived; 0 when none
  std::string_view message;          // GitHub's `message`
  std::vector<std::string> details;  // the messages of GitHub's `errors`
  // GitHub's rate-limit headers as sent ("" when absent): `Retry-After`,
  // `X-RateLimit-Remaining`, `X-RateLimit-Reset`.
  std::string_view retry_after;
  std::string_view rate_limit_remaining;
  std::string_view rate_limit_reset;
  // When the answer came, for a wait GitHub named as a moment.
  std::chrono::system_clock::time_point now{};
};

struct GitHubFailureClass {
  GitHubEffect effect = GitHubEffect::kNone;
  GitHubFailureKind kind = GitHubFailureKind::kOther;
  // The wait GitHub named before the call may be made again, when it named one.
  std::optional<std::chrono::seconds> retry_after;
  bool operator==(const GitHubFailureClass&) const = default;
};

// The longest wait kept: GitHub's limits reset within the hour, so a longer one
// (or one too large to read) is an error of its sender's, not a reason to stop.
inline constexpr std::chrono::seconds kLongestGitHubWait{3600};
// The wait of a rate limit that names none: GitHub asks for at least a minute.
inline constexpr std::chrono::seconds kUnnamedRateLimitWait{60};

// The wait GitHub named in these headers, from `now`: `Retry-After` (seconds, or
// an HTTP date), else, once `X-RateLimit-Remaining` is 0, `X-RateLimit-Reset`
// (epoch seconds). Between 0 and kLongestGitHubWait; nullopt when none is named
// (or unreadable).
std::optional<std::chrono::seconds> GitHubNamedWait(std::string_view retry_after, std::string_view remaining,
                                                    std::string_view reset, std::chrono::system_clock::time_point now);

// The one rule: what a failed call of this step with this answer means.
GitHubFailureClass ClassifyGitHubCall(const GitHubCallFacts& facts);

// A failed GitHub call, classified. Its text is its cause's text.
class GitHubFailure final : public ErrorNode {
 public:
  struct Fields {
    GitHubEffect effect = GitHubEffect::kNone;
    GitHubFailureKind kind = GitHubFailureKind::kOther;
    GitHubStep step = GitHubStep::kGetRef;
    int status = 0;              // GitHub's status; 0 when no answer
    std::string github_message;  // GitHub's `message`
    // How long GitHub asked to be left alone before the call is made again.
    std::optional<std::chrono::seconds> retry_after;
  };
  GitHubFailure(Fields fields, Error cause) : f_(std::move(fields)), cause_(std::move(cause)) {}

  GitHubEffect Effect() const { return f_.effect; }
  GitHubFailureKind Kind() const { return f_.kind; }
  GitHubStep Step() const { return f_.step; }
  int Status() const { return f_.status; }
  const std::string& GitHubMessage() const { return f_.github_message; }
  const std::optional<std::chrono::seconds>& RetryAfter() const { return f_.retry_after; }
  const Fields& AllFields() const { return f_; }
  const Error& Cause() const { return cause_; }

  std::string Message() const override { return cause_.Message(); }
  std::vector<std::shared_ptr<const ErrorNode>> Causes() const override;

 private:
  Fields f_;
  Error cause_;
};

Error NewGitHubFailure(GitHubFailure::Fields fields, Error cause);

// The failed GitHub call nearest the top of err's chain, or null when no GitHub
// call failed (the request was refused before any call: nothing reached GitHub).
const GitHubFailure* AsGitHubFailure(const Error& err);

// True when err's chain holds a failed GitHub call of this kind.
inline bool IsGitHubFailureKind(const Error& err, GitHubFailureKind kind) {
  const GitHubFailure* f = AsGitHubFailure(err);
  return f != nullptr && f->Kind() == kind;
}

// ---- what a failed attempt leaves on GitHub ----

// What an attempt had reached on GitHub when it failed: the last write step it began
// and what a reference reaches by then. Carried on the error chain (AsGitHubProgress)
// next to the failed call, so a port's error still names what was made.
struct GitHubProgress {
  WriteSetStageValue stage;  // empty before the branch step
  std::string branch;        // the branch the attempt made or was making
  std::string head;          // the commit that branch carries, or the one made for it
  int64_t pr_number = 0;     // 0: no pull request known
  std::string pr_url;
  // Why a branch was left alone because it held something else, in a sentence.
  std::string conflict_reason;
  // The commit a write set's head is on, once known: its base, or an earlier
  // attempt's snapshot when that attempt's branch was carried on.
  std::string base;
  bool operator==(const GitHubProgress&) const = default;
};

// A node carrying an attempt's progress; its text is its cause's.
class GitHubProgressNode final : public ErrorNode {
 public:
  GitHubProgressNode(GitHubProgress progress, Error cause) : p_(std::move(progress)), cause_(std::move(cause)) {}
  const GitHubProgress& Progress() const { return p_; }
  std::string Message() const override { return cause_.Message(); }
  std::vector<std::shared_ptr<const ErrorNode>> Causes() const override;

 private:
  GitHubProgress p_;
  Error cause_;
};

Error WithGitHubProgress(Error cause, GitHubProgress progress);
// The progress nearest the top of err's chain, or null when none was recorded.
const GitHubProgress* AsGitHubProgress(const Error& err);

// What a read-only check of GitHub (a verification, a parent validation) had found
// when a call failed, carried on the error chain as the progress is: a port's error
// still says what was seen. Its text is its cause's.
template <class Findings>
class GitHubFindingsNode final : public ErrorNode {
 public:
  GitHubFindingsNode(Findings findings, Error cause) : f_(std::move(findings)), cause_(std::move(cause)) {}
  const Findings& Found() const { return f_; }
  std::string Message() const override { return cause_.Message(); }
  std::vector<std::shared_ptr<const ErrorNode>> Causes() const override {
    if (!cause_) return {};
    return {cause_.Node()};
  }

 private:
  Findings f_;
  Error cause_;
};

template <class Findings>
Error WithGitHubFindings(Error cause, Findings findings) {
  return Error(std::make_shared<GitHubFindingsNode<Findings>>(std::move(findings), std::move(cause)));
}
// The findings of this type nearest the top of err's chain, or null when none were recorded.
template <class Findings>
const Findings* AsGitHubFindings(const Error& err) {
  const auto* node = err.As<GitHubFindingsNode<Findings>>();
  return node != nullptr ? &node->Found() : nullptr;
}

// What a check found, whether it answered or failed: its answer, the findings its
// error carried, or none.
template <class Findings>
Findings FindingsOf(const Result<Findings>& answer) {
  if (answer) return *answer;
  if (const Findings* found = AsGitHubFindings<Findings>(answer.error())) return *found;
  return {};
}

// What GitHub may now hold because of a failed attempt. Git objects that no
// reference reaches count as nothing: nobody finds them, and made again they are
// the same objects.
enum class GitHubImpact : uint8_t {
  kNothingMade,       // GitHub did not act on the failed call, and nothing of the attempt is reachable
  kNothingReachable,  // the failed call may have acted, on git objects no reference reaches: nothing to look up
  kMayHaveBeenMade,   // a branch or pull request write with no usable answer: look it up by its name
  kMade,              // a branch (and perhaps a pull request) of the attempt exists
};

namespace github_failure_detail {
struct ImpactInfo {
  GitHubImpact value;
  std::string_view text;
  // A branch or pull request of the attempt may exist under its name.
  Required<bool> reference_may_exist;
};
inline constexpr auto kImpacts = MakeEnumTable<GitHubImpact, ImpactInfo>({
    {GitHubImpact::kNothingMade, "nothing_made", false},
    {GitHubImpact::kNothingReachable, "nothing_reachable", false},
    {GitHubImpact::kMayHaveBeenMade, "may_have_been_made", true},
    {GitHubImpact::kMade, "made", true},
});
}  // namespace github_failure_detail

constexpr std::string_view ToText(GitHubImpact i) { return github_failure_detail::kImpacts.Text(i); }
constexpr bool ReferenceMayExist(GitHubImpact i) { return github_failure_detail::kImpacts[i].reference_may_exist; }

// Whether GitHub answered the call with a verdict on it, read from the kind's row
// (and, for a kind the status decides, from the status): a refusal that the same
// call made again gets again (403 permission, 404, 409, 422, a redirect not
// followed). No answer, a 5xx, a rate limit, a refused credential (401: out of the
// clock window, or expired), a 2xx that could not be read, and GitHub lagging
// behind its own write are no verdict: the same call may pass later. Nor is a name
// already taken: what holds it decides, once it is looked up.
bool IsVerdict(GitHubFailureKind kind, int status);

// One reading of a failed attempt, made once for every road: what GitHub may hold,
// whether it gave a verdict, the wait it named, the failed call and the progress.
struct GitHubImpactReading {
  GitHubImpact impact = GitHubImpact::kNothingMade;
  // True also when no GitHub call failed: the attempt was refused before GitHub was
  // asked, and asking again changes nothing.
  bool verdict = true;
  // The wait GitHub named on the call that decided (see `verdict`), if any.
  std::optional<std::chrono::seconds> retry_after;
  // The failed call nearest the top, inside the error read (valid while it lives);
  // null when none.
  const GitHubFailure* failure = nullptr;
  GitHubProgress progress;

  bool Conflict() const { return failure != nullptr && failure->Kind() == GitHubFailureKind::kConflict; }
};

GitHubImpactReading ReadGitHubImpact(const Error& err);

}  // namespace gw::core

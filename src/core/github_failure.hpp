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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enum_table.hpp"
#include "core/error.hpp"
#include "core/outcome.hpp"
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
  kRateLimited,  // GitHub's rate limit refused the call
  kOther,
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

inline constexpr auto kKindTexts = MakeEnumTable<GitHubFailureKind>({
    {GitHubFailureKind::kNameTaken, "name_taken"},
    {GitHubFailureKind::kConflict, "conflict"},
    {GitHubFailureKind::kNotFound, "not_found"},
    {GitHubFailureKind::kRateLimited, "rate_limited"},
    {GitHubFailureKind::kOther, "other"},
});

// Each step with its text and whether it reads (a read has no effect, whatever happens to it).
struct StepInfo {
  GitHubStep value;
  std::string_view text;
  bool read;
};
inline constexpr auto kSteps = MakeEnumTable<GitHubStep, StepInfo>({
    {GitHubStep::kGetApp, "get_app", true},
    {GitHubStep::kGetInstallation, "get_installation", true},
    {GitHubStep::kCreateInstallationToken, "create_installation_token", false},
    {GitHubStep::kGetRef, "get_ref", true},
    {GitHubStep::kCreateRef, "create_ref", false},
    {GitHubStep::kUpdateRef, "update_ref", false},
    {GitHubStep::kGetCommit, "get_commit", true},
    {GitHubStep::kCreateCommit, "create_commit", false},
    {GitHubStep::kGetTree, "get_tree", true},
    {GitHubStep::kCreateTree, "create_tree", false},
    {GitHubStep::kCreateBlob, "create_blob", false},
    {GitHubStep::kGetContents, "get_contents", true},
    {GitHubStep::kListPulls, "list_pulls", true},
    {GitHubStep::kCreatePull, "create_pull", false},
    {GitHubStep::kGetPull, "get_pull", true},
    {GitHubStep::kUpdatePull, "update_pull", false},
    {GitHubStep::kCreateCheckRun, "create_check_run", false},
    {GitHubStep::kManifestConversion, "manifest_conversion", false},
});

}  // namespace github_failure_detail

constexpr std::string_view ToText(GitHubEffect e) { return github_failure_detail::kEffectTexts.Text(e); }
constexpr std::string_view ToText(GitHubFailureKind k) { return github_failure_detail::kKindTexts.Text(k); }
constexpr std::string_view ToText(GitHubStep s) { return github_failure_detail::kSteps.Text(s); }
constexpr bool IsRead(GitHubStep s) {
  return github_failure_detail::kSteps.Listed(s) && github_failure_detail::kSteps[s].read;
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
};

struct GitHubFailureClass {
  GitHubEffect effect = GitHubEffect::kNone;
  GitHubFailureKind kind = GitHubFailureKind::kOther;
  bool operator==(const GitHubFailureClass&) const = default;
};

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
  };
  GitHubFailure(Fields fields, Error cause) : f_(std::move(fields)), cause_(std::move(cause)) {}

  GitHubEffect Effect() const { return f_.effect; }
  GitHubFailureKind Kind() const { return f_.kind; }
  GitHubStep Step() const { return f_.step; }
  int Status() const { return f_.status; }
  const std::string& GitHubMessage() const { return f_.github_message; }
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

// Whether GitHub may hold something under the name the failed call wrote: the call
// may have been applied, or the name was already taken (perhaps by an earlier
// attempt whose answer was lost). False when no GitHub call failed.
inline bool MayHoldEffect(const Error& err) {
  const GitHubFailure* f = AsGitHubFailure(err);
  return f != nullptr && (f->Effect() != GitHubEffect::kNone || f->Kind() == GitHubFailureKind::kNameTaken);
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

// What GitHub may now hold because of a failed attempt. Git objects that no
// reference reaches count as nothing: nobody finds them, and made again they are
// the same objects.
enum class GitHubImpact : uint8_t {
  kNothingMade,
  kMayHaveBeenMade,  // a branch or pull request write with no usable answer: look it up by its name
  kMade,             // a branch (and perhaps a pull request) of the attempt exists
};

namespace github_failure_detail {
inline constexpr auto kImpactTexts = MakeEnumTable<GitHubImpact>({
    {GitHubImpact::kNothingMade, "nothing_made"},
    {GitHubImpact::kMayHaveBeenMade, "may_have_been_made"},
    {GitHubImpact::kMade, "made"},
});
}  // namespace github_failure_detail

constexpr std::string_view ToText(GitHubImpact i) { return github_failure_detail::kImpactTexts.Text(i); }

// Whether a step writes something a reference reaches (a branch, a pull request).
constexpr bool WritesReference(GitHubStep s) {
  switch (s) {
    case GitHubStep::kCreateRef:
    case GitHubStep::kUpdateRef:
    case GitHubStep::kCreatePull:
    case GitHubStep::kUpdatePull:
      return true;
    case GitHubStep::kGetApp:
    case GitHubStep::kGetInstallation:
    case GitHubStep::kCreateInstallationToken:
    case GitHubStep::kGetRef:
    case GitHubStep::kGetCommit:
    case GitHubStep::kCreateCommit:
    case GitHubStep::kGetTree:
    case GitHubStep::kCreateTree:
    case GitHubStep::kCreateBlob:
    case GitHubStep::kGetContents:
    case GitHubStep::kListPulls:
    case GitHubStep::kGetPull:
    case GitHubStep::kCreateCheckRun:
    case GitHubStep::kManifestConversion:
      return false;
  }
  return false;
}

// Whether GitHub answered the call with a verdict on it: a refusal that the same
// call made again gets again (403 permission, 404, 409, 422). No answer, a 5xx, a
// rate limit and a refused credential (401: out of the clock window, or expired)
// are no verdict: the same call may pass later. Nor is a name already taken: what
// holds it decides, once it is looked up.
bool GaveVerdict(const GitHubFailure& failure);

// One reading of a failed attempt, made once for every road: what GitHub may hold,
// whether it gave a verdict, the failed call and the progress.
struct GitHubImpactReading {
  GitHubImpact impact = GitHubImpact::kNothingMade;
  // True also when no GitHub call failed: the attempt was refused before GitHub was
  // asked, and asking again changes nothing.
  bool verdict = true;
  // The failed call nearest the top, inside the error read (valid while it lives);
  // null when none.
  const GitHubFailure* failure = nullptr;
  GitHubProgress progress;

  bool Conflict() const { return failure != nullptr && failure->Kind() == GitHubFailureKind::kConflict; }
};

GitHubImpactReading ReadGitHubImpact(const Error& err);

}  // namespace gw::core

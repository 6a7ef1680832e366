#pragma once
// Port answers as a test states or reads them: what was reached next to the error,
// where the port itself carries those facts on the error's chain.

#include <string>

#include "core/error.hpp"
#include "core/github_failure.hpp"
#include "core/materialization.hpp"

namespace gw::testing {

// A canned write-set answer as a test states it: what was reached and, for a
// failure, the error. Answered as the port does, the facts ride on the error.
struct WriteSetAnswer {
  core::WriteSetMaterializationResult result;
  Error error;
  static WriteSetAnswer From(const Result<core::WriteSetMaterializationResult>& r) {
    if (r) return {*r, {}};
    WriteSetAnswer a{{}, r.error()};
    if (const core::GitHubProgress* p = core::AsGitHubProgress(r.error())) {
      a.result = {p->stage, p->branch, p->head, {}, p->pr_url};
      if (p->pr_number > 0) a.result.pr_number = p->pr_number;
      a.result.base_commit_sha = p->base;
    }
    return a;
  }
  Result<core::WriteSetMaterializationResult> ToResult() const {
    if (!error) return result;
    core::GitHubProgress p{
        result.stage, result.created_branch, result.head_commit, result.pr_number.value_or(0), result.pr_url, {}};
    p.base = result.base_commit_sha;
    return Fail(core::WithGitHubProgress(error, std::move(p)));
  }
};

// The same for a follow-up commit.
struct FollowUpAnswer {
  core::FollowUpWriteSetMaterializationResult result;
  Error error;
  std::string conflict_reason;
  static FollowUpAnswer From(const Result<core::FollowUpWriteSetMaterializationResult>& r) {
    if (r) return {*r, {}, {}};
    FollowUpAnswer a{{}, r.error(), {}};
    if (const core::GitHubProgress* p = core::AsGitHubProgress(r.error())) {
      a.result.head_commit = p->head;
      a.conflict_reason = p->conflict_reason;
    }
    return a;
  }
  Result<core::FollowUpWriteSetMaterializationResult> ToResult() const {
    if (!error) return result;
    core::GitHubProgress p;
    p.head = result.head_commit;
    p.conflict_reason = conflict_reason;
    return Fail(core::WithGitHubProgress(error, std::move(p)));
  }
};

// A check's answer (a verification, a parent validation) as a test reads it: the
// findings next to the error, taken from the error's chain on a failure.
template <class Findings>
struct CheckAnswer {
  Findings result;
  Error error;
  static CheckAnswer From(const Result<Findings>& r) { return {core::FindingsOf(r), r ? Error() : r.error()}; }
};
using VerificationAnswer = CheckAnswer<core::MaterializationVerificationResult>;
using ParentValidationAnswer = CheckAnswer<core::ParentPullRequestValidationResult>;

}  // namespace gw::testing

#pragma once
// How each road answers one reading of a failed materialization: what its record
// says afterwards and what the agent is told to do. One function per road, each
// switching on the impact, so that a new impact has to be answered on every road.

#include "core/github_failure_fwd.hpp"
#include "core/materialization.hpp"
#include "core/outcome_fwd.hpp"
#include "core/record_status.hpp"

namespace gw::app {

// A single write's record and answer. `names_branch`: the record names the branch,
// so that the same change under another key continues it.
struct SingleWriteFailureAnswer {
  core::IdempotencyStatus status;
  core::NextAction next;
  bool names_branch;
};
SingleWriteFailureAnswer AnswerSingleWriteFailure(const core::GitHubImpactReading& read);

// A write set's record status and answer; `carries_on`: the attempt stands on an
// earlier attempt's branch.
struct WriteSetFailureAnswer {
  core::MaterializationStatus status;
  core::NextAction next;
};
WriteSetFailureAnswer AnswerWriteSetFailure(const core::GitHubImpactReading& read, bool carries_on);

// A follow-up keeps no record of its own: a final refusal is remembered under its
// fingerprint; one GitHub gave no verdict on is not; where the commit may be on the
// branch it is read back before anything is answered.
enum class FollowUpFailureRoute {
  kRememberRefusal,  // final, for an operator (or the parent's conflict)
  kRetryLater,       // no verdict, nothing on the branch: retry, not remembered
  kUnsettled,        // GitHub may hold a part nobody can look up: retry, not remembered
  kReadBack,         // the commit may be on the branch: read it back first
};
struct FollowUpFailureAnswer {
  FollowUpFailureRoute route;
  core::NextAction next;
};
FollowUpFailureAnswer AnswerFollowUpFailure(const core::GitHubImpactReading& read);

}  // namespace gw::app

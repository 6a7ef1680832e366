#pragma once
// Records exchanged between the admission service, the GitHub side and the state
// store: orders to materialize a change and their outcomes, verification and
// parent-pull-request observations and stored records. None has a JSON form of its
// own. What a failed GitHub call means is core/github_failure's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/outcome_fwd.hpp"
#include "core/policy.hpp"
#include "core/record_status.hpp"
#include "core/types.hpp"

namespace gw::core {

// UTC instant; the default-constructed value (Unix epoch) means unset. The store
// keeps these as Unix milliseconds.
using UTCTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Git tree entry modes the gateway reads and writes.
inline constexpr std::string_view kFileModeRegular = "100644";
inline constexpr std::string_view kFileModeExecutable = "100755";
inline constexpr std::string_view kFileModeSymlink = "120000";
inline constexpr std::string_view kFileModeSubmodule = "160000";

// The order to materialize one admitted single write.
struct AdmittedChange {
  StructuredIntent intent;
  Policy policy;
  IdempotencyKey idempotency_key;
  EvidenceResult evidence;
  std::string intent_hash;
  std::string base_snapshot;      // the snapshot the agent declared
  std::string observed_snapshot;  // branch head re-read just before materialization
  std::string file_mode;          // the mode the file keeps (see WritableFileMode)
  // The branch to write: an earlier attempt's when this one continues it, else the
  // submission's own; empty: derived from the submission (SingleWriteBranchName).
  std::string branch_name;
  bool operator==(const AdmittedChange&) const = default;
};

// The branch of a single write, named from the submission (its evidence id, key and
// intent hash) and where it writes: "velmora/<target>-<request>-<12 hex>".
std::string SingleWriteBranchName(const StructuredIntent& intent, std::string_view intent_id,
                                  std::string_view idempotency_key, std::string_view intent_hash);
// Lower case, runs of anything but a-z and 0-9 as one "-", cut to `limit` bytes.
std::string SafeBranchComponent(std::string_view text, std::string_view fallback, std::size_t limit);
// First 12 hex digits of SHA-256 over the parts joined by NUL bytes.
std::string ShortMaterializationHash(std::initializer_list<std::string_view> parts);

// Where a single write landed.
struct MaterializationRef {
  std::string branch_name;
  std::string commit_sha;
  int64_t pull_request_number = 0;
  std::string pull_request_url;
  bool operator==(const MaterializationRef&) const = default;
};

// The reference a stored record of this evidence is found by: its pull request's
// address, else its branch, else its head commit (trimmed; "" when none).
std::string DeriveMaterializationRef(const EvidenceResult& e);

// What a path holds at a commit.
// An entry on the way to a path that is not a directory: a file, a symlink or a
// submodule. Nothing can lie beneath it, and writing the path would replace it.
struct NonTreePrefix {
  std::string path;         // the prefix: "README.md" of "README.md/x"
  std::string object_type;  // as listed: "blob", "commit", ...
  std::string mode;         // as listed; empty when unknown
  bool operator==(const NonTreePrefix&) const = default;
};

struct TargetPathState {
  bool exists = false;
  std::string object_type;  // "blob", "tree", ...; empty when absent
  std::string blob_sha;     // empty when absent
  std::string mode;         // the tree entry's mode as GitHub lists it; empty when absent or unknown
  // Set, with `exists` false, when the walk met a non-directory before the last segment.
  std::optional<NonTreePrefix> non_tree_prefix;
  bool operator==(const TargetPathState&) const = default;
};

// What a non-directory on the way is, for messages: "symlink", "submodule" or "file".
std::string_view NonTreePrefixKind(const NonTreePrefix& prefix);

// The mode a change written over this state takes: an executable file stays
// executable; anything else, a new file included, becomes a regular file.
std::string_view FileModeForChange(const TargetPathState& state);

// The only modes written: 100755 stays, anything else is 100644, so no change can
// turn into a symlink or a submodule.
std::string_view WritableFileMode(std::string_view mode);

// What a path holds that a change must not silently turn into a regular file.
struct NonRegularEntry {
  std::string_view kind;  // "symlink" or "submodule"
  std::string_view mode;
};
std::optional<NonRegularEntry> FindNonRegularEntry(const TargetPathState& state);

// One file of a write-set or follow-up commit.
struct WriteSetMaterializationChange {
  std::string file_path;
  std::string payload;    // raw bytes
  std::string file_mode;  // the mode the file keeps (see WritableFileMode)
  bool operator==(const WriteSetMaterializationChange&) const = default;
};

// The order to create a branch, one commit and a pull request for a write set.
struct WriteSetMaterializationRequest {
  std::string target_repo;
  std::string target_branch;
  std::string base_commit_sha;
  std::string new_branch_name;
  std::string commit_message;
  std::string pr_title;
  std::string pr_body;
  StructuredIntent intent;
  EvidenceResult evidence;
  std::vector<WriteSetMaterializationChange> changes;  // in the intent's sorted order
  // An earlier attempt may have made the branch and the pull request: look them up
  // by the branch name before making anything.
  bool reconcile = false;
  // On a takeover, the snapshot and artifact binding the earlier attempt recorded: a
  // branch found with the one commit of these changes on that snapshot is that
  // attempt's, and is carried on where it is.
  std::string earlier_base_commit_sha;
  std::string earlier_artifact_binding_hash;

  // Completeness only; the GitHub side applies its stricter rules afterwards.
  Status Validate() const;
  bool operator==(const WriteSetMaterializationRequest&) const = default;
};

// A materialized write set. A failed one answers an error whose chain carries the
// same facts as far as they got (GitHubProgress: the stage, branch, head commit and
// pull request), so the record can name them.
struct WriteSetMaterializationResult {
  WriteSetStageValue stage;  // last step reached
  std::string created_branch;
  std::string head_commit;
  std::optional<int64_t> pr_number;  // unset until a pull request exists
  std::string pr_url;
  // The commit the head commit is on once it is known: the request's base, or the
  // earlier attempt's when its branch was carried on.
  std::string base_commit_sha;
  bool operator==(const WriteSetMaterializationResult&) const = default;
};

// The order to commit a follow-up onto the head branch of an existing pull request.
struct FollowUpWriteSetMaterializationRequest {
  std::string target_repo;
  int64_t parent_pr_number = 0;
  std::string expected_parent_head_commit;
  std::string head_branch;
  std::string base_branch;
  std::string commit_message;
  std::vector<WriteSetMaterializationChange> changes;

  Status Validate() const;
  bool operator==(const FollowUpWriteSetMaterializationRequest&) const = default;
};

// A follow-up commit on the parent's branch. A failed one answers an error whose
// chain names the new commit once it exists (GitHubProgress head: the branch may
// then not have moved to it) and, when the branch was not moved because it had
// moved, why (GitHubProgress conflict_reason).
struct FollowUpWriteSetMaterializationResult {
  std::string head_commit;  // the new head
  bool operator==(const FollowUpWriteSetMaterializationResult&) const = default;
};

// The order to rewrite the managed block of a followed-up pull request's body.
struct FollowUpPullRequestBodyUpdateRequest {
  DecisionValue decision;
  RequestStatusValue request_status;
  std::string target_repo;
  int64_t pull_request_number = 0;
  std::string pull_request_url;
  std::string branch_name;
  std::string base_branch;
  std::string parent_head_before;
  std::string new_head_after;
  std::optional<NextAction> required_next_action;  // a listed action
  std::string agent_message;

  Status Validate() const;
  bool operator==(const FollowUpPullRequestBodyUpdateRequest&) const = default;
};

// What the service asks the GitHub side to confirm after materializing.
struct MaterializationVerificationRequest {
  std::string operation;
  std::string target_repo;
  std::string target_branch;
  std::string branch_name;
  std::string expected_head_commit;
  int64_t pull_request_number = 0;
  std::string pull_request_url;
  std::string requested_effect_hash;
  std::string artifact_binding_hash;
  // On a reuse: the changes the pull request's head must still hold, each path's
  // blob byte for byte the payload's. Empty: the head's contents are not read.
  std::vector<WriteSetMaterializationChange> expected_changes;
  bool operator==(const MaterializationVerificationRequest&) const = default;
};

// What the GitHub side observed after materializing.
struct MaterializationVerificationResult {
  bool verified = false;
  MaterializationStatusValue status;
  std::string failure_stage;
  std::string reason;
  bool branch_exists = false;
  std::string observed_branch_head;
  bool pull_request_exists = false;
  int64_t pull_request_number = 0;
  std::string pull_request_url;
  bool pull_request_open = false;
  std::string pull_request_head;
  std::string pull_request_base;
  bool gateway_owned = false;
  bool evidence_present = false;
  // The expected changes whose path at the head does not hold the payload.
  std::vector<std::string> changed_paths;
  bool operator==(const MaterializationVerificationResult&) const = default;
};

struct ParentPullRequestValidationRequest {
  std::string target_repo;
  int64_t parent_pr_number = 0;
  std::string expected_head_commit;
  // The follow-up this validation is for. A head past the expected one passes only
  // when it is that follow-up's own commit, made by an attempt whose answer was lost:
  // this message, the expected head as its only parent, and the expected head's tree
  // with these changes applied. Judged by reads only. Empty message: never.
  std::string follow_up_commit_message;
  std::vector<WriteSetMaterializationChange> follow_up_changes;
  bool operator==(const ParentPullRequestValidationRequest&) const = default;
};

// What the GitHub side observed about the parent pull request of a follow-up.
struct ParentPullRequestValidationResult {
  bool validated = false;
  bool pull_request_exists = false;
  int64_t pull_request_number = 0;
  std::string pull_request_url;
  bool pull_request_open = false;
  std::string head_branch;
  std::string base_branch;
  bool branch_exists = false;
  std::string observed_head_commit;
  bool gateway_owned = false;
  std::string reason;
  // The observed head is the requested follow-up's own commit on the expected head.
  bool head_is_follow_up_commit = false;
  bool operator==(const ParentPullRequestValidationResult&) const = default;
};

// The stored outcome of one single write.
struct IdempotencyRecord {
  IdempotencyKey key;
  std::string request_id;
  std::string intent_hash;
  std::string requested_effect_hash;
  std::string materialization_ref;  // one text naming where the change landed
  IdempotencyStatusValue status;
  EvidenceResult evidence;
  UTCTime created_at{};
  UTCTime expires_at{};
  bool operator==(const IdempotencyRecord&) const = default;
};

// One change of a stored write set.
struct WriteSetRecordItem {
  int64_t id = 0;
  int64_t write_set_record_id = 0;
  int64_t item_index = 0;
  std::string file_path;
  std::string payload_hash;
  SourceState source_state;
  std::string read_blob_sha;
  std::string content_status;
  std::string read_state_status;
  std::string failure_code;
  std::string failure_message;
  UTCTime created_at{};
  UTCTime updated_at{};
  bool operator==(const WriteSetRecordItem&) const = default;
};

// The stored state of one write set.
struct WriteSetRecord {
  int64_t id = 0;
  std::string operation;
  std::string target_repo;
  std::string target_branch;
  std::string snapshot_hash;
  std::string requested_effect_hash;
  std::string artifact_binding_hash;
  DecisionValue decision;
  RequestStatusValue request_status;
  MaterializationStatusValue materialization_status;
  std::string failure_stage;
  std::string failure_reason;
  std::string created_branch;
  std::string head_commit;
  int64_t pull_request_number = 0;  // 0: none
  std::string pull_request_url;
  UTCTime created_at{};
  UTCTime updated_at{};
  std::vector<WriteSetRecordItem> items;
  bool operator==(const WriteSetRecord&) const = default;
};

// One fingerprinted refused follow-up.
struct RejectedAttemptRecord {
  std::string fingerprint_hash;
  std::string caller_key_hash;
  std::string operation;
  std::string target_repo;
  int64_t parent_pr_number = 0;
  DecisionValue decision;
  RequestStatusValue request_status;
  RejectStageValue reject_stage;
  std::string required_next_action;
  bool retryable = false;
  bool human_intervention_required = false;
  UTCTime first_seen_at{};
  UTCTime last_seen_at{};
  int64_t count = 0;
  UTCTime cooldown_until{};
  UTCTime expires_at{};
  bool operator==(const RejectedAttemptRecord&) const = default;
};

// Numbers of active refused attempts, and when the first of each count expires
// (zero when it counts none).
struct RejectedAttemptThrottleCounts {
  int64_t by_caller_key_hash = 0;
  int64_t by_target_repo = 0;
  int64_t by_parent_pr = 0;
  UTCTime first_expiry_by_caller_key_hash{};
  UTCTime first_expiry_by_target_repo{};
  UTCTime first_expiry_by_parent_pr{};
  bool operator==(const RejectedAttemptThrottleCounts&) const = default;
};

}  // namespace gw::core

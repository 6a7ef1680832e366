/*
 * Works out branch names and Git file modes for repository writes, and checks the requests that
 * ask for them. A branch name joins cleaned, length-limited pieces with a short digest of the raw
 * inputs, so the same arguments give the same name. The mode helpers reduce a path's recorded mode
 * and object type to a few fixed answers. Each Validate method stops at the first failing field
 * and changes nothing, so a request that passes still holds its values exactly as given.
 */
#include "core/materialization.hpp"

#include <fmt/core.h>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"

namespace gw::core {

std::string DeriveMaterializationRef(const EvidenceResult& e) {
  // The order is the preference: a pull request URL wins over a branch name, and the head SHA is
  // used last.
  return FirstNonEmpty({e.pr_url, e.created_branch, e.head_sha});
}

namespace {

constexpr std::string_view kBranchPrefix = "velmora/";
constexpr std::size_t kComponentLimit = 32;

std::string TrimDashes(std::string_view s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('-');
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Lowercases text and turns each run of other characters into one dash: " Fix/A__b " gives
// "fix-a-b". A limit of 0 means no cut.
std::string SafeBranchComponent(std::string_view text, std::string_view fallback, std::size_t limit) {
  std::string lowered = gocompat::ToLower(gocompat::TrimSpace(text));
  std::string out;
  bool in_run = false;
  // Bytes of a multi-byte character are never a-z or 0-9, so they join the run too.
  for (unsigned char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Trimming comes before the empty test, so text such as "///", by now a single "-", also takes
  // the fallback.
  out = TrimDashes(out);
  if (out.empty()) out = std::string(fallback);
  if (limit > 0 && out.size() > limit) {
    // The cut can land just after a dash, hence the second trim: "abc-def" with limit 4 becomes
    // "abc-", then "abc". A long fallback is cut here too.
    out = TrimDashes(std::string_view(out).substr(0, limit));
  }
  // Cleaned text starts with a letter or digit, so a cut never empties it; only a fallback that is
  // empty or starts with dashes gets here.
  if (out.empty()) return std::string(fallback);
  return out;
}

std::string ShortMaterializationHash(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view p : parts) {
    // The NUL between parts keeps their borders in the digest: {"ab", "c"} and {"a", "bc"} hash
    // differently. An empty part still adds its separator, so position counts.
    if (!first) joined += '\0';
    first = false;
    joined += p;
  }
  return SHA256Hex(joined).substr(0, 12);
}

// At most 86 characters: 8 for the prefix, 32 for each component, 12 for the digest and two
// dashes.
std::string SingleWriteBranchName(const StructuredIntent& in, std::string_view intent_id,
                                  std::string_view idempotency_key, std::string_view intent_hash) {
  std::string target = SafeBranchComponent(in.target_branch, "target", kComponentLimit);
  std::string request = SafeBranchComponent(FirstNonEmpty({intent_id, idempotency_key, intent_hash, in.snapshot_hash}),
                                            "request", kComponentLimit);
  // Hashes the raw values, so branches "a/b" and "a_b", both cleaned to "a-b", still get different
  // names. intent_id shows only in the readable part.
  std::string digits = ShortMaterializationHash(
      {intent_hash, idempotency_key, in.target_repo, in.target_branch, in.snapshot_hash, in.file_path});
  return std::string(kBranchPrefix) + target + "-" + request + "-" + digits;
}

// Keeps the executable bit of an existing file; a new path is regular. A symlink or submodule also
// comes out as regular here, so FindNonRegularEntry has to tell those apart.
std::string_view FileModeForChange(const TargetPathState& state) {
  if (state.exists && gocompat::TrimSpace(state.mode) == kFileModeExecutable) return kFileModeExecutable;
  return kFileModeRegular;
}

std::string_view WritableFileMode(std::string_view mode) {
  return gocompat::TrimSpace(mode) == kFileModeExecutable ? kFileModeExecutable : kFileModeRegular;
}

// An empty result means the path is absent or is neither a symlink nor a submodule. The symlink
// mode is tested first, so it wins over a "commit" type.
std::optional<NonRegularEntry> FindNonRegularEntry(const TargetPathState& state) {
  if (!state.exists) return std::nullopt;
  std::string_view mode = gocompat::TrimSpace(state.mode);
  if (mode == kFileModeSymlink) return NonRegularEntry{"symlink", kFileModeSymlink};
  // A submodule is listed with type "commit"; the type alone names it when the mode is missing.
  if (mode == kFileModeSubmodule || gocompat::EqualFold(gocompat::TrimSpace(state.object_type), "commit")) {
    return NonRegularEntry{"submodule", kFileModeSubmodule};
  }
  return std::nullopt;
}

std::string_view NonTreePrefixKind(const NonTreePrefix& prefix) {
  std::string_view mode = gocompat::TrimSpace(prefix.mode);
  if (mode == kFileModeSymlink) return "symlink";
  if (mode == kFileModeSubmodule || gocompat::EqualFold(gocompat::TrimSpace(prefix.object_type), "commit")) {
    return "submodule";
  }
  // Whatever is neither symlink nor submodule counts as a file, including an entry with a blank
  // mode.
  return "file";
}

namespace {

// Text of white space alone counts as missing.
bool Blank(std::string_view s) { return gocompat::TrimSpace(s).empty(); }

// The first change whose path fails, as "<prefix> changes[i].file_path is invalid: <cause>".
Status ValidateChangePaths(std::string_view prefix, const std::vector<WriteSetMaterializationChange>& changes) {
  // The index in the message is zero-based: a bad second path is reported as changes[1].
  for (size_t i = 0; i < changes.size(); ++i) {
    auto path = ValidateRelativePath(changes[i].file_path);
    if (!path) return Fail(Error::Wrap(fmt::format("{} changes[{}].file_path is invalid", prefix, i), path.error()));
  }
  return {};
}

}  // namespace

Status WriteSetMaterializationRequest::Validate() const {
  if (Blank(target_repo)) return Fail(Error::New("write_set materialization target_repo is required"));
  if (Blank(target_branch)) return Fail(Error::New("write_set materialization target_branch is required"));
  if (Blank(base_commit_sha)) return Fail(Error::New("write_set materialization base_commit_sha is required"));
  if (changes.empty()) return Fail(Error::New("write_set materialization changes are required"));
  return ValidateChangePaths("write_set materialization", changes);
}

Status FollowUpWriteSetMaterializationRequest::Validate() const {
  if (Blank(target_repo)) return Fail(Error::New("follow-up materialization target_repo is required"));
  // Zero is refused as well, so a number left at 0 counts as missing.
  if (parent_pr_number <= 0) return Fail(Error::New("follow-up materialization parent_pr_number must be positive"));
  if (Blank(expected_parent_head_commit)) {
    return Fail(Error::New("follow-up materialization expected_parent_head_commit is required"));
  }
  if (Blank(head_branch)) return Fail(Error::New("follow-up materialization head_branch is required"));
  if (Blank(base_branch)) return Fail(Error::New("follow-up materialization base_branch is required"));
  if (Blank(commit_message)) return Fail(Error::New("follow-up materialization commit_message is required"));
  if (changes.empty()) return Fail(Error::New("follow-up materialization changes are required"));
  return ValidateChangePaths("follow-up materialization", changes);
}

Status FollowUpPullRequestBodyUpdateRequest::Validate() const {
  if (Blank(target_repo)) return Fail(Error::New("follow-up PR body update target_repo is required"));
  if (pull_request_number <= 0) {
    return Fail(Error::New("follow-up PR body update pull_request_number must be positive"));
  }
  if (Blank(branch_name)) return Fail(Error::New("follow-up PR body update branch_name is required"));
  if (Blank(base_branch)) return Fail(Error::New("follow-up PR body update base_branch is required"));
  if (Blank(parent_head_before)) return Fail(Error::New("follow-up PR body update parent_head_before is required"));
  if (Blank(new_head_after)) return Fail(Error::New("follow-up PR body update new_head_after is required"));
  // An unset action and kOther fail alike, and the test for a value must come first because the
  // second half dereferences it.
  if (!required_next_action || *required_next_action == NextAction::kOther) {
    return Fail(Error::New("follow-up PR body update required_next_action is required"));
  }
  // Only success or failure is used; the normalized text is dropped and agent_message stays as it
  // was.
  if (auto msg = NormalizeAgentMessage(agent_message); !msg) {
    return Fail(Error::Wrap("follow-up PR body update agent_message is invalid", msg.error()));
  }
  return {};
}

}  // namespace gw::core

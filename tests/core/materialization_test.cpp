/*
 * Checks the rules of three request records and the file modes chosen for changed paths. Each
 * record has a builder that returns a valid instance; a case changes one or two fields, runs
 * Validate and compares the full message. Validate must also leave the record as it was. The file
 * mode tests run separately, on plain path states.
 */
#include "core/materialization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/outcome_enums.hpp"
#include "core/validator.hpp"

namespace gw::core {
namespace {

// 40 hexadecimal digits, the length of a full SHA-1 commit id.
const std::string kSHA = "0123456789abcdef0123456789abcdef01234567";

// The second change has empty content and the "complete" case passes with it, so an empty file is
// a valid change. The branch name, commit message and title stay unset, because Validate does not
// ask for them.
WriteSetMaterializationRequest GoodWriteSet() {
  WriteSetMaterializationRequest r;
  r.target_repo = "octo/demo";
  r.target_branch = "main";
  r.base_commit_sha = kSHA;
  r.changes = {{"a.txt", "x"}, {"dir/b.txt", ""}};
  return r;
}

FollowUpWriteSetMaterializationRequest GoodFollowUp() {
  FollowUpWriteSetMaterializationRequest r;
  r.target_repo = "octo/demo";
  r.parent_pr_number = 7;
  r.expected_parent_head_commit = kSHA;
  r.head_branch = "gateway/ws-1";
  r.base_branch = "main";
  r.commit_message = "follow up";
  r.changes = {{"a.txt", "x"}};
  return r;
}

// Leaves the agent message, decision, status and URL at their defaults, which the "complete" case
// shows to be acceptable.
FollowUpPullRequestBodyUpdateRequest GoodBodyUpdate() {
  FollowUpPullRequestBodyUpdateRequest r;
  r.target_repo = "octo/demo";
  r.pull_request_number = 7;
  r.branch_name = "gateway/ws-1";
  r.base_branch = "main";
  r.parent_head_before = kSHA;
  r.new_head_after = "fedcba9876543210fedcba9876543210fedcba98";
  r.required_next_action = NextAction::kReviewUpdatedPullRequest;
  return r;
}

template <class R>
struct Case {
  std::string name;
  std::function<void(R&)> mutate;
  std::string message;  // empty: passes
};

// Takes the builder itself rather than a record, so that each case starts from a fresh valid
// instance and no change leaks into the next one.
template <class R>
void RunCases(R (*good)(), const std::vector<Case<R>>& cases) {
  for (const auto& c : cases) {
    R r = good();
    c.mutate(r);
    // Copied after the mutation and before Validate, so the comparison at the end sees only what
    // Validate did.
    const R before = r;
    auto got = r.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      // A failed ASSERT returns from this helper, so the remaining cases of the table are skipped.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
    EXPECT_TRUE(r == before) << c.name << ": Validate changed the record";
  }
}

TEST(WriteSetMaterializationRequestValidate, Rules) {
  using R = WriteSetMaterializationRequest;
  // White space alone counts as missing. The checks run in a fixed order and stop at the first
  // failure: with both repo and changes empty, only the repo is named, and of two bad paths the
  // one with the lower index is reported.
  RunCases<R>(
      GoodWriteSet,
      {
          {"complete", [](R&) {}, ""},
          {"branch name, message and title are not looked at",
           [](R& r) {
             r.new_branch_name.clear();
             r.commit_message.clear();
             r.pr_title.clear();
           },
           ""},
          {"repo", [](R& r) { r.target_repo = " \t"; }, "write_set materialization target_repo is required"},
          {"branch", [](R& r) { r.target_branch.clear(); }, "write_set materialization target_branch is required"},
          {"base", [](R& r) { r.base_commit_sha = " "; }, "write_set materialization base_commit_sha is required"},
          {"order: repo before changes",
           [](R& r) {
             r.target_repo.clear();
             r.changes.clear();
           },
           "write_set materialization target_repo is required"},
          {"no changes", [](R& r) { r.changes.clear(); }, "write_set materialization changes are required"},
          {"absolute path", [](R& r) { r.changes[1].file_path = "/etc/passwd"; },
           "write_set materialization changes[1].file_path is invalid: invalid file path: absolute path"},
          {"first bad path wins",
           [](R& r) {
             r.changes[0].file_path = "../x";
             r.changes[1].file_path = "";
           },
           "write_set materialization changes[0].file_path is invalid: invalid file path: path traversal "
           "detected"},
      });
}

TEST(FollowUpWriteSetMaterializationRequestValidate, Rules) {
  using R = FollowUpWriteSetMaterializationRequest;
  // Zero and negative parent numbers share one message. Unlike in the write set request, the
  // commit message is required here, and a lone newline does not satisfy it.
  RunCases<R>(
      GoodFollowUp,
      {
          {"complete", [](R&) {}, ""},
          {"repo", [](R& r) { r.target_repo.clear(); }, "follow-up materialization target_repo is required"},
          {"pr zero", [](R& r) { r.parent_pr_number = 0; },
           "follow-up materialization parent_pr_number must be positive"},
          {"pr negative", [](R& r) { r.parent_pr_number = -3; },
           "follow-up materialization parent_pr_number must be positive"},
          {"head", [](R& r) { r.expected_parent_head_commit = "  "; },
           "follow-up materialization expected_parent_head_commit is required"},
          {"head branch", [](R& r) { r.head_branch.clear(); }, "follow-up materialization head_branch is required"},
          {"base branch", [](R& r) { r.base_branch.clear(); }, "follow-up materialization base_branch is required"},
          {"message", [](R& r) { r.commit_message = "\n"; }, "follow-up materialization commit_message is required"},
          {"no changes", [](R& r) { r.changes.clear(); }, "follow-up materialization changes are required"},
      });
}

TEST(FollowUpWriteSetMaterializationRequestValidate, PathErrorIsWrapped) {
  auto r = GoodFollowUp();
  // The first path is good, so the index in the message must be 1, that of the failing change.
  r.changes = {{"ok.txt", "1"}, {"a//b", "2"}};
  auto got = r.Validate();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "follow-up materialization changes[1].file_path is invalid: invalid file path: empty path segment");
  // The prefix is added around the original error, and callers must still be able to recognise the
  // cause.
  EXPECT_TRUE(got.error().Is(ErrInvalidFilePath()));
}

TEST(FollowUpPullRequestBodyUpdateRequestValidate, Rules) {
  using R = FollowUpPullRequestBodyUpdateRequest;
  // An action that is not set and the value kOther are refused with the same text, so kOther
  // cannot pass as an answer. The agent message is optional, but once given its content is
  // checked: surrounding spaces pass, and a bell character does not.
  RunCases<R>(
      GoodBodyUpdate,
      {
          {"complete, empty agent message", [](R&) {}, ""},
          {"decision, status and url are not looked at",
           [](R& r) {
             r.decision.Clear();
             r.request_status.Clear();
             r.pull_request_url.clear();
             r.agent_message = "  a note  ";
           },
           ""},
          {"repo", [](R& r) { r.target_repo.clear(); }, "follow-up PR body update target_repo is required"},
          {"pr", [](R& r) { r.pull_request_number = 0; },
           "follow-up PR body update pull_request_number must be positive"},
          {"branch", [](R& r) { r.branch_name.clear(); }, "follow-up PR body update branch_name is required"},
          {"base", [](R& r) { r.base_branch = " "; }, "follow-up PR body update base_branch is required"},
          {"before", [](R& r) { r.parent_head_before.clear(); },
           "follow-up PR body update parent_head_before is required"},
          {"after", [](R& r) { r.new_head_after.clear(); }, "follow-up PR body update new_head_after is required"},
          {"action", [](R& r) { r.required_next_action.reset(); },
           "follow-up PR body update required_next_action is required"},
          {"action outside the set", [](R& r) { r.required_next_action = NextAction::kOther; },
           "follow-up PR body update required_next_action is required"},
          {"control character", [](R& r) { r.agent_message = "bell\x07"; },
           "follow-up PR body update agent_message is invalid: invalid intent: agent_message must not "
           "contain control characters other than tab or newline"},
      });
}

TEST(FollowUpPullRequestBodyUpdateRequestValidate, SafetyScanSentinelIsKept) {
  auto r = GoodBodyUpdate();
  r.agent_message = "token cvn_live_abc inside";
  const auto before = r;
  auto got = r.Validate();
  ASSERT_FALSE(got.has_value());
  // A message stopped by the scan has its own sentinel, which must survive the added prefix so
  // that callers need not compare texts.
  EXPECT_TRUE(got.error().Is(ErrAgentMessageFailedSafetyScan()));
  EXPECT_EQ(got.error().Message(),
            "follow-up PR body update agent_message is invalid: agent_message_failed_safety_scan");
  EXPECT_EQ(r, before);
}

// What a path holds decides the mode a change keeps, or that it is refused; a
// submodule listed without its mode is still known by its type.
TEST(FileModes, ByPathState) {
  struct Case {
    const char* name;
    // The values give whether the path exists, its object type, its id and its mode. Spaces around
    // a mode are ignored, so " 100755 " keeps the executable bit. On a path that does not exist, a
    // leftover mode has no effect.
    TargetPathState state;
    std::string_view keeps;
    std::string_view refused_as;  // empty: not refused
  } cases[] = {
      {"absent", {}, "100644", ""},
      {"regular", {true, "blob", kSHA, "100644"}, "100644", ""},
      {"executable", {true, "blob", kSHA, " 100755 "}, "100755", ""},
      {"listed without a mode", {true, "blob", kSHA, ""}, "100644", ""},
      {"symlink", {true, "blob", kSHA, "120000"}, "100644", "symlink"},
      {"submodule", {true, "commit", kSHA, "160000"}, "100644", "submodule"},
      {"submodule without a mode", {true, "commit", kSHA, ""}, "100644", "submodule"},
      {"mode left over on an absent path", {false, "", "", "120000"}, "100644", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a symlink or submodule this still answers 100644, so the mode alone does not show a
    // refusal; FindNonRegularEntry has to be asked as well.
    EXPECT_EQ(FileModeForChange(c.state), c.keeps);
    auto entry = FindNonRegularEntry(c.state);
    // No entry means the path is not refused, which the table writes as an empty kind.
    EXPECT_EQ(entry ? entry->kind : "", c.refused_as);
  }
  // Nothing but the two regular modes is ever written.
  for (std::string_view mode : {"", "100644", "120000", "160000", "040000", "garbage"}) {
    // Anything other than 100755 falls back to 100644, including an empty mode, a directory's
    // 040000 and text that is no mode.
    EXPECT_EQ(WritableFileMode(mode), "100644") << mode;
  }
  EXPECT_EQ(WritableFileMode("100755"), "100755");
}

}  // namespace
}  // namespace gw::core

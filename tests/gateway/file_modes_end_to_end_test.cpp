// The mode of what a change overwrites, on the three roads (single write, write
// set, follow-up) through the whole gateway against the fake GitHub: an executable
// keeps its bit, a regular or new file stays 100644, and a symlink or a submodule,
// or a path beneath a file, a symlink or a submodule, is refused before anything is
// written to the repository.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gocompat.hpp"
#include "end_to_end_fixture.hpp"

namespace gw::gateway::file_modes_end_to_end_test {
namespace {

using e2e::Answer;
using e2e::kRepo;
using Json = nlohmann::json;

// Seeds a branch with an executable, a symlink and a submodule, submits changes to them by each
// road, and compares the modes in the new commit or the wording of the refusal. Change looks up
// what stands at a path in a given commit, and Write, WriteSet and FollowUp wrap the result in a
// request. head_ must be the last commit seeded, because blob lookups and snapshot both use it.
// The refusal tests clear the fake's call log just before submitting, since
// ExpectNoRepositoryWrite judges the whole log. PathThroughEntryEndToEndTest widens the policy so
// that paths beneath an entry get past it and reach the read state.
constexpr std::string_view kScript = "docs/run.sh";
constexpr std::string_view kLink = "docs/link.md";
constexpr std::string_view kModule = "docs/vendor";
constexpr std::string_view kGuide = "docs/guide.md";  // a regular file of the fixture

// Fixture for the three roads. It adds the special entries on top of the base fixture's README.md,
// policy and docs/guide.md.
class FileModesEndToEndTest : public e2e::EndToEndTest {
 protected:
  // Set in the constructor because the base SetUp starts the gateway, and variables added after
  // that would not reach it.
  FileModesEndToEndTest() { extra_env_["ENABLE_WRITE_SET_MATERIALIZATION"] = "true"; }

  void SetUp() override {
    e2e::EndToEndTest::SetUp();
    // The modes are git's own: 100755 is an executable file, 120000 a symlink whose content is its
    // target, and 160000 a submodule, which names a commit and not a blob. That is why the third
    // entry below is given 40 hex digits instead of text.
    fake_.CommitEntry(kRepo, "main", kScript, "100755", "#!/bin/sh\necho one\n");
    fake_.CommitEntry(kRepo, "main", kLink, "120000", "guide.md");
    // Each call adds a commit to main. The last one holds all three entries, so it is the one kept
    // as the snapshot.
    head_ = fake_.CommitEntry(kRepo, "main", kModule, "160000", std::string(40, 'a'));
    // Makes sure the fake really stores the mode; otherwise the later comparisons would say
    // nothing about the gateway.
    ASSERT_EQ(fake_.EntryModeAt(kRepo, head_, kScript), "100755");
  }

  // A change of path as the agent read it at commit `at`: "present" with the blob
  // read there, or "absent" for a new file.
  Json Change(std::string_view path, std::string_view payload, const std::string& at) const {
    // An empty id means there is no entry at that path in that commit. A path such as README.md/x
    // therefore goes out as "absent", just like an ordinary new file.
    const std::string blob = fake_.EntrySHAAt(kRepo, at, path);
    Json c{{"file_path", std::string(path)}, {"payload", gocompat::EncodeBase64Std(payload)}};
    if (blob.empty()) {
      c["source_state"] = "absent";
    } else {
      c["source_state"] = "present";
      c["read_blob_sha"] = blob;
    }
    return c;
  }

  // Intent always says "absent", so the read state found by Change is copied over it. Without
  // this, overwriting docs/run.sh would claim that the file does not exist.
  Json Write(std::string_view path, std::string_view payload) const {
    Json c = Change(path, payload, head_);
    Json intent = Intent(std::string(path), std::string(payload));
    intent["source_state"] = c["source_state"];
    if (c.contains("read_blob_sha")) intent["read_blob_sha"] = c["read_blob_sha"];
    return intent;
  }

  // The set has one snapshot for all its changes, so they have to be built by Change at head_ as
  // well.
  Json WriteSet(const std::vector<Json>& changes) const {
    return Json{{"operation", "write_set"}, {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},  {"snapshot_hash", head_},
                {"changes", changes},       {"agent_message", "modes"}};
  }

  // A follow-up names no branch or snapshot. It names the parent pull request and the head
  // expected there, and its changes must be read at that same commit.
  Json FollowUp(int64_t pr, const std::string& parent_head, const std::vector<Json>& changes) const {
    return Json{{"operation", "update_gateway_pr_write_set"},
                {"target_repo", std::string(kRepo)},
                {"parent_pr_number", pr},
                {"expected_parent_head_commit", parent_head},
                {"changes", changes},
                {"agent_message", "modes follow-up"}};
  }

  // Writes to the repository since the call log was cleared. The token exchange
  // and the verdict's check run are the only other POSTs a refusal may cause.
  void ExpectNoRepositoryWrite() const {
    // The count covers the known write routes. The loop then works the other way round and accepts
    // only two routes besides GETs, so a write by some other route is caught as well. Call
    // ClearCalls right before the submission, or earlier writes count too.
    EXPECT_EQ(Writes(), 0u);
    for (const auto& call : fake_.Calls()) {
      if (call.method == "GET") continue;
      EXPECT_TRUE(call.route == fakes::Route::CreateInstallationToken || call.route == fakes::Route::CreateCheckRun)
          << call.method << " " << call.path;
    }
  }

  // Compares the mode of each listed path at commit without stopping at the first difference, so
  // one run shows every entry that changed.
  void ExpectModes(const std::string& commit, const std::vector<std::pair<std::string_view, std::string>>& want) const {
    for (const auto& [path, mode] : want) EXPECT_EQ(fake_.EntryModeAt(kRepo, commit, path), mode) << path;
  }
};

TEST_F(FileModesEndToEndTest, SingleWriteKeepsAnExecutableAndWritesOtherFilesAsRegular) {
  // The same shell script goes to all three paths. docs/guide.md and docs/new.md still come out as
  // 100644, so the mode follows the entry being overwritten and not the "#!" at the start of the
  // content.
  struct Case {
    std::string_view path;
    std::string mode;
  } cases[] = {{kScript, "100755"}, {kGuide, "100644"}, {"docs/new.md", "100644"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // main does not move when a write is admitted, so each case starts again from head_ with the
    // original entries.
    Answer a = Submit(Write(c.path, "#!/bin/sh\necho two\n"));
    ASSERT_EQ(a.status, 200) << a.raw;
    const std::string head = a.body.value("head_sha", "");
    EXPECT_EQ(fake_.FileAt(kRepo, head, c.path), "#!/bin/sh\necho two\n");
    // Besides the written path, the entries it did not touch must keep their modes; a rebuilt tree
    // could lose the symlink or the submodule.
    ExpectModes(head, {{c.path, c.mode}, {kScript, "100755"}, {kLink, "120000"}, {kModule, "160000"}});
  }
}

TEST_F(FileModesEndToEndTest, SingleWriteOverASymlinkOrASubmoduleIsRefusedBeforeAnyWrite) {
  struct Case {
    std::string_view path;
    std::string reason;
  } cases[] = {
      {kLink, R"(path "docs/link.md" is a symlink (mode 120000); the gateway writes regular files only)"},
      {kModule, R"(path "docs/vendor" is a submodule (mode 160000); the gateway writes regular files only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake_.ClearCalls();
    Answer a = Submit(Write(c.path, "plain text\n"));
    // The status and stage would be the same for a stale blob; the reason below is what ties the
    // refusal to the mode.
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("decision", ""), "Conflict");
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    EXPECT_EQ(a.body.value("reason", ""), c.reason);
    EXPECT_EQ(a.body.value("required_next_action", ""), "review_policy_rules");
    ExpectNoRepositoryWrite();
  }
}

TEST_F(FileModesEndToEndTest, WriteSetKeepsModesAndRefusesASymlinkOrSubmoduleChange) {
  // One executable, one regular file and one new file in a single commit: the mode has to be
  // settled for each path and not once for the set.
  Answer a = Submit(WriteSet({Change(kScript, "#!/bin/sh\necho set\n", head_), Change(kGuide, "set\n", head_),
                              Change("docs/added.md", "added\n", head_)}));
  ASSERT_EQ(a.status, 200) << a.raw;
  ExpectModes(a.body.value("head_sha", ""),
              {{kScript, "100755"}, {kGuide, "100644"}, {"docs/added.md", "100644"}, {kLink, "120000"}});

  fake_.ClearCalls();
  // Two changes cannot be made and the third could. The set stands or falls as a whole, so
  // docs/other.md is not written either, and the reason counts 2 of 3.
  Answer refused = Submit(WriteSet(
      {Change(kLink, "text\n", head_), Change(kModule, "text\n", head_), Change("docs/other.md", "other\n", head_)}));
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.body.value("reject_stage", ""), "read_state_validation");
  EXPECT_EQ(refused.body.value("reason", ""), "read-state validation failed for 2 of 3 changes");
  EXPECT_EQ(refused.body.value("required_next_action", ""), "review_policy_rules");
  const Json failed = refused.body.value("failed_changes", Json::array());
  // Asserted before the elements are read by index. The list holds just the failing changes, in
  // the order they were submitted.
  ASSERT_EQ(failed.size(), 2u) << refused.raw;
  EXPECT_EQ(failed[0].value("file_path", ""), kLink);
  EXPECT_EQ(failed[0].value("code", ""), "unsupported_file_mode");
  EXPECT_EQ(failed[0].value("message", ""),
            R"(path "docs/link.md" is a symlink (mode 120000); the gateway writes regular files only)");
  EXPECT_EQ(failed[1].value("file_path", ""), kModule);
  EXPECT_EQ(failed[1].value("code", ""), "unsupported_file_mode");
  ExpectNoRepositoryWrite();
}

TEST_F(FileModesEndToEndTest, FollowUpKeepsAnExecutableAndRefusesASymlinkOrSubmodule) {
  // The parent adds docs/first.md alone, so at its head the script, the symlink and the submodule
  // are still those of the base.
  Answer parent = Submit(WriteSet({Change("docs/first.md", "first\n", head_)}));
  ASSERT_EQ(parent.status, 200) << parent.raw;
  const int64_t pr = parent.body.value("pull_request_number", int64_t{0});
  const std::string parent_head = parent.body.value("head_sha", "");

  // The expected texts contain parent_head because a follow-up is checked against the head of the
  // parent pull request, not against main.
  struct Refusal {
    std::string_view path;
    std::string reason;
  } refusals[] = {
      {kLink,
       R"(read-state validation failed for "docs/link.md": path is a symlink (mode 120000) at parent PR head ")" +
           parent_head + R"("; the gateway writes regular files only)"},
      {kModule, R"(read-state validation failed for "docs/vendor": path is a submodule (mode 160000) at parent PR )"
                R"(head ")" +
                    parent_head + R"("; the gateway writes regular files only)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    fake_.ClearCalls();
    // A refusal leaves the branch where it was, so the same parent_head stays valid for the next
    // case and for the admitted follow-up at the end.
    Answer a = Submit(FollowUp(pr, parent_head, {Change(r.path, "text\n", parent_head)}));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    EXPECT_EQ(a.body.value("reason", ""), r.reason);
    EXPECT_EQ(a.body.value("required_next_action", ""), "review_policy_rules");
    ExpectNoRepositoryWrite();
  }

  // docs/first.md exists at parent_head but not at head_. Read at the parent it goes out as
  // "present" with its blob; read at head_ it would wrongly go out as "absent".
  Answer a = Submit(FollowUp(pr, parent_head,
                             {Change(kScript, "#!/bin/sh\necho follow\n", parent_head),
                              Change("docs/first.md", "first again\n", parent_head)}));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The script was not part of the parent's own change, yet it keeps its executable bit when the
  // follow-up overwrites it.
  ExpectModes(a.body.value("head_sha", ""), {{kScript, "100755"}, {"docs/first.md", "100644"}, {kLink, "120000"}});
}

// A path beneath a file, a symlink or a submodule would replace that entry by a
// directory: with README.md and the policy file blocked, README.md/x would delete
// README.md from the branch, and lnk/x the symlink lnk. Each road refuses it at
// the read state, before anything is written, and the entry stays.
class PathThroughEntryEndToEndTest : public FileModesEndToEndTest {
 protected:
  void SetUp() override {
    FileModesEndToEndTest::SetUp();
    // A symlink to the docs directory. Followed as a path, lnk/x would mean docs/x, but in git's
    // tree lnk is an entry of its own that a directory would replace.
    fake_.CommitEntry(kRepo, "main", "lnk", "120000", "docs");
    fake_.CommitFiles(kRepo, "main", {{".github/workflows/ci.yml", "on: push\n"}});
    // Committed last, so head_ includes the symlink and the workflow file too. The allowed
    // patterns go one level deeper each time, up to the four parts of
    // .github/workflows/ci.yml/pwn, the deepest kind of path submitted. The blocked patterns name
    // the entries but not what lies beneath them, so such a path passes the policy and has to be
    // stopped by the read state.
    head_ = fake_.CommitFiles(kRepo, "main",
                              {{".github/corvane.yaml",
                                "mode: guarded\n"
                                "allowed_paths: [\"*\", \"*/*\", \"*/*/*\", \"*/*/*/*\"]\n"
                                "blocked_paths: [\"README.md\", \".github/*\", "
                                "\".github/workflows/*\"]\n"}});
  }

  // The entries a refused change ran through, unchanged on the branch.
  void ExpectEntriesKept(const std::string& branch) const {
    // A missing branch becomes an empty commit id here, where dereferencing the empty optional
    // would be undefined.
    const std::string at = fake_.BranchHead(kRepo, branch).value_or("");
    // README.md is compared by content as well as by mode, since a file rewritten in place would
    // keep its mode.
    EXPECT_EQ(fake_.FileAt(kRepo, at, "README.md"), "hello\n");
    EXPECT_EQ(fake_.EntryModeAt(kRepo, at, "README.md"), "100644");
    EXPECT_EQ(fake_.EntryModeAt(kRepo, at, "lnk"), "120000");
    EXPECT_EQ(fake_.EntryModeAt(kRepo, at, ".github/corvane.yaml"), "100644");
    EXPECT_EQ(fake_.EntryModeAt(kRepo, at, ".github/workflows/ci.yml"), "100644");
  }

  // Builds the expected refusal. kind appears twice: for lnk/x with prefix lnk the text says "a
  // symlink (mode 120000)" and ends with "does not replace a symlink with a directory". at is
  // empty for a write on the base; a follow-up passes the words naming the parent head, which go
  // before the semicolon.
  static std::string Reason(std::string_view path, std::string_view prefix, std::string_view kind,
                            std::string_view mode, std::string_view at = "") {
    return "path " + gocompat::Quote(path) + " runs through " + gocompat::Quote(prefix) + ", a " + std::string(kind) +
           " (mode " + std::string(mode) + ")" + std::string(at) + "; the gateway does not replace a " +
           std::string(kind) + " with a directory";
  }
};

TEST_F(PathThroughEntryEndToEndTest, SingleWriteIsRefusedBeforeAnyWrite) {
  // The entries themselves are blocked by the policy.
  Answer direct = Submit(Write("README.md", "pwned\n"));
  // The counterpart to the cases below: README.md itself is a 403 from the policy, while
  // README.md/x gets past the policy and ends as a 409 from the read state.
  EXPECT_EQ(direct.status, 403) << direct.raw;
  EXPECT_EQ(direct.body.value("reject_stage", ""), "policy_scope");

  struct Case {
    std::string_view path, prefix, kind, mode;
  } cases[] = {
      {"README.md/x", "README.md", "file", "100644"},
      {".github/corvane.yaml/pwn", ".github/corvane.yaml", "file", "100644"},
      {".github/workflows/ci.yml/pwn", ".github/workflows/ci.yml", "file", "100644"},
      {"lnk/x", "lnk", "symlink", "120000"},
      {"docs/vendor/x.md", "docs/vendor", "submodule", "160000"},
  };
  // Covers a file at the root, files one and two directories down, a symlink and a submodule, so
  // the check has to look at each leading part of a path and not just the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake_.ClearCalls();
    Answer a = Submit(Write(c.path, "pwned\n"));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("decision", ""), "Conflict");
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    // The prefix in the reason is the entry that is in the way, not the first directory: for
    // docs/vendor/x.md it is docs/vendor.
    EXPECT_EQ(a.body.value("reason", ""), Reason(c.path, c.prefix, c.kind, c.mode));
    EXPECT_EQ(a.body.value("required_next_action", ""), "review_policy_rules");
    ExpectNoRepositoryWrite();
  }
  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), head_);
  EXPECT_TRUE(fake_.Pulls(kRepo).empty());
  // Looked at once after the loop, which is enough because an entry lost in any case would still
  // be missing now.
  ExpectEntriesKept("main");
}

TEST_F(PathThroughEntryEndToEndTest, WriteSetIsRefusedBeforeAnyWrite) {
  fake_.ClearCalls();
  // docs/ok.md could be written by itself; it shows that a valid change does not carry the set
  // through, and that it is not counted among the failures.
  Answer a = Submit(WriteSet({Change("README.md/x", "pwned\n", head_), Change("lnk/x", "pwned\n", head_),
                              Change("docs/ok.md", "fine\n", head_)}));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
  EXPECT_EQ(a.body.value("reason", ""), "read-state validation failed for 2 of 3 changes");
  EXPECT_EQ(a.body.value("required_next_action", ""), "review_policy_rules");
  const Json failed = a.body.value("failed_changes", Json::array());
  ASSERT_EQ(failed.size(), 2u) << a.raw;
  EXPECT_EQ(failed[0].value("file_path", ""), "README.md/x");
  EXPECT_EQ(failed[0].value("code", ""), "unsupported_file_mode");
  EXPECT_EQ(failed[0].value("message", ""), Reason("README.md/x", "README.md", "file", "100644"));
  EXPECT_EQ(failed[1].value("file_path", ""), "lnk/x");
  EXPECT_EQ(failed[1].value("code", ""), "unsupported_file_mode");
  // Each failed change carries the same text as a single write of that path would, so Reason
  // serves both roads.
  EXPECT_EQ(failed[1].value("message", ""), Reason("lnk/x", "lnk", "symlink", "120000"));
  ExpectNoRepositoryWrite();
  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), head_);
  EXPECT_TRUE(fake_.Pulls(kRepo).empty());
  ExpectEntriesKept("main");
}

TEST_F(PathThroughEntryEndToEndTest, FollowUpIsRefusedBeforeAnyWrite) {
  Answer parent = Submit(WriteSet({Change("docs/first.md", "first\n", head_)}));
  ASSERT_EQ(parent.status, 200) << parent.raw;
  const int64_t pr = parent.body.value("pull_request_number", int64_t{0});
  const std::string parent_head = parent.body.value("head_sha", "");
  const std::string branch = parent.body.value("created_branch", "");
  // This goes into Reason as the commit that was checked; the single write and the write set name
  // none.
  const std::string at = " at parent PR head " + gocompat::Quote(parent_head);

  struct Case {
    std::string_view path, prefix, kind, mode;
  } cases[] = {
      {"README.md/x", "README.md", "file", "100644"},
      {"lnk/x", "lnk", "symlink", "120000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake_.ClearCalls();
    // The nested path does not exist at parent_head, so Change sends it as a new file. The gateway
    // has to notice the entry above it by itself.
    Answer a = Submit(FollowUp(pr, parent_head, {Change(c.path, "pwned\n", parent_head)}));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    // A follow-up names the path twice: once in its own opening words and again in the reason that
    // follows the colon.
    EXPECT_EQ(a.body.value("reason", ""), "read-state validation failed for " + gocompat::Quote(c.path) + ": " +
                                              Reason(c.path, c.prefix, c.kind, c.mode, at));
    EXPECT_EQ(a.body.value("required_next_action", ""), "review_policy_rules");
    ExpectNoRepositoryWrite();
  }
  // The head is compared on the pull request's branch, because that is where a follow-up would
  // have added its commit. The entries are checked there for the same reason.
  EXPECT_EQ(fake_.BranchHead(kRepo, branch), parent_head);
  ExpectEntriesKept(branch);
}

// A sibling whose name begins with a blank sorts before the real entry in git's
// order: " corvane.yaml" is another directory than the file "corvane.yaml", and a
// path through the file is still refused. Made by the gateway's own pull request,
// the sibling does not open the way for a follow-up; on the base, it does not for a
// single write or a write set.
TEST_F(PathThroughEntryEndToEndTest, ABlankNamedSiblingDoesNotHideTheFileFromAFollowUp) {
  // A blank is 0x20 and 'c' is 0x63, so " corvane.yaml" comes before "corvane.yaml" in the same
  // directory. A lookup that took the neighbour for the entry, or gave up on meeting it, would
  // miss the file.
  const std::vector<Json> siblings = {Change(".github/ corvane.yaml/pwn", "pwn\n", head_),
                                      Change(".github/workflows/ ci.yml/pwn", "pwn\n", head_)};
  Answer parent = Submit(WriteSet(siblings));
  // The siblings must be admitted, since they are new directories that replace nothing. The test
  // needs them in the parent's tree.
  ASSERT_EQ(parent.status, 200) << parent.raw;
  const int64_t pr = parent.body.value("pull_request_number", int64_t{0});
  const std::string parent_head = parent.body.value("head_sha", "");
  const std::string branch = parent.body.value("created_branch", "");
  const std::string at = " at parent PR head " + gocompat::Quote(parent_head);
  for (const auto& [path, prefix] : {std::pair{".github/corvane.yaml/x", ".github/corvane.yaml"},
                                     std::pair{".github/workflows/ci.yml/x", ".github/workflows/ci.yml"}}) {
    SCOPED_TRACE(path);
    fake_.ClearCalls();
    // Read at parent_head, where the blank-named directory and the real file stand side by side.
    Answer a = Submit(FollowUp(pr, parent_head, {Change(path, "pwned\n", parent_head)}));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    EXPECT_EQ(a.body.value("reason", ""), "read-state validation failed for " + gocompat::Quote(path) + ": " +
                                              Reason(path, prefix, "file", "100644", at));
    ExpectNoRepositoryWrite();
  }
  EXPECT_EQ(fake_.BranchHead(kRepo, branch), parent_head);
  ExpectEntriesKept(branch);
}

TEST_F(PathThroughEntryEndToEndTest, ABlankNamedSiblingOnTheBaseDoesNotHideTheFile) {
  // Here the siblings are on main itself. head_ has to move with the commit, or the submissions
  // would be refused for drift and never reach the read state.
  head_ = fake_.CommitFiles(kRepo, "main",
                            {{".github/ corvane.yaml/pwn", "pwn\n"}, {".github/workflows/ ci.yml/pwn", "pwn\n"}});
  struct Case {
    std::string_view path, prefix;
  } cases[] = {
      {".github/corvane.yaml/x", ".github/corvane.yaml"},
      {".github/workflows/ci.yml/x", ".github/workflows/ci.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake_.ClearCalls();
    // The single write is checked against the base tree, so this covers a different lookup target
    // than the follow-up test above.
    Answer a = Submit(Write(c.path, "pwned\n"));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    EXPECT_EQ(a.body.value("reason", ""), Reason(c.path, c.prefix, "file", "100644"));
    ExpectNoRepositoryWrite();
  }
  fake_.ClearCalls();
  // Both changes run through a file, so both must be listed. They are built in the order of cases,
  // which lets the loop below match them by index.
  Answer a = Submit(WriteSet({Change(cases[0].path, "pwned\n", head_), Change(cases[1].path, "pwned\n", head_)}));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
  const Json failed = a.body.value("failed_changes", Json::array());
  ASSERT_EQ(failed.size(), 2u) << a.raw;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(failed[i].value("message", ""), Reason(cases[i].path, cases[i].prefix, "file", "100644"));
  }
  ExpectNoRepositoryWrite();
  // Covers the single writes and the set together: main is still at the commit that added the
  // siblings.
  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), head_);
  EXPECT_TRUE(fake_.Pulls(kRepo).empty());
  ExpectEntriesKept("main");
}

}  // namespace
}  // namespace gw::gateway::file_modes_end_to_end_test

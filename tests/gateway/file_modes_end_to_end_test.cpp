// The mode of what a change overwrites, on the three roads (single write, write
// set, follow-up) through the whole gateway against the fake GitHub: an executable
// keeps its bit, a regular or new file stays 100644, and a symlink or a submodule
// is refused before anything is written to the repository.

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

constexpr std::string_view kScript = "docs/run.sh";
constexpr std::string_view kLink = "docs/link.md";
constexpr std::string_view kModule = "docs/vendor";
constexpr std::string_view kGuide = "docs/guide.md";  // a regular file of the fixture

class FileModesEndToEndTest : public e2e::EndToEndTest {
 protected:
  FileModesEndToEndTest() { extra_env_["ENABLE_WRITE_SET_MATERIALIZATION"] = "true"; }

  void SetUp() override {
    e2e::EndToEndTest::SetUp();
    fake_.CommitEntry(kRepo, "main", kScript, "100755", "#!/bin/sh\necho one\n");
    fake_.CommitEntry(kRepo, "main", kLink, "120000", "guide.md");
    head_ = fake_.CommitEntry(kRepo, "main", kModule, "160000", std::string(40, 'a'));
    ASSERT_EQ(fake_.EntryModeAt(kRepo, head_, kScript), "100755");
  }

  // A change of path as the agent read it at commit `at`: "present" with the blob
  // read there, or "absent" for a new file.
  Json Change(std::string_view path, std::string_view payload, const std::string& at) const {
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

  Json Write(std::string_view path, std::string_view payload) const {
    Json c = Change(path, payload, head_);
    Json intent = Intent(std::string(path), std::string(payload));
    intent["source_state"] = c["source_state"];
    if (c.contains("read_blob_sha")) intent["read_blob_sha"] = c["read_blob_sha"];
    return intent;
  }

  Json WriteSet(const std::vector<Json>& changes) const {
    return Json{{"operation", "write_set"}, {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},  {"snapshot_hash", head_},
                {"changes", changes},       {"agent_message", "modes"}};
  }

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
    EXPECT_EQ(Writes(), 0u);
    for (const auto& call : fake_.Calls()) {
      if (call.method == "GET") continue;
      EXPECT_TRUE(call.route == fakes::Route::CreateInstallationToken || call.route == fakes::Route::CreateCheckRun)
          << call.method << " " << call.path;
    }
  }

  void ExpectModes(const std::string& commit, const std::vector<std::pair<std::string_view, std::string>>& want) const {
    for (const auto& [path, mode] : want) EXPECT_EQ(fake_.EntryModeAt(kRepo, commit, path), mode) << path;
  }
};

TEST_F(FileModesEndToEndTest, SingleWriteKeepsAnExecutableAndWritesOtherFilesAsRegular) {
  struct Case {
    std::string_view path;
    std::string mode;
  } cases[] = {{kScript, "100755"}, {kGuide, "100644"}, {"docs/new.md", "100644"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Submit(Write(c.path, "#!/bin/sh\necho two\n"));
    ASSERT_EQ(a.status, 200) << a.raw;
    const std::string head = a.body.value("head_sha", "");
    EXPECT_EQ(fake_.FileAt(kRepo, head, c.path), "#!/bin/sh\necho two\n");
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
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("decision", ""), "Conflict");
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    EXPECT_EQ(a.body.value("reason", ""), c.reason);
    EXPECT_EQ(a.body.value("required_next_action", ""), "review_policy_rules");
    ExpectNoRepositoryWrite();
  }
}

TEST_F(FileModesEndToEndTest, WriteSetKeepsModesAndRefusesASymlinkOrSubmoduleChange) {
  Answer a = Submit(WriteSet({Change(kScript, "#!/bin/sh\necho set\n", head_), Change(kGuide, "set\n", head_),
                              Change("docs/added.md", "added\n", head_)}));
  ASSERT_EQ(a.status, 200) << a.raw;
  ExpectModes(a.body.value("head_sha", ""),
              {{kScript, "100755"}, {kGuide, "100644"}, {"docs/added.md", "100644"}, {kLink, "120000"}});

  fake_.ClearCalls();
  Answer refused = Submit(WriteSet(
      {Change(kLink, "text\n", head_), Change(kModule, "text\n", head_), Change("docs/other.md", "other\n", head_)}));
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.body.value("reject_stage", ""), "read_state_validation");
  EXPECT_EQ(refused.body.value("reason", ""), "read-state validation failed for 2 of 3 changes");
  EXPECT_EQ(refused.body.value("required_next_action", ""), "review_policy_rules");
  const Json failed = refused.body.value("failed_changes", Json::array());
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
  Answer parent = Submit(WriteSet({Change("docs/first.md", "first\n", head_)}));
  ASSERT_EQ(parent.status, 200) << parent.raw;
  const int64_t pr = parent.body.value("pull_request_number", int64_t{0});
  const std::string parent_head = parent.body.value("head_sha", "");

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
    Answer a = Submit(FollowUp(pr, parent_head, {Change(r.path, "text\n", parent_head)}));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("reject_stage", ""), "read_state_validation");
    EXPECT_EQ(a.body.value("reason", ""), r.reason);
    EXPECT_EQ(a.body.value("required_next_action", ""), "review_policy_rules");
    ExpectNoRepositoryWrite();
  }

  Answer a = Submit(FollowUp(pr, parent_head,
                             {Change(kScript, "#!/bin/sh\necho follow\n", parent_head),
                              Change("docs/first.md", "first again\n", parent_head)}));
  ASSERT_EQ(a.status, 200) << a.raw;
  ExpectModes(a.body.value("head_sha", ""), {{kScript, "100755"}, {"docs/first.md", "100644"}, {kLink, "120000"}});
}

}  // namespace
}  // namespace gw::gateway::file_modes_end_to_end_test

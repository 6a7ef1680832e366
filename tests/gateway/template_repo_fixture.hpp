#pragma once
// The whole gateway (as in end_to_end_fixture.hpp) in front of a fake GitHub
// whose repository is the shipped test-repository template, as an operator
// makes it: the template's files on `main`, then one more commit, with a
// runner key for the repository and `main`. The user documents and the demo
// scripts are read from the source tree.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "end_to_end_fixture.hpp"

namespace gw::gateway::e2e {

inline constexpr std::string_view kTemplateRepo = "acme/velmora-test";

inline std::filesystem::path SourcePath(const std::string& relative) {
  return std::filesystem::path(GATEWAY_SOURCE_DIR) / relative;
}

inline std::string ReadSourceFile(const std::string& relative) {
  std::ifstream f(SourcePath(relative), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every file under docs/public/test-repo-template/, by repository path.
inline fakes::FakeGitHub::Files TemplateFiles() {
  fakes::FakeGitHub::Files files;
  const auto root = SourcePath("docs/public/test-repo-template");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    files[std::filesystem::relative(entry.path(), root).generic_string()] = s.str();
  }
  return files;
}

class TemplateRepoTest : public EndToEndTest {
 protected:
  void SetUp() override {
    extra_env_.emplace("CORVANE_ALLOWED_REPOS", std::string(kTemplateRepo));  // a test may set its own
    fake_.Install(kTemplateRepo);
    auto files = TemplateFiles();
    ASSERT_TRUE(files.count(".github/corvane.yaml")) << "the template has no policy file";
    seed_ = fake_.SeedBranch(kTemplateRepo, "main", files, "Velmora test repository");
    head_ = fake_.CommitFiles(kTemplateRepo, "main", {{"CHANGELOG.md", std::string("Started.\n")}}, "Changelog");

    // The App as the dashboard's setup leaves it in the data directory, so that
    // start-up, health and the dashboard's readiness all see it.
    testing::WriteFileText(tmp_ / "data/github-app-config.json",
                           "{\"app_id\": " + std::to_string(fake_.AppID()) + ", \"source\": \"manifest\"}\n", 0600);
    testing::WriteFileText(tmp_ / "data/github-app.pem", fakes::SharedTestKeys().private_pkcs1_pem, 0600);
    preset_app_ = false;
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    auto token = CreateScopedSubmitAPIKey(ctx_, ApiKeyStateStoreFor(server_->store).get(),
                                          server_->authorizer->Pepper(), kTemplateRepo, {"main"}, "docs");
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
    ASSERT_TRUE(server_->authorizer->Reload(ctx_));
  }

  // The first commit of main (the template alone); head_ is the one after it.
  std::string seed_;
};

}  // namespace gw::gateway::e2e

#pragma once
// The whole gateway (as in end_to_end_fixture.hpp) in front of a fake GitHub
// whose repository is the shipped test-repository template, as an operator
// makes it: the template's files on `main`, then one more commit, with a
// runner key for the repository and `main`. The user documents and the demo
// scripts are read from the source tree.

#include <filesystem>
#include <string>

#include "end_to_end_fixture.hpp"

namespace gw::gateway::e2e {

inline constexpr std::string_view kTemplateRepo = "acme/velmora-test";

std::filesystem::path SourcePath(const std::string& relative);
std::string ReadSourceFile(const std::string& relative);
// Every file under docs/public/test-repo-template/, by repository path.
fakes::FakeGitHub::Files TemplateFiles();

class TemplateRepoTest : public EndToEndTest {
 protected:
  void SetUp() override;

  // The first commit of main (the template alone); head_ is the one after it.
  std::string seed_;
};

}  // namespace gw::gateway::e2e

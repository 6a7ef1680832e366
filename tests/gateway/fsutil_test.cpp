// The command's file helpers: a path holding a NUL is refused, never cut short.

#include "gateway/internal/fsutil.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gateway_fixtures.hpp"

namespace gw::gateway::fsutil {
namespace {

using gw::gateway::testing::ReadFileText;
using gw::gateway::testing::TempDir;
using gw::gateway::testing::WriteFileText;

// Keeps only the success or the error of a Result, so that Stat and ReadFile, which return values,
// fit the table's one Status() signature.
template <typename T>
Status Discard(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

TEST(FsUtil, PathsHoldingANulAreRefused) {
  TempDir tmp;
  // What each call would reach if the path were cut at the NUL.
  WriteFileText(tmp / "secret", "pepper");
  // The length is spelled out because a string built from the bare literal would end at the NUL.
  // Six bytes of "secret", the NUL and three of ".md" make 10.
  const std::string nul_file = tmp / std::string("secret\0.md", 10);
  const std::string nul_dir = tmp / std::string("made\0/sub", 9);

  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string op;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"stat", [&] { return Discard(Stat(nul_file)); }, "stat", nul_file},
      {"read", [&] { return Discard(ReadFile(nul_file)); }, "open", nul_file},
      {"write", [&] { return WriteFile(nul_file, "overwritten", 0600); }, "open", nul_file},
      {"mkdir", [&] { return MkdirAll(nul_dir, 0700); }, "mkdir", nul_dir},
  };
  // Each refusal must carry the operation, the whole path with its NUL and EINVAL, both in the
  // text and in the typed node.
  for (const auto& c : cases) {
    Status st = c.call();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.op + " " + c.path + ": invalid argument") << c.name;
    const auto* node = st.error().As<PathErrorNode>();
    ASSERT_NE(node, nullptr) << c.name;
    EXPECT_EQ(node->Err(), EINVAL) << c.name;
  }
  // An error alone would not show that nothing happened, so the neighbours a cut path would have
  // reached are checked too.
  EXPECT_EQ(ReadFileText(tmp / "secret"), "pepper");
  EXPECT_FALSE(std::filesystem::exists(tmp / "made"));
}

}  // namespace
}  // namespace gw::gateway::fsutil

// The repository names a runner key may be stored for: GitHub's owner and
// name characters on top of the owner/repo form.

#include "core/repo_name.hpp"

#include <gtest/gtest.h>

namespace gw::core {
namespace {

// The two rules are the shared endings of the error texts; the cases below put the quoted owner or
// name in front of them.
constexpr std::string_view kOwnerRule =
    "must be 1 to 39 letters, digits or single hyphens, not starting or ending with a hyphen";
constexpr std::string_view kNameRule = R"(must be 1 to 100 letters, digits, ".", "-" or "_", and not "." or "..")";

TEST(GitHubRepoName, Table) {
  // These are the longest owner and name accepted. The cases add one character to each, making 40
  // and 101, to test the other side of both limits.
  const std::string owner39(39, 'a');
  const std::string name100(100, 'b');
  struct Case {
    std::string in;
    std::string want;  // the normalized name, or the whole error text
    bool ok;
  };
  // Blanks are trimmed at the ends and around the slash, and letters become lower case: "
  // Acme-Corp / My_Repo.js  " gives acme-corp/my_repo.js. Control characters have their own error,
  // which wins over the owner and name rules, as the tab inside the owner "ac\tme" shows. Only the
  // names "." and ".." are refused for their dots, so "..." passes. The literal with \xc3\xa4 is
  // split because the c that follows is a hex digit and would otherwise be read as part of the
  // escape.
  const std::vector<Case> cases = {
      {"acme/widgets", "acme/widgets", true},
      {"  Acme-Corp / My_Repo.js  ", "acme-corp/my_repo.js", true},
      {"a/b", "a/b", true},
      {"0/.github", "0/.github", true},
      {"a/...", "a/...", true},
      {owner39 + "/" + name100, owner39 + "/" + name100, true},
      // The owner/repo form keeps its own text.
      {"acme", "invalid intent: target repo must use owner/repo format", false},
      {"a/b/c", "invalid intent: target repo must use owner/repo format", false},
      // A line break or any other control character, wherever it is.
      {"acme/widgets\r\nX: y", "repository must not contain control characters", false},
      {"ac\tme/widgets", "repository must not contain control characters", false},
      {"acme/wid\x7fgets", "repository must not contain control characters", false},
      {"acme/wid\x01gets", "repository must not contain control characters", false},
      // The owner.
      {owner39 + "a/r", "repository owner \"" + owner39 + "a\" " + std::string(kOwnerRule), false},
      {"-acme/r", "repository owner \"-acme\" " + std::string(kOwnerRule), false},
      {"acme-/r", "repository owner \"acme-\" " + std::string(kOwnerRule), false},
      {"ac--me/r", "repository owner \"ac--me\" " + std::string(kOwnerRule), false},
      {"ac_me/r", "repository owner \"ac_me\" " + std::string(kOwnerRule), false},
      {"ac.me/r", "repository owner \"ac.me\" " + std::string(kOwnerRule), false},
      {"ac me/r", "repository owner \"ac me\" " + std::string(kOwnerRule), false},
      {"\xc3\xa4"
       "cme/r",
       "repository owner \"\xc3\xa4"
       "cme\" " +
           std::string(kOwnerRule),
       false},
      // The name.
      {"acme/" + name100 + "b", "repository name \"" + name100 + "b\" " + std::string(kNameRule), false},
      {"acme/.", "repository name \".\" " + std::string(kNameRule), false},
      {"acme/..", "repository name \"..\" " + std::string(kNameRule), false},
      {"acme/wid gets", "repository name \"wid gets\" " + std::string(kNameRule), false},
      {"acme/widgets?x", "repository name \"widgets?x\" " + std::string(kNameRule), false},
      {"acme/wid%67ets", "repository name \"wid%67ets\" " + std::string(kNameRule), false},
  };
  // The error is compared as a whole, so a case also shows which rule fired and that the message
  // quotes the rejected part alone, not the full repository name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeGitHubRepoName(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // If a bad name is accepted by mistake, the failure prints the normalized name it produced.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace gw::core

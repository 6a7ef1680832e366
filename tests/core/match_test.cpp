/*
 * Runs a table of glob patterns and names through MatchPattern and checks three outcomes: a match,
 * no match, and a malformed pattern. The last is an error rather than false, so a caller can tell
 * a broken pattern from a name that does not fit.
 */
#include "core/match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::core {
namespace {

// When bad is set, match is not read and stands as false.
struct MatchCase {
  std::string pattern;
  std::string name;
  bool match;
  bool bad;  // ErrBadPattern expected
};

TEST(MatchPattern, Table) {
  const std::vector<MatchCase> cases = {
      {"abc", "abc", true, false},
      {"", "", true, false},
      {"", "a", false, false},
      {"*", "", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"*x", "xxx", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"**/x", "a/b/x", false, false},
      {"*/*", "a/b", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"docs/*.md", "docs/readme.md", true, false},
      {"docs/*.md", "docs/sub/readme.md", false, false},
      {"docs/*.md", "docs/readme.mdx", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a???b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"a[^a][^a][^a]b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"[a-\xce\xb6]*", "\xce\xb1", true, false},
      {"*[a-\xce\xb6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      // Malformed patterns, also when the name already failed to match.
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"a\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"x*[", "abc", false, true},
      {"x*a\\", "abc", false, true},
      {"*x*[a-", "zzz", false, true},
      {"[\xff]", "a", false, true},
  };
  for (const auto& c : cases) {
    auto got = MatchPattern(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got.has_value()) << c.pattern << " ~ " << c.name;
      // The error is known by its identity as well as its text, and it must appear even where the
      // name had already failed: "x*[" is refused for "abc".
      EXPECT_TRUE(got.error().Is(ErrBadPattern())) << c.pattern;
      EXPECT_EQ(got.error().Message(), "syntax error in pattern");
    } else {
      // On a valid pattern a mismatch is an ordinary false, never an error.
      ASSERT_TRUE(got.has_value()) << c.pattern << " ~ " << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

}  // namespace
}  // namespace gw::core

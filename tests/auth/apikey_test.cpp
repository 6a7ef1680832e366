// Runner-key pieces that need no snapshot: token forms, the secret digest and the
// branch-list rules used when grants are stored.

#include "auth/apikey.hpp"
#include "auth/internal/authorize.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/validator.hpp"

namespace gw::auth {
namespace {

// The scheme matches in any letter case and blanks around the token are dropped, but the separator
// has to be a space: a tab after "Bearer" gives no token. Inner blanks stay, so "Bearer a b"
// yields "a b". A scheme with nothing but blanks behind it gives nullopt rather than an empty
// token.
TEST(BearerToken, Forms) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},        {"BEARER abc", "abc"},
      {"  Bearer   abc  ", "abc"}, {"Bearer a b", "a b"},        {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},   {"Bearer    ", std::nullopt}, {"Bearer\tabc", std::nullopt},
      {"Bearerabc", std::nullopt}, {"Basic abc", std::nullopt},  {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ExtractBearerToken(c.header), c.token) << "header: [" << c.header << "]";
  }
}

// The prefix is matched in exact case and at the very start. After it, the key id runs to the
// first underscore and is trimmed, while the secret is not: "cvn_live_ abc _s" splits into "abc"
// and "s". An id that is blank after trimming, or a secret with no characters, fails the parse.
TEST(ScopedToken, Forms) {
  struct Case {
    std::string token;
    bool ok;
    std::string key_id;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"cvn_live_0123456789abcdef_secret", true, "0123456789abcdef", "secret"},
      // The secret may hold underscores; the key id ends at the first one.
      {"cvn_live_abc_se_cr_et_", true, "abc", "se_cr_et_"},
      // The secret is taken exactly as received.
      {"cvn_live_abc_ sec ", true, "abc", " sec "},
      {"cvn_live_ abc _s", true, "abc", "s"},
      {"cvn_live__secret", false, "", ""},
      {"cvn_live_ _secret", false, "", ""},
      {"cvn_live_abc_", false, "", ""},
      {"cvn_live_abc", false, "", ""},
      {"cvn_live_", false, "", ""},
      {"CVN_LIVE_ABC_SECRET", false, "", ""},
      {"cvn_test_abc_secret", false, "", ""},
      {"xcvn_live_abc_secret", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = detail::ParseScopedToken(c.token);
    // This has to be an ASSERT, because the checks below dereference got whenever the case is
    // marked ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.token;
    if (c.ok) {
      EXPECT_EQ(got->key_id, c.key_id) << c.token;
      EXPECT_EQ(got->secret, c.secret) << c.token;
    }
  }
}

// The digest is keyed by the second argument, the pepper, and comes back as 64 lower-case hex
// digits. Stored digests depend on these exact values, so a change that breaks a vector here would
// also stop existing keys from matching.
TEST(SecretDigest, KnownVectors) {
  // Expected values computed independently with Python's hmac module.
  EXPECT_EQ(ComputeSecretDigest("The quick brown fox jumps over the lazy dog", "key"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(ComputeSecretDigest("secret_with_underscores", "pepper-1"),
            "e42f1e700d683a075a19a36c3ba1758664a8a1b76fbce96a0a714b0d46bf9822");
  EXPECT_EQ(ComputeSecretDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "pepper-1"),
            "31dd63e3b35957ac925f394bdac54a60e501ed80d2482273d93112445498d5b3");
  EXPECT_EQ(ComputeSecretDigest("", ""), "b61e1d8a828bf608cdb7d50a959acadc966dc1ba1240ca88c1ee28505991205e");
  // Back to an earlier pepper, then the same one twice: the key follows the pepper.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ComputeSecretDigest("The quick brown fox jumps over the lazy dog", "key"),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  }
}

TEST(SecretDigest, ConstantTimeEqual) {
  const std::string d = "e42f1e700d683a075a19a36c3ba1758664a8a1b76fbce96a0a714b0d46bf9822";
  std::string upper = d;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged, so only the letters a to f differ from d.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string last_differs = d;
  // The digest ends in 2, so this changes one digit at the very end; a comparison that stopped
  // early would miss it.
  last_differs.back() = '3';
  std::string first_differs = d;
  first_differs.front() = 'f';
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Letter case and surrounding white space do not count, but length does: 62 digits make 31 whole
  // bytes, and 63 leave half a byte over. Text that is not hex never matches, not even itself, so
  // a damaged stored digest cannot be met by presenting the same text.
  const std::vector<Case> cases = {
      {d, d, true},
      {d, upper, true},
      {"  " + d + "\n", d, true},
      {d, last_differs, false},
      {d, first_differs, false},
      {d, d.substr(0, 62), false},
      {d, d.substr(0, 63), false},
      {d, "zz" + d.substr(2), false},
      {"not hex", "not hex", false},
      {d, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeSecretDigestEqual(c.a, c.b), c.equal) << "[" << c.a << "] vs [" << c.b << "]";
  }
}

TEST(BranchMatcher, ExactNamesAndPatterns) {
  auto m = CompileBranchMatcher({"main", "release/*", " hotfix-? "});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  for (const char* allowed : {"main", "release/2", "release/x.y", "hotfix-1"}) {
    EXPECT_TRUE(m->Allows(allowed)) << allowed;
  }
  for (const char* refused : {"Main", "release/2/x", "hotfix-12", "feature/main", ""}) {
    EXPECT_FALSE(m->Allows(refused)) << refused;
  }
}

TEST(BranchMatcher, ClassesAndEmptyList) {
  auto m = CompileBranchMatcher({"team-[a-c]/*"});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(m->Allows("team-b/work"));
  EXPECT_FALSE(m->Allows("team-d/work"));

  // An empty list is valid in both the compiler and the validator, yet it grants no branch; it
  // does not mean "any branch".
  auto none = CompileBranchMatcher({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Allows("main"));
  EXPECT_TRUE(ValidateAllowedBranches({}).has_value());
}

TEST(BranchMatcher, CompileErrors) {
  struct Case {
    std::string entry;
    std::string message;
    bool invalid_intent;  // wraps the intent sentinel (exact names only)
  };
  // Entries without pattern characters go through the intent's own target_branch rules and wrap
  // its sentinel, while patterns have their own messages. Characters are judged as decoded code
  // points: the bytes C2 85 are reported as U+0085, and the invalid byte FF as U+FFFD. The quoted
  // pattern is the trimmed one, as " feature/[ " shows.
  const std::vector<Case> cases = {
      {"", "allowed branch pattern is empty", false},
      {"   ", "allowed branch pattern is empty", false},
      {"a..b", "invalid intent: target_branch must not contain '..'", true},
      {"/main", "invalid intent: target_branch must be relative", true},
      {"feature/[", "branch pattern \"feature/[\" is invalid: syntax error in pattern", false},
      {" feature/[ ", "branch pattern \"feature/[\" is invalid: syntax error in pattern", false},
      {"feature/a..*", "branch pattern must not contain '..'", false},
      {"/feature/*", "branch pattern must be relative", false},
      {"feature/*/", "branch pattern must be relative", false},
      {"a@{*", "branch pattern must not contain '@{'", false},
      {"feat*.lock", "branch pattern must not end with .lock", false},
      {"a\t*", "branch pattern contains control character U+0009", false},
      {"a\xc2\x85*", "branch pattern contains control character U+0085", false},
      {"a b*", "branch pattern must not contain whitespace", false},
      {"a\xc2\xa0*", "branch pattern must not contain whitespace", false},
      {"a\\*", "branch pattern must not contain backslash", false},
      {"[^a]*", "branch pattern contains invalid character U+005E '^'", false},
      {"[!a]*", "branch pattern contains invalid character U+0021 '!'", false},
      {"caf\xc3\xa9*", "branch pattern contains invalid character U+00E9 '\xc3\xa9'", false},
      {"a\xff*", "branch pattern contains invalid character U+FFFD '\xef\xbf\xbd'", false},
  };
  for (const auto& c : cases) {
    // The valid "main" comes first, so an error proves that checking goes on past the first entry.
    auto status = ValidateAllowedBranches({"main", c.entry});
    ASSERT_FALSE(status.has_value()) << "entry [" << c.entry << "]";
    EXPECT_EQ(status.error().Message(), c.message) << "entry [" << c.entry << "]";
    EXPECT_EQ(status.error().Is(core::ErrInvalidIntent()), c.invalid_intent) << "entry [" << c.entry << "]";
  }
}

TEST(KeyTimes, RevokedAndExpiredAtTheInstant) {
  // One captured instant is passed to every check, which makes the exact boundary testable without
  // the clock moving in between.
  const Instant now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto ms = std::chrono::milliseconds(1);
  APIKeyRecord key;
  // A record with neither time set counts as neither revoked nor expired.
  EXPECT_FALSE(detail::IsRevoked(now, key));
  EXPECT_FALSE(detail::IsExpired(now, key));

  key.revoked_at = now;
  EXPECT_TRUE(detail::IsRevoked(now, key));
  // A revocation time in the future has no effect until it is reached.
  key.revoked_at = now + ms;
  EXPECT_FALSE(detail::IsRevoked(now, key));
  key.revoked_at = now - ms;
  EXPECT_TRUE(detail::IsRevoked(now, key));

  // The boundary is inclusive: a key is already expired at expires_at itself. revoked_at still
  // lies in the past here, which shows that IsExpired does not look at it.
  key.expires_at = now;
  EXPECT_TRUE(detail::IsExpired(now, key));
  key.expires_at = now + ms;
  EXPECT_FALSE(detail::IsExpired(now, key));
}

}  // namespace
}  // namespace gw::auth

/*
 * Checks the request-scoped values carried by a Context: the authenticated API key id and the
 * submit scope. Storing one derives a new context and leaves the parent as it was; input that is
 * blank or incomplete is ignored rather than stored, so it can't erase an earlier value. The tests
 * also cover how derived contexts share or drop cancellation, and how AllowsBranch matches a
 * branch against a scope's entries.
 */
#include "core/request_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::core {
namespace {

TEST(RequestContextKeyID, StoredTrimmedAndBlankIgnored) {
  Context base = Context::Background();
  EXPECT_FALSE(AuthenticatedAPIKeyIDFromContext(base).has_value());

  Context with = ContextWithAuthenticatedAPIKeyID(base, "  abc123 \n");
  ASSERT_TRUE(AuthenticatedAPIKeyIDFromContext(with).has_value());
  EXPECT_EQ(*AuthenticatedAPIKeyIDFromContext(with), "abc123");
  // The parent is never changed in place.
  EXPECT_FALSE(AuthenticatedAPIKeyIDFromContext(base).has_value());

  // A blank id doesn't clear the stored one: the derived context still answers abc123, whereas the
  // next step replaces it with a real id.
  Context blank = ContextWithAuthenticatedAPIKeyID(with, "   ");
  EXPECT_EQ(*AuthenticatedAPIKeyIDFromContext(blank), "abc123");

  Context replaced = ContextWithAuthenticatedAPIKeyID(with, "def");
  EXPECT_EQ(*AuthenticatedAPIKeyIDFromContext(replaced), "def");
}

// The parent is cancelled after the child was derived, so the child has to follow the parent's
// state rather than hold a copy from the time of derivation.
TEST(RequestContextKeyID, CancellationSurvivesDerivation) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Context with = ContextWithAuthenticatedAPIKeyID(ctx, "k");
  cancel();
  EXPECT_TRUE(with.Done());
  EXPECT_EQ(*AuthenticatedAPIKeyIDFromContext(with), "k");
}

TEST(RequestContextKeyID, WithoutCancelKeepsValuesDropsCancellationAndDeadline) {
  // The parent has both a deadline one hour ahead and a cancel function, so the detached context
  // has two things to drop while it keeps the key id.
  auto [parent, cancel] = Context::Background().WithTimeout(std::chrono::hours(1)).WithCancel();
  Context with = ContextWithAuthenticatedAPIKeyID(parent, "k");
  Context detached = with.WithoutCancel();
  cancel();
  EXPECT_TRUE(with.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*AuthenticatedAPIKeyIDFromContext(detached), "k");
  // A bound set below the detached context still applies.
  EXPECT_TRUE(detached.WithTimeout(std::chrono::seconds(-1)).Done());
  // Detaching cuts only the link upwards; a new cancel function below it works as usual.
  auto [child, cancel_child] = detached.WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(RequestContextScope, CleanedOnStore) {
  // The key id, repository and branch entries are trimmed, and entries that are blank after
  // trimming are dropped: four entries become two, in their original order.
  AuthenticatedSubmitScope scope{" key1 ", " owner/repo ", {" main ", "  ", "", "release/*"}};
  Context ctx = ContextWithAuthenticatedSubmitScope(Context::Background(), scope);
  auto got = AuthenticatedSubmitScopeFromContext(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key_id, "key1");
  EXPECT_EQ(got->target_repo, "owner/repo");
  EXPECT_EQ(got->allowed_branches, (std::vector<std::string>{"main", "release/*"}));
}

TEST(RequestContextScope, IncompleteScopeNotStored) {
  // Each case lacks one part: the first two have no usable branch entry, the third no key id and
  // the fourth no repository.
  const AuthenticatedSubmitScope cases[] = {
      {"key", "owner/repo", {" ", ""}},
      {"key", "owner/repo", {}},
      {" ", "owner/repo", {"main"}},
      {"key", "\t", {"main"}},
  };
  for (const auto& scope : cases) {
    Context ctx = ContextWithAuthenticatedSubmitScope(Context::Background(), scope);
    EXPECT_FALSE(AuthenticatedSubmitScopeFromContext(ctx).has_value());
  }
  // An incomplete scope leaves an earlier one in place.
  Context first = ContextWithAuthenticatedSubmitScope(Context::Background(), {"k", "o/r", {"main"}});
  Context second = ContextWithAuthenticatedSubmitScope(first, {"k", "o/r", {" "}});
  ASSERT_TRUE(AuthenticatedSubmitScopeFromContext(second).has_value());
  EXPECT_EQ(AuthenticatedSubmitScopeFromContext(second)->allowed_branches, std::vector<std::string>{"main"});
}

// The two values are stored separately, so setting one neither supplies nor removes the other.
TEST(RequestContextScope, KeyIDAndScopeAreIndependent) {
  Context ctx = ContextWithAuthenticatedAPIKeyID(Context::Background(), "k1");
  EXPECT_FALSE(AuthenticatedSubmitScopeFromContext(ctx).has_value());
  ctx = ContextWithAuthenticatedSubmitScope(ctx, {"k1", "o/r", {"main"}});
  EXPECT_EQ(*AuthenticatedAPIKeyIDFromContext(ctx), "k1");
  EXPECT_TRUE(AuthenticatedSubmitScopeFromContext(ctx).has_value());
}

TEST(AllowsBranch, EntriesAndPatterns) {
  struct Case {
    std::vector<std::string> entries;
    std::string branch;
    bool want;
  };
  const Case cases[] = {
      {{"release/*"}, "release/1.0", true},
      {{"release/*"}, "release/1/hotfix", false},
      {{"Main"}, "main", false},
      {{"main"}, "main", true},
      {{" main "}, "main", true},
      {{"feature/["}, "feature/[", false},
      {{"feature/["}, "feature/a", false},
      {{"feature/[", "main"}, "main", true},
      {{"feat-?"}, "feat-1", true},
      {{"feat-?"}, "feat-12", false},
      {{"feat-[0-9]"}, "feat-7", true},
      {{"*"}, "a/b", false},
      {{"*"}, "anything", true},
      {{"", "  "}, "main", false},
      {{}, "main", false},
      // The branch itself must be a valid target branch, whatever the entries say.
      {{"*"}, "", false},
      {{"*"}, "bad..name", false},
  };
  for (const auto& c : cases) {
    // The scope is built directly, without the cleaning done on storing, so AllowsBranch itself
    // has to trim " main " and ignore blank entries.
    AuthenticatedSubmitScope scope{"k", "o/r", c.entries};
    EXPECT_EQ(AllowsBranch(scope, c.branch), c.want)
        << "branch " << c.branch << " entries " << (c.entries.empty() ? "" : c.entries[0]);
  }
}

}  // namespace
}  // namespace gw::core

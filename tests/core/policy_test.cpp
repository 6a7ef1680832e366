/*
 * Checks the two stages a policy goes through: NormalizeAndValidatePolicy when it is loaded, then
 * Evaluate for the file path of an intent. Loading settles the mode and inspects allowed patterns
 * only in strict mode, so a malformed pattern can pass loading in guarded mode and show up later
 * as a Blocked decision. Error texts are compared in full, including how the offending value is
 * quoted. The last test fixes the JSON form of a policy.
 */
#include "core/policy.hpp"
#include "core/outcome_enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/match.hpp"

namespace gw::core {
namespace {

TEST(NormalizeExecutionMode, Values) {
  struct Case {
    std::string in;
    std::string want;  // empty: error expected
    std::string err;
  };
  // Blank input means guarded, and surrounding blanks are trimmed, but letter case is not folded.
  // The error quotes the input as given, before trimming and with escapes: a bogus mode followed
  // by a tab keeps its leading space and shows the tab as \t.
  const std::vector<Case> cases = {
      {"", "guarded", ""},
      {" \t\n", "guarded", ""},
      {"fast", "fast", ""},
      {" strict ", "strict", ""},
      {"guarded", "guarded", ""},
      {"Strict", "", "invalid execution mode \"Strict\""},
      {"FAST", "", "invalid execution mode \"FAST\""},
      {" bogus\t", "", "invalid execution mode \" bogus\\t\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeExecutionMode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Without strict mode the patterns are neither checked nor trimmed, so the unclosed brackets and
// the empty entry must come through untouched.
TEST(NormalizeAndValidatePolicy, KeepsEverythingButTheMode) {
  Policy p;
  p.allowed_paths = {" docs/*.md", "[bad"};
  p.blocked_paths = {"", "[also-bad"};
  p.source_ref = "ref";
  p.policy_hash = "hash";
  p.blob_sha = "blob";
  auto got = NormalizeAndValidatePolicy(p);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The expected value differs from the input only in mode, so comparing whole policies catches a
  // change to any other compared field.
  Policy want = p;
  want.mode = "guarded";
  EXPECT_EQ(*got, want);

  p.mode = "fast";
  ASSERT_TRUE(NormalizeAndValidatePolicy(p).has_value());

  p.mode = "Strict";
  auto bad = NormalizeAndValidatePolicy(p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid execution mode \"Strict\"");
}

TEST(NormalizeAndValidatePolicy, StrictAllowedPatterns) {
  struct Case {
    std::vector<std::string> allowed;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"src/*.go", "docs/**", "README.md", "a/b/c?.txt"}, ""},
      {{"docs/*.md", "  "}, "strict mode requires non-empty allowed_paths entries"},
      {{""}, "strict mode requires non-empty allowed_paths entries"},
      {{"src/*"}, "strict mode forbids broad allowed path pattern \"src/*\""},
      {{"src/*/"}, "strict mode forbids broad allowed path pattern \"src/*/\""},
      {{"*"}, "strict mode forbids broad allowed path pattern \"*\""},
      {{" src/*// "}, "strict mode forbids broad allowed path pattern \" src/*// \""},
      {{"[a-z"}, "invalid strict allowed path pattern \"[a-z\": syntax error in pattern"},
      {{" docs\\"}, "invalid strict allowed path pattern \" docs\\\\\": syntax error in pattern"},
      // The first failure in list order is the one reported.
      {{"ok.md", "[x", "*"}, "invalid strict allowed path pattern \"[x\": syntax error in pattern"},
  };
  for (const auto& c : cases) {
    Policy p;
    p.mode = " strict";
    p.allowed_paths = c.allowed;
    // This pattern has an unclosed bracket, so a strict check that also covered blocked patterns
    // would fail the accepted cases.
    p.blocked_paths = {"[blocked patterns are not checked"};
    auto got = NormalizeAndValidatePolicy(p);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->mode, "strict");
    } else {
      ASSERT_FALSE(got.has_value()) << c.err;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The mode stays empty and the policy skips NormalizeAndValidatePolicy, so Evaluate is tested on
// raw patterns, including ones strict loading would refuse.
EvidenceResult EvalPath(const std::string& path, std::vector<std::string> allowed, std::vector<std::string> blocked) {
  StructuredIntent intent;
  intent.file_path = path;
  Policy p;
  p.allowed_paths = std::move(allowed);
  p.blocked_paths = std::move(blocked);
  return Evaluate(intent, p);
}

TEST(Evaluate, Decisions) {
  struct Case {
    std::string path;
    std::vector<std::string> allowed, blocked;
    std::string decision, reason;
  };
  const std::vector<Case> cases = {
      {"docs/a.md", {}, {}, "Blocked", "path not in allowlist: \"docs/a.md\""},
      {"docs/a.md", {"docs/*"}, {}, "Admitted", ""},
      {"docs/sub/a.md", {"docs/*"}, {}, "Blocked", "path not in allowlist: \"docs/sub/a.md\""},
      {"README.md", {"*"}, {}, "Admitted", ""},
      {"src/main.go", {"*"}, {}, "Blocked", "path not in allowlist: \"src/main.go\""},
      {"docs/secret.md", {"docs/*"}, {"docs/secret.md"}, "Blocked", "situational access denied: \"docs/secret.md\""},
      {"docs/secret.md", {"docs/secret.md"}, {"docs/*"}, "Blocked", "situational access denied: \"docs/secret.md\""},
      {"a.md", {"*.md"}, {"   "}, "Blocked", "invalid repository policy: empty path pattern"},
      {"a.md", {"  *.md  "}, {" b.md "}, "Admitted", ""},
      {"b.md", {"*.md"}, {" b.md "}, "Blocked", "situational access denied: \"b.md\""},
      {"a.md",
       {"*.md"},
       {" [a-z"},
       "Blocked",
       "invalid repository policy path pattern \" [a-z\": syntax error in pattern"},
      // A bad allowed pattern blocks only what no earlier allowed pattern admitted.
      {"a.md", {"a.md", "[a-z"}, {}, "Admitted", ""},
      {"b.md",
       {"a.md", "[a-z", "b.md"},
       {},
       "Blocked",
       "invalid repository policy path pattern \"[a-z\": syntax error in pattern"},
      {"b.md", {"a.md", ""}, {}, "Blocked", "invalid repository policy: empty path pattern"},
      {"x\"y.md", {}, {}, "Blocked", "path not in allowlist: \"x\\\"y.md\""},
  };
  for (const auto& c : cases) {
    const EvidenceResult r = EvalPath(c.path, c.allowed, c.blocked);
    // Comparing whole results also proves that an admitted path carries no reject stage and no
    // reason.
    EvidenceResult want;
    want.decision = core::DecisionValue::FromText(c.decision);
    if (c.decision == "Blocked") {
      want.reject_stage = core::RejectStage::kPolicyScope;
      want.reason = c.reason;
    }
    EXPECT_EQ(r, want) << c.path << " -> " << r.reason;
  }
}

// Ties the two stages together: the policy loads in guarded mode despite the broken pattern, and
// the path is then blocked with the pattern error as the reason.
TEST(Evaluate, GuardedPolicyWithBadPatternLoadsThenBlocks) {
  Policy p;
  p.allowed_paths = {"[a-z"};
  auto loaded = NormalizeAndValidatePolicy(p);
  ASSERT_TRUE(loaded.has_value());
  StructuredIntent intent;
  intent.file_path = "a";
  const EvidenceResult r = Evaluate(intent, *loaded);
  EXPECT_EQ(r.decision, core::Decision::kBlocked);
  EXPECT_EQ(r.reason, "invalid repository policy path pattern \"[a-z\": syntax error in pattern");
}

TEST(Policy, JSONForm) {
  Policy p;
  json::Writer w;
  WriteJSON(w, p);
  // Empty lists are still written as [], while an empty mode, source_ref, policy_hash and blob_sha
  // leave out their keys.
  EXPECT_EQ(w.Str(), R"({"allowed_paths":[],"blocked_paths":[]})");
  p.mode = "strict";
  p.allowed_paths = {"a/*.md"};
  p.blocked_paths = {"a/<x>"};
  p.source_ref = "r";
  p.policy_hash = "h";
  p.blob_sha = "b";
  json::Writer w2;
  WriteJSON(w2, p);
  EXPECT_EQ(w2.Str(), R"({"mode":"strict","allowed_paths":["a/*.md"],"blocked_paths":["a/\u003cx\u003e"],)"
                      R"("source_ref":"r","policy_hash":"h","policy_blob_sha":"b"})");
}

}  // namespace
}  // namespace gw::core

/*
 * Checks the fingerprint built for a rejected follow-up attempt from the caller's key id and the
 * intent. Golden vectors pin the exact hashes, and the other tests show which inputs are refused
 * and which fields change the result. FollowUp supplies a valid intent that the tests copy and
 * alter one field at a time, so a difference in the fingerprint can be traced to that field.
 */
#include "core/rejected_attempt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/hash_vectors.hpp"
#include "core/idempotency.hpp"

namespace gw::core {
namespace {

TEST(RejectedAttemptFingerprint, MatchesGoldenVectors) {
  int checked = 0;
  for (const auto& v : testing::LoadHashVectors()) {
    SCOPED_TRACE(v.name);
    if (!v.expected.contains("caller_key_hash")) continue;
    const std::string want_caller = v.expected.at("caller_key_hash").get<std::string>();
    EXPECT_EQ(HashCallerKeyID(v.key_id), want_caller);
    auto got = BuildFollowUpRejectedAttemptFingerprint(v.key_id, v.intent);
    // A vector that has a caller key hash but no fingerprint stands for a key id that must be
    // refused.
    if (v.expected.contains("fingerprint")) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->fingerprint, v.expected.at("fingerprint").get<std::string>());
      EXPECT_EQ(got->caller_key_hash, want_caller);
      ++checked;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "authenticated api key id is required");
    }
  }
  // Vectors without a caller key hash are skipped, so this keeps the test from passing when hardly
  // any fingerprint was compared.
  EXPECT_GE(checked, 2);
}

// The changes are listed with b.txt before a.txt, so a builder that hashed them in the given order
// would fail the reordering check.
StructuredIntent FollowUp() {
  StructuredIntent i;
  i.target_repo = "octo/demo";
  i.operation = IntentOperation(Operation::kUpdateGatewayPRWriteSet);
  i.parent_pr_number = 9;
  i.expected_parent_head_commit = "fedcba9876543210fedcba9876543210fedcba98";
  i.changes = {{"b.txt", "present", "89abcdef0123456789abcdef0123456789abcdef", {"b"}}, {"a.txt", "absent", "", {"a"}}};
  return i;
}

TEST(HashCallerKeyID, TrimsAndBlankIsEmpty) {
  // A blank key id gives an empty string rather than the SHA-256 of empty input, so it can't be
  // mistaken for a real caller's hash.
  EXPECT_EQ(HashCallerKeyID(""), "");
  EXPECT_EQ(HashCallerKeyID(" \t "), "");
  EXPECT_EQ(HashCallerKeyID(" abc "), SHA256Hex("abc"));
}

TEST(RejectedAttemptFingerprint, Preconditions) {
  auto ws = FollowUp();
  ws.operation = IntentOperation(Operation::kWriteSet);
  auto wrong = BuildFollowUpRejectedAttemptFingerprint("key", ws);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "rejected-attempt fingerprint only supports \"update_gateway_pr_write_set\"");

  auto blank = BuildFollowUpRejectedAttemptFingerprint("  ", FollowUp());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "authenticated api key id is required");

  // The operation is compared after trimming and case folding, so this spelling counts as a
  // follow-up.
  auto folded = FollowUp();
  folded.operation = IntentOperation(" Update_Gateway_PR_Write_Set ");
  EXPECT_TRUE(BuildFollowUpRejectedAttemptFingerprint("key", folded).has_value());
}

TEST(RejectedAttemptFingerprint, WhatTakesPart) {
  const auto base = FollowUp();
  const auto fp = [](std::string_view key, const StructuredIntent& i) {
    return BuildFollowUpRejectedAttemptFingerprint(key, i)->fingerprint;
  };
  const std::string want = fp("key", base);

  // The agent's message takes no part: two attempts that differ only in their note share a
  // fingerprint.
  auto message = base;
  message.agent_message = "another note";
  EXPECT_EQ(fp("key", message), want);

  auto reordered = base;
  std::swap(reordered.changes[0], reordered.changes[1]);
  EXPECT_EQ(fp("key", reordered), want);
  EXPECT_EQ(fp(" key ", base), want);

  EXPECT_NE(fp("other-key", base), want);
  auto pr = base;
  pr.parent_pr_number = 10;
  EXPECT_NE(fp("key", pr), want);
  auto head = base;
  // An empty parent head is not refused; it simply gives another fingerprint.
  head.expected_parent_head_commit.clear();
  EXPECT_NE(fp("key", head), want);
  auto state = base;
  // Entry 1 is a.txt, whose state was absent.
  state.changes[1].source_state = "present";
  EXPECT_NE(fp("key", state), want);
  auto payload = base;
  payload.changes[0].payload = {"B"};
  EXPECT_NE(fp("key", payload), want);
}

}  // namespace
}  // namespace gw::core

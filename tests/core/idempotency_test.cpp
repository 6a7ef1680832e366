/*
 * Checks the hashes and keys derived from a StructuredIntent. Golden vectors fix the exact values;
 * the later tests copy a base intent, change some fields and compare hashes to show which inputs
 * count for which hash. The rest covers the rules for caller keys, the evidence ID cut from a key,
 * and the expiry time at the end of the clock's range. SingleWrite and WriteSet return a fresh
 * intent on each call, so no test affects another.
 */
#include "core/idempotency.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/hash_vectors.hpp"

namespace gw::core {
namespace {

using testing::LoadHashVectors;

// The other policy fields keep their defaults, so two policies made here differ in their hash
// alone.
Policy WithHash(std::string h) {
  Policy p;
  p.policy_hash = std::move(h);
  return p;
}

// The bytes of every canonical record are pinned by vectors built outside this code.
TEST(CanonicalHashes, MatchGoldenVectors) {
  const auto vectors = LoadHashVectors();
  // Without this floor, an empty or shortened fixture would let the loop below pass while checking
  // little or nothing.
  ASSERT_GE(vectors.size(), 10u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(ToJSON(v.intent), v.expected.at("intent_json").get<std::string>());
    EXPECT_EQ(PayloadHash(v.intent), v.expected.at("payload_hash").get<std::string>());
    EXPECT_EQ(RequestedEffectHash(v.intent), v.expected.at("requested_effect_hash").get<std::string>());
    EXPECT_EQ(WriteSetRequestedEffectHash(v.intent),
              v.expected.at("write_set_requested_effect_hash").get<std::string>());
    auto binding = ArtifactBindingHash(v.intent, WithHash(v.policy_hash));
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(*binding, v.expected.at("artifact_binding_hash").get<std::string>());
    auto ih = IntentHash(v.intent);
    ASSERT_TRUE(ih.has_value());
    EXPECT_EQ(*ih, v.expected.at("intent_hash").get<std::string>());
    // An empty caller key means "none given", and the key then equals the intent hash.
    auto key = BuildIdempotencyKey("", v.intent);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, *ih);
  }
}

TEST(SHA256Hex, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One NUL byte is not the same input as empty text; the explicit length keeps the literal from
  // collapsing to "".
  EXPECT_EQ(SHA256Hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(IntentHash, LargePayloadHashesItsCanonicalText) {
  // Hashed as written, in parts: the digest is still that of the whole text.
  StructuredIntent i;
  i.target_repo = "octo/demo";
  i.operation = IntentOperation(Operation::kWrite);
  std::string bytes(3 << 20, 'a');
  // Breaks up the run of 'a' with varied values, including NUL and bytes above 7F: at k = 4093
  // (0xFFD) the cast keeps the low byte, FD.
  for (size_t k = 0; k < bytes.size(); k += 4093) bytes[k] = static_cast<char>(k);
  i.payload = bytes;
  auto h = IntentHash(i);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, SHA256Hex(ToJSON(i)));

  Sha256 parts;
  // The empty update in the middle must leave the digest as it was.
  parts.Update("ab");
  parts.Update("");
  parts.Update("c");
  EXPECT_EQ(parts.HexDigest(), SHA256Hex("abc"));
}

// payload_hash matches the payload as built. A test that changes the payload must also clear or
// replace the hash, since PayloadHash returns a held value without looking at the bytes.
StructuredIntent SingleWrite() {
  StructuredIntent i;
  i.target_repo = "octo/demo";
  i.target_branch = "main";
  i.snapshot_hash = "0123456789abcdef0123456789abcdef01234567";
  i.file_path = "a.txt";
  i.operation = IntentOperation(Operation::kWrite);
  i.source_state = "present";
  i.read_blob_sha = "89abcdef0123456789abcdef0123456789abcdef";
  i.payload = {"content"};
  i.payload_hash = SHA256Hex("content");
  return i;
}

StructuredIntent WriteSet() {
  StructuredIntent i;
  i.target_repo = "octo/demo";
  i.target_branch = "main";
  i.snapshot_hash = "0123456789abcdef0123456789abcdef01234567";
  i.operation = IntentOperation(Operation::kWriteSet);
  // The entries are deliberately out of path order, b.txt before a.txt, so hashing them as
  // submitted would differ from hashing them sorted. The initialisers follow the field order:
  // path, source state, blob, payload.
  i.changes = {{"b.txt", "present", "89abcdef0123456789abcdef0123456789abcdef", {"b"}}, {"a.txt", "absent", "", {"a"}}};
  return i;
}

TEST(RequestedEffectHash, SingleWriteIgnoresSnapshotReadStateAndMessage) {
  const auto base = SingleWrite();
  const auto policy = WithHash("p");
  // Four fields change together, so the inequalities below show that at least one of them counts
  // for the binding and intent hashes, not which one.
  auto other = base;
  other.snapshot_hash = "fedcba9876543210fedcba9876543210fedcba98";
  other.source_state = "absent";
  other.read_blob_sha.clear();
  other.agent_message = "different";
  EXPECT_EQ(RequestedEffectHash(base), RequestedEffectHash(other));
  EXPECT_NE(*ArtifactBindingHash(base, policy), *ArtifactBindingHash(other, policy));
  EXPECT_NE(*IntentHash(base), *IntentHash(other));
  // The five texts are joined by NUL, so moving a byte across a boundary changes the hash.
  auto shifted = base;
  // Joined without a separator, both versions would read "octo/demomain".
  shifted.target_repo = "octo/demom";
  shifted.target_branch = "ain";
  EXPECT_NE(RequestedEffectHash(base), RequestedEffectHash(shifted));
  // Blanks around the fields are trimmed for this hash only.
  auto padded = base;
  padded.target_branch = " main ";
  EXPECT_EQ(RequestedEffectHash(base), RequestedEffectHash(padded));
  EXPECT_NE(*ArtifactBindingHash(base, policy), *ArtifactBindingHash(padded, policy));
}

TEST(RequestedEffectHash, WriteSetIgnoresOrderSnapshotAndReadState) {
  const auto base = WriteSet();
  const auto policy = WithHash("p");
  auto reordered = base;
  std::swap(reordered.changes[0], reordered.changes[1]);
  reordered.snapshot_hash = "fedcba9876543210fedcba9876543210fedcba98";
  reordered.changes[0].source_state = "absent";
  reordered.changes[0].read_blob_sha.clear();
  EXPECT_EQ(RequestedEffectHash(base), RequestedEffectHash(reordered));
  // For a write set the general function gives the same result as the dedicated one.
  EXPECT_EQ(RequestedEffectHash(base), WriteSetRequestedEffectHash(base));
  EXPECT_NE(*ArtifactBindingHash(base, policy), *ArtifactBindingHash(reordered, policy));
  // The same intent under another policy hash must give another binding.
  EXPECT_NE(*ArtifactBindingHash(base, policy), *ArtifactBindingHash(base, WithHash("q")));
  // Only the order of submission is irrelevant to the binding.
  auto swapped = base;
  std::swap(swapped.changes[0], swapped.changes[1]);
  EXPECT_EQ(*ArtifactBindingHash(base, policy), *ArtifactBindingHash(swapped, policy));
  // The payload hash is always computed from the bytes.
  auto changed = base;
  // changes[1] is a.txt, whose content goes from "a" to "A".
  changed.changes[1].payload = {"A"};
  EXPECT_NE(RequestedEffectHash(base), RequestedEffectHash(changed));
}

TEST(PayloadHash, HeldValueWinsOverBytes) {
  auto i = SingleWrite();
  EXPECT_EQ(PayloadHash(i), SHA256Hex("content"));
  // "HELD" is no digest at all, which shows that a held value is returned as it stands, unchecked.
  i.payload_hash = "HELD";
  EXPECT_EQ(PayloadHash(i), "HELD");
  // With neither a held hash nor bytes, the result is the digest of empty input.
  i.payload_hash.clear();
  i.payload = {};
  EXPECT_EQ(PayloadHash(i), SHA256Hex(""));
}

TEST(ValidateCallerIdempotencyKey, Rules) {
  const std::string too_long_msg = "idempotency key must be at most 128 bytes";
  const std::string char_msg = "idempotency key may contain only ASCII letters, digits, dot, underscore, and hyphen";
  struct Case {
    std::string key;
    std::string message;  // empty: valid
  };
  // The length limit is inclusive, 128 passing and 129 failing, and it is tested before the
  // characters: 128 letters plus a blank report the length. Blanks are refused rather than
  // trimmed. The limit counts bytes, and an empty key is accepted because it stands for no key.
  const Case cases[] = {
      {"", ""},
      {"abc", ""},
      {"A-z_0.9", ""},
      {std::string(128, 'k'), ""},
      {std::string(129, 'k'), too_long_msg},
      {std::string(128, 'k') + " ", too_long_msg},
      {"has blank", char_msg},
      {" lead", char_msg},
      {"a/b", char_msg},
      {"a:b", char_msg},
      {"caf\xc3\xa9", char_msg},
      {std::string("nul\0", 4), char_msg},
  };
  for (const auto& c : cases) {
    auto got = ValidateCallerIdempotencyKey(c.key);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.key;
    } else {
      ASSERT_FALSE(got.has_value()) << c.key;
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

TEST(BuildIdempotencyKey, CallerKeyOrIntentHash) {
  auto i = SingleWrite();
  // A valid caller key is returned unchanged and the intent plays no part in it.
  EXPECT_EQ(*BuildIdempotencyKey("retry-1", i), "retry-1");
  auto bad = BuildIdempotencyKey("no good", i);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "idempotency key may contain only ASCII letters, digits, dot, underscore, and hyphen");
  auto derived = BuildIdempotencyKey("", i);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->size(), 64u);
  // Without a caller key, the agent message alone makes a different key.
  auto other = i;
  other.agent_message = "note";
  EXPECT_NE(*BuildIdempotencyKey("", other), *derived);
  // An equal intent built separately gives the same key, so a repeated request can be matched to
  // the first.
  EXPECT_EQ(*BuildIdempotencyKey("", SingleWrite()), *derived);
}

TEST(EvidenceIDForKey, TrimsAndCuts) {
  const std::string derived = SHA256Hex("x");
  // A derived key has 64 hex digits, and its first 32 form the ID. Surrounding blanks are trimmed
  // before the cut, and shorter keys are used whole. Keys that share their first 32 characters
  // therefore share an ID, as the last case shows.
  EXPECT_EQ(EvidenceIDForKey(derived), derived.substr(0, 32));
  EXPECT_EQ(EvidenceIDForKey("abc"), "abc");
  EXPECT_EQ(EvidenceIDForKey("  abc \n"), "abc");
  EXPECT_EQ(EvidenceIDForKey(""), "");
  EXPECT_EQ(EvidenceIDForKey(std::string(32, 'a') + "b"), std::string(32, 'a'));
}

TEST(IdempotencyExpiry, SaturatesInsteadOfWrapping) {
  using std::chrono::nanoseconds;
  const UTCTime now(std::chrono::milliseconds(1'700'000'000'000));
  const nanoseconds room = UTCTime::max() - now;  // the largest lifetime that still fits
  // The cases sit one nanosecond below, at and above the largest lifetime that fits. In the last
  // one, 2,500,000 hours are 9.0e18 ns, under the signed 64-bit limit of about 9.22e18, but adding
  // the 1.7e18 of now exceeds it.
  struct Case {
    nanoseconds ttl;
    UTCTime want;
  } cases[] = {
      {std::chrono::hours(24), now + std::chrono::hours(24)},
      {room - nanoseconds(1), UTCTime::max() - nanoseconds(1)},
      {room, UTCTime::max()},
      {room + nanoseconds(1), UTCTime::max()},
      {nanoseconds::max(), UTCTime::max()},
      // 2,500,000 hours fits in a nanosecond count but not added to today.
      {std::chrono::hours(2'500'000), UTCTime::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdempotencyExpiry(now, c.ttl), c.want) << c.ttl.count();
    // A wrapped sum would land before now and make a new entry look already expired.
    EXPECT_GT(IdempotencyExpiry(now, c.ttl), now);
  }
}

}  // namespace
}  // namespace gw::core

#pragma once
// Canonical SHA-256 hashes that bind a decision to the exact effect asked for, and
// the idempotency key a single write is stored under. The canonical byte forms are
// part of the stored data's format: change nothing here without a migration.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/policy.hpp"
#include "core/types.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace gw::core {

inline constexpr size_t kMaxCallerIdempotencyKeyBytes = 128;

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);

// The same over bytes that arrive in parts: HexDigest() of the parts equals
// SHA256Hex of their concatenation. Once only; not for concurrent use.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  std::string HexDigest();

 private:
  evp_md_ctx_st* ctx_;
};

// The intent's payload_hash when set (as held), else SHA-256 of the payload.
std::string PayloadHash(const StructuredIntent& intent);

// Identifies this content at this path on this branch of this repository, whatever
// snapshot the agent read.
std::string RequestedEffectHash(const StructuredIntent& intent);
std::string WriteSetRequestedEffectHash(const StructuredIntent& intent);

// Additionally binds the snapshot, the read state of each path and the policy hash.
Result<std::string> ArtifactBindingHash(const StructuredIntent& intent, const Policy& policy);
Result<std::string> WriteSetArtifactBindingHash(const StructuredIntent& intent, const Policy& policy);

// Hash of the whole normalized intent in its JSON form, agent message included.
Result<std::string> IntentHash(const StructuredIntent& intent);

// The caller's key when given (after validation), else IntentHash(intent).
Result<IdempotencyKey> BuildIdempotencyKey(std::string_view caller_key, const StructuredIntent& intent);
// Empty is valid; at most 128 bytes of ASCII letters, digits, ".", "_" and "-".
Status ValidateCallerIdempotencyKey(std::string_view caller_key);

// When a record stored at `created` with lifetime `ttl` expires: created + ttl,
// saturated at the latest representable time instead of wrapping into the past
// (a wrapped expiry would make the record expired as soon as it is stored).
UTCTime IdempotencyExpiry(UTCTime created, std::chrono::nanoseconds ttl);

// The key trimmed and cut to its first 32 bytes: the evidence intent_id.
std::string EvidenceIDForKey(std::string_view key);

}  // namespace gw::core

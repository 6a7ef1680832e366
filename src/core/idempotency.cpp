/*
 * Derives SHA-256 hashes from a structured intent and builds idempotency keys from them. One hash
 * covers the requested effect, one binds the intent to its snapshot and policy, and one covers the
 * whole serialized intent. The first two branch on whether the intent is a write set. A caller's
 * key, once validated, is used instead of the intent hash. Field names, their order, trimming and
 * separators all enter the hashed bytes, so changing one of them changes the hash of the same
 * intent.
 */
#include "core/idempotency.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <vector>

#include "core/gocompat.hpp"
#include "core/json.hpp"

namespace gw::core {
namespace {

using gocompat::TrimSpace;

// These version texts are hashed along with the data, so a new value separates new hashes from
// those made under the old one.
constexpr std::string_view kWriteSetEffectVersion = "write_set_effect_v1";
constexpr std::string_view kWriteSetArtifactBindingVersion = "write_set_artifact_binding_v1";
constexpr size_t kEvidenceIDBytes = 32;

// Spelled out as ASCII ranges, so the answer does not depend on the locale.
bool AllowedKeyByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

namespace {

// Fetched once: an implicit fetch per call costs more than hashing a small text.
// A fetched EVP_MD is immutable and safe to share between threads.
const EVP_MD* SHA256MD() {
  static EVP_MD* const kSHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Falls back to the built-in method if the fetch fails. The fetched one is kept for the life of
  // the process and never freed.
  return kSHA256 ? kSHA256 : EVP_sha256();
}

// Writes two digits per byte, leading zero included, so a 32-byte digest gives 64 characters.
std::string LowerHex(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(len) * 2, '0');
  char* p = out.data();
  for (unsigned int i = 0; i < len; ++i) {
    p[2 * i] = kHex[md[i] >> 4];
    p[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

}  // namespace

// SHA-256 cannot fail short of memory exhaustion.
std::string SHA256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, SHA256MD(), nullptr) != 1) throw std::bad_alloc();
  return LowerHex(md, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, SHA256MD(), nullptr) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here. EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Successive pieces hash like their concatenation, so where the text is split does not affect the
// digest.
void Sha256::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

// Finishes the context, so it is called once, after the last Update.
std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw std::bad_alloc();
  return LowerHex(md, len);
}

std::string PayloadHash(const StructuredIntent& intent) {
  // A hash already held by the intent is returned as it stands; the payload is hashed only when
  // that field is empty.
  if (!intent.payload_hash.empty()) return intent.payload_hash;
  return SHA256Hex(intent.payload.View());
}

namespace {

// Whether an intent's hashes take the write-set form; every other intent, and one
// whose operation names no kind, is hashed as a single write.
bool HashedAsWriteSet(const StructuredIntent& intent) { return IsWriteSet(intent); }

}  // namespace

std::string RequestedEffectHash(const StructuredIntent& intent) {
  if (HashedAsWriteSet(intent)) return WriteSetRequestedEffectHash(intent);
  // Needs a name of its own: the parts below are views, and one into a temporary string would
  // dangle.
  const std::string payload_hash = PayloadHash(intent);
  std::string joined;
  const std::string_view parts[] = {TrimSpace(intent.target_repo), TrimSpace(intent.target_branch),
                                    TrimSpace(intent.file_path), TrimSpace(intent.operation.Text()),
                                    TrimSpace(payload_hash)};
  for (size_t i = 0; i < std::size(parts); ++i) {
    // The NUL marks where each part ends. Without it "ab" with "c" and "a" with "bc" would join to
    // the same text.
    if (i > 0) joined.push_back('\0');
    joined.append(parts[i]);
  }
  return SHA256Hex(joined);
}

// Neither the snapshot nor the source states go in, so the same changes asked for against another
// snapshot hash alike. The order of NormalizedChangeRefs is part of the result.
std::string WriteSetRequestedEffectHash(const StructuredIntent& intent) {
  json::Writer w;
  w.BeginObject();
  w.Field("requested_effect_version", kWriteSetEffectVersion);
  w.Field("operation", ToText(Operation::kWriteSet));
  w.Field("target_repo", TrimSpace(intent.target_repo));
  w.Field("target_branch", TrimSpace(intent.target_branch));
  w.Key("changes").BeginArray();
  for (const StructuredIntentChange* cp : NormalizedChangeRefs(intent)) {
    const auto& c = *cp;
    w.BeginObject();
    w.Field("file_path", TrimSpace(c.file_path));
    w.Field("operation", ToText(Operation::kWrite));
    w.Field("payload_hash", SHA256Hex(c.payload.View()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return SHA256Hex(w.Str());
}

// Unlike the requested effect, this also covers the snapshot, the source state, the blob read and
// the policy, so a change in one of them gives another hash.
Result<std::string> ArtifactBindingHash(const StructuredIntent& intent, const Policy& policy) {
  if (HashedAsWriteSet(intent)) return WriteSetArtifactBindingHash(intent, policy);
  // These six fields go in as held: after parsing they never carry blanks.
  json::Writer w;
  w.BeginObject();
  w.Field("target_repo", intent.target_repo);
  w.Field("target_branch", intent.target_branch);
  w.Field("snapshot_hash", intent.snapshot_hash);
  w.Field("file_path", intent.file_path);
  w.Field("operation", intent.operation.Text());
  w.Field("source_state", intent.source_state);
  w.FieldOmitEmpty("read_blob_sha", TrimSpace(intent.read_blob_sha));
  w.Field("payload_hash", PayloadHash(intent));
  w.FieldOmitEmpty("policy_hash", policy.policy_hash);
  w.EndObject();
  return SHA256Hex(w.Str());
}

// The source state and the blob read belong to each change here, not to the intent as a whole, and
// each payload is hashed afresh.
Result<std::string> WriteSetArtifactBindingHash(const StructuredIntent& intent, const Policy& policy) {
  json::Writer w;
  w.BeginObject();
  w.Field("artifact_binding_version", kWriteSetArtifactBindingVersion);
  w.Field("operation", ToText(Operation::kWriteSet));
  w.Field("target_repo", TrimSpace(intent.target_repo));
  w.Field("target_branch", TrimSpace(intent.target_branch));
  w.Field("snapshot_hash", TrimSpace(intent.snapshot_hash));
  w.FieldOmitEmpty("policy_hash", TrimSpace(policy.policy_hash));
  w.Key("changes").BeginArray();
  for (const StructuredIntentChange* cp : NormalizedChangeRefs(intent)) {
    const auto& c = *cp;
    w.BeginObject();
    w.Field("file_path", TrimSpace(c.file_path));
    w.Field("payload_hash", SHA256Hex(c.payload.View()));
    w.Field("source_state", TrimSpace(c.source_state));
    w.FieldOmitEmpty("read_blob_sha", TrimSpace(c.read_blob_sha));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return SHA256Hex(w.Str());
}

Result<std::string> IntentHash(const StructuredIntent& intent) {
  // Hashed as it is written: the text holds the payload's Base64, and a whole
  // copy of it per hash would be several MiB for a large write.
  Sha256 sha;
  // The lambda refers to sha, which is declared first and therefore outlives the writer.
  json::Writer w([&](std::string_view part) { sha.Update(part); });
  WriteJSON(w, intent);
  // Must precede HexDigest, so that text still held by the writer reaches the hash.
  w.Flush();
  return sha.HexDigest();
}

Status ValidateCallerIdempotencyKey(std::string_view caller_key) {
  // Empty means that the caller gave no key, which is allowed; BuildIdempotencyKey then uses the
  // intent hash.
  if (caller_key.empty()) return {};
  if (caller_key.size() > kMaxCallerIdempotencyKeyBytes) {
    return Fail(Error::New(fmt::format("idempotency key must be at most {} bytes", kMaxCallerIdempotencyKeyBytes)));
  }
  for (char c : caller_key) {
    if (!AllowedKeyByte(static_cast<unsigned char>(c))) {
      return Fail(Error::New("idempotency key may contain only ASCII letters, digits, dot, underscore, and hyphen"));
    }
  }
  return {};
}

Result<IdempotencyKey> BuildIdempotencyKey(std::string_view caller_key, const StructuredIntent& intent) {
  // The caller's key is taken unchanged and the intent plays no part in it. It is not trimmed, so
  // a surrounding blank fails validation.
  if (!caller_key.empty()) {
    if (auto ok = ValidateCallerIdempotencyKey(caller_key); !ok) return Fail(ok.error());
    return IdempotencyKey(caller_key);
  }
  return IntentHash(intent);
}

std::string EvidenceIDForKey(std::string_view key) {
  std::string_view t = TrimSpace(key);
  // substr stops at the end of a shorter key, which is then kept whole. Of a 64-digit intent hash,
  // the first half remains.
  return std::string(t.substr(0, kEvidenceIDBytes));
}

UTCTime IdempotencyExpiry(UTCTime created, std::chrono::nanoseconds ttl) {
  if (ttl <= std::chrono::nanoseconds::zero()) return created;
  // Compares against the maximum less the lifetime, because adding first could overflow. The
  // lifetime is positive here, so the subtraction stays in range.
  if (created > UTCTime::max() - ttl) return UTCTime::max();
  return created + ttl;
}

}  // namespace gw::core

/*
 * Decides from a bearer token and a JSON body whether a submission may enter. NewAuthorizer loads
 * keys, repositories and grants into one snapshot and compiles each grant's branch list while
 * doing so. AuthorizeSnapshot then authenticates the header, reads the scope from the body, and
 * checks repository, grant and branch in that order, stopping at the first refusal. The snapshot
 * is handed out as const, so calls share it without a lock, while the HMAC context used to digest
 * secrets is kept per thread.
 */
#include "auth/apikey.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fmt/core.h>

#include "auth/internal/authorize.hpp"
#include "core/errors_shared.hpp"
#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "core/match.hpp"
#include "core/operation.hpp"
#include "core/outcome_enums.hpp"
#include "core/validator.hpp"

namespace gw::auth {

namespace {

using gocompat::TrimSpace;

// Whether the body's branch is part of its scope. The operation is matched exactly
// (after trimming): a follow-up in another letter case is judged with a branch.
// Follow-ups name no branch; the service checks theirs against the scope later.
bool ScopeHasBranch(std::string_view trimmed_operation) {
  const std::optional<core::Operation> op = core::OperationFromText(trimmed_operation);
  // Unrecognised text counts as branch-scoped, so it still needs a target_branch that the grant
  // allows and cannot skip the branch check.
  if (!op) return true;
  switch (*op) {
    case core::Operation::kWrite:
    case core::Operation::kWriteSet:
      return true;
    case core::Operation::kUpdateGatewayPRWriteSet:
      return false;
  }
  return true;
}

// One text for every unreadable scope, from malformed JSON to an invalid repository or branch
// name, so the reason does not tell which it was.
constexpr std::string_view kScopeUnreadable = "authorization scope could not be checked";

// Leaves authorized false and both key_id and submit_scope empty. scope_read is added later by
// AuthorizeSnapshot, once there are fields to report.
AuthorizationResult Refuse(int status, core::Decision decision, core::RejectStage stage, std::string_view reason) {
  AuthorizationResult r;
  r.http_status = status;
  r.refusal = Refusal{decision, stage, std::string(reason)};
  return r;
}

// Every authentication failure looks the same to the caller.
AuthorizationResult Unauthorized() {
  return Refuse(401, core::Decision::kBlocked, core::RejectStage::kEmpty, "unauthorized");
}
AuthorizationResult ScopeUnreadable() {
  return Refuse(400, core::Decision::kBlocked, core::RejectStage::kCoreValidation, kScopeUnreadable);
}
// Covers an unknown repository, a missing grant, a grant without can_submit_intent and a branch
// outside the grant, all with the same answer.
AuthorizationResult RepoNotAllowed() {
  return Refuse(403, core::Decision::kBlocked, core::RejectStage::kRepoAllowlist, core::ErrRepoNotAllowed().Message());
}

// The system clock's own tick may be coarser than nanoseconds, so the cast brings it to the type
// that the stored instants are compared in.
Instant Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Returns -1 for anything but a hex digit; the caller must test for that before combining two
// values into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each pair of digits into one byte, high half first: "4a6F" gives 0x4a and 0x6f. The
// odd-length test also keeps s[i + 1] within range. Empty input decodes to an empty string, which
// is not a failure.
std::optional<std::string> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexValue(s[i]);
    int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

// Decides whether an entry is a pattern or an exact name. A lone ']' does not count, so such an
// entry is validated as a branch name.
bool HasWildcard(std::string_view entry) { return entry.find_first_of("*?[") != std::string_view::npos; }

// An ASCII allow-list. Neither '^' nor '!' is on it, so a negated class such as "[^a]" or "[!a]"
// cannot appear in a grant.
bool AllowedPatternChar(char32_t r) {
  if (r >= 'a' && r <= 'z') return true;
  if (r >= 'A' && r <= 'Z') return true;
  if (r >= '0' && r <= '9') return true;
  switch (r) {
    case '-':
    case '.':
    case '/':
    case '_':
    case '*':
    case '?':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

// Accepts just the four white space characters of JSON, and also an empty rest, which is the usual
// case of a body ending with its value.
bool OnlyJSONWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

namespace {

// One HMAC-SHA256 context per thread, keyed with the last pepper it saw. Setting
// the key up (and fetching the algorithm) costs several times the digest of a
// short secret; re-initialising with a null key keeps the key.
class PepperedMac {
 public:
  PepperedMac() = default;
  // The object owns ctx_ as a raw pointer, so a copy would free the same context twice.
  PepperedMac(const PepperedMac&) = delete;
  PepperedMac& operator=(const PepperedMac&) = delete;
  ~PepperedMac() {
    // OpenSSL accepts null here, so an object that never computed anything is destroyed the same
    // way. The pepper is wiped before the string gives its memory back.
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(pepper_.data(), pepper_.size());
  }

  // Writes the MAC of data to out; false when OpenSSL fails.
  bool Compute(std::string_view pepper, std::string_view data, unsigned char* out, size_t* out_len) {
    // An empty string_view may hold a null pointer, so a real address is passed along with the
    // length 0.
    static constexpr unsigned char kEmpty = 0;
    const unsigned char* bytes = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
    // Full key setup is needed for the first call, after a failed call, or when the pepper differs
    // from the last one. Otherwise the null-key init below restarts the MAC with the key already
    // in place.
    if (ctx_ == nullptr || !keyed_ || pepper != pepper_) {
      if (!Key(pepper)) return false;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {
      // Marks the context as unkeyed so that the next call goes through Key again and does not
      // build on a half-finished state.
      keyed_ = false;
      return false;
    }
    // The size given to EVP_MAC_final is EVP_MAX_MD_SIZE, so the caller's buffer must hold at
    // least that many bytes.
    if (EVP_MAC_update(ctx_, bytes, data.size()) != 1 || EVP_MAC_final(ctx_, out, out_len, EVP_MAX_MD_SIZE) != 1) {
      keyed_ = false;
      return false;
    }
    return true;
  }

 private:
  bool Key(std::string_view pepper) {
    // Cleared first so that every early return below leaves the context marked as unkeyed. pepper_
    // changes only after the init succeeds and therefore names the key that the context really
    // holds.
    keyed_ = false;
    if (ctx_ == nullptr) {
      // Fetched on first use and shared by all threads; the language guarantees that a
      // function-local static is initialised once.
      static EVP_MAC* const kHMAC = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (kHMAC == nullptr) return false;
      ctx_ = EVP_MAC_CTX_new(kHMAC);
      if (ctx_ == nullptr) return false;
    }
    // A writable array because the OpenSSL parameter takes a non-const char pointer; the size 0
    // makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    // A non-null key pointer even for an empty pepper: a null key means "reuse".
    static constexpr unsigned char kEmpty = 0;
    const unsigned char* key = pepper.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(pepper.data());
    if (EVP_MAC_init(ctx_, key, pepper.size(), params) != 1) return false;
    // Wiped before the assignment, because assign may move to a new buffer or write a shorter
    // value and leave bytes of the old pepper behind.
    OPENSSL_cleanse(pepper_.data(), pepper_.size());
    pepper_.assign(pepper);
    keyed_ = true;
    return true;
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  std::string pepper_;
  // True only while ctx_ is keyed with pepper_; Compute relies on this to skip the key setup.
  bool keyed_ = false;
};

}  // namespace

std::string ComputeSecretDigest(std::string_view secret, std::string_view pepper) {
  // One state per thread needs no lock, and repeated calls under the same pepper reuse the key.
  thread_local PepperedMac mac_state;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  // A failed MAC gives an empty string and not an error. AuthenticatedKey compares it with a
  // stored digest that is not blank, so the lengths differ and the key is refused.
  if (!mac_state.Compute(pepper, secret, mac, &mac_len)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac_len * 2);
  // Writes the high half of each byte first, so 0xa7 becomes "a7".
  for (size_t i = 0; i < mac_len; ++i) {
    out.push_back(kDigits[mac[i] >> 4]);
    out.push_back(kDigits[mac[i] & 0x0f]);
  }
  return out;
}

bool ConstantTimeSecretDigestEqual(std::string_view a, std::string_view b) {
  auto da = DecodeHex(TrimSpace(a));
  auto db = DecodeHex(TrimSpace(b));
  if (!da || !db || da->size() != db->size()) return false;
  // Two blank inputs compare equal. The key check depends on NewAuthorizer refusing a blank
  // secret_digest, so keep that rule if either place changes.
  if (da->empty()) return true;
  return CRYPTO_memcmp(da->data(), db->data(), da->size()) == 0;
}

// ---- branch lists ----

gw::Status ValidateBranchPattern(std::string_view pattern) {
  // Checks the shape of the whole text first and then each character. Git does not allow "..",
  // "@{" or a ".lock" ending in ref names, so a pattern spelling them out is refused when the
  // grant is compiled.
  if (pattern.starts_with('/') || pattern.ends_with('/')) return Fail(Error::New("branch pattern must be relative"));
  if (pattern.find("..") != std::string_view::npos) return Fail(Error::New("branch pattern must not contain '..'"));
  if (pattern.find("@{") != std::string_view::npos) return Fail(Error::New("branch pattern must not contain '@{'"));
  if (pattern.ends_with(".lock")) return Fail(Error::New("branch pattern must not end with .lock"));
  std::string_view rest = pattern;
  while (!rest.empty()) {
    auto [r, width] = gocompat::DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(width));
    // The control, white space and backslash tests only give a clearer message; AllowedPatternChar
    // would refuse the same characters. Their order decides the wording, so a tab is reported as a
    // control character and not as white space.
    if (gocompat::IsControl(r)) {
      return Fail(Error::New(fmt::format("branch pattern contains control character {}", gocompat::FormatRuneU(r))));
    }
    if (gocompat::IsSpace(r)) return Fail(Error::New("branch pattern must not contain whitespace"));
    if (r == '\\') return Fail(Error::New("branch pattern must not contain backslash"));
    if (!AllowedPatternChar(r)) {
      return Fail(Error::New(fmt::format("branch pattern contains invalid character {}", gocompat::FormatRuneU(r))));
    }
  }
  return {};
}

gw::Result<BranchMatcher> CompileBranchMatcher(const std::vector<std::string>& entries) {
  BranchMatcher m;
  for (const auto& raw : entries) {
    std::string_view entry = TrimSpace(raw);
    if (entry.empty()) return Fail(Error::New("allowed branch pattern is empty"));
    if (!HasWildcard(entry)) {
      auto name = core::ValidateTargetBranch(entry);
      if (!name) return Fail(name.error());
      // Stores the name as ValidateTargetBranch returns it. AuthorizeSnapshot puts the requested
      // branch through the same function, which lets a plain lookup compare the two.
      m.exact_.insert(std::move(*name));
      continue;
    }
    if (auto ok = ValidateBranchPattern(entry); !ok) return Fail(ok.error());
    // The matcher reports a malformed pattern whatever the name, so probe with "".
    if (auto probe = core::MatchPattern(entry, ""); !probe) {
      return Fail(Error::Wrap(fmt::format("branch pattern {} is invalid", gocompat::Quote(entry)), probe.error()));
    }
    m.patterns_.emplace_back(entry);
  }
  return m;
}

gw::Status ValidateAllowedBranches(const std::vector<std::string>& entries) {
  auto m = CompileBranchMatcher(entries);
  if (!m) return Fail(m.error());
  return {};
}

bool BranchMatcher::Allows(std::string_view branch) const {
  // The set's transparent comparison finds a string_view without building a string. Exact names go
  // first, as a lookup is cheaper than trying each pattern.
  if (exact_.find(branch) != exact_.end()) return true;
  for (const auto& p : patterns_) {
    auto matched = core::MatchPattern(p, branch);
    // A matcher error counts as no match. Patterns were probed when compiled, so one is not
    // expected here, and it cannot grant access.
    if (matched && *matched) return true;
  }
  return false;
}

// ---- token and body pieces ----

namespace detail {

std::optional<std::string> ExtractBearerToken(std::string_view header) {
  std::string_view h = TrimSpace(header);
  // Seven is the length of "Bearer ". The header is already trimmed, so at this length or less
  // there is no room for a token.
  if (h.size() <= 7) return std::nullopt;
  // The scheme may be in any letter case and extra spaces may follow it: "bearer   abc" gives
  // "abc".
  if (!gocompat::EqualFold(h.substr(0, 7), "Bearer ")) return std::nullopt;
  std::string_view token = TrimSpace(h.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<ScopedToken> ParseScopedToken(std::string_view token) {
  if (!token.starts_with(kRunnerKeyPrefix)) return std::nullopt;
  std::string_view rest = token.substr(kRunnerKeyPrefix.size());
  // Splits at the first underscore after the prefix, so a key id cannot contain one but a secret
  // can: "k1_ab_c" gives key id "k1" and secret "ab_c". Only the key id is trimmed, since the
  // secret is digested exactly as sent.
  size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view key_id = TrimSpace(rest.substr(0, sep));
  std::string_view secret = rest.substr(sep + 1);
  if (key_id.empty() || secret.empty()) return std::nullopt;
  return ScopedToken{std::string(key_id), std::string(secret)};
}

// The key stops working at the instant itself.
bool IsRevoked(Instant now, const APIKeyRecord& key) { return key.revoked_at != Instant{} && !(now < key.revoked_at); }
// The zero instant has to be ruled out first; otherwise a key without an expiry would count as
// expired since 1970.
bool IsExpired(Instant now, const APIKeyRecord& key) { return key.expires_at != Instant{} && !(now < key.expires_at); }

// Looks at the keys of the outermost object only. Duplicates inside nested objects, and anything
// after the first JSON value, do not affect the result.
bool HasUniqueTopLevelKeys(std::string_view body) {
  auto parsed = json::ParseFirst(body);
  if (!parsed || parsed->value.kind != json::Kind::Object) return false;
  std::set<std::string_view> seen;
  for (const auto& m : parsed->value.members) {
    if (!seen.insert(m.key).second) return false;
  }
  return true;
}

std::optional<AuthorizationScope> ExtractAuthorizationScope(std::string_view body) {
  // Gives a scope only when the body can be read in one way; any doubt returns nullopt, which
  // AuthorizeSnapshot answers as an unreadable scope.
  auto parsed = json::ParseFirst(body);
  if (!parsed || parsed->value.kind != json::Kind::Object) return std::nullopt;
  const json::Value& object = parsed->value;
  // Keys must be unique by exact text.
  {
    std::set<std::string_view> seen;
    // Keys that differ only in letter case pass this test. The type check and the resolver below
    // deal with those.
    for (const auto& m : object.members) {
      if (!seen.insert(m.key).second) return std::nullopt;
    }
  }
  // Nothing but white space may follow the first value.
  if (!OnlyJSONWhitespace(body.substr(parsed->end))) return std::nullopt;
  // The intent parser refuses these bodies; the scope is never judged on a name
  // the decoder would have altered.
  if (parsed->lone_surrogate_escape) return std::nullopt;

  // The order matters: values[0], values[1] and values[2] below are read back as operation,
  // repository and branch.
  static constexpr std::string_view kFields[] = {"operation", "target_repo", "target_branch"};
  // Every member that lands on one of the three fields must be a string or null,
  // earlier duplicates included: a decoder reports the wrong type wherever it occurs.
  const auto& declared = core::IntentDocumentKeys();
  for (const auto& m : object.members) {
    std::string_view field = json::MatchDeclared(m.key, declared);
    if (field.empty()) continue;
    for (auto f : kFields) {
      if (field == f && m.value.kind != json::Kind::String && m.value.kind != json::Kind::Null) return std::nullopt;
    }
  }
  // Read the values through the same resolver the intent parser uses, so the
  // authorizer judges exactly the repository and branch that will be admitted.
  std::string values[3];
  for (size_t i = 0; i < 3; ++i) {
    std::string_view raw = core::ResolveIntentKey(object, kFields[i]);
    // raw is undecoded JSON text, so a null literal reads as null while the string "null" still
    // has its quotes and is kept. A missing or null field leaves its value empty for the checks at
    // the end.
    if (raw.empty() || raw == "null") continue;
    auto text = json::DecodeString(raw);
    if (!text) return std::nullopt;
    values[i] = std::move(*text);
  }
  AuthorizationScope fields;
  // Only the operation is trimmed here. Repository and branch stay as sent, and AuthorizeSnapshot
  // normalises them before comparing.
  fields.operation = std::string(TrimSpace(values[0]));
  fields.target_repo = std::move(values[1]);
  fields.target_branch = std::move(values[2]);
  if (TrimSpace(fields.target_repo).empty()) return std::nullopt;
  // A follow-up may leave its branch blank; any other operation may not.
  if (ScopeHasBranch(fields.operation) && TrimSpace(fields.target_branch).empty()) return std::nullopt;
  return fields;
}

}  // namespace detail

// ---- the authorizer ----

gw::Result<std::shared_ptr<const Authorizer>> NewAuthorizer(const Context& ctx, SnapshotLoader* loader,
                                                            std::string_view pepper) {
  // Cancellation, loader and pepper are checked before the store is asked for anything.
  if (Error err = ctx.Err()) return Fail(err);
  if (loader == nullptr) return Fail(Error::New("api key authorizer loader is not configured"));
  // The trimmed pepper is the key for every digest, so stored digests must have been made with the
  // trimmed form too or no key will match.
  std::string_view trimmed_pepper = TrimSpace(pepper);
  if (trimmed_pepper.empty()) return Fail(Error::New("api key secret pepper is required"));

  auto keys = loader->LoadAPIKeys(ctx);
  if (!keys) return Fail(Error::Wrap("load api keys", keys.error()));
  auto repos = loader->LoadRepositories(ctx);
  if (!repos) return Fail(Error::Wrap("load repositories", repos.error()));
  auto grants = loader->LoadAPIKeyRepositoryGrants(ctx);
  if (!grants) return Fail(Error::Wrap("load api key repository grants", grants.error()));

  // The constructor is private, so make_shared cannot reach it; this function can because it is a
  // friend. The object stays mutable until it is returned as const.
  std::shared_ptr<Authorizer> a(new Authorizer());
  a->pepper_ = std::string(trimmed_pepper);

  for (const auto& key : *keys) {
    std::string key_id(TrimSpace(key.key_id));
    if (key_id.empty()) return Fail(Error::New("api key record is missing key_id"));
    if (TrimSpace(key.secret_digest).empty()) {
      return Fail(Error::New(fmt::format("api key {} is missing secret_digest", gocompat::Quote(key_id))));
    }
    APIKeyRecord stored = key;
    stored.key_id = key_id;
    // Keyed by the trimmed id, which is how ParseScopedToken delivers it. If two records share an
    // id, the later one replaces the earlier.
    a->keys_by_id_.insert_or_assign(std::move(key_id), std::move(stored));
  }

  for (const auto& repo : *repos) {
    // Names are normalised just as AuthorizeSnapshot normalises the requested one, so the map can
    // be searched by plain text.
    auto name = core::NormalizeTargetRepo(repo.full_name);
    if (!name) {
      return Fail(Error::Wrap(fmt::format("repository {} is invalid", gocompat::Quote(repo.full_name)), name.error()));
    }
    a->repo_ids_by_name_.insert_or_assign(std::move(*name), repo.id);
  }

  for (const auto& grant : *grants) {
    auto matcher = CompileBranchMatcher(grant.allowed_branches);
    if (!matcher) {
      return Fail(Error::Wrap(fmt::format("compile grant matcher for api_key_id={} repository_id={}", grant.api_key_id,
                                          grant.repository_id),
                              matcher.error()));
    }
    // The original list is kept beside the compiled matcher because an allowed submission carries
    // it on in its submit_scope.
    Authorizer::GrantScope scope{std::move(*matcher), grant.allowed_branches, grant.can_submit_intent};
    // Indexed by the key's row id and then the repository's. A second grant for the same pair
    // replaces the first; their branch lists are not merged.
    a->grants_by_key_id_[grant.api_key_id].insert_or_assign(grant.repository_id, std::move(scope));
  }

  return std::shared_ptr<const Authorizer>(std::move(a));
}

AuthorizationResult Authorizer::Authorize(const Context& ctx, std::string_view authorization_header,
                                          std::string_view body) const {
  // Qualified because the plain name would find this member function again instead of the free
  // one.
  return gw::auth::Authorize(this, ctx, authorization_header, body);
}

AuthorizationResult Authorize(const Authorizer* authorizer, const Context& ctx, std::string_view authorization_header,
                              std::string_view body) {
  // Tested before the null check, so a finished context gets the 401 even when no authorizer is
  // configured.
  if (ctx.Done()) return Unauthorized();
  if (authorizer == nullptr)
    return Refuse(503, core::Decision::kError, core::RejectStage::kArtifactBinding,
                  "api key authorizer is not configured");
  return authorizer->AuthorizeSnapshot(authorization_header, body);
}

// Every failure returns null without saying which step failed. The returned pointer refers into
// keys_by_id_ and is valid only as long as this Authorizer lives.
const APIKeyRecord* Authorizer::AuthenticatedKey(std::string_view authorization_header, std::string* key_id) const {
  auto token = detail::ExtractBearerToken(authorization_header);
  if (!token) return nullptr;
  auto scoped = detail::ParseScopedToken(*token);
  if (!scoped) return nullptr;
  auto key_it = keys_by_id_.find(scoped->key_id);
  if (key_it == keys_by_id_.end()) return nullptr;
  const APIKeyRecord& key = key_it->second;
  // Revocation and expiry are settled before the secret is digested, so a dead key costs no HMAC.
  if (detail::IsRevoked(Now(), key)) return nullptr;
  if (detail::IsExpired(Now(), key)) return nullptr;
  if (key.pepper_version != 0 && key.pepper_version != 1) return nullptr;
  if (!ConstantTimeSecretDigestEqual(ComputeSecretDigest(scoped->secret, pepper_), key.secret_digest)) {
    return nullptr;
  }
  // Moved only here, after the last use of the token's parts; RefusesKey passes null because it
  // needs just the verdict.
  if (key_id != nullptr) *key_id = std::move(scoped->key_id);
  return &key;
}

bool Authorizer::RefusesKey(std::string_view authorization_header) const {
  return AuthenticatedKey(authorization_header, nullptr) == nullptr;
}

AuthorizationResult Authorizer::AuthorizeSnapshot(std::string_view authorization_header, std::string_view body) const {
  std::string key_id;
  // The key is checked before the body is parsed, so a caller without an accepted key gets the 401
  // whatever the body holds.
  const APIKeyRecord* authenticated = AuthenticatedKey(authorization_header, &key_id);
  if (authenticated == nullptr) return Unauthorized();
  const APIKeyRecord& key = *authenticated;

  auto fields = detail::ExtractAuthorizationScope(body);
  if (!fields) return ScopeUnreadable();
  // Attaches the scope fields to each result from here on, refusals included. It dereferences
  // fields, so it may be used only after the test above has passed.
  auto read = [&](AuthorizationResult r) {
    r.scope_read = ScopeFieldsRead{fields->operation, fields->target_repo, fields->target_branch};
    return r;
  };
  auto repo = core::NormalizeTargetRepo(fields->target_repo);
  if (!repo) return read(ScopeUnreadable());

  auto repo_it = repo_ids_by_name_.find(*repo);
  if (repo_it == repo_ids_by_name_.end()) return read(RepoNotAllowed());
  // Grants are found by the key's numeric row id, not by the key id text from the token.
  auto key_grants = grants_by_key_id_.find(key.id);
  if (key_grants == grants_by_key_id_.end() || key_grants->second.empty()) return read(RepoNotAllowed());
  auto grant_it = key_grants->second.find(repo_it->second);
  if (grant_it == key_grants->second.end() || !grant_it->second.can_submit_intent) return read(RepoNotAllowed());
  const GrantScope& grant = grant_it->second;

  // Follow-ups are checked against the parent's base branch later, by the service.
  if (ScopeHasBranch(fields->operation)) {
    // Validated before matching, since the matcher's exact names are stored in the form this
    // function returns.
    auto branch = core::ValidateTargetBranch(fields->target_branch);
    if (!branch) return read(ScopeUnreadable());
    if (!grant.matcher.Allows(*branch)) return read(RepoNotAllowed());
  }

  AuthorizationResult allowed;
  allowed.authorized = true;
  // Copied here first because the next line moves key_id into the submit scope; swapping the two
  // would leave the result's key id unspecified. The submit scope carries the normalised
  // repository, while scope_read keeps the text as sent.
  allowed.key_id = key_id;
  allowed.submit_scope = core::AuthenticatedSubmitScope{std::move(key_id), *repo, grant.allowed_branches};
  return read(std::move(allowed));
}

}  // namespace gw::auth

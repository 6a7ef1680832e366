/*
 * Checks App JWTs and makes, stores and finds token values. CheckJWT goes from the token's shape
 * to its signature and then its claims, so no claim is judged before the signature holds, and the
 * first failure decides the message. NewToken only makes a string; FindToken knows it once
 * AddToken has put it in the deque and its index.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include "support/fake_github_internal.hpp"

namespace gw::fakes {

using namespace detail;

std::string FakeGitHub::State::NewToken() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string t = "ghs_";
  // The modulus is the count of characters (26 + 26 + 10), which keeps the array's closing NUL out
  // of the token.
  for (int i = 0; i < 36; ++i) t += kChars[rng() % 62];
  return t;
}

std::string FakeGitHub::State::CheckJWT(const std::string& jwt) const {
  auto parts = Split(jwt, '.');
  if (parts.size() != 3) return "A JSON web token could not be decoded";
  bool ok1 = false, ok2 = false, ok3 = false;
  std::string header_text = Base64URLDecode(parts[0], ok1);
  std::string claims_text = Base64URLDecode(parts[1], ok2);
  std::string sig = Base64URLDecode(parts[2], ok3);
  if (!ok1 || !ok2 || !ok3) return "A JSON web token could not be decoded";
  json header = json::parse(header_text, nullptr, false);
  json claims = json::parse(claims_text, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return "A JSON web token could not be decoded";
  if (header.value("alg", "") != "RS256") return "A JSON web token could not be decoded";
  // The signature covers the encoded text as sent, so the decoded JSON cannot stand in for it.
  std::string input = parts[0] + "." + parts[1];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool verified = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, public_key.get()) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  // A failed verification leaves entries in OpenSSL's per-thread error queue, where a later call
  // on this thread could take them for its own.
  ERR_clear_error();
  if (!verified) return "A JSON web token could not be decoded";
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  if (!claims.contains("iat") || !claims["iat"].is_number_integer())
    return "'Issued at' claim ('iat') must be an Integer representing the time that the assertion was issued";
  if (!claims.contains("exp") || !claims["exp"].is_number_integer())
    return "'Expiration time' claim ('exp') must be a numeric value representing the future time at which the "
           "assertion expires";
  int64_t iat = claims["iat"].get<int64_t>();
  int64_t exp = claims["exp"].get<int64_t>();
  // With now = 1000, an iat up to 1060 passes and an exp from 1001 to 1600 does.
  if (iat > now + 60)
    return "'Issued at' claim ('iat') must be an Integer representing the time that the assertion was issued";
  if (exp <= now)
    return "'Expiration time' claim ('exp') must be a numeric value representing the future time at which the "
           "assertion expires";
  if (exp > now + 600) return "'Expiration time' claim ('exp') is too far in the future";
  std::string iss;
  if (claims.contains("iss") && claims["iss"].is_string()) iss = claims["iss"].get<std::string>();
  // The issuer may be a string or an integer; a missing one stays empty and matches no id.
  if (claims.contains("iss") && claims["iss"].is_number_integer()) iss = std::to_string(claims["iss"].get<int64_t>());
  if (iss != std::to_string(opts.app_id)) return "Integration not found";
  return "";
}

// Revoked and expired tokens are returned too. The pointer outlasts later AddToken calls, since a
// deque's push_back moves no element.
const Token* FakeGitHub::State::FindToken(const std::string& value) const {
  auto it = token_index.find(value);
  return it == token_index.end() ? nullptr : &tokens[it->second];
}

void FakeGitHub::State::AddToken(const Token& t) {
  // The size before the push is the new token's position, so this must come first.
  token_index.emplace(t.value, tokens.size());
  tokens.push_back(t);
}

}  // namespace gw::fakes

#include "support/test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace gw::fakes {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

std::string EncodePrivate(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
  if (!ctx) throw std::runtime_error("no PEM encoder");
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = OSSL_ENCODER_to_bio(ctx, bio.get());
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("PEM encoding failed");
  return Drain(bio.get());
}

}  // namespace

TestKeyPair GenerateRSAKeyPair(int bits) {
  PKeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) throw std::runtime_error("RSA key generation failed");
  TestKeyPair out;
  out.private_pkcs1_pem = EncodePrivate(key.get(), "type-specific");
  out.private_pkcs8_pem = EncodePrivate(key.get(), "PrivateKeyInfo");
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) throw std::runtime_error("public key encoding failed");
  out.public_pem = Drain(pub.get());
  return out;
}

const TestKeyPair& SharedTestKeys() {
  static const TestKeyPair keys = GenerateRSAKeyPair();
  return keys;
}

const TestKeyPair& OtherTestKeys() {
  static const TestKeyPair keys = GenerateRSAKeyPair();
  return keys;
}

std::string GenerateECPrivateKeyPEM() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return EncodePrivate(key.get(), "PrivateKeyInfo");
}

}  // namespace gw::fakes

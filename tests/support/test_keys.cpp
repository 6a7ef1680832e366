#include "support/test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>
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

TestKeyPair PairOf(EVP_PKEY* key) {
  TestKeyPair out;
  out.private_pkcs1_pem = EncodePrivate(key, "type-specific");
  out.private_pkcs8_pem = EncodePrivate(key, "PrivateKeyInfo");
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(pub.get(), key) != 1) throw std::runtime_error("public key encoding failed");
  out.public_pem = Drain(pub.get());
  return out;
}

// Reads a key the build generated (see test_key_main.cpp).
TestKeyPair BuiltKeyPair(const char* name) {
  const std::string path = std::string(GATEWAY_TEST_KEY_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no test key at " + path + " (the build makes it: gw_test_key_files)");
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw std::runtime_error("not an RSA key: " + path);
  return PairOf(key.get());
}

}  // namespace

TestKeyPair GenerateRSAKeyPair(int bits) {
  PKeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return PairOf(key.get());
}

const TestKeyPair& SharedTestKeys() {
  static const TestKeyPair keys = BuiltKeyPair("app.pem");
  return keys;
}

const TestKeyPair& OtherTestKeys() {
  static const TestKeyPair keys = BuiltKeyPair("other.pem");
  return keys;
}

std::string GenerateECPrivateKeyPEM() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return EncodePrivate(key.get(), "PrivateKeyInfo");
}

}  // namespace gw::fakes

// The fake GitHub's HTTPS certificate: a CA and a server certificate signed by
// it, both made at start-up.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

#include "support/fake_github_internal.hpp"

namespace gw::fakes::detail {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Drops whatever OpenSSL left in this thread's error queue, so a later TLS call does not mistake
// it for its own failure. It throws, so raw OpenSSL objects must be freed before calling it.
[[noreturn]] void Fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("fake github: cannot make the test certificate: ") + what);
}

// The context carries subject and issuer because "hash" reads the subject's public key and "keyid"
// reads the issuer's key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Fail(value);
  // X509_add_ext stores a copy, so `ext` is freed on success and failure alike, before Fail can
  // throw.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) Fail(value);
}

// A certificate for `key` named `cn`, signed by issuer (itself when null).
X509Ptr NewCertificate(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new");
  X509* c = cert.get();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour in the past tolerates small clock differences; the end is 604800 seconds,
  // seven days, ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : c;
  AddExtension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier and fails if there is none, so the CA must
    // already have been through this function.
    AddExtension(c, signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(c, signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address check the IP entry here, not the CN.
    AddExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) Fail("X509_sign");
  return cert;
}

}  // namespace

TestCertificate MakeTestCertificate() {
  PKeyPtr ca_key(EVP_EC_gen("P-256"));
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) Fail("EVP_EC_gen");
  X509Ptr ca = NewCertificate("fake github test CA", ca_key.get(), nullptr, ca_key.get(), 1);
  TestCertificate out;
  out.cert = NewCertificate("127.0.0.1", key.get(), ca.get(), ca_key.get(), 2);
  out.key = std::move(key);

  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, ca.get()) != 1) {
    BIO_free(bio);
    Fail("PEM_write_bio_X509");
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  out.ca_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace gw::fakes::detail

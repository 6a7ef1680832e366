#pragma once
// RSA key pairs for tests of the GitHub App authentication, in the PEM forms a
// GitHub App key can arrive in.

#include <string>

namespace gw::fakes {

struct TestKeyPair {
  std::string private_pkcs1_pem;  // "-----BEGIN RSA PRIVATE KEY-----"
  std::string private_pkcs8_pem;  // "-----BEGIN PRIVATE KEY-----"
  std::string public_pem;         // "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo)
};

// A fresh RSA key pair (slow: about 0.1 s for 2048 bits).
TestKeyPair GenerateRSAKeyPair(int bits = 2048);

// Two different key pairs (the second for "signed with the wrong key" cases),
// the same in every test process of a build: the build generates them once
// (test_rsa_key, into <build>/test-keys), since generating them in each of
// the hundreds of test processes was a large part of the tests' time.
const TestKeyPair& SharedTestKeys();
const TestKeyPair& OtherTestKeys();

// A PKCS#8 PEM of a private key that is not RSA (EC P-256).
std::string GenerateECPrivateKeyPEM();

}  // namespace gw::fakes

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

// One key pair generated once per process and shared by every test.
const TestKeyPair& SharedTestKeys();
// A second, different pair (for "signed with the wrong key" cases).
const TestKeyPair& OtherTestKeys();

// A PKCS#8 PEM of a private key that is not RSA (EC P-256).
std::string GenerateECPrivateKeyPEM();

}  // namespace gw::fakes

// Prints a fresh RSA private key (PKCS#1 PEM) on standard output, for tests
// outside C++ that start the gateway with a GitHub App of their own.

#include <cstdio>

#include "support/test_keys.hpp"

int main() {
  const std::string pem = gw::fakes::GenerateRSAKeyPair().private_pkcs1_pem;
  return std::fwrite(pem.data(), 1, pem.size(), stdout) == pem.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

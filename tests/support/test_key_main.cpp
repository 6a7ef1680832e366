// test_rsa_key: without arguments, prints a fresh RSA private key (PKCS#1 PEM)
// on standard output, for tests outside C++ that start the gateway with a
// GitHub App of their own. test_rsa_key FILE... writes a fresh key to each
// FILE instead (through a temporary file and a rename, so that a FILE is whole
// or absent): the build makes the tests' shared keys so.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_keys.hpp"

namespace {

bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    const std::string pem = gw::fakes::GenerateRSAKeyPair().private_pkcs1_pem;
    return std::fwrite(pem.data(), 1, pem.size(), stdout) == pem.size() && std::fflush(stdout) == 0 ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (!WriteWhole(argv[i], gw::fakes::GenerateRSAKeyPair().private_pkcs1_pem)) {
      std::fprintf(stderr, "test_rsa_key: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}

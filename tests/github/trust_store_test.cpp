#include "github/internal/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_github.hpp"
#include "support/temp_dir.hpp"

namespace gw::github::internal {
namespace {

using fakes::FakeGitHub;

// The store of a file, its reference let go (the table keeps its own).
X509_STORE* StoreOf(const std::string& file) {
  X509_STORE* s = SharedTrustStore(file);
  X509_STORE_free(s);
  return s;
}

// Every thread gets the one store parsed from a CA file, until the file
// changes (a new one renamed into place, as a package update does): then the
// next connection gets the store of the new contents, shared again. A file
// that cannot be read or parsed gives none.
TEST(TrustStoreTest, OneParsedStorePerVersionOfTheFile) {
  FakeGitHub::Options fo;
  fo.tls = true;
  FakeGitHub first(fo), second(fo);
  gw::testing::TempDir dir;
  const std::string file = dir / "ca.pem";
  auto install = [&](const std::string& text) {
    const std::string next = dir / "ca.pem.next";
    std::ofstream(next) << text;
    std::filesystem::rename(next, file);
  };

  install(first.CACertificatePEM());
  X509_STORE* parsed = SharedTrustStore(file);  // held, so that no later store takes its address
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(parsed)), 1);
  std::vector<X509_STORE*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, &file] { s = StoreOf(file); });
  for (auto& t : threads) t.join();
  for (X509_STORE* s : seen) EXPECT_EQ(s, parsed) << "a thread parsed the file again";

  install(first.CACertificatePEM() + second.CACertificatePEM());
  X509_STORE* changed = StoreOf(file);
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, parsed) << "the changed file was not parsed again";
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(changed)), 2);
  EXPECT_EQ(StoreOf(file), changed);
  X509_STORE_free(parsed);

  install("not a certificate\n");
  EXPECT_EQ(StoreOf(file), nullptr);
  std::filesystem::remove(file);
  EXPECT_EQ(StoreOf(file), nullptr);
  install(second.CACertificatePEM());
  X509_STORE* again = StoreOf(file);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(again)), 1);
}

}  // namespace
}  // namespace gw::github::internal

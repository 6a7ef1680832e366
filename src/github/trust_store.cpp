#include "github/internal/trust_store.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "github/client.hpp"

namespace gw::github {

namespace internal {

namespace {

// What tells one version of a CA file from the next: a package update
// renames a new file into place (another inode), an edit changes its size or
// modification time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

bool StampOf(const std::string& file, FileStamp* out) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  *out = {st.st_dev, st.st_ino, st.st_size, long(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec)};
  return true;
}

X509_STORE* ParseStore(const std::string& file) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) {
    X509_STORE_free(store);
    ERR_clear_error();  // curl reads the thread's error queue for its own messages
    return nullptr;
  }
  // What curl sets on a store it loads itself: chains built from the trusted
  // CAs first, and an intermediate in the file trusted as an anchor.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

class TrustStores {
 public:
  X509_STORE* Get(const std::string& file) {
    FileStamp now;
    if (!StampOf(file, &now)) return nullptr;
    std::unique_lock lock(mu_);
    Entry& e = entries_[file];
    for (;;) {
      if (e.store != nullptr && (e.stamp == now || e.loading)) return Ref(e.store);
      if (!e.loading) break;
      parsed_.wait(lock);  // the first parse of this file, by another thread
    }
    e.loading = true;
    lock.unlock();
    X509_STORE* fresh = ParseStore(file);
    lock.lock();
    e.loading = false;
    parsed_.notify_all();
    if (fresh == nullptr) return nullptr;
    X509_STORE_free(e.store);  // connections that use the old one hold their own reference
    e.store = fresh;
    e.stamp = now;
    return Ref(fresh);
  }

 private:
  struct Entry {
    X509_STORE* store = nullptr;  // one reference, this table's
    FileStamp stamp;
    bool loading = false;
  };
  static X509_STORE* Ref(X509_STORE* s) { return X509_STORE_up_ref(s) == 1 ? s : nullptr; }

  std::mutex mu_;
  std::condition_variable parsed_;
  std::map<std::string, Entry, std::less<>> entries_;
};

TrustStores& Stores() {
  static TrustStores* stores = new TrustStores();  // never freed: handles of other threads may use it at exit
  return *stores;
}

}  // namespace

const std::string& DefaultCAFile() {
  static const std::string file = [] {
    std::string out;
    if (CURL* h = curl_easy_init()) {
      char* bundle = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) out = bundle;
      curl_easy_cleanup(h);
    }
    return out;
  }();
  return file;
}

X509_STORE* SharedTrustStore(const std::string& file) { return Stores().Get(file); }

}  // namespace internal

bool LoadTrustStore() {
  const std::string& file = internal::DefaultCAFile();
  if (file.empty()) return false;
  X509_STORE* store = internal::SharedTrustStore(file);
  X509_STORE_free(store);
  return store != nullptr;
}

}  // namespace gw::github

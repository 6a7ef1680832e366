#pragma once
// One temporary directory per test, removed with everything in it at the end.

#include <string>
#include <string_view>

namespace gw::testing {

class TempDir {
 public:
  // A fresh directory under the system's temporary directory; throws when none
  // can be made.
  TempDir();
  // Removes the tree, restoring the permissions a test may have taken away.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace gw::testing

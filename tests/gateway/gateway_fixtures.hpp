/*
 * Writes and reads whole files in binary mode and reports permission bits, so a test can lay out a
 * path and later compare its exact bytes and mode.
 */
#pragma once
// Small fixtures shared by the command's tests: the temporary directory and
// file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace gw::gateway::testing {

using ::gw::testing::TempDir;

inline void WriteFileText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, and so flushes it, before the mode changes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline mode_t PermOf(const std::string& path) {
  struct stat st {};
  // The success path masks with 0777, so 07777 can only mean that stat failed.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

}  // namespace gw::gateway::testing

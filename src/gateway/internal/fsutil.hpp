#pragma once
// The few file operations the command needs, with errors worded like the
// rest of the system ("open PATH: file exists") and classifiable by errno.

#include <sys/types.h>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace gw::gateway::fsutil {

// "op path: reason"; keeps the errno for IsNotExist / IsExist.
class PathErrorNode final : public ErrorNode {
 public:
  PathErrorNode(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  int Err() const { return errno_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

Error PathError(std::string_view op, std::string_view path, int err);

bool IsNotExist(const Error& e);
bool IsExist(const Error& e);

struct FileInfo {
  mode_t mode = 0;  // full st_mode
  bool is_dir = false;
  time_t mtime = 0;
  mode_t Perm() const { return mode & 0777; }
};

// The system calls stop at a NUL byte, so a path holding one would name another
// file: every helper here refuses it with "OP PATH: invalid argument" (EINVAL).
Status CheckNoNUL(std::string_view op, std::string_view path);

// stat(2), following links.
Result<FileInfo> Stat(std::string_view path);
Result<std::string> ReadFile(std::string_view path);
// Creates path and its missing parents with mode (less the umask); an existing
// directory is fine, an existing non-directory fails.
Status MkdirAll(std::string_view path, mode_t mode);
// Writes data to path, created with perm when missing, truncated otherwise (an
// existing file keeps its mode).
Status WriteFile(std::string_view path, std::string_view data, mode_t perm);

// Creates path exclusively (anything there, a dangling link included, is an
// error: IsExist), writes data and sets the mode to exactly perm whatever the
// umask. A file it created but could not fill is removed again. An error from
// closing is ignored: the data has been handed to the kernel by then.
Status WriteFileNoOverwrite(std::string_view path, std::string_view data, mode_t perm);
// unlink(2); a missing file is an error (IsNotExist).
Status Remove(std::string_view path);

// Lexical path helpers with the usual Unix rules (cleaning: core::CleanPath).
// The directory part of path, cleaned ("." when there is none).
std::string Dir(std::string_view path);
std::string Join(std::string_view a, std::string_view b);

}  // namespace gw::gateway::fsutil

/*
 * File operations on POSIX calls whose failures carry the operation, the path and the errno, so
 * callers can ask IsNotExist or IsExist instead of comparing text. Functions that pass a path to
 * the system first reject embedded NUL bytes. Reads and writes loop over partial transfers and
 * retry when a signal interrupts them. Dir and Join only compute on text and never touch the disk.
 */
#include "gateway/internal/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <vector>

#include "core/gocompat.hpp"
#include "core/text.hpp"

namespace gw::gateway::fsutil {

std::string PathErrorNode::Message() const { return op_ + " " + path_ + ": " + gocompat::ErrnoText(errno_); }

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::make_shared<PathErrorNode>(std::string(op), std::string(path), err));
}

// False for an error that holds no PathErrorNode, whatever its message says.
bool IsNotExist(const Error& e) {
  const auto* p = e.As<PathErrorNode>();
  return p != nullptr && p->Err() == ENOENT;
}

bool IsExist(const Error& e) {
  const auto* p = e.As<PathErrorNode>();
  return p != nullptr && p->Err() == EEXIST;
}

// The system calls stop at the first NUL, so "a\0b" would silently act on "a". Such a path fails
// with EINVAL under the caller's operation name.
Status CheckNoNUL(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(PathError(op, path, EINVAL));
  return {};
}

Result<FileInfo> Stat(std::string_view path) {
  if (auto st = CheckNoNUL("stat", path); !st) return Fail(st.error());
  std::string p(path);
  struct stat st {};
  // Follows symbolic links, so the result describes the target.
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
  FileInfo info;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  info.mtime = st.st_mtime;
  return info;
}

Result<std::string> ReadFile(std::string_view path) {
  if (auto st = CheckNoNUL("open", path); !st) return Fail(st.error());
  std::string p(path);
  // Opening a directory succeeds here on Linux, and the failure then comes from read, so the error
  // names "read" and not "open".
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", p, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", p, err));
    }
    // Zero bytes means end of file; a short read does not.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates missing parents by recursion, each with the same mode, which the process umask may
// reduce. A directory that already exists counts as success and keeps its mode.
Status MkdirAll(std::string_view path, mode_t mode) {
  if (auto st = CheckNoNUL("mkdir", path); !st) return st;
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  // Parent first, skipping trailing slashes.
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  // For "a/b/c/" the trailing slash is skipped and the slash at index 3 is found, so "a/b" is made
  // first. For "/a" the slash is at index 0 and there is no parent to make.
  size_t slash = p.find_last_of('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 0 && p[pend - 1] == '/') --pend;
    if (pend > 0) {
      if (auto st2 = MkdirAll(std::string_view(p).substr(0, pend), mode); !st2) return st2;
    }
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    struct stat again {};
    // lstat does not follow links, so at this point only a real directory counts. Otherwise the
    // saved errno of mkdir is reported.
    if (::lstat(p.c_str(), &again) == 0 && S_ISDIR(again.st_mode)) return {};
    return Fail(PathError("mkdir", p, err));
  }
  return {};
}

Status WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  if (auto st = CheckNoNUL("open", path); !st) return st;
  std::string p(path);
  // An existing file is emptied at open and keeps its permissions, since perm applies only on
  // creation. A write that fails later leaves the part already written.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail(PathError("open", p, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("write", p, err));
    }
    // write may accept fewer bytes than offered, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(PathError("close", p, errno));
  return {};
}

Status WriteFileNoOverwrite(std::string_view path, std::string_view data, mode_t perm) {
  if (auto st = CheckNoNUL("open", path); !st) return st;
  std::string p(path);
  // O_EXCL makes the check and the creation one step. An existing path, even a dangling link,
  // fails with EEXIST, which IsExist recognizes.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return Fail(PathError("open", p, errno));
  // err is passed by value, so the errno of the failed call survives the close and unlink.
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    // Ours alone (created exclusively): a half-written file must not pass for a whole one.
    ::unlink(p.c_str());
    return Fail(PathError(op, p, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // open applies the umask, so 0644 under umask 077 would come out as 0600. This sets the exact
  // mode asked for.
  if (::fchmod(fd, perm) != 0) return fail("chmod", errno);
  ::close(fd);
  return {};
}

Status Remove(std::string_view path) {
  if (auto st = CheckNoNUL("remove", path); !st) return st;
  std::string p(path);
  if (::unlink(p.c_str()) != 0) return Fail(PathError("remove", p, errno));
  return {};
}

std::string Dir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  // Keeps the slash: "a/b" hands "a/" to CleanPath, and a path without a slash hands it an empty
  // view.
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return core::CleanPath(dir);
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty result without going through CleanPath. One empty part adds no
  // slash, so Join("", "b") does not become absolute.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return core::CleanPath(b);
  if (b.empty()) return core::CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return core::CleanPath(joined);
}

}  // namespace gw::gateway::fsutil

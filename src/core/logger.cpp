#include "core/logger.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace gw::core {

namespace {

// Writes all of data to fd, looping on partial writes; gives up on an error
// (a broken log stream must not take a request down).
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string WithLineFeed(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

StreamLogger::StreamLogger(std::FILE* stream) : stream_(stream) {
  struct stat st {};
  if (stream_ == nullptr || ::fstat(fileno(stream_), &st) != 0) return;
  if (S_ISFIFO(st.st_mode)) {
    sink_ = Sink::kPipe;
  } else if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) {
    sink_ = Sink::kNull;
  }
}

bool StreamLogger::TryPrint(std::string_view text) {
  if (stream_ == nullptr) return true;
  const Sink sink = sink_.load(std::memory_order_relaxed);
  if (sink == Sink::kOther) return false;
  const std::string line = WithLineFeed(text);
  if (sink == Sink::kPipe && line.size() > PIPE_BUF) return false;
  // A long line being written holds the lock alone, and may wait for room.
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const int fd = fileno(stream_);
  if (sink == Sink::kNull) {
    WriteAll(fd, line);
    return true;
  }
  // RWF_NOWAIT: no waiting for room in the pipe. A write of at most PIPE_BUF
  // bytes to a pipe goes in whole or not at all.
  iovec iov{const_cast<char*>(line.data()), line.size()};
  for (;;) {
    const ssize_t n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EOPNOTSUPP) {
      sink_.store(Sink::kOther, std::memory_order_relaxed);
      return false;
    }
    if (n < 0) return errno != EAGAIN;  // a broken stream drops the line, as Print does
    // Never short (see above); were it, the rest still goes out.
    if (static_cast<size_t>(n) < line.size()) WriteAll(fd, std::string_view(line).substr(static_cast<size_t>(n)));
    return true;
  }
}

void StreamLogger::Print(std::string_view text) {
  if (stream_ == nullptr) return;
  const std::string line = WithLineFeed(text);
  // One write(2) of the whole line, past stdio and its lock: the kernel keeps a
  // write of at most PIPE_BUF bytes to a pipe whole, and writes to a regular
  // file each move the offset atomically, so concurrent lines never mix and
  // the request log does not queue every worker on one mutex. A longer line
  // could be split around another's on a pipe: those take the lock alone.
  const int fd = fileno(stream_);
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(mu_);
    WriteAll(fd, line);
    return;
  }
  std::unique_lock lock(mu_);
  WriteAll(fd, line);
}

std::shared_ptr<LineLogger> ProcessLogger() {
  static const std::shared_ptr<LineLogger> logger = std::make_shared<StreamLogger>(stderr);
  return logger;
}

}  // namespace gw::core

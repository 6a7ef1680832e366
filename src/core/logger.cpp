#include "core/logger.hpp"

#include <limits.h>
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

}  // namespace

void StreamLogger::Print(std::string_view text) {
  if (stream_ == nullptr) return;
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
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

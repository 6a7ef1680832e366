#pragma once
// A line logger: each call prints one line, whole, even when many threads log at
// once. The process logger prints to standard error with no date or time prefix.

#include <atomic>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string_view>

namespace gw::core {

class LineLogger {
 public:
  virtual ~LineLogger() = default;
  // Prints text as one line; a line feed is added unless text already ends with one.
  virtual void Print(std::string_view text) = 0;
  // Prints the line only if that cannot block (an event loop may call it):
  // true when it was printed whole, false when nothing was printed and the
  // caller must Print it from a thread that may block.
  virtual bool TryPrint(std::string_view text) {
    (void)text;
    return false;
  }
};

// Writes each line straight to a stdio stream's descriptor, with one write(2)
// (nothing is buffered, so nothing waits for a flush). Lines written through
// the stream's own buffer meanwhile would not be ordered with these.
class StreamLogger final : public LineLogger {
 public:
  explicit StreamLogger(std::FILE* stream);
  void Print(std::string_view text) override;
  // Only to a pipe (a line of at most PIPE_BUF bytes, written whole or not at
  // all, without waiting for room) or to /dev/null; false for anything else.
  bool TryPrint(std::string_view text) override;

 private:
  enum class Sink { kOther, kPipe, kNull };

  std::shared_mutex mu_;  // shared for short lines, alone for long ones
  std::FILE* stream_;
  // What the descriptor was when the logger was made; kOther once a pipe
  // turns out not to take writes that never wait.
  std::atomic<Sink> sink_{Sink::kOther};
};

// The process-wide logger (standard error). Never null.
std::shared_ptr<LineLogger> ProcessLogger();

}  // namespace gw::core

#pragma once
// A line logger: each call prints one line, whole, even when many threads log at
// once. The process logger prints to standard error with no date or time prefix.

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
};

// Writes each line straight to a stdio stream's descriptor, with one write(2)
// (nothing is buffered, so nothing waits for a flush). Lines written through
// the stream's own buffer meanwhile would not be ordered with these.
class StreamLogger final : public LineLogger {
 public:
  explicit StreamLogger(std::FILE* stream) : stream_(stream) {}
  void Print(std::string_view text) override;

 private:
  std::shared_mutex mu_;  // shared for short lines, alone for long ones
  std::FILE* stream_;
};

// The process-wide logger (standard error). Never null.
std::shared_ptr<LineLogger> ProcessLogger();

}  // namespace gw::core

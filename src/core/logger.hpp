#pragma once
// A line logger: each call prints one line, whole, even when many threads log at
// once. The process logger prints to standard error with no date or time prefix.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

namespace gw::core {

class LineLogger {
 public:
  virtual ~LineLogger() = default;
  // Prints text as one line; a line feed is added unless text already ends with one.
  virtual void Print(std::string_view text) = 0;
};

// Writes each line to a stdio stream with one locked write and a flush.
class StreamLogger final : public LineLogger {
 public:
  explicit StreamLogger(std::FILE* stream) : stream_(stream) {}
  void Print(std::string_view text) override;

 private:
  std::mutex mu_;
  std::FILE* stream_;
};

// The process-wide logger (standard error). Never null.
std::shared_ptr<LineLogger> ProcessLogger();

}  // namespace gw::core

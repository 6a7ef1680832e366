#include "core/logger.hpp"

#include <string>

namespace gw::core {

void StreamLogger::Print(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  if (stream_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

std::shared_ptr<LineLogger> ProcessLogger() {
  static const std::shared_ptr<LineLogger> logger = std::make_shared<StreamLogger>(stderr);
  return logger;
}

}  // namespace gw::core

// The content checks: the first byte picks the kind of file and the mode.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/content_sanity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kPaths[] = {"config/app.yaml", "data/x.json", "docs/a.md", "ci.YML"};
  static constexpr std::string_view kModes[] = {"guarded", "strict", "fast", ""};
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)gw::core::ValidateContentSanity(kPaths[data[0] % 4], payload, kModes[(data[0] / 4) % 4]);
  return 0;
}

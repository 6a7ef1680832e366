// The policy file: decoding, normalization, and judging a path under it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = gw::core::DecodePolicyDocument(text);
  // Text that does not decode, or a policy refused below, is a normal end of the run.
  if (!decoded) return 0;
  auto policy = gw::core::NormalizeAndValidatePolicy(*decoded);
  if (!policy) return 0;
  gw::core::StructuredIntent intent;
  // Only the path changes between rounds; the verdicts are dropped, so a run fails only by
  // crashing.
  for (const char* path : {"docs/a.md", "src/main.go", ".github/corvane.yaml"}) {
    intent.file_path = path;
    (void)gw::core::Evaluate(intent, *policy);
  }
  return 0;
}

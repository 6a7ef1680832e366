// The authorizer's reading of the body scope, and the branch and repository
// rules it applies to what it read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/apikey.hpp"
#include "auth/internal/authorize.hpp"
#include "core/validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto scope = gw::auth::detail::ExtractAuthorizationScope(body);
  if (!scope) return 0;
  (void)gw::core::NormalizeTargetRepo(scope->target_repo);
  (void)gw::core::ValidateTargetBranch(scope->target_branch);
  return 0;
}

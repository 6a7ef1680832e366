// The intent parser, and the promise the authorizer relies on: a write or write
// set the parser admits has a scope the authorizer reads, and whatever scope it
// reads names the repository the parser admitted. (A follow-up whose operation
// is not written exactly needs a branch to pass the authorizer: by design.)
// A body handed over (its payload decoded in place) reads exactly as one lent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/apikey.hpp"
#include "auth/internal/authorize.hpp"
#include "core/idempotency.hpp"
#include "core/validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto intent = gw::core::ParseAndValidate(body);
  auto owned = gw::core::ParseAndValidateOwned(std::string(body));
  if (intent.has_value() != owned.has_value()) std::abort();
  if (!intent) {
    if (intent.error().Message() != owned.error().Message()) std::abort();
    return 0;
  }
  if (!(*intent == *owned)) std::abort();
  auto scope = gw::auth::detail::ExtractAuthorizationScope(body);
  if (!scope) {
    if (intent->operation.Text() != "update_gateway_pr_write_set") std::abort();
    return 0;
  }
  auto repo = gw::core::NormalizeTargetRepo(scope->target_repo);
  if (!repo || *repo != intent->target_repo) std::abort();
  return 0;
}

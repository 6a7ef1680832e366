#pragma once
// The pieces of Authorize: the bearer token, the scoped key it names, the key's
// state, and the scope read from the body.

#include <optional>
#include <string>
#include <string_view>

#include "auth/apikey.hpp"

namespace gw::auth {

namespace detail {
struct ScopedToken {
  std::string key_id;
  std::string secret;
};
std::optional<std::string> ExtractBearerToken(std::string_view header);
std::optional<ScopedToken> ParseScopedToken(std::string_view token);
bool IsRevoked(Instant now, const APIKeyRecord& key);
bool IsExpired(Instant now, const APIKeyRecord& key);
struct AuthorizationScope {
  std::string operation;  // trimmed
  std::string target_repo;
  std::string target_branch;
};
// The body's operation, repository and branch, or nullopt when the scope cannot be read.
std::optional<AuthorizationScope> ExtractAuthorizationScope(std::string_view body);
bool HasUniqueTopLevelKeys(std::string_view body);
}  // namespace detail

}  // namespace gw::auth

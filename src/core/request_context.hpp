#pragma once
// The caller's identity and submit scope, handed from the submit middleware to the
// admission service inside the request context. Only the functions below write or
// read these values; the context keys are private to request_context.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace gw::core {

// What an authenticated runner key may submit to, for the repository of the
// current request.
struct AuthenticatedSubmitScope {
  std::string key_id;
  std::string target_repo;                    // normalized "owner/repo" of the request
  std::vector<std::string> allowed_branches;  // the grant's names and patterns, in order
  bool operator==(const AuthenticatedSubmitScope&) const = default;
};

// Whether the scope allows branch: the branch must be a valid target branch; an
// entry without "*", "?" or "[" is an exact (case-sensitive, validated) name, any
// other entry a shell-style pattern matched against the whole branch. A malformed
// pattern allows nothing.
bool AllowsBranch(const AuthenticatedSubmitScope& scope, std::string_view branch);

// A derived context holding the trimmed key id; an id that is blank leaves ctx unchanged.
Context ContextWithAuthenticatedAPIKeyID(const Context& ctx, std::string_view key_id);
// The trimmed key id, or nullopt when none (or only a blank one) is held.
std::optional<std::string> AuthenticatedAPIKeyIDFromContext(const Context& ctx);

// A derived context holding a cleaned copy of scope (key id and repository trimmed,
// branch entries trimmed with blank ones dropped). When the key id, repository or
// cleaned branch list is empty, ctx is returned unchanged.
Context ContextWithAuthenticatedSubmitScope(const Context& ctx, const AuthenticatedSubmitScope& scope);
// The cleaned scope, or nullopt when none (or only an incomplete one) is held.
std::optional<AuthenticatedSubmitScope> AuthenticatedSubmitScopeFromContext(const Context& ctx);

}  // namespace gw::core

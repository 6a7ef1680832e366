/*
 * Stores the caller's key id and submit scope in a context, reads them back, and decides whether a
 * scope covers a branch. Values are cleaned both when stored and when read, and incomplete ones
 * are treated as absent. AllowsBranch trims entries itself, so it also works on a scope that was
 * not cleaned.
 */
#include "core/request_context.hpp"

#include "core/gocompat.hpp"
#include "core/match.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"

namespace gw::core {
namespace {

// Private key types: only this file can put these values into a context or read them.
struct AuthenticatedAPIKeyIDContextKey {
  std::string key_id;
};
struct AuthenticatedSubmitScopeContextKey {
  AuthenticatedSubmitScope scope;
};

AuthenticatedSubmitScope CleanScope(const AuthenticatedSubmitScope& scope) {
  AuthenticatedSubmitScope out;
  out.key_id = Trimmed(scope.key_id);
  out.target_repo = Trimmed(scope.target_repo);
  for (const auto& b : scope.allowed_branches) {
    std::string t = Trimmed(b);
    if (!t.empty()) out.allowed_branches.push_back(std::move(t));
  }
  return out;
}

bool Complete(const AuthenticatedSubmitScope& s) {
  return !s.key_id.empty() && !s.target_repo.empty() && !s.allowed_branches.empty();
}

}  // namespace

bool AllowsBranch(const AuthenticatedSubmitScope& scope, std::string_view branch) {
  auto validated = ValidateTargetBranch(branch);
  if (!validated) return false;
  for (const auto& raw : scope.allowed_branches) {
    std::string_view entry = gocompat::TrimSpace(raw);
    if (entry.empty()) continue;
    if (entry.find_first_of("*?[") == std::string_view::npos) {
      // The entry goes through the same validation as the branch, so two validated forms are
      // compared; an entry that is not a valid branch name matches nothing.
      auto exact = ValidateTargetBranch(entry);
      if (exact && *exact == *validated) return true;
      continue;
    }
    auto matched = MatchPattern(entry, *validated);
    // A malformed pattern is passed over and does not end the search, so a later entry can still
    // allow the branch.
    if (matched && *matched) return true;
  }
  return false;
}

Context ContextWithAuthenticatedAPIKeyID(const Context& ctx, std::string_view key_id) {
  std::string id = Trimmed(key_id);
  // Returning ctx as it is means an id it already holds stays readable; a blank id does not clear
  // it.
  if (id.empty()) return ctx;
  return ctx.WithValue(AuthenticatedAPIKeyIDContextKey{std::move(id)});
}

std::optional<std::string> AuthenticatedAPIKeyIDFromContext(const Context& ctx) {
  const auto* v = ctx.Value<AuthenticatedAPIKeyIDContextKey>();
  if (v == nullptr) return std::nullopt;
  std::string id = Trimmed(v->key_id);
  if (id.empty()) return std::nullopt;
  return id;
}

Context ContextWithAuthenticatedSubmitScope(const Context& ctx, const AuthenticatedSubmitScope& scope) {
  AuthenticatedSubmitScope cleaned = CleanScope(scope);
  // Checked after cleaning, so a scope whose branch entries are all blank counts as having none
  // and is not stored.
  if (!Complete(cleaned)) return ctx;
  return ctx.WithValue(AuthenticatedSubmitScopeContextKey{std::move(cleaned)});
}

std::optional<AuthenticatedSubmitScope> AuthenticatedSubmitScopeFromContext(const Context& ctx) {
  const auto* v = ctx.Value<AuthenticatedSubmitScopeContextKey>();
  if (v == nullptr) return std::nullopt;
  AuthenticatedSubmitScope cleaned = CleanScope(v->scope);
  if (!Complete(cleaned)) return std::nullopt;
  return cleaned;
}

}  // namespace gw::core

/*
 * Builds an Env over the process environment or a fixed map, and reads values from it. Raw and
 * Trimmed turn an unset variable into "", so callers cannot tell it from an empty one.
 */
#include "gateway/env.hpp"

#include <cstdlib>
#include <memory>

#include "core/gocompat.hpp"

namespace gw::gateway {

Env Env::System() {
  return Env([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

Env Env::FromMap(std::map<std::string, std::string> vars) {
  // Copies of this Env share one constant map.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return Env([shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(std::string(name));
    if (it == shared->end()) return std::nullopt;
    return it->second;
  });
}

std::string Env::Raw(std::string_view name) const {
  // Calling an empty std::function would throw.
  if (!lookup_) return {};
  return lookup_(name).value_or(std::string());
}

std::string Env::Trimmed(std::string_view name) const { return std::string(gocompat::TrimSpace(Raw(name))); }

}  // namespace gw::gateway

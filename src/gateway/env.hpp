#pragma once
// The command's view of the process environment, injectable so configuration
// can be tested without touching the real environment.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gw::gateway {

class Env {
 public:
  // Looks one variable up; nullopt when unset.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The real environment of the process.
  static Env System();
  // A fixed set of variables (everything else unset).
  static Env FromMap(std::map<std::string, std::string> vars);

  // The value as set, "" when unset.
  std::string Raw(std::string_view name) const;
  // The value trimmed of surrounding white space, "" when unset.
  std::string Trimmed(std::string_view name) const;

 private:
  Lookup lookup_;
};

}  // namespace gw::gateway

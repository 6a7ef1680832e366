#pragma once
// The repository allow-list: which "owner/repo" names the service admits.

#include <set>
#include <string>
#include <string_view>

#include "core/errors_shared.hpp"
#include "ports/ports.hpp"

namespace gw::app {

using core::ErrRepoNotAllowed;

class RepoAllowlistAdmission final : public ports::RepoAdmission {
 public:
  Status AdmitRepo(const Context& ctx, std::string_view target_repo) override;
  const std::set<std::string>& Allowed() const { return allowed_; }

 private:
  friend Result<RepoAllowlistAdmission> NewRepoAllowlistAdmission(std::string_view text);
  std::set<std::string> allowed_;
};

// Comma-separated "owner/repo" entries; blank entries are skipped, wildcards refused.
Result<RepoAllowlistAdmission> NewRepoAllowlistAdmission(std::string_view text);

}  // namespace gw::app

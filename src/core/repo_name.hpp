#pragma once
// The repository a runner key is issued for, checked against the names GitHub
// can hold before it is stored. An intent's own repository follows the looser
// owner/repo rule of the validator; a stored name with a line break or a
// character GitHub never accepts would only ever refuse work.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace gw::core {

inline constexpr size_t kGitHubOwnerMaxLength = 39;
inline constexpr size_t kGitHubRepoNameMaxLength = 100;

// NormalizeTargetRepo (its errors unchanged), then GitHub's characters: an
// owner of ASCII letters, digits and single hyphens, neither first nor last;
// a name of ASCII letters, digits, ".", "-" and "_", not "." or "..". Returns
// the normalized "owner/name".
Result<std::string> NormalizeGitHubRepoName(std::string_view text);

}  // namespace gw::core

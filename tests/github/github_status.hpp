#pragma once
// The HTTP status of GitHub's answer on an error's chain, for assertions.

#include "core/error.hpp"
#include "github/client.hpp"

namespace gw::github {

// True when err's chain holds a GitHub answer with this HTTP status.
inline bool IsGitHubStatus(const Error& err, int status) {
  const GitHubError* g = AsGitHubError(err);
  return g != nullptr && g->GitHubStatus() == status;
}

}  // namespace gw::github

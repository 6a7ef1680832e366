#pragma once
// Sentinel errors shared by more than one subsystem. Header-only: the inline
// function's static gives every translation unit the same error identity.

#include "core/error.hpp"

namespace gw::core {

// Returned by the repository allow-list and used as the reason of the
// authorizer's repository and branch refusals.
inline const Error& ErrRepoNotAllowed() {
  static const Error err = Error::New("target repo is not in the configured allowlist");
  return err;
}

}  // namespace gw::core

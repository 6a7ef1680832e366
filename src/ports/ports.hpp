#pragma once
// The ports through which the admission service reaches the repository, GitHub,
// the policy file and the state store, and the optional capabilities it looks
// for on the store and the writer at run time. Interfaces only: the library
// links nothing but core, so app, store and github meet here without linking
// each other.

#include <memory>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "ports/github.hpp"
#include "ports/store.hpp"

namespace gw::ports {

class RepoAdmission {
 public:
  virtual ~RepoAdmission() = default;
  // No error means admitted.
  virtual Status AdmitRepo(const Context& ctx, std::string_view target_repo) = 0;
};

// The capability `C` of a port object, or null when the port is absent or lacks it.
template <class C, class P>
C* Capability(const std::shared_ptr<P>& port) {
  return port ? dynamic_cast<C*>(port.get()) : nullptr;
}

}  // namespace gw::ports

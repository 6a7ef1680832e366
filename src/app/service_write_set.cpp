#include "app/service.hpp"

namespace gw::app {

core::EvidenceResult IntentService::submitWriteSet(const Context& ctx, const core::StructuredIntent& intent,
                                                   core::EvidenceResult evidence) const {
  if (auto admitted = admitRepo(ctx, intent); !admitted) {
    return blocked(std::move(evidence), "repo_allowlist", admitted.error().Message());
  }
  // The write-set stages after the allow-list are not built yet: refuse before any effect.
  return errorResult(std::move(evidence), "not_implemented_before_materialization",
                     "write_set pipeline is not available in this build");
}

}  // namespace gw::app

#include "app/service.hpp"

namespace gw::app {

core::EvidenceResult IntentService::submitFollowUp(const Context& ctx, const core::StructuredIntent& intent,
                                                   core::EvidenceResult evidence) const {
  if (auto admitted = admitRepo(ctx, intent); !admitted) {
    return blocked(std::move(evidence), core::RejectStage::kRepoAllowlist, admitted.error().Message());
  }
  // The follow-up stages after the allow-list are not built yet: refuse before any effect.
  return errorResult(std::move(evidence), core::RejectStage::kNotImplementedBeforeMaterialization,
                     "update_gateway_pr_write_set pipeline is not available in this build");
}

}  // namespace gw::app

#pragma once
// The evidence of an answer the API gives on its own, before or without the
// admission service.

#include <string>
#include <utility>

#include "core/types.hpp"

namespace gw::api::internal {

inline core::EvidenceResult Evidence(core::Decision decision, core::RejectStage stage, std::string reason) {
  core::EvidenceResult e;
  e.decision = decision;
  e.reject_stage = stage;
  e.reason = std::move(reason);
  return e;
}

}  // namespace gw::api::internal

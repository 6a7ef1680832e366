#pragma once
// The check run that carries the verdict on one single write. Pure helpers,
// exposed for tests.

#include <string>
#include <string_view>

#include "core/types.hpp"

namespace gw::github {

inline constexpr std::string_view kCheckRunName = "Velmora Admission";

// "success", "failure", "action_required" or "neutral".
std::string_view CheckConclusionForDecision(const core::DecisionValue& decision);
// The evidence card for the verdict, as rendered (not shortened).
std::string CheckRunSummary(const core::StructuredIntent& intent, const core::EvidenceResult& evidence);

}  // namespace gw::github

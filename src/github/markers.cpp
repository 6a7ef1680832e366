#include "github/internal/markers.hpp"

#include <array>

#include "core/gocompat.hpp"

namespace gw::github {

namespace {

using gocompat::TrimSpace;

bool Has(std::string_view body, std::string_view text) { return body.find(text) != std::string_view::npos; }

constexpr std::array<std::string_view, 2> kProductNames = {"Velmora", "Corvane"};
constexpr std::array<std::string_view, 3> kStructuredLabels = {"Created by: ", "**Created by**: ", "Co-signed by: "};
constexpr std::array<std::string_view, 4> kCardHeadings = {
    "Velmora Evidence Card", "Velmora Admission:", "Corvane Evidence Card", "Corvane Admission:"};

bool HasCardHeading(std::string_view body) {
  for (auto h : kCardHeadings) {
    if (Has(body, h)) return true;
  }
  return false;
}

bool HasGuardResult(std::string_view body) {
  // The older product line carries no "v" before its version.
  return Has(body, "Gateway Guard Result") &&
         (Has(body, "Guarded by Velmora v1.3") || Has(body, "Guarded by Corvane 1.3"));
}

bool HasOperationCode(std::string_view body) { return Has(body, "`write`") || Has(body, "`write_set`"); }

}  // namespace

bool PullRequestHasGatewayProductMarker(std::string_view body) {
  for (auto name : kProductNames) {
    if (Has(body, name)) return true;
  }
  return false;
}

bool PullRequestHasStructuredGatewayOwnershipMarker(std::string_view body) {
  for (auto name : kProductNames) {
    for (auto label : kStructuredLabels) {
      std::string plain = std::string(label) + std::string(name);
      if (Has(body, plain)) return true;
      std::string ticked = std::string(label) + "`" + std::string(name) + "`";
      if (Has(body, ticked)) return true;
    }
  }
  return false;
}

bool PullRequestHasGatewayOwnership(std::string_view body) {
  body = TrimSpace(body);
  if (body.empty()) return false;
  bool p = PullRequestHasGatewayProductMarker(body);
  bool h = HasCardHeading(body);
  bool g = HasGuardResult(body);
  bool s = PullRequestHasStructuredGatewayOwnershipMarker(body);
  bool o = HasOperationCode(body);
  return p && (g || (h && s && o));
}

GatewayEvidence PullRequestHasGatewayEvidence(std::string_view body,
                                              const core::MaterializationVerificationRequest& request) {
  body = TrimSpace(body);
  if (body.empty()) return {};
  bool p = PullRequestHasGatewayProductMarker(body);
  bool h = HasCardHeading(body);
  bool g = HasGuardResult(body);
  bool s = PullRequestHasStructuredGatewayOwnershipMarker(body);
  auto bound = [&](std::string_view value) {
    value = TrimSpace(value);
    return value.empty() || Has(body, value);
  };
  bool head_bound = bound(request.expected_head_commit);
  bool effect_bound = bound(request.requested_effect_hash);
  bool binding_bound = bound(request.artifact_binding_hash);
  std::string_view op = TrimSpace(request.operation);
  bool operation_bound = true;
  if (op == "write")
    operation_bound = Has(body, "`write`");
  else if (op == "write_set")
    operation_bound = Has(body, "`write_set`");
  bool card = (h || s) && effect_bound && binding_bound && operation_bound;
  bool evidence = p && (card || (g && head_bound));
  return {evidence, evidence};
}

}  // namespace gw::github

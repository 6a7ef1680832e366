/*
 * Tells from the text of a pull request body alone whether the gateway made the pull request.
 * Small substring tests look for product names, card headings, the guard-result block, structured
 * lines and operation codes, and two verdicts combine them. PullRequestHasGatewayOwnership asks
 * only whether the body looks like the gateway's, while PullRequestHasGatewayEvidence also ties it
 * to the values of one request. Nothing is stored between calls.
 */
#include "github/internal/markers.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/operation.hpp"

namespace gw::github {

namespace {

using gocompat::TrimSpace;

// An empty `text` is found in every body, so callers with optional values must treat blank ones on
// purpose, as `bound` does below.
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

// The operation as a card writes it (in code), for the kinds whose cards name it.
std::optional<std::string> CardOperationCode(core::Operation op) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when an operation is added.
  switch (op) {
    case core::Operation::kWrite:
    case core::Operation::kWriteSet:
      return fmt::format("`{}`", core::ToText(op));
    case core::Operation::kUpdateGatewayPRWriteSet:
      return std::nullopt;
  }
  return std::nullopt;
}

bool HasOperationCode(std::string_view body) {
  // Any operation's code will do here; PullRequestHasGatewayEvidence instead wants the code of the
  // requested one.
  for (core::Operation op : core::kOperations) {
    if (std::optional<std::string> code = CardOperationCode(op); code && Has(body, *code)) return true;
  }
  return false;
}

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
      // Both spellings are tried because the backtick sits between label and name: "Created by:
      // Velmora" is not a substring of "Created by: `Velmora`".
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
  // The guard block is enough beside the product name; without it, heading, structured line and
  // operation code must all be present.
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
    // A value the request leaves blank binds nothing and counts as met.
    value = TrimSpace(value);
    return value.empty() || Has(body, value);
  };
  bool head_bound = bound(request.expected_head_commit);
  bool effect_bound = bound(request.requested_effect_hash);
  bool binding_bound = bound(request.artifact_binding_hash);
  // Only an operation named exactly is bound to its code.
  bool operation_bound = true;
  // An unknown operation, or one whose cards carry no code, leaves operation_bound true.
  if (std::optional<core::Operation> op = core::OperationFromText(TrimSpace(request.operation))) {
    if (std::optional<std::string> code = CardOperationCode(*op)) operation_bound = Has(body, *code);
  }
  // A heading or a structured line is enough here, since the hashes and the operation bind the
  // card. The head commit is asked for only on the guard-block path.
  bool card = (h || s) && effect_bound && binding_bound && operation_bound;
  bool evidence = p && (card || (g && head_bound));
  return {evidence, evidence};
}

}  // namespace gw::github

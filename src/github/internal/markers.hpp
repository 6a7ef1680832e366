#pragma once
// How the gateway recognises its own pull requests on GitHub: pure tests of the
// body text (case-sensitive substrings), safe to call from any thread.

#include <string_view>

#include "core/materialization.hpp"

namespace gw::github {

// "Velmora" or "Corvane" anywhere in the body.
bool PullRequestHasGatewayProductMarker(std::string_view body);
// One of the "Created by" / "Co-signed by" lines naming the product.
bool PullRequestHasStructuredGatewayOwnershipMarker(std::string_view body);
// The product name together with the guard-result block, or with a card heading,
// a structured marker and an operation code.
bool PullRequestHasGatewayOwnership(std::string_view body);

struct GatewayEvidence {
  bool owned = false;
  bool evidence = false;  // always equal to owned
};
// Ownership bound to what the request says was materialized (head commit,
// requested-effect hash, binding hash, operation).
GatewayEvidence PullRequestHasGatewayEvidence(std::string_view body,
                                              const core::MaterializationVerificationRequest& request);

}  // namespace gw::github

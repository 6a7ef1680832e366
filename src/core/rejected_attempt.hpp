#pragma once
// The fingerprint by which a refused follow-up attempt is recognised and counted.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/types.hpp"

namespace gw::core {

// SHA-256 of the trimmed key id; empty for a blank key id.
std::string HashCallerKeyID(std::string_view key_id);

struct FollowUpRejectedAttemptFingerprint {
  std::string fingerprint;
  std::string caller_key_hash;
  bool operator==(const FollowUpRejectedAttemptFingerprint&) const = default;
};

// Only for update_gateway_pr_write_set intents, and only with a non-blank key id.
// The agent message takes no part.
Result<FollowUpRejectedAttemptFingerprint> BuildFollowUpRejectedAttemptFingerprint(std::string_view key_id,
                                                                                   const StructuredIntent& intent);

}  // namespace gw::core

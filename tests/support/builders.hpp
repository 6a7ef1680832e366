#pragma once
// Sample records for tests: a single-file write (as a record and as the JSON an
// agent submits), evidence results and policies. Defaults are plain values a
// test does not look at; a test names only what it varies:
//   WriteIntent({.repo = "octo/repo", .read_blob_sha = std::string(40, 'b')})

#include <string>
#include <vector>

#include "core/policy.hpp"
#include "core/types.hpp"

namespace gw::testing {

struct WriteSpec {
  std::string repo = "octo/demo";
  std::string branch = "main";
  std::string snapshot = std::string(40, '2');
  std::string path = "docs/a.md";
  std::string payload = "hello";
  std::string source_state = "present";
  std::string read_blob_sha;  // left out when empty
  std::string agent_message;  // left out when empty
};

// The write as the validator leaves it (no hashes filled in).
core::StructuredIntent WriteIntent(const WriteSpec& spec = {});

// The write as the JSON body of a submission: the payload in padded Base64,
// the texts as given (a test may pass escapes of its own).
std::string WriteIntentJSON(const WriteSpec& spec = {});

// An evidence result with only these set.
core::EvidenceResult Evidence(core::DecisionValue decision, core::RejectStageValue reject_stage = {},
                              std::string reason = "");

// A "guarded" policy with these path patterns.
core::Policy GuardedPolicy(std::vector<std::string> allowed_paths, std::vector<std::string> blocked_paths = {});

}  // namespace gw::testing

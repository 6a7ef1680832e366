#pragma once
// Self-hosted preview mode: the switch that turns it on, the pepper file made
// on first start, and the agent settings file (agents.env) in the data directory.

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "gateway/env.hpp"

namespace gw::gateway {

inline constexpr std::string_view kEnvSelfHostedMode = "CORVANE_SELF_HOSTED_MODE";
inline constexpr std::string_view kEnvPreviewMode = "CORVANE_PREVIEW_MODE";
inline constexpr std::string_view kEnvSecretPepperFile = "CORVANECTL_SECRET_PEPPER_FILE";

// The path that the agent-file writer reports, whatever the real data directory.
inline constexpr std::string_view kPreviewAgentsEnvDisplayPath = "data/agents.env";
inline constexpr std::string_view kPreviewAgentsEnvFileName = "agents.env";
inline constexpr std::string_view kDefaultPreviewGatewayURL = "http://127.0.0.1:18080";

// The value, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool TruthyModeEnv(const Env& env, std::string_view name);
bool PreviewModeEnabledFromEnv(const Env& env);

// n secure random bytes as lower-case hex.
Result<std::string> RandomHex(int n);

// Creates the file exclusively with mode 0600 (its missing parent directories
// with 0700) and writes data. An existing file is an error (fsutil::IsExist).
Status WriteNewSecretFile(std::string_view path, std::string_view data);

// Creates the pepper file with a fresh random pepper when it does not exist yet;
// an existing file is left untouched.
Status EnsurePreviewPepperFile(std::string_view path);

struct SimpleEnvAssignment {
  std::string key;
  std::string value;
  bool ok = false;
};
SimpleEnvAssignment ParseSimpleEnvAssignment(std::string_view line);

struct PreviewAgentsEnvLines {
  std::vector<std::string> lines;
  mode_t perm = 0600;
};
Result<PreviewAgentsEnvLines> ReadPreviewAgentsEnvLines(std::string_view file_path);

struct PreviewAgentsEnvWrite {
  std::string path;     // always "data/agents.env"
  std::string message;  // what was written and preserved
};
// Merges the gateway URL, the runner key and the test repository and branches
// into data_dir/agents.env, keeping every other line of the operator's own.
Result<PreviewAgentsEnvWrite> WritePreviewAgentsEnv(std::string_view data_dir, std::string_view repo,
                                                    std::string_view branches, std::string_view runner_key,
                                                    std::string_view gateway_url);

}  // namespace gw::gateway

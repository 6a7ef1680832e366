#pragma once
// The rules of the intent's fields, which other subsystems reuse on their own
// inputs. Each trims or normalises its text and returns it, or an "invalid
// intent" (paths: "invalid file path") error that says why.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace gw::core {

const Error& ErrInvalidIntent();                 // "invalid intent"
const Error& ErrInvalidFilePath();               // "invalid file path"
const Error& ErrAgentMessageFailedSafetyScan();  // "agent_message_failed_safety_scan"

Result<std::string> NormalizeAgentMessage(std::string_view text);
Result<std::string> NormalizeTargetRepo(std::string_view text);
Result<std::string> ValidateTargetBranch(std::string_view text);
Result<std::string> ValidateRelativePath(std::string_view text);
// Whether `path` lies beneath `dir` (compared as bytes): `dir` followed by "/" begins it.
// Two changes so placed cannot both be written: a file cannot also be a directory.
bool PathLiesUnder(std::string_view path, std::string_view dir);
Result<std::string> NormalizeSourceState(std::string_view text);
Result<std::string> ValidateSnapshotHash(std::string_view text);
Result<std::string> ValidateExpectedParentHeadCommit(std::string_view text);
Result<std::string> ValidateReadBlobSHA(std::string_view text);

}  // namespace gw::core

/*
 * Checks and normalises the text fields of an intent one at a time, and gives back either the
 * cleaned text or an error that names the broken rule. Failures go through Invalid or InvalidPath,
 * which hang a detail on one of two base errors; the credential scan returns its own error
 * instead. Checks run top to bottom and the first that fails decides the message, so later checks
 * may rely on earlier ones. Every field but the file path is trimmed before it is checked. Nothing
 * is kept between calls except function-local statics, so the functions may be called in any
 * order.
 */
#include "core/intent_fields.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/gocompat.hpp"
#include "core/internal/intent_text.hpp"

namespace gw::core {

// Built on the first call, which C++ makes thread-safe, so code that runs during static
// initialisation can use it whatever the order of the source files.
const Error& ErrInvalidIntent() {
  static const Error e = Error::New("invalid intent");
  return e;
}

const Error& ErrInvalidFilePath() {
  static const Error e = Error::New("invalid file path");
  return e;
}

const Error& ErrAgentMessageFailedSafetyScan() {
  static const Error e = Error::New("agent_message_failed_safety_scan");
  return e;
}

namespace {
bool IsASCIIHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

namespace detail {

// Returning std::unexpected rather than a Result lets functions with different value types return
// it directly.
std::unexpected<Error> Invalid(std::string_view detail) { return Fail(Error::Detail(ErrInvalidIntent(), detail)); }

std::string LowerTrimmed(std::string_view s) { return gocompat::ToLower(gocompat::TrimSpace(s)); }

// Does not trim, so callers trim first. Forty digits is the length of a SHA-1 object name in git.
bool IsFortyHex(std::string_view s) { return s.size() == 40 && std::all_of(s.begin(), s.end(), IsASCIIHexDigit); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace detail

namespace {

using detail::AsciiLower;
using detail::Invalid;
using detail::IsFortyHex;
using detail::LowerTrimmed;

// The limits count bytes, not characters: a message of 2000 three-byte characters is 6000 bytes
// and is refused. A text of exactly the limit passes.
constexpr size_t kMaxAgentMessageBytes = 4096;
constexpr size_t kMaxBranchBytes = 255;
constexpr size_t kMaxPathBytes = 512;

std::unexpected<Error> InvalidPath(std::string_view detail) {
  return Fail(Error::Detail(ErrInvalidFilePath(), detail));
}

// Whether git takes the segment for .git or .gitmodules on some file system: NTFS
// drops trailing dots and blanks, reads "name:stream" as the file name, folds case
// and knows the 8.3 short names; HFS+ and others fold case. git refuses such a
// .git in a tree and checks such a .gitmodules as the real one.
bool GitTakesForDotGit(std::string_view segment) {
  // The stream suffix goes first, as the dots and blanks to drop stand before it: ".GIT. :x" is
  // cut to ".GIT. ", loses the blank and the dot, and lowers to ".git". Without a colon, find
  // gives npos and substr keeps the whole segment.
  std::string_view name = segment.substr(0, segment.find(':'));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::string lower = AsciiLower(name);
  if (lower == ".git" || lower == "git~1" || lower == "gitmod~1") return true;
  // The real .gitmodules is a file a repository may hold; only its look-alikes are refused.
  return lower == ".gitmodules" && segment != ".gitmodules";
}

// The caller supplies both messages: one for a text that is empty after trimming, one for a wrong
// length or digit. The result is in lower case, so two spellings of one hash compare equal as
// bytes.
Result<std::string> ValidateFixedHexField(std::string_view text, std::string_view required, std::string_view invalid) {
  std::string_view v = gocompat::TrimSpace(text);
  if (v.empty()) return Invalid(required);
  if (!IsFortyHex(v)) return Invalid(invalid);
  return AsciiLower(v);
}

// Patterns that look like a credential. Built once and only read afterwards; RE2
// matches in linear time and its \b is an ASCII word boundary. GitHub's tokens are
// the classic prefixes and the fine-grained personal access token's github_pat_.
bool AgentMessageFailsSafetyScan(std::string_view message) {
  if (gocompat::TrimSpace(message).empty()) return false;
  // A plain substring test, so the prefix is caught in the middle of a word too.
  if (message.find("cvn_live_") != std::string_view::npos) return true;
  static const RE2 private_key(R"((?i)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)");
  static const RE2 github_token(R"(\b(?:ghp|gho|ghu|ghs|ghr|github_pat)_[A-Za-z0-9_]+\b)");
  // With the word boundaries this needs a run of exactly 20 characters; a longer run of letters,
  // digits or underscores does not match.
  static const RE2 aws_key(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)");
  const re2::StringPiece text(message.data(), message.size());
  return RE2::PartialMatch(text, private_key) || RE2::PartialMatch(text, github_token) ||
         RE2::PartialMatch(text, aws_key);
}

}  // namespace

Result<std::string> NormalizeAgentMessage(std::string_view text) {
  std::string_view msg = gocompat::TrimSpace(text);
  // Comes before the loops, so the decoding and the pattern scan see at most 4096 bytes.
  if (msg.size() > kMaxAgentMessageBytes) {
    return Invalid(fmt::format("agent_message must be at most {} bytes", kMaxAgentMessageBytes));
  }
  for (size_t i = 0; i < msg.size();) {
    // Decoded by character, so that IsControl judges a multi-byte character whole and not by its
    // single bytes.
    auto d = gocompat::DecodeRune(msg.substr(i));
    if (gocompat::IsControl(d.rune) && d.rune != '\t' && d.rune != '\n' && d.rune != '\r') {
      return Invalid("agent_message must not contain control characters other than tab or newline");
    }
    i += static_cast<size_t>(d.width);
  }
  // Returned without a detail: the caller learns that the scan failed, not which pattern matched.
  if (AgentMessageFailsSafetyScan(msg)) return Fail(ErrAgentMessageFailedSafetyScan());
  return std::string(msg);
}

// Each half is trimmed again and lowered, so " Acme / Repo " gives "acme/repo".
Result<std::string> NormalizeTargetRepo(std::string_view text) {
  std::string_view repo = gocompat::TrimSpace(text);
  const size_t slash = repo.find('/');
  // Exactly one slash passes: "repo" fails the first test and "a/b/c" the second.
  if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) {
    return Invalid("target repo must use owner/repo format");
  }
  std::string_view owner = gocompat::TrimSpace(repo.substr(0, slash));
  std::string_view name = gocompat::TrimSpace(repo.substr(slash + 1));
  if (owner.empty() || name.empty()) return Invalid("target repo must use owner/repo format");
  return gocompat::ToLower(owner) + "/" + gocompat::ToLower(name);
}

// Unlike the repository name, the branch keeps its letter case.
Result<std::string> ValidateTargetBranch(std::string_view text) {
  std::string_view branch = gocompat::TrimSpace(text);
  if (branch.empty()) return Invalid("target_branch is required");
  if (branch.size() > kMaxBranchBytes) {
    return Invalid(fmt::format("target_branch exceeds max length {}", kMaxBranchBytes));
  }
  // front() and back() need the check for an empty branch above.
  if (branch.front() == '/' || branch.back() == '/') return Invalid("target_branch must be relative");
  if (branch.find("..") != std::string_view::npos) return Invalid("target_branch must not contain '..'");
  if (branch.find("@{") != std::string_view::npos) return Invalid("target_branch must not contain '@{'");
  if (branch.ends_with(".lock")) return Invalid("target_branch must not end with .lock");
  for (size_t i = 0; i < branch.size();) {
    auto d = gocompat::DecodeRune(branch.substr(i));
    const char32_t r = d.rune;
    if (gocompat::IsControl(r)) {
      return Invalid(fmt::format("target_branch contains control character {}", gocompat::FormatRuneU(r)));
    }
    if (gocompat::IsSpace(r)) return Invalid("target_branch must not contain whitespace");
    if (r == '\\') return Invalid("target_branch must not contain backslash");
    // This list alone decides what passes. The tests above for "@{", control characters, white
    // space and backslash only give a more exact message, since none of those is in the list.
    const bool allowed = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
                         r == '.' || r == '/' || r == '_';
    if (!allowed) {
      return Invalid(fmt::format("target_branch contains invalid character {}", gocompat::FormatRuneU(r)));
    }
    i += static_cast<size_t>(d.width);
  }
  size_t start = 0;
  while (true) {
    const size_t end = branch.find('/', start);
    std::string_view segment =
        branch.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Slashes at either end were refused above, so an empty segment here means a doubled slash, as
    // in "a//b".
    if (segment.empty()) return Invalid("target_branch contains empty path segment");
    if (segment == ".") return Invalid("target_branch contains current-directory segment");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(branch);
}

// On success the text comes back byte for byte, since blanks can belong to a file name and
// trimming would name another file. A text of blanks alone therefore fails the white space check,
// not the empty one.
Result<std::string> ValidateRelativePath(std::string_view text) {
  if (gocompat::TrimSpace(text) != text) {
    return InvalidPath("file_path must not contain leading or trailing whitespace");
  }
  if (text.empty()) return InvalidPath("empty path");
  // Must precede the loop below, which then decodes only well-formed sequences.
  if (!gocompat::ValidUTF8(text)) return InvalidPath("invalid UTF-8");
  if (text.size() > kMaxPathBytes) return InvalidPath(fmt::format("path exceeds {} bytes", kMaxPathBytes));
  for (size_t i = 0; i < text.size();) {
    auto d = gocompat::DecodeRune(text.substr(i));
    const char32_t r = d.rune;
    if (r == 0) return InvalidPath("NUL byte");
    if (r == '\\') return InvalidPath("backslash path separator is not allowed");
    // Format characters are invisible, so two different paths could look the same.
    if (gocompat::IsControl(r) || gocompat::IsFormat(r)) {
      return InvalidPath(fmt::format("non-printing character {}", gocompat::FormatRuneU(r)));
    }
    i += static_cast<size_t>(d.width);
  }
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Also refuses a drive letter without a slash, such as "C:x".
  if (text.front() == '/' || (text.size() >= 2 && is_letter(text[0]) && text[1] == ':')) {
    return InvalidPath("absolute path");
  }
  size_t start = 0;
  while (true) {
    const size_t end = text.find('/', start);
    std::string_view segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty()) return InvalidPath("empty path segment");
    if (segment == ".") return InvalidPath("current-directory path segment");
    // Compares whole segments, so "a..b" passes and "a/../b" does not. A trailing slash leaves an
    // empty last segment and is refused above.
    if (segment == "..") return InvalidPath("path traversal detected");
    if (GitTakesForDotGit(segment)) {
      return InvalidPath(fmt::format("path segment {} is reserved by git", gocompat::Quote(segment)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(text);
}

bool PathLiesUnder(std::string_view path, std::string_view dir) {
  // The size test comes first because it keeps path[dir.size()] in range. The slash test keeps
  // "src2/a" from lying under "src", and a path does not lie under itself.
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

Result<std::string> NormalizeSourceState(std::string_view text) {
  std::string state = LowerTrimmed(text);
  if (state.empty()) return Invalid("source_state is required for write intents");
  if (state != "present" && state != "absent") {
    return Invalid(fmt::format("source_state must be {} or {}", gocompat::Quote("present"), gocompat::Quote("absent")));
  }
  return state;
}

Result<std::string> ValidateSnapshotHash(std::string_view text) {
  return ValidateFixedHexField(text, "snapshot_hash is required", "snapshot_hash must be exactly 40 hex characters");
}

Result<std::string> ValidateExpectedParentHeadCommit(std::string_view text) {
  return ValidateFixedHexField(text, "expected_parent_head_commit is required",
                               "expected_parent_head_commit must be exactly 40 hex characters");
}

// Does not look at source_state itself; the message fits only when the caller asks for a state of
// "present".
Result<std::string> ValidateReadBlobSHA(std::string_view text) {
  return ValidateFixedHexField(text, "read_blob_sha is required when source_state is \"present\"",
                               "read_blob_sha must be a valid Git blob SHA");
}

}  // namespace gw::core

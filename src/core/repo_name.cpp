/*
 * Checks a repository name in stages: the general normalization, then control characters, then the
 * owner and the name by GitHub's rules. The first stage that fails decides the error, and success
 * returns the normalized text.
 */
#include "core/repo_name.hpp"

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/validator.hpp"

namespace gw::core {

namespace {

bool AsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidOwner(std::string_view owner) {
  if (owner.empty() || owner.size() > kGitHubOwnerMaxLength) return false;
  if (owner.front() == '-' || owner.back() == '-' || owner.find("--") != std::string_view::npos) return false;
  for (char c : owner) {
    if (!AsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kGitHubRepoNameMaxLength || name == "." || name == "..") return false;
  for (char c : name) {
    if (!AsciiAlnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

Result<std::string> NormalizeGitHubRepoName(std::string_view text) {
  auto repo = NormalizeTargetRepo(text);
  if (!repo) return Fail(repo.error());
  // The bytes are read as unsigned because, where char is signed, those from 0x80 up would be
  // negative and pass for control characters.
  for (unsigned char c : *repo) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("repository must not contain control characters"));
  }
  std::string_view full = *repo;
  size_t slash = full.find('/');
  std::string_view owner = full.substr(0, slash);
  // Splits at the first slash, so any further slash stays in the name and ValidName refuses it.
  std::string_view name = full.substr(slash + 1);
  if (!ValidOwner(owner)) {
    return Fail(Error::New(fmt::format(
        "repository owner {} must be 1 to {} letters, digits or single hyphens, not starting or ending with a hyphen",
        gocompat::Quote(owner), kGitHubOwnerMaxLength)));
  }
  if (!ValidName(name)) {
    return Fail(Error::New(fmt::format(
        "repository name {} must be 1 to {} letters, digits, \".\", \"-\" or \"_\", and not \".\" or \"..\"",
        gocompat::Quote(name), kGitHubRepoNameMaxLength)));
  }
  // Moved out only now, since full, owner and name are views into this string.
  return std::move(*repo);
}

}  // namespace gw::core

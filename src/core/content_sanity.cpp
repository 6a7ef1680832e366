/*
 * Judges new file content by execution mode, first bytes and path extension, stopping at the first
 * refusal. ValidateContentSanity resolves the mode, then looks for an executable's opening bytes;
 * fast mode ends there, and other modes go on to the text test and a YAML or JSON parse. A refusal
 * of content builds on one of the four fixed errors and adds detail, while a bad mode wraps the
 * error of the mode check.
 */
#include "core/content_sanity.hpp"

#include <string>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "core/policy.hpp"
#include "core/yaml.hpp"

namespace gw::core {

const Error& ErrContentSanityRejectedExecutable() {
  static const Error err = Error::New("content sanity rejected executable content");
  return err;
}
const Error& ErrContentSanityRejectedBinary() {
  static const Error err = Error::New("content sanity rejected binary content");
  return err;
}
const Error& ErrContentSanityRejectedInvalidYAML() {
  static const Error err = Error::New("content sanity rejected invalid yaml content");
  return err;
}
const Error& ErrContentSanityRejectedInvalidJSON() {
  static const Error err = Error::New("content sanity rejected invalid json content");
  return err;
}

namespace {

// Scans back from the end and keeps the dot: "a/b.tar.gz" gives ".gz", while "dir.d/file" gives
// nothing because the slash stops the scan.
std::string_view Extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

Status CheckYAML(std::string_view path, std::string_view payload) {
  if (auto st = yaml::CheckDocument(payload, kMaxYAMLNestingDepth); !st) {
    return Fail(
        Error::Detail(ErrContentSanityRejectedInvalidYAML(), fmt::format("parse {}: {}", path, st.error().Message())));
  }
  return {};
}

}  // namespace

bool IsYAMLPath(std::string_view path) {
  const std::string ext = gocompat::ToLower(Extension(path));
  return ext == ".yaml" || ext == ".yml";
}

bool IsJSONPath(std::string_view path) { return gocompat::ToLower(Extension(path)) == ".json"; }

Status ValidateContentSanity(std::string_view path, std::string_view payload, std::string_view mode) {
  auto normalized = NormalizeExecutionMode(mode);
  if (!normalized) return Fail(Error::Wrap("content sanity execution mode invalid", normalized.error()));

  // The literal is split because "\x7fELF" would read the E as a further hex digit.
  if (payload.starts_with("MZ") || payload.starts_with("\x7f"
                                                       "ELF")) {
    return Fail(Error::Detail(ErrContentSanityRejectedExecutable(), path));
  }
  if (*normalized == kExecutionModeFast) return {};

  // A zero byte is valid UTF-8, so it needs its own search.
  if (payload.find('\0') != std::string_view::npos || !gocompat::ValidUTF8(payload)) {
    return Fail(Error::Detail(ErrContentSanityRejectedBinary(), std::string(path) + " must be valid UTF-8 text"));
  }
  if (IsYAMLPath(path)) return CheckYAML(path, payload);
  if (IsJSONPath(path)) {
    // Valid answers only yes or no, so the detail names just the path.
    if (!json::Valid(payload)) {
      return Fail(Error::Detail(ErrContentSanityRejectedInvalidJSON(), "parse " + std::string(path)));
    }
  }
  return {};
}

}  // namespace gw::core

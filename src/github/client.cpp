/*
 * Reads fields out of parsed GitHub answers, words the client's errors and turns caller text into
 * URL parts. The field readers share one lookup and give an empty value instead of failing when a
 * key is absent or holds another kind, so a caller that depends on a field must check it. The URL
 * helpers build on each other: a path is split at its slashes, each piece is accepted or refused
 * as a segment, and an accepted piece is percent-encoded byte by byte. Refusals are built on one
 * shared error value, with a detail naming what was refused.
 */
#include "github/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/http_status.hpp"
#include "github/internal/app_core.hpp"

namespace gw::github {

namespace detail {

namespace {

// The pointer leads into `j` and lives no longer than it. A value that is not an object gives
// null, so the readers can be called on it without a check first.
const json::Value* Find(const json::Value& j, std::string_view key) {
  if (j.kind != json::Kind::Object) return nullptr;
  // The last of duplicate keys wins, as it did when answers were read whole.
  for (auto it = j.members.rbegin(); it != j.members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace

std::string StrField(const json::Value& j, std::string_view key) {
  const json::Value* v = Find(j, key);
  if (!v || v->kind != json::Kind::String) return "";
  return std::string(v->Text());
}

int64_t IntField(const json::Value& j, std::string_view key) {
  const json::Value* v = Find(j, key);
  if (!v || v->kind != json::Kind::Number || !v->is_integer) return 0;
  // An integer beyond int64 (either way) is no id or number of GitHub's: 0.
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v->raw.data(), v->raw.data() + v->raw.size(), out);
  // The whole text must be consumed, so a number read only in part is not returned as if it were
  // complete.
  if (ec != std::errc() || end != v->raw.data() + v->raw.size()) return 0;
  return out;
}

bool BoolField(const json::Value& j, std::string_view key) {
  const json::Value* v = Find(j, key);
  return v && v->kind == json::Kind::Bool && v->boolean;
}

// Refers into `j` or to one static value, so `j` must outlive the result. What is found may be of
// any kind, not only an object.
const json::Value& ObjField(const json::Value& j, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = Find(j, key);
  return v ? *v : kNull;
}

}  // namespace detail

namespace {

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The statuses whose phrase stands in for a missing GitHub message.
std::string ReasonPhrase(int status) {
  static constexpr int kNamed[] = {400, 401, 403, 404, 405, 409, 410, 422, 429, 500, 502, 503, 504};
  for (int named : kNamed) {
    if (named == status) return std::string(core::HTTPStatusText(status));
  }
  return "";
}

}  // namespace

// ---- errors ------------------------------------------------------------------

std::string GitHubError::Message() const {
  std::string msg = message_.empty() ? ReasonPhrase(status_) : message_;
  // Status 422 with message "Invalid" and details a and b ends in ": 422 Invalid [a; b]".
  std::string out = fmt::format("{} {}: {}", method_, path_, status_);
  if (!msg.empty()) out += " " + msg;
  if (!details_.empty()) {
    out += " [";
    for (size_t i = 0; i < details_.size(); ++i) {
      if (i) out += "; ";
      out += details_[i];
    }
    out += "]";
  }
  return out;
}

const GitHubError* AsGitHubError(const Error& err) { return err.As<GitHubError>(); }

std::vector<std::shared_ptr<const ErrorNode>> TransportError::Causes() const {
  if (cause_) return {cause_.Node()};
  return {};
}

std::vector<std::shared_ptr<const ErrorNode>> InstallationTokenError::Causes() const {
  if (cause_) return {cause_.Node()};
  return {};
}

const Error& ErrInvalidPrivateKey() {
  static const Error e = Error::New("could not parse private key");
  return e;
}

const Error& ErrInvalidURLValue() {
  static const Error e = Error::New("invalid URL value");
  return e;
}

// ---- URL building --------------------------------------------------------------

std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The bytes must be unsigned: a negative char would index kHex out of bounds and is not a valid
  // argument for isalnum.
  for (unsigned char c : segment) {
    if (IsUnreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      // High half first: a space (0x20) becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapeQueryValue(std::string_view value) { return EscapeSegment(value); }

Result<std::string> SafeSegment(std::string_view what, std::string_view value) {
  // Encoding could not disarm the dot segments, since "." is left as it is.
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos) {
    return Fail(Error::Detail(ErrInvalidURLValue(), fmt::format("{} has an unusable path segment", what)));
  }
  return EscapeSegment(value);
}

// Because empty pieces are refused, a leading, trailing or doubled "/" fails the whole path: "a/b
// c" gives "a/b%20c", "a//b" an error.
Result<std::string> SafePath(std::string_view what, std::string_view value) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = value.find('/', start);
    std::string_view seg =
        value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto enc = SafeSegment(what, seg);
    if (!enc) return Fail(enc.error());
    if (!out.empty()) out += '/';
    out += *enc;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<std::string> SafeSHA(std::string_view what, std::string_view value) {
  bool ok =
      value.size() == 40 && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!ok) return Fail(Error::Detail(ErrInvalidURLValue(), fmt::format("{} is not a 40-digit hexadecimal SHA", what)));
  return std::string(value);
}

}  // namespace gw::github

#include "github/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/http_status.hpp"
#include "github/internal/app_core.hpp"

namespace gw::github {

namespace detail {

std::string StrField(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t IntField(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
  }
  return 0;
}

bool BoolField(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

const nlohmann::json& ObjField(const nlohmann::json& j, std::string_view key) {
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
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
  for (unsigned char c : segment) {
    if (IsUnreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapeQueryValue(std::string_view value) { return EscapeSegment(value); }

Result<std::string> SafeSegment(std::string_view what, std::string_view value) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos) {
    return Fail(Error::Detail(ErrInvalidURLValue(), fmt::format("{} has an unusable path segment", what)));
  }
  return EscapeSegment(value);
}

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

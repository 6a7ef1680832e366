/*
 * Keeps header fields in one vector in insertion order and finds them by linear scan, folding
 * ASCII case on both sides. Set and Add store the canonical spelling, yet lookups do not depend on
 * it, so a key that could not be canonicalised is still found. Repeated keys stay as separate
 * entries: Find and Get stop at the first, while Values, Del and HasToken look past it.
 */
#include "transport/header.hpp"

#include <algorithm>

namespace gw::transport {
namespace {

bool IsHTTPTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Folds A to Z by arithmetic, so the result does not depend on the locale as tolower would.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return IsHTTPTokenChar(static_cast<unsigned char>(c)); });
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // out is already a plain copy here, so an invalid key passes through with its case intact.
  if (!ValidHeaderFieldName(key)) return out;
  // True at the start and after each hyphen, so "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const std::string* Header::Find(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

std::string Header::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v ? *v : std::string();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, key)) out.push_back(v);
  }
  return out;
}

void Header::Set(std::string_view key, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, key); });
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
    return;
  }
  it->second.assign(value);
  // Removal starts behind the updated entry so that it survives: with A:1, B:2, a:3, setting "a"
  // to 9 leaves A:9, B:2. The stored key keeps its spelling.
  auto first = it - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const Field& f) { return EqualFoldASCII(f.first, key); }),
                fields_.end());
}

void Header::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Del(std::string_view key) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, key); }),
      fields_.end());
}

bool Header::HasToken(std::string_view key, std::string_view token) const {
  for (const auto& [k, v] : fields_) {
    if (!EqualFoldASCII(k, key)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // With no comma left, comma is npos and substr takes the whole remainder as the last item.
      // For "keep-alive, close" the items are "keep-alive" and, once trimmed, "close".
      std::string_view item = TrimOWS(rest.substr(0, comma));
      if (EqualFoldASCII(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace gw::transport

#pragma once
// HTTP header fields: an ordered list of (key, value) with case-insensitive
// lookup. Keys are stored in canonical form ("content-type" -> "Content-Type"),
// so what handlers set is written out in the familiar spelling.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::transport {

// "content-type" -> "Content-Type". A key holding a byte that is not valid in a
// field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True for a valid field-name token (RFC 7230 tchar).
bool ValidHeaderFieldName(std::string_view key);

// ASCII case-insensitive equality (header keys and tokens).
bool EqualFoldASCII(std::string_view a, std::string_view b);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value for key, or "" when absent.
  std::string Get(std::string_view key) const;
  // The first value for key, or null when absent.
  const std::string* Find(std::string_view key) const;
  // Every value for key, in order.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // Replaces every value of key by one value (kept at the first position).
  void Set(std::string_view key, std::string_view value);
  // Appends one more value for key.
  void Add(std::string_view key, std::string_view value);
  // Removes every value of key.
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }

  // Whether some value of key, read as a comma-separated list, holds token
  // (case-insensitive), e.g. Connection: keep-alive, close.
  bool HasToken(std::string_view key, std::string_view token) const;

  // The standard container names, so range-for and the usual algorithms work.
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

  bool operator==(const Header&) const = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace gw::transport

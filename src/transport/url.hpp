#pragma once
// URL pieces the server and handlers need: percent-decoding of paths and query
// components, query parsing into ordered values, path cleaning and escaping.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace gw::transport {

// Decoded query or form values, in the order they appeared.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value for key, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

  // The standard container names, so range-for and the usual algorithms work.
  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }
  std::vector<Pair>::const_iterator begin() const { return pairs_.begin(); }
  std::vector<Pair>::const_iterator end() const { return pairs_.end(); }

 private:
  std::vector<Pair> pairs_;
};

// Percent-decoding of a path ("+" stays "+"). A malformed escape gives
// `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query component ("+" becomes a blank).
Result<std::string> QueryUnescape(std::string_view s);

// Parses "a=1&b=2". Pairs that fail to decode, or hold ";", are skipped; the
// error (null when all went well) reports the problem, like Go's url.ParseQuery.
struct ParsedQuery {
  Values values;
  Error error;
};
ParsedQuery ParseQuery(std::string_view query);

// The canonical request path: rooted, cleaned, trailing slash kept.
std::string CanonicalRequestPath(std::string_view path);

// Escapes a decoded path for use in a URL (keeps "/" and the characters a
// path may hold unescaped).
std::string EscapePath(std::string_view path);
// Escapes every byte >= 0x80 as %XX.
std::string HexEscapeNonASCII(std::string_view s);

}  // namespace gw::transport

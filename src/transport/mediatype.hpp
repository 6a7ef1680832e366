#pragma once
// Media-type parsing (RFC 2045 / RFC 7231 syntax, RFC 2231 parameter
// continuations), with Go's mime.ParseMediaType results and errors.

#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace gw::transport {

struct MediaType {
  std::string type;                           // lower case, e.g. "application/json"
  std::map<std::string, std::string> params;  // lower-case names
};

// "Application/JSON; charset=UTF-8" -> {"application/json", {charset: "UTF-8"}}.
// A trailing ";" is accepted; a malformed parameter fails with
// "mime: invalid media parameter".
Result<MediaType> ParseMediaType(std::string_view value);

const Error& ErrInvalidMediaParameter();

}  // namespace gw::transport

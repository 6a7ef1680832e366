#pragma once
// Serving one file: Last-Modified, conditional requests (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), a single
// byte range, and HEAD. A Content-Type set before the call stays; otherwise it
// comes from the file name's extension, else from the content.

#include <string>

#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::transport {

// A missing file is answered 404 "404 page not found", an unreadable one 403,
// a directory 404. A request path ending in "/index.html" is redirected to "./".
// A request for several ranges gets the whole file.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace gw::transport

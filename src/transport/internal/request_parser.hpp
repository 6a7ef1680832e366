#pragma once
// Reading one HTTP/1.x request: Beast's parser filling our own Request, and the
// checks of the request line and Host header that come before any handler.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error.hpp"
#include "transport/header.hpp"
#include "transport/request.hpp"

namespace gw::transport {

// The longest chunk-size line (size and extensions, without the CRLF) a request
// may send.
inline constexpr size_t kMaxChunkLineBytes = 4096;

// Reads a request straight into our own types: header fields into a Header
// (no size limit per field beyond the header limit), the body into a string.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  Request req;
  std::string host;
  int hosts = 0;
  int transfer_encodings = 0;
  std::string body;
  std::uint64_t declared_length = 0;
  // The trailer section counts against this, like the header.
  size_t max_trailer_bytes = 1 << 20;
  size_t trailer_bytes = 0;
  // Set (with a parse error) when a chunk-size line or the trailer outgrew its bound.
  bool chunk_line_too_long = false;
  bool trailer_too_large = false;

 private:
  static std::string_view SV(boost::beast::string_view v) { return {v.data(), v.size()}; }

  // The on_*_impl hooks keep the names basic_parser calls them by.
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if (is_header_done()) {  // a trailer field
      trailer_bytes += name.size() + value.size() + 4;
      if (trailer_bytes > max_trailer_bytes) {
        trailer_too_large = true;
        ec = boost::beast::http::error::header_limit;
        return;
      }
    }
    if (EqualFoldASCII(SV(name), "Host")) {
      ++hosts;
      host.assign(value.data(), value.size());
      return;
    }
    if (EqualFoldASCII(SV(name), "Transfer-Encoding")) ++transfer_encodings;
    req.header.Add(SV(name), SV(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    // Grows as bytes arrive: a declared length alone must not pin memory.
    declared_length = length ? *length : 0;
    if (length) body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64u << 10)));
  }
  size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code&) override {
    // Once the body outgrows its first room (a client has sent that much, not
    // only declared it), take room for the whole declared length at once: a
    // large write is copied into place once instead of by doubling past it.
    if (declared_length > body.capacity() && body.size() + data.size() > body.capacity()) {
      body.reserve(static_cast<size_t>(std::min<std::uint64_t>(declared_length, 64u << 20)));
    }
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view ext, boost::beast::error_code& ec) override {
    size_t digits = 1;
    for (std::uint64_t v = size >> 4; v != 0; v >>= 4) ++digits;
    if (digits + ext.size() > kMaxChunkLineBytes) {
      chunk_line_too_long = true;
      ec = boost::beast::http::error::bad_chunk_extension;
    }
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, boost::beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// Whether a Host header value holds only the bytes a host may hold.
bool ValidHostHeader(std::string_view h);

// Fills path, raw_query and (for an absolute target) host from the target.
Status ParseTarget(Request& req);

// The answer to a request refused before any handler: its status line, and the
// body when it is not the status line.
struct HeadRefusal {
  std::string_view status;
  std::string_view body;
};
// Checks the version, Host and Transfer-Encoding of the header `parser` read
// into `req` and fills host, path and query; a refusal when one fails.
HeadRefusal CheckRequestHead(RequestParser& parser, Request& req);
// Whether the buffered request line ends in a well-formed "HTTP/x.y".
bool WellFormedVersion(std::string_view buffered);
// The answer refusing a chunked body whose framing outgrew its bounds, or empty.
// Body bytes never wait in the buffer (the parser takes them as they come), so
// what waits there is an unfinished chunk-size line or, after the last chunk,
// the trailer section.
std::string_view OversizedChunkFraming(const RequestParser& parser, std::string_view buffered);

}  // namespace gw::transport

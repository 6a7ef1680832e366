// The HTTP request parser as a connection drives it: the header, the checks of
// Host and target, then the body, with the bytes arriving in two reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/internal/request_parser.hpp"

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where the first read ends.
  const std::size_t split = size > 1 ? 1 + data[0] % (size - 1) : 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  gw::transport::RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  bool header_checked = false;
  // As the connection's buffer does: bytes the parser has not taken yet stay
  // in front of the next read.
  std::string buffer;
  for (std::string_view read : {input.substr(0, split - 1), input.substr(split - 1)}) {
    buffer.append(read);
    while (!buffer.empty() && !ec && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::need_more) {
        ec = {};
        break;
      }
      if (!ec && parser.is_header_done() && !header_checked) {
        header_checked = true;
        if (parser.hosts == 1) (void)gw::transport::ValidHostHeader(parser.host);
        gw::transport::Request req = parser.req;
        req.host = parser.host;
        (void)gw::transport::ParseTarget(req);
      }
      if (used == 0) break;
    }
  }
  // The peer closing: only meaningful once something arrived.
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  return 0;
}

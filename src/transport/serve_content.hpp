#pragma once
// Serving one open file the way a single-file server does: conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range),
// byte ranges (206 with Content-Range, several as multipart/byteranges, 416 when
// none is satisfiable), HEAD without a body, and the body streamed from the file
// so that its size never reaches memory.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::transport {

// An open file descriptor, closed with the last owner; read at an offset so that
// several streams may share it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int FD() const { return fd_; }
  Result<size_t> ReadAt(std::span<char> buf, uint64_t offset) const;

 private:
  int fd_;
};

// One satisfiable byte range: `length` bytes from `start`.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges of a Range header value against content of `size` bytes: none for
// an empty value; "invalid range" when it does not parse; "invalid range: failed
// to overlap" (ErrRangeNoOverlap) when it parses but no range lies in the content.
const Error& ErrRangeNoOverlap();
Result<std::vector<ByteRange>> ParseRange(std::string_view value, uint64_t size);

// An HTTP date (core/text).
using core::ParseHTTPDate;

// Answers r with `size` bytes of `file`, last modified at `modtime` (0: unknown,
// no Last-Modified and no date conditions). A preset Content-Type stays (this
// server never guesses one for a file). The body, or the ranges asked for, are
// streamed from the file.
void ServeContent(ResponseWriter& w, const Request& r, std::time_t modtime, uint64_t size,
                  std::shared_ptr<const OpenFile> file);

}  // namespace gw::transport

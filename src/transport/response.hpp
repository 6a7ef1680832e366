#pragma once
// Writing answers: the ResponseWriter interface handlers write through, a
// recorder that buffers one answer (the server's writer, and the writer for
// handler tests), and the standard replies (plain-text error, not-found,
// redirect, JSON).

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "transport/header.hpp"
#include "transport/request.hpp"

namespace gw::transport {

// Write after a status that carries no body (1xx, 204, 304):
// "http: request method or response status code does not allow body".
const Error& ErrBodyNotAllowed();

// A body too large to hold in memory (a file), read piece by piece while it goes
// out. The server calls Read on its event loop, so a piece must come without
// waiting on anything but the disk: a regular file, never a pipe or a device.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The bytes it delivers in all.
  virtual uint64_t Size() const = 0;
  // The next bytes, at most buf.size(); 0 (or an error) before Size() bytes came
  // means the body was cut.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// "http: body stream ended early": a stream gave fewer bytes than its size.
const Error& ErrBodyStreamCut();

// Header() may be changed until the status is written; WriteHeader sends the
// status (only the first call counts); Write sends body bytes, writing status
// 200 first when no status was written. WriteStream sends a whole body of
// body->Size() bytes after what was written; nothing may be written after it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual gw::transport::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
  // By default read through and handed to Write piece by piece; the server's
  // writer keeps the stream and reads it as the socket takes the bytes.
  virtual Status WriteStream(std::unique_ptr<BodyStream> body);
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// Buffers one answer in memory (a streamed body too).
class ResponseRecorder : public ResponseWriter {
 public:
  // Before the status is written, the headers to send; after it, a copy whose
  // changes are not sent.
  gw::transport::Header& Header() override;
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;

  // The status written, 200 when none was.
  int Status() const { return wrote_header_ ? status_ : 200; }
  bool WroteHeader() const { return wrote_header_; }
  // The headers as they stood when the status was written (the live headers
  // when nothing was written yet).
  const gw::transport::Header& SentHeader() const { return header_; }
  gw::transport::Header TakeSentHeader() { return std::move(header_); }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  gw::transport::Header header_;
  std::optional<gw::transport::Header> late_;  // Header() after the status went out
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes the
// status and message followed by one line feed. Other headers stay.
void WriteError(ResponseWriter& w, std::string_view message, int status);
// WriteError(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, const Request& r);
// Redirect to url with status (301, 302, 303, 307, 308). A relative url is made
// absolute against the request path and cleaned. GET and HEAD get Content-Type
// "text/html; charset=utf-8" (unless one is set), and GET a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// An HTTP date in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::time_t t);
// Content-Type "application/json", status, json followed by one line feed.
void WriteJSON(ResponseWriter& w, int status, std::string_view json);

}  // namespace gw::transport

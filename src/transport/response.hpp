#pragma once
// Writing answers: the ResponseWriter interface handlers write through, a
// recorder that buffers one answer (the server's writer, and the writer for
// handler tests), and the standard replies (plain-text error, not-found,
// redirect, JSON).

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "transport/header.hpp"
#include "transport/request.hpp"

namespace gw::transport {

// Write after a status that carries no body (1xx, 204, 304):
// "http: request method or response status code does not allow body".
const Error& ErrBodyNotAllowed();

// Header() may be changed until the status is written; WriteHeader sends the
// status (only the first call counts); Write sends body bytes, writing status
// 200 first when no status was written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual gw::transport::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// Buffers one answer in memory.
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

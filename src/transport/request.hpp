#pragma once
// One HTTP request as handlers see it. The server has read the whole body (up to
// its configured cap) before the handler runs, so handlers never block on the
// network; ReadBody applies a handler's own size limit.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "transport/header.hpp"
#include "transport/url.hpp"

namespace gw::transport {

// ReadBody errors. A body over the handler's limit, or over the server's cap:
// "http: request body too large". A body the client failed to deliver (timed
// out, malformed chunking): "failed to read request body: ..." with the cause.
const Error& ErrBodyTooLarge();
const Error& ErrBodyRead();

class Request {
 public:
  std::string method;          // as received, case-sensitive ("GET")
  std::string target;          // the request-target as received ("/a%20b?x=1")
  std::string path;            // decoded path ("/a b")
  std::string raw_query;       // undecoded, without "?" ("x=1")
  std::string host;            // Host header (or the authority of an absolute target)
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;               // Host is moved to `host`
  std::string remote_addr;     // peer "ip:port" ("[::1]:port" for IPv6)
  int64_t content_length = 0;  // declared length; -1 when unknown (chunked)
  // Carries the answer deadline; cancelled when the client goes away or the
  // handler returns.
  gw::Context context = gw::Context::Background();

  // The body bytes if the body arrived whole and holds at most limit bytes;
  // else ErrBodyTooLarge or ErrBodyRead. May be called any number of times.
  Result<std::string_view> ReadBody(size_t limit) const;
  // The bytes received so far, whatever the body state.
  std::string_view Body() const { return body_ ? std::string_view(*body_) : std::string_view(); }

  // Moves the body bytes out, for a handler that hands a large body on and is
  // its last reader. This request and every copy of it (they share the bytes)
  // read an empty body afterwards.
  std::string TakeBody() const;

  // Decoded query values; malformed pairs are dropped.
  Values Query() const { return ParseQuery(raw_query).values; }

  // A copy that carries ctx (the body is shared, not copied).
  Request WithContext(gw::Context ctx) const;

  // Sets a complete body (and content_length). For the server and for tests.
  void SetBody(std::string body);
  // Marks the body as larger than the server accepts; received holds what was read.
  void SetBodyTooLarge(std::string received = {});
  // Marks the body as failed; cause says why.
  void SetBodyError(Error cause, std::string received = {});

 private:
  enum class BodyState { kComplete, kTooLarge, kFailed };
  std::shared_ptr<std::string> body_;  // shared by copies; only TakeBody changes it
  BodyState body_state_ = BodyState::kComplete;
  Error body_error_;
};

}  // namespace gw::transport

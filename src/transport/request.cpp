/*
 * Holds a request's body together with a state saying whether it arrived whole, was too large or
 * failed, which ReadBody turns into bytes or an error. The setters install a new shared string
 * instead of writing into the old one, so earlier copies of the request keep their bytes.
 */
#include "transport/request.hpp"

#include <utility>

namespace gw::transport {

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

const Error& ErrBodyRead() {
  static const Error e = Error::New("failed to read request body");
  return e;
}

Result<std::string_view> Request::ReadBody(size_t limit) const {
  std::string_view got = Body();
  // More than limit bytes arrived intact: too large, whatever happened after.
  if (got.size() > limit) return Fail(ErrBodyTooLarge());
  switch (body_state_) {
    case BodyState::kComplete:
      return got;
    case BodyState::kTooLarge:
      return Fail(ErrBodyTooLarge());
    case BodyState::kFailed:
      break;
  }
  return Fail(body_error_ ? Error::Detail(ErrBodyRead(), body_error_.Message()) : ErrBodyRead());
}

std::string Request::TakeBody() const {
  if (!body_) return {};
  // Empties the shared string but leaves the state alone, so a later ReadBody of a complete body
  // succeeds with no bytes.
  return std::exchange(*body_, std::string());
}

Request Request::WithContext(gw::Context ctx) const {
  Request r = *this;
  r.context = std::move(ctx);
  return r;
}

void Request::SetBody(std::string body) {
  // The size must be taken before the move below gives the string away.
  content_length = static_cast<int64_t>(body.size());
  body_ = std::make_shared<std::string>(std::move(body));
  body_state_ = BodyState::kComplete;
  body_error_ = Error();
}

// content_length stays as it was, since received may be only part of the body.
void Request::SetBodyTooLarge(std::string received) {
  body_ = std::make_shared<std::string>(std::move(received));
  body_state_ = BodyState::kTooLarge;
  body_error_ = Error();
}

void Request::SetBodyError(Error cause, std::string received) {
  body_ = std::make_shared<std::string>(std::move(received));
  body_state_ = BodyState::kFailed;
  body_error_ = std::move(cause);
}

}  // namespace gw::transport

#include "transport/internal/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/http_status.hpp"
#include "transport/header.hpp"
#include "transport/internal/request_parser.hpp"
#include "transport/internal/response_head.hpp"
#include "transport/response.hpp"

namespace gw::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

namespace {

using detail::CleanHeaderValue;
using detail::HttpDate;
using detail::SniffContentType;

constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr size_t kLingerMaxBytes = 64u << 20;
constexpr Duration kLingerMax = std::chrono::seconds(5);
// Room the read buffer keeps between requests. Beast reads as much as the
// buffer has room for (512 bytes when empty), so without it a header with a
// small JSON body took three reads; 4 KiB per connection, as Go's server keeps.
constexpr size_t kReadBufferBytes = 4096;
// A finished request stays with its connection until the next one (see
// Dispatch); a body larger than this is freed as soon as its handler is done.
constexpr size_t kKeptBodyBytes = 64u << 10;
// The piece of a streamed body read and sent at a time, per connection.
constexpr size_t kStreamChunkBytes = 64u << 10;

Clock::time_point After(Clock::time_point t, Duration d) {
  if (d <= Duration::zero()) return kNever;
  return t + d;
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The server's writer: buffers what the handler writes, and keeps a streamed
// body to be read while the socket takes it.
class StreamingRecorder final : public ResponseRecorder {
 public:
  Result<size_t> Write(std::string_view data) override {
    if (stream_) return Fail(Error::New("http: write after a streamed body"));
    return ResponseRecorder::Write(data);
  }
  gw::Status WriteStream(std::unique_ptr<BodyStream> body) override {
    if (stream_) return Fail(Error::New("http: write after a streamed body"));
    if (!WroteHeader()) WriteHeader(200);
    if (!core::BodyAllowedForStatus(Status())) return Fail(ErrBodyNotAllowed());
    stream_ = std::move(body);
    return {};
  }
  std::unique_ptr<BodyStream> TakeStream() { return std::move(stream_); }

 private:
  std::unique_ptr<BodyStream> stream_;
};

}  // namespace

// One client connection. Everything runs on its loop's thread except the
// handler and, when it can, the writing of the handler's answer: a worker that
// finds the socket writable sends the answer itself and leaves the connection
// idle, so a short request costs the loop no extra wake-up. `hmu_` guards that
// handoff; the loop takes the connection back (Reclaim) before it touches the
// socket while a handler runs, so it never closes a descriptor a worker writes to.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kIdle, kHeader, kBody, kHandler, kWrite, kLinger, kClosed };

  Connection(const ServerOptions& opt, WorkerPool& pool, Loop& loop, tcp::socket socket)
      : opt_(opt), pool_(pool), loop_(loop), socket_(std::move(socket)) {
    std::lock_guard lock(loop_.mu);
    next_ = loop_.head;
    if (next_) next_->prev_ = this;
    loop_.head = this;
  }

  ~Connection() {
    std::lock_guard lock(loop_.mu);
    if (prev_)
      prev_->next_ = next_;
    else
      loop_.head = next_;
    if (next_) next_->prev_ = prev_;
  }

  void Start() {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = FormatRemote(ep);
    buf_.reserve(kReadBufferBytes);
    StartHeader(Clock::now());
  }

  // From the sweeper, on the loop thread.
  void Tick(Clock::time_point now) {
    if (phase_ == Phase::kHandler && FastAnswerDone()) {
      if (Reclaim()) BecomeIdle(done_at_);
    }
    if (deadline_ > now) return;
    deadline_ = kNever;
    if (phase_ == Phase::kBody) {
      // Let the handler answer the failed read, as it would a short body.
      body_timed_out_ = true;
      SetDeadline(write_deadline_);
      beast::error_code ec;
      socket_.cancel(ec);
      return;
    }
    Close();
  }

  // From the sweeper, after Tick: the earliest time it may have to look at this
  // connection again. A worker may answer on its own at any moment, after which
  // the connection idles from then on: its idle deadline lies an idle time
  // after that, so no sooner than an idle time from now.
  Clock::time_point NextDue(Clock::time_point now) const {
    if (phase_ == Phase::kHandler) return std::min(deadline_, After(now, IdleTimeout()));
    return deadline_;
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    if (phase_ == Phase::kHandler) Reclaim();
    phase_ = Phase::kClosed;
    deadline_ = kNever;
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    beast::error_code ec;
    socket_.close(ec);
  }

  Connection* Next() const { return next_; }

 private:
  enum class Handoff { kLoop, kWorker, kAnswered };

  const ServerOptions& Opt() const { return opt_; }
  Duration IdleTimeout() const {
    return Opt().idle_timeout > Duration::zero() ? Opt().idle_timeout : Opt().read_timeout;
  }
  // On the loop's thread, like every change of the deadline.
  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    ScheduleSweep(loop_, t);
  }

  void StartHeader(Clock::time_point t0) {
    // Give back what a large header or pipelined burst made the buffer hold.
    if (buf_.size() == 0 && buf_.capacity() > (64u << 10)) {
      buf_.shrink_to_fit();
      buf_.reserve(kReadBufferBytes);
    }
    phase_ = Phase::kHeader;
    readable_ = false;
    whole_deadline_ = After(t0, Opt().read_timeout);
    SetDeadline(std::min(After(t0, Opt().read_header_timeout), whole_deadline_));
    body_timed_out_ = false;
    unread_body_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(Opt().max_header_bytes, UINT32_MAX)));
    parser_->max_trailer_bytes = Opt().max_header_bytes;
    // Decided once the header is in. (Not boost::none: Beast compares a declared
    // length against it and an empty limit always loses.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(socket_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      if (ec == http::error::header_limit) return WriteRawError("431 Request Header Fields Too Large");
      if (ec == http::error::bad_version && WellFormedVersion(Buffered()))
        return WriteRawError("505 HTTP Version Not Supported");
      if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return WriteRawError("400 Bad Request");
      }
      return Close();
    }
    Request req = std::move(parser_->req);
    req.remote_addr = remote_addr_;
    if (HeadRefusal refusal = CheckRequestHead(*parser_, req); !refusal.status.empty()) {
      return WriteRawError(refusal.status, refusal.body);
    }

    const auto now = Clock::now();
    write_deadline_ = After(now, Opt().write_timeout);
    keep_alive_ = parser_->keep_alive();
    is_head_ = req.method == "HEAD";
    version_ = req.version;
    peer_eof_ = false;

    auto length = parser_->content_length();
    req.content_length = length ? static_cast<int64_t>(*length) : (parser_->chunked() ? -1 : 0);
    req_ = std::move(req);

    if (parser_->is_done()) return Dispatch();
    if (length && *length > Opt().max_body_bytes) {
      req_.SetBodyTooLarge();
      req_.content_length = static_cast<int64_t>(*length);
      unread_body_ = true;
      keep_alive_ = false;
      return Dispatch();
    }
    parser_->body_limit(static_cast<uint64_t>(Opt().max_body_bytes));
    phase_ = Phase::kBody;
    SetDeadline(std::min(whole_deadline_, write_deadline_));
    if (req_.version >= 11 && EqualFoldASCII(req_.header.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (self->phase_ == Phase::kClosed) return;
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  std::string_view Buffered() const {
    auto data = buf_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void ReadBody() {
    parser_->eager(true);
    ContinueBody();
  }

  // Parses what is buffered and reads on until the body is complete, as
  // http::async_read would; but before each read it checks what the parser holds
  // back, which Beast would let grow without limit.
  void ContinueBody() {
    if (buf_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec != http::error::need_more && (ec || parser_->is_done())) return OnBody(ec);
    }
    if (std::string_view refusal = OversizedChunkFraming(*parser_, Buffered()); !refusal.empty()) {
      return WriteRawError(refusal);
    }
    socket_.async_read_some(buf_.prepare(beast::read_size(buf_, 65536)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->phase_ == Phase::kClosed) return;
                              self->buf_.commit(n);
                              if (ec == asio::error::eof) {
                                ec = {};
                                self->parser_->put_eof(ec);
                                return self->OnBody(ec);
                              }
                              if (ec) return self->OnBody(ec);
                              self->ContinueBody();
                            });
  }

  void OnBody(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (parser_->chunk_line_too_long || parser_->trailer_too_large) {
      return WriteRawError(OversizedChunkFraming(*parser_, Buffered()));
    }
    const int64_t declared = req_.content_length;
    if (body_timed_out_ || ec == http::error::body_limit ||
        (ec && IsHttpError(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream)) {
      std::string partial = std::move(parser_->body);
      if (ec == http::error::body_limit) {
        req_.SetBodyTooLarge(std::move(partial));
      } else {
        req_.SetBodyError(Error::New(body_timed_out_ ? "i/o timeout" : ec.message()), std::move(partial));
      }
      req_.content_length = declared;
      unread_body_ = true;
      keep_alive_ = false;
      return Dispatch();
    }
    if (ec) return Close();
    req_.SetBody(std::move(parser_->body));
    req_.content_length = declared;
    Dispatch();
  }

  void Dispatch() {
    phase_ = Phase::kHandler;
    SetDeadline(write_deadline_);
    parser_.reset();
    if (Opt().runs_on_loop && Opt().runs_on_loop(req_)) return RunOnLoop();
    // The worker may answer on its own, after which the connection idles: the
    // sweeper looks again by the earliest idle deadline that could give.
    ScheduleSweep(loop_, After(Clock::now(), IdleTimeout()));

    // Only a handler on a worker can outlive the client or the answer deadline.
    auto ctx = gw::Context::Background();
    if (write_deadline_ != kNever) ctx = ctx.WithDeadline(write_deadline_);
    auto [cctx, cancel] = ctx.WithCancel();
    req_.context = std::move(cctx);
    cancel_ = std::move(cancel);

    // The worker may answer on its own only while a watcher will tell this loop
    // about the next request.
    if (buf_.size() == 0 && !watching_) StartWatch();
    fast_ok_ = watching_ && keep_alive_;
    fd_ = socket_.native_handle();
    {
      std::lock_guard lock(hmu_);
      handoff_ = Handoff::kWorker;
    }
    // The worker reads req_ in place: this loop does not touch it again until it
    // has the connection back, and then frees it itself, where it was made
    // (freeing on another thread sends each piece back under its arena's lock).
    if (!pool_.Submit([self = shared_from_this()]() mutable { RunHandler(std::move(self)); })) Close();
  }

  // A handler that never blocks, on the loop thread: it runs, and its answer
  // goes out, without leaving the loop.
  void RunOnLoop() {
    Request req = std::move(req_);
    req_ = Request();
    StreamingRecorder rec;
    if (!CallHandler(rec, req)) return Close();
    req = Request();
    Serialize(rec);
    size_t written = 0;
    if (SendNow(socket_.native_handle(), written)) return OnWritten({});
    WriteRest(written);
  }

  // Runs the handler; false (logged) when it threw.
  bool CallHandler(StreamingRecorder& rec, const Request& req) const {
    try {
      opt_.handler(rec, req);
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: panic serving %s: %s\n", req.remote_addr.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "http: panic serving %s\n", req.remote_addr.c_str());
    }
    return false;
  }

  // Sends what socket fd takes of the serialized answer from `written` on,
  // without waiting; true when all of it went out. An error is left for the
  // asynchronous write to find. (A worker passes the descriptor it saved, so it
  // never reads the socket object the loop owns.)
  bool SendNow(int fd, size_t& written) {
    const size_t total = out_head_.size() + out_body_.size();
    while (written < total) {
      iovec iov[2];
      int n = 0;
      if (written < out_head_.size()) {
        iov[n++] = {out_head_.data() + written, out_head_.size() - written};
        if (!out_body_.empty()) iov[n++] = {out_body_.data(), out_body_.size()};
      } else {
        size_t off = written - out_head_.size();
        iov[n++] = {out_body_.data() + off, out_body_.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      written += static_cast<size_t>(sent);
    }
    return true;
  }

  // On a worker thread.
  static void RunHandler(std::shared_ptr<Connection> self) {
    StreamingRecorder rec;
    const bool failed = !self->CallHandler(rec, self->req_);
    // A large body that the handler did not take is not kept until the next request.
    if (self->req_.Body().size() > kKeptBodyBytes) (void)self->req_.TakeBody();
    size_t written = 0;
    if (!failed) {
      self->Serialize(rec);
      if (self->TryAnswer(written)) {
        // Done: the loop finds out when the next request (or the sweeper) comes.
        // Dropping this reference may end the connection here, which the loop's
        // locked list allows.
        return;
      }
    }
    Loop& loop = self->loop_;
    asio::post(loop.io, [self = std::move(self), failed, written]() mutable { self->OnHandlerDone(failed, written); });
  }

  // On a worker thread: sends the serialized answer if the loop has not taken
  // the connection back. True when all of it went out and the connection stays open.
  bool TryAnswer(size_t& written) {
    std::lock_guard lock(hmu_);
    if (handoff_ != Handoff::kWorker) return false;
    // A streamed body is read and sent by the loop.
    if (!fast_ok_ || !keep_alive_ || stream_) return false;
    // Would block or failed: the loop finishes (or fails) the write.
    if (!SendNow(fd_, written)) return false;
    out_head_.clear();
    out_body_ = std::string();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    done_at_ = Clock::now();
    handoff_ = Handoff::kAnswered;
    return true;
  }

  bool FastAnswerDone() {
    std::lock_guard lock(hmu_);
    return handoff_ == Handoff::kAnswered;
  }

  // Takes the connection back from the worker. True when the worker had already
  // written the whole answer.
  bool Reclaim() {
    std::lock_guard lock(hmu_);
    const bool answered = handoff_ == Handoff::kAnswered;
    handoff_ = Handoff::kLoop;
    return answered;
  }

  void OnHandlerDone(bool failed, size_t written) {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (phase_ == Phase::kClosed) return;
    Reclaim();
    if (failed) return Close();
    WriteRest(written);
  }

  // Writes the serialized answer from `written` on.
  void WriteRest(size_t written) {
    phase_ = Phase::kWrite;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::const_buffer* first = bufs.data();
    size_t count = 2;
    if (written >= out_head_.size()) {
      bufs[1] += written - out_head_.size();
      first = &bufs[1];
      count = 1;
    } else {
      bufs[0] += written;
    }
    asio::async_write(socket_, std::vector<asio::const_buffer>(first, first + count),
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  // On a worker thread (before TryAnswer): the answer's bytes. The handler's
  // headers go out as set, except the framing ones this server owns.
  void Serialize(StreamingRecorder& rec) {
    const int status = rec.Status();
    const Header h = rec.TakeSentHeader();
    std::string body = rec.TakeBody();
    std::unique_ptr<BodyStream> stream = rec.TakeStream();
    const uint64_t streamed = stream ? stream->Size() : 0;
    const bool body_allowed = core::BodyAllowedForStatus(status);

    const std::string* handler_length = nullptr;
    bool has_type = false, has_date = false, says_close = false;
    for (const auto& [k, v] : h) {
      if (EqualFoldASCII(k, "Content-Length")) {
        if (!handler_length) handler_length = &v;
      } else if (EqualFoldASCII(k, "Content-Type")) {
        has_type = true;
      } else if (EqualFoldASCII(k, "Date")) {
        has_date = true;
      }
    }
    says_close = h.HasToken("Connection", "close");
    if (says_close) keep_alive_ = false;

    // Content-Length: ours, except that HEAD keeps the handler's and 304 may carry one.
    std::string length;
    if (!body_allowed) {
      if (status == 304 && handler_length) length = *handler_length;
      body.clear();
      stream.reset();
    } else if (is_head_) {
      if (handler_length)
        length = *handler_length;
      else if (!body.empty() || streamed > 0)
        length = std::to_string(body.size() + streamed);
      body.clear();
      stream.reset();
    } else {
      length = std::to_string(body.size() + streamed);
    }
    std::string_view sniffed;
    if (body_allowed && !has_type && !body.empty()) sniffed = SniffContentType(body);
    // Connection: "close" when this is the last answer, "keep-alive" for HTTP/1.0.
    std::string_view connection;
    bool keep_handler_connection = false;
    if (!keep_alive_) {
      if (says_close)
        keep_handler_connection = true;
      else if (version_ >= 11)
        connection = "close";
    } else if (version_ == 10) {
      connection = "keep-alive";
    }

    out_head_.clear();
    out_head_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    char code[8];
    std::snprintf(code, sizeof code, "%03d ", status);
    out_head_ += code;
    std::string_view text = core::HTTPStatusText(status);
    if (text.empty()) {
      out_head_ += "status code " + std::to_string(status);
    } else {
      out_head_ += text;
    }
    out_head_ += "\r\n";
    auto field = [this](std::string_view k, std::string_view v) {
      out_head_ += k;
      out_head_ += ": ";
      out_head_ += v;
      out_head_ += "\r\n";
    };
    for (const auto& [k, v] : h) {
      if (!ValidHeaderFieldName(k) || EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding")) {
        continue;
      }
      if (EqualFoldASCII(k, "Connection") && !keep_handler_connection) continue;
      field(k, CleanHeaderValue(v));
    }
    if (!sniffed.empty()) field("Content-Type", sniffed);
    if (!length.empty()) field("Content-Length", CleanHeaderValue(length));
    if (!has_date) field("Date", HttpDate());
    if (!connection.empty()) field("Connection", connection);
    out_head_ += "\r\n";
    out_body_ = std::move(body);
    stream_ = std::move(stream);
    stream_left_ = stream_ ? streamed : 0;
  }

  // Sends the next piece of the streamed body, or, once it is all out, goes on
  // as after any answer. A stream that fails or ends short closes the
  // connection: the client sees the body cut before its Content-Length.
  void StreamNext() {
    if (stream_left_ == 0) {
      stream_.reset();
      stream_buf_.reset();
      return OnWritten({});
    }
    if (!stream_buf_) stream_buf_ = std::make_unique<std::array<char, kStreamChunkBytes>>();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(stream_left_, stream_buf_->size()));
    auto n = stream_->Read(std::span<char>(stream_buf_->data(), want));
    if (!n || *n == 0 || *n > want) {
      stream_.reset();
      return Close();
    }
    stream_left_ -= *n;
    asio::async_write(socket_, asio::buffer(stream_buf_->data(), *n),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) return self->Close();
                        self->StreamNext();
                      });
  }

  // Answers a request that never reaches a handler, then closes.
  void WriteRawError(std::string_view public_err, std::string_view body = {}) {
    if (body.empty()) body = public_err;
    out_head_ = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: {}\r\nContent-Length: "
        "{}\r\n\r\n{}",
        public_err, HttpDate(), body.size(), body);
    out_body_.clear();
    keep_alive_ = false;
    unread_body_ = true;  // whatever the client is still sending
    phase_ = Phase::kWrite;
    SetDeadline(After(Clock::now(), Opt().write_timeout));
    parser_.reset();
    asio::async_write(socket_, asio::buffer(out_head_),
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    out_head_.clear();
    out_body_ = std::string();
    if (stream_) return StreamNext();
    if (!keep_alive_ || peer_eof_) {
      if (unread_body_) return StartLinger();
      return Close();
    }
    const auto now = Clock::now();
    if (buf_.size() > 0 || readable_) return StartHeader(now);
    BecomeIdle(now);
    if (!watching_) StartWatch();
  }

  // Waits for the next request after an answer that went out at `since`.
  void BecomeIdle(Clock::time_point since) {
    phase_ = Phase::kIdle;
    SetDeadline(After(since, IdleTimeout()));
  }

  // Waits for the socket to turn readable: the next request's first byte when
  // idle, or the client going away while the handler runs.
  void StartWatch() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(beast::error_code ec) {
    watching_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      return Close();
    }
    if (phase_ == Phase::kHandler && Reclaim()) {
      // The worker wrote the answer; this is the next request.
      BecomeIdle(done_at_);
    }
    if (phase_ == Phase::kIdle) return StartHeader(Clock::now());
    if (phase_ != Phase::kHandler && phase_ != Phase::kWrite) return;
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      readable_ = true;  // a pipelined request; read it after this answer
      return;
    }
    if (n == 0) {
      // The client closed its side: the request is abandoned, the answer still goes out.
      peer_eof_ = true;
      if (cancel_) {
        cancel_();
        cancel_ = nullptr;
      }
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return StartWatch();
    Close();
  }

  // Reads and drops what the client still sends after a final answer, so that
  // closing does not reset the connection before the client has read it.
  void StartLinger() {
    phase_ = Phase::kLinger;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    Duration d = kLingerMax;
    if (Opt().read_timeout > Duration::zero()) d = std::min(d, Opt().read_timeout);
    SetDeadline(Clock::now() + d);
    if (!linger_buf_) linger_buf_ = std::make_unique<std::array<char, 16384>>();
    if (buf_.size() > 0) buf_.consume(buf_.size());
    LingerRead();
  }

  void LingerRead() {
    socket_.async_read_some(asio::buffer(*linger_buf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->phase_ == Phase::kClosed) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerMaxBytes) return self->Close();
      self->LingerRead();
    });
  }

  const ServerOptions& opt_;
  WorkerPool& pool_;
  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Request req_;
  std::function<void()> cancel_;
  std::string remote_addr_;
  std::string out_head_;
  std::string out_body_;
  std::unique_ptr<std::array<char, 16384>> linger_buf_;
  std::unique_ptr<BodyStream> stream_;  // what of the answer is still to be read and sent
  uint64_t stream_left_ = 0;
  std::unique_ptr<std::array<char, kStreamChunkBytes>> stream_buf_;
  size_t lingered_ = 0;

  std::mutex hmu_;
  Handoff handoff_ = Handoff::kLoop;
  Clock::time_point done_at_;
  int fd_ = -1;
  bool fast_ok_ = false;

  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_ = kNever;
  Clock::time_point whole_deadline_ = kNever;
  Clock::time_point write_deadline_ = kNever;
  int version_ = 11;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool watching_ = false;
  bool readable_ = false;
  bool peer_eof_ = false;
  bool body_timed_out_ = false;
  bool unread_body_ = false;

  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

void StartConnection(const ServerOptions& opt, WorkerPool& pool, Loop& loop, tcp::socket socket) {
  std::make_shared<Connection>(opt, pool, loop, std::move(socket))->Start();
}

void ScheduleSweep(Loop& loop, Clock::time_point at) {
  if (loop.stopped) return;
  at = std::max(at, loop.last_sweep + loop.tick);
  if (at >= loop.sweep_at) return;
  loop.sweep_at = at;
  // Setting the time cancels a wait already set; its handler sees the error. One
  // that had fired already finds another time set and leaves the run to it.
  loop.sweeper.expires_at(at);
  loop.sweeper.async_wait([&loop, at](beast::error_code ec) {
    if (ec || loop.sweep_at != at) return;
    Sweep(loop);
  });
}

void Sweep(Loop& loop) {
  const Clock::time_point now = Clock::now();
  loop.last_sweep = now;
  // No deadline set during the run (all lie ahead of now) sets the timer: the
  // earliest of them is taken afterwards.
  loop.sweep_at = now;
  Clock::time_point next = kNever;
  {
    std::lock_guard lock(loop.mu);
    for (Connection* c = loop.head; c != nullptr; c = c->Next()) {
      if (c->weak_from_this().expired()) continue;
      c->Tick(now);
      next = std::min(next, c->NextDue(now));
    }
  }
  loop.sweep_at = Clock::time_point::max();
  if (next != kNever) ScheduleSweep(loop, next);
}

void CloseConnections(Loop& loop) {
  loop.stopped = true;
  loop.sweeper.cancel();
  std::lock_guard lock(loop.mu);
  for (Connection* c = loop.head; c != nullptr; c = c->Next()) {
    if (!c->weak_from_this().expired()) c->Close();
  }
}

}  // namespace gw::transport

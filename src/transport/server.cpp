#include "transport/server.hpp"

#include <sys/socket.h>

#include <array>
#include <utility>  // before Asio 1.74, whose awaitable.hpp misses it
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "transport/url.hpp"
#include "transport/worker_pool.hpp"

namespace gw::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr size_t kLingerMaxBytes = 64u << 20;
constexpr Duration kLingerMax = std::chrono::seconds(5);

Clock::time_point After(Clock::time_point t, Duration d) {
  if (d <= Duration::zero()) return kNever;
  return t + d;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per thread for the current second.
const std::string& HttpDate() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    cached = now;
  }
  return text;
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool ValidHostHeader(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!': case '$': case '%': case '&': case '(': case ')': case '*': case '+': case ',':
      case '-': case '.': case ':': case ';': case '=': case '[': case '\'': case ']': case '_':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// A small subset of content sniffing for handlers that set no Content-Type.
std::string SniffContentType(std::string_view body) {
  std::string_view s = body.substr(0, 512);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
  std::string_view t = s.substr(i);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                               "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR",
                                               "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    if (t.size() <= sig.size()) continue;
    if (!EqualFoldASCII(t.substr(0, sig.size()), sig)) continue;
    char next = t[sig.size()];
    if (sig == "<!--" || next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Fills path, raw_query and (for an absolute target) host from the target.
Status ParseTarget(Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    return {};
  }
  if (!t.empty() && t[0] == '/') {
    size_t q = t.find('?');
    auto path = PathUnescape(t.substr(0, q));
    if (!path) return Fail(path.error());
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
    return {};
  }
  // Absolute form: scheme "://" authority path.
  size_t i = 0;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (i == 0 || !std::isalpha(static_cast<unsigned char>(t[0])) || t.substr(i, 3) != "://") {
    return Fail(Error::New("invalid URI for request"));
  }
  std::string_view rest = t.substr(i + 3);
  size_t q = rest.find('?');
  std::string_view before_query = rest.substr(0, q);
  size_t slash = before_query.find('/');
  std::string_view authority = before_query.substr(0, slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : before_query.substr(slash);
  auto path = PathUnescape(raw_path);
  if (!path) return Fail(path.error());
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  if (!authority.empty()) req.host = std::string(authority);
  return {};
}

struct SplitAddress {
  std::string host;
  uint16_t port = 0;
};

Result<SplitAddress> SplitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return Fail(Error::New(fmt::format("address {}: {}", addr, why))); };
  std::string_view host, port;
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    host = addr.substr(1, end - 1);
    if (addr.substr(end + 1, 1) != ":") return bad("missing port in address");
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = addr.substr(colon + 1);
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return bad("invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad("invalid port");
  return SplitAddress{std::string(host), static_cast<uint16_t>(value)};
}

class Connection;

// One event loop and the connections it owns. The list head is declared before
// the io_context so it outlives the handlers the io_context destroys.
struct Loop {
  Connection* head = nullptr;
  size_t inflight = 0;                   // handlers running for this loop's connections
  std::atomic<uint64_t> completions{0};  // bumped by workers after posting an answer
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::steady_timer sweeper{io};
  std::thread thread;
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : opt(std::move(o)), pool(opt.worker_threads, opt.max_worker_threads) {
    unsigned n = opt.loop_threads ? opt.loop_threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    Duration shortest = std::chrono::milliseconds(250);
    for (Duration d : {opt.read_header_timeout, opt.read_timeout, opt.write_timeout, opt.idle_timeout}) {
      if (d > Duration::zero()) shortest = std::min(shortest, d / 4);
    }
    tick = std::max<Duration>(shortest, std::chrono::milliseconds(10));
  }

  void Accept();
  void Sweep(Loop& loop);
  void CloseLoop(Loop& loop);

  ServerOptions opt;
  WorkerPool pool;
  // Worker pool first: it is stopped explicitly before the loops go.
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;
  Duration accept_backoff{};
  size_t next_loop = 0;
  Duration tick;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool closed = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kIdle, kHeader, kBody, kHandler, kWrite, kLinger, kClosed };

  Connection(Server::Impl& srv, Loop& loop, tcp::socket socket)
      : srv_(srv), loop_(loop), socket_(std::move(socket)) {
    next_ = loop_.head;
    if (next_) next_->prev_ = this;
    loop_.head = this;
  }

  ~Connection() {
    if (prev_) prev_->next_ = next_;
    else loop_.head = next_;
    if (next_) next_->prev_ = prev_;
  }

  void Start() {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = FormatRemote(ep);
    StartHeader(Clock::now());
  }

  void OnDeadline() {
    deadline_ = kNever;
    if (phase_ == Phase::kBody) {
      // Let the handler answer the failed read, as it would a short body.
      body_timed_out_ = true;
      deadline_ = write_deadline_;
      beast::error_code ec;
      socket_.cancel(ec);
      return;
    }
    Close();
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    deadline_ = kNever;
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    beast::error_code ec;
    socket_.close(ec);
  }

  Clock::time_point deadline() const { return deadline_; }
  Connection* next() const { return next_; }

 private:
  const ServerOptions& opt() const { return srv_.opt; }

  void StartHeader(Clock::time_point t0) {
    phase_ = Phase::kHeader;
    readable_ = false;
    whole_deadline_ = After(t0, opt().read_timeout);
    deadline_ = std::min(After(t0, opt().read_header_timeout), whole_deadline_);
    body_timed_out_ = false;
    unread_body_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opt().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);  // decided once the header is in
    http::async_read_header(socket_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      if (ec == http::error::header_limit) return WriteRawError("431 Request Header Fields Too Large");
      if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return WriteRawError("400 Bad Request");
      }
      return Close();
    }
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    req.remote_addr = remote_addr_;
    int hosts = 0;
    std::string host;
    int transfer_encodings = 0;
    for (const auto& f : msg) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      std::string_view value(f.value().data(), f.value().size());
      if (EqualFoldASCII(name, "Host")) {
        ++hosts;
        host = std::string(value);
        continue;
      }
      if (EqualFoldASCII(name, "Transfer-Encoding")) ++transfer_encodings;
      req.header.Add(name, value);
    }
    if (req.version / 10 != 1) return WriteRawError("505 HTTP Version Not Supported");
    if (req.version >= 11 && hosts == 0) return WriteRawError("400 Bad Request: missing required Host header");
    if (hosts > 1) return WriteRawError("400 Bad Request: too many Host headers");
    if (hosts == 1 && !ValidHostHeader(host)) return WriteRawError("400 Bad Request: malformed Host header");
    if (transfer_encodings > 0 &&
        (transfer_encodings > 1 || !EqualFoldASCII(req.header.Get("Transfer-Encoding"), "chunked"))) {
      return WriteRawError("501 Not Implemented", "Unsupported transfer encoding");
    }
    req.host = host;
    if (auto st = ParseTarget(req); !st) return WriteRawError("400 Bad Request");

    const auto now = Clock::now();
    write_deadline_ = After(now, opt().write_timeout);
    keep_alive_ = msg.keep_alive();
    is_head_ = req.method == "HEAD";
    version_ = req.version;
    peer_eof_ = false;

    auto ctx = gw::Context::Background();
    if (write_deadline_ != kNever) ctx = ctx.WithDeadline(write_deadline_);
    auto [cctx, cancel] = ctx.WithCancel();
    req.context = std::move(cctx);
    cancel_ = std::move(cancel);

    auto length = parser_->content_length();
    req.content_length = length ? static_cast<int64_t>(*length) : (parser_->chunked() ? -1 : 0);
    req_ = std::move(req);

    if (parser_->is_done()) return Dispatch();
    if (length && *length > opt().max_body_bytes) {
      req_.SetBodyTooLarge();
      req_.content_length = static_cast<int64_t>(*length);
      unread_body_ = true;
      keep_alive_ = false;
      return Dispatch();
    }
    parser_->body_limit(static_cast<uint64_t>(opt().max_body_bytes));
    phase_ = Phase::kBody;
    deadline_ = std::min(whole_deadline_, write_deadline_);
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

  void ReadBody() {
    http::async_read(socket_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    const int64_t declared = req_.content_length;
    if (body_timed_out_ || ec == http::error::body_limit ||
        (ec && IsHttpError(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream)) {
      std::string partial = std::move(parser_->get().body());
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
    req_.SetBody(std::move(parser_->get().body()));
    req_.content_length = declared;
    Dispatch();
  }

  void Dispatch() {
    phase_ = Phase::kHandler;
    deadline_ = write_deadline_;
    parser_.reset();
    if (buf_.size() == 0 && !watching_) StartWatch();
    auto self = shared_from_this();
    ++loop_.inflight;
    bool queued = srv_.pool.Submit([self, req = std::move(req_)]() mutable { RunHandler(std::move(self), std::move(req)); });
    req_ = Request();
    if (!queued) {
      --loop_.inflight;
      Close();
    }
  }

  // On a worker thread.
  static void RunHandler(std::shared_ptr<Connection> self, Request req) {
    auto rec = std::make_unique<ResponseRecorder>();
    bool failed = false;
    try {
      self->srv_.opt.handler(*rec, req);
    } catch (const std::exception& e) {
      failed = true;
      std::fprintf(stderr, "http: panic serving %s: %s\n", req.remote_addr.c_str(), e.what());
    } catch (...) {
      failed = true;
      std::fprintf(stderr, "http: panic serving %s\n", req.remote_addr.c_str());
    }
    req = Request();
    Loop& loop = self->loop_;
    asio::post(loop.io, [self = std::move(self), rec = std::move(rec), failed]() mutable {
      self->OnHandlerDone(*rec, failed);
    });
    loop.completions.fetch_add(1, std::memory_order_release);
  }

  void OnHandlerDone(ResponseRecorder& rec, bool failed) {
    --loop_.inflight;
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (phase_ == Phase::kClosed) return;
    if (failed) return Close();
    Serialize(rec);
    phase_ = Phase::kWrite;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void Serialize(ResponseRecorder& rec) {
    const int status = rec.status();
    Header h = rec.sent_header();
    std::string body = rec.TakeBody();
    const bool body_allowed = BodyAllowedForStatus(status);

    if (h.HasToken("Connection", "close")) keep_alive_ = false;
    h.Del("Transfer-Encoding");
    if (body_allowed && !body.empty() && !h.Has("Content-Type")) h.Set("Content-Type", SniffContentType(body));
    if (!body_allowed) {
      if (status != 304) h.Del("Content-Length");
      body.clear();
    } else if (is_head_) {
      if (!h.Has("Content-Length") && !body.empty()) h.Set("Content-Length", std::to_string(body.size()));
      body.clear();
    } else {
      h.Set("Content-Length", std::to_string(body.size()));
    }
    if (!h.Has("Date")) h.Set("Date", HttpDate());
    if (!keep_alive_) {
      if (!h.HasToken("Connection", "close")) {
        h.Del("Connection");
        if (version_ >= 11) h.Set("Connection", "close");
      }
    } else if (version_ == 10) {
      h.Set("Connection", "keep-alive");
    }

    std::string_view text = StatusText(status);
    out_head_.clear();
    out_head_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out_head_ += fmt::format("{:03d} ", status);
    if (text.empty()) {
      out_head_ += fmt::format("status code {}", status);
    } else {
      out_head_ += text;
    }
    out_head_ += "\r\n";
    for (const auto& [k, v] : h) {
      if (!ValidHeaderFieldName(k)) continue;
      out_head_ += k;
      out_head_ += ": ";
      out_head_ += CleanHeaderValue(v);
      out_head_ += "\r\n";
    }
    out_head_ += "\r\n";
    out_body_ = std::move(body);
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
    deadline_ = After(Clock::now(), opt().write_timeout);
    parser_.reset();
    asio::async_write(socket_, asio::buffer(out_head_),
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    out_head_.clear();
    out_body_ = std::string();
    if (!keep_alive_ || peer_eof_) {
      if (unread_body_) return StartLinger();
      return Close();
    }
    phase_ = Phase::kIdle;
    const auto now = Clock::now();
    if (buf_.size() > 0 || readable_) return StartHeader(now);
    Duration idle = opt().idle_timeout > Duration::zero() ? opt().idle_timeout : opt().read_timeout;
    deadline_ = After(now, idle);
    if (!watching_) StartWatch();
  }

  // Waits for the socket to turn readable: the next request's first byte when
  // idle, or the client going away while the handler runs.
  void StartWatch() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(beast::error_code ec) {
    watching_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      return Close();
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
    if (opt().read_timeout > Duration::zero()) d = std::min(d, opt().read_timeout);
    deadline_ = Clock::now() + d;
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

  Server::Impl& srv_;
  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  std::function<void()> cancel_;
  std::string remote_addr_;
  std::string out_head_;
  std::string out_body_;
  std::unique_ptr<std::array<char, 16384>> linger_buf_;
  size_t lingered_ = 0;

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

// Runs one loop. While handlers are out, the loop polls for their answers for a
// few microseconds before it blocks: an answer that lands on a sleeping loop
// costs a wake-up, which on loaded or virtual machines costs more than the poll.
void RunLoop(Loop& loop) {
  static const auto spin = std::chrono::microseconds(getenv("GW_LSPINUS") ? std::atoi(getenv("GW_LSPINUS")) : 30);
  while (!loop.io.stopped()) {
    if (loop.io.poll() > 0) continue;
    if (loop.inflight > 0 && spin.count() > 0) {
      const uint64_t seen = loop.completions.load(std::memory_order_acquire);
      const auto until = Clock::now() + spin;
      bool landed = false;
      for (unsigned i = 1;; ++i) {
        if (loop.completions.load(std::memory_order_acquire) != seen) {
          landed = true;
          break;
        }
        if (i % 32 == 0 && Clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      if (landed) continue;
    }
    loop.io.run_one();
  }
}

}  // namespace

void Server::Impl::Accept() {
  Loop& target = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(target.io, [this, &target](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off and try again.
      accept_backoff = accept_backoff == Duration::zero() ? std::chrono::milliseconds(5)
                                                          : std::min<Duration>(accept_backoff * 2, std::chrono::seconds(1));
      std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(accept_backoff).count()));
      accept_retry->expires_after(accept_backoff);
      accept_retry->async_wait([this](beast::error_code wec) {
        if (!wec) Accept();
      });
      return;
    }
    accept_backoff = Duration::zero();
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    asio::post(target.io, [this, &target, s = std::move(socket)]() mutable {
      std::make_shared<Connection>(*this, target, std::move(s))->Start();
    });
    Accept();
  });
}

void Server::Impl::Sweep(Loop& loop) {
  loop.sweeper.expires_after(tick);
  loop.sweeper.async_wait([this, &loop](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    for (Connection* c = loop.head; c != nullptr;) {
      Connection* next = c->next();
      if (c->deadline() <= now) c->OnDeadline();
      c = next;
    }
    Sweep(loop);
  });
}

void Server::Impl::CloseLoop(Loop& loop) {
  loop.sweeper.cancel();
  for (Connection* c = loop.head; c != nullptr; c = c->next()) c->Close();
  loop.work.reset();
  loop.io.stop();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Close(); }

Status Server::Listen() {
  Impl& s = *impl_;
  if (s.acceptor) return {};
  const std::string& address = s.opt.address;
  auto fail = [&](const std::string& cause) { return Fail(Error::New(fmt::format("listen tcp {}: {}", address, cause))); };
  auto split = SplitHostPort(address);
  if (!split) return fail(split.error().Message());

  std::vector<tcp::endpoint> candidates;
  if (split->host.empty()) {
    candidates.emplace_back(tcp::v6(), split->port);
    candidates.emplace_back(tcp::v4(), split->port);
  } else {
    beast::error_code ec;
    auto addr = asio::ip::make_address(split->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, split->port);
    } else {
      tcp::resolver resolver(s.loops[0]->io);
      auto results = resolver.resolve(split->host, std::to_string(split->port), ec);
      if (ec) return fail(fmt::format("lookup {}: {}", split->host, ec.message()));
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  std::string last_error = "no usable address";
  for (const auto& ep : candidates) {
    tcp::acceptor acc(s.loops[0]->io);
    beast::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (split->host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = fmt::format("{}: {}", "bind", ec.message());
      // A bind failure on the all-interfaces IPv6 socket is final unless IPv6 is missing.
      if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available) break;
      continue;
    }
    s.port = acc.local_endpoint().port();
    s.acceptor.emplace(std::move(acc));
    s.accept_retry = std::make_unique<asio::steady_timer>(s.loops[0]->io);
    return {};
  }
  return fail(last_error);
}

Status Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Fail(ErrServerClosed());
    if (s.started) return Fail(Error::New("http: server already started"));
  }
  if (!s.opt.handler) return Fail(Error::New("http: server has no handler"));
  if (auto st = Listen(); !st) return st;
  std::lock_guard lock(s.mu);
  if (s.closed) return Fail(ErrServerClosed());
  s.started = true;
  asio::post(s.loops[0]->io, [&s] { s.Accept(); });
  for (auto& loop : s.loops) {
    Loop* l = loop.get();
    asio::post(l->io, [&s, l] { s.Sweep(*l); });
    l->thread = std::thread([l] { RunLoop(*l); });
  }
  return {};
}

Status Server::Serve() {
  if (auto st = Start(); !st) return st;
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.closed; });
  return Fail(ErrServerClosed());
}

void Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
  }
  s.cv.notify_all();
  for (size_t i = 0; i < s.loops.size(); ++i) {
    Loop* l = s.loops[i].get();
    asio::post(l->io, [&s, l, i] {
      if (i == 0) {
        beast::error_code ec;
        if (s.acceptor) s.acceptor->close(ec);
        if (s.accept_retry) s.accept_retry->cancel();
      }
      s.CloseLoop(*l);
    });
  }
  for (auto& l : s.loops) {
    if (l->thread.joinable()) l->thread.join();
  }
  // Running handlers finish; their answers land in stopped loops and are dropped.
  s.pool.Stop();
  s.accept_retry.reset();
  s.acceptor.reset();
  s.loops.clear();
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace gw::transport

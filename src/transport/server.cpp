/*
 * Accepts TCP connections on one acceptor and deals them out in turn to event loops, each run by
 * its own thread, with one worker pool shared by all. Listen binds, Start posts the first accept
 * and launches the threads, and Serve then sleeps until Close sets the closed flag. The acceptor
 * and its retry timer belong to loop 0, so once serving has begun the accept state is used on that
 * thread alone. Close posts the teardown to each loop, joins the threads, stops the pool and only
 * then destroys the loops.
 */
#include "transport/server.hpp"

#include <sched.h>

#include <utility>  // before Asio 1.74, whose awaitable.hpp misses it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "transport/internal/connection.hpp"
#include "transport/internal/worker_pool.hpp"

namespace gw::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace {

// The system's errno texts as the platform words them ("address already in use").
std::string SocketErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return gocompat::ErrnoText(ec.value());
  }
  return ec.message();
}

// An empty host stands for all interfaces; Listen tests for it.
struct SplitAddress {
  std::string host;
  uint16_t port = 0;
};

// The host as split by net.SplitHostPort (with its texts), and a decimal port.
Result<SplitAddress> SplitListenAddress(std::string_view addr) {
  auto split = gocompat::SplitHostPort(addr);
  if (!split) return Fail(split.error());
  std::string_view port = split->port;
  unsigned value = 0;
  // At most five digits keeps value at or below 99999, so it cannot overflow before the 65535
  // check. Service names such as "http" are refused by the digit test.
  if (port.empty() || port.size() > 5) return Fail(Error::New(fmt::format("address {}: invalid port", addr)));
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Error::New(fmt::format("address {}: invalid port", addr)));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Fail(Error::New(fmt::format("address {}: invalid port", addr)));
  return SplitAddress{std::move(split->host), static_cast<uint16_t>(value)};
}

// The CPUs this process may run on (its affinity mask, as Go's GOMAXPROCS
// counts them): loop threads past that only take turns on the same CPUs.
unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Member order matters: opt comes first because the pool is built from it, and the acceptor and
// timer come after loops so that they are destroyed before the io contexts they refer to.
struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opt(std::move(o)),
        pool(opt.worker_threads, opt.max_worker_threads, UsableCPUs(), opt.worker_idle_timeout, opt.worker_idle) {
    unsigned n = opt.loop_threads ? opt.loop_threads : UsableCPUs();
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    Duration shortest = std::chrono::milliseconds(250);
    for (Duration d : {opt.read_header_timeout, opt.read_timeout, opt.write_timeout, opt.idle_timeout}) {
      // A zero timeout means no limit and must not shorten the tick. The default timeouts leave it
      // at 250 ms; a 100 ms timeout gives 25 ms, and a 20 ms one gives 5 ms, raised to 10 below.
      if (d > Duration::zero()) shortest = std::min(shortest, d / 4);
    }
    const Duration tick = std::max<Duration>(shortest, std::chrono::milliseconds(10));
    for (auto& loop : loops) loop->tick = tick;
  }

  void Accept();
  void CloseLoop(Loop& loop);

  ServerOptions opt;
  WorkerPool pool;  // stopped explicitly before the loops go
  std::vector<std::unique_ptr<Loop>> loops;
  // Empty until Listen succeeds, which also marks the server as already bound.
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;
  // Zero means the last accept succeeded.
  Duration accept_backoff{};
  size_t next_loop = 0;
  uint16_t port = 0;

  // Guards started and closed; cv wakes Serve when closed becomes true.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool closed = false;
};

namespace {

// Runs a loop; an exception escaping a completion handler is logged and the
// loop goes on, so one bad request never takes the server down.
void RunLoop(Loop& loop) {
  // A normal return from run() ends the thread. After an exception run() may simply be called
  // again, without a restart.
  for (;;) {
    try {
      loop.io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: event loop: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: event loop: unknown exception\n");
    }
  }
}

}  // namespace

// Keeps one accept outstanding. The new socket is tied to the target loop, but the completion
// handler runs on loop 0, where the acceptor lives, so next_loop and accept_backoff need no lock.
void Server::Impl::Accept() {
  Loop& target = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(target.io, [this, &target](beast::error_code ec, tcp::socket socket) {
    // Close has shut the acceptor; returning without another Accept ends the chain.
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off and try again.
      accept_backoff = accept_backoff == Duration::zero()
                           ? std::chrono::milliseconds(5)
                           : std::min<Duration>(accept_backoff * 2, std::chrono::seconds(1));
      std::fprintf(
          stderr, "http: Accept error: %s; retrying in %lldms\n", ec.message().c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(accept_backoff).count()));
      accept_retry->expires_after(accept_backoff);
      accept_retry->async_wait([this](beast::error_code wec) {
        // Cancelling the timer delivers an error here, so no accept follows a Close.
        if (!wec) Accept();
      });
      return;
    }
    accept_backoff = Duration::zero();
    beast::error_code opt_ec;
    // The error is ignored on purpose: a connection without this option still works.
    socket.set_option(tcp::no_delay(true), opt_ec);
    // Posted so that the connection starts on its own loop's thread rather than on loop 0's.
    asio::post(target.io,
               [this, &target, s = std::move(socket)]() mutable { StartConnection(opt, pool, target, std::move(s)); });
    Accept();
  });
}

// Close posts this to the loop's own thread. stop() makes run() return without waiting for
// handlers still queued.
void Server::Impl::CloseLoop(Loop& loop) {
  CloseConnections(loop);
  loop.work.reset();
  loop.io.stop();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Close(); }

Status Server::Listen() {
  Impl& s = *impl_;
  // A repeated call succeeds without binding again, which lets Start call Listen unconditionally.
  if (s.acceptor) return {};
  const std::string& address = s.opt.address;
  auto fail = [&](const std::string& cause) {
    return Fail(Error::New(fmt::format("listen tcp {}: {}", address, cause)));
  };
  auto split = SplitListenAddress(address);
  if (!split) return fail(split.error().Message());

  std::vector<tcp::endpoint> candidates;
  if (split->host.empty()) {
    // The IPv6 socket, with v6_only turned off below, serves IPv4 clients too; the plain IPv4
    // endpoint is the fallback where IPv6 is missing.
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
      // IPv4 results are tried before IPv6 ones.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  std::string last_error = "no usable address";
  // The first endpoint that binds and listens wins. A failed attempt closes its socket when acc
  // leaves scope, and only the last cause is reported.
  for (const auto& ep : candidates) {
    tcp::acceptor acc(s.loops[0]->io);
    beast::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      last_error = SocketErrorText(ec);
      continue;
    }
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. Later
    // calls overwrite ec, so a failure to set an option does not stop the attempt.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (split->host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = fmt::format("{}: {}", "bind", SocketErrorText(ec));
      // A bind failure on the all-interfaces IPv6 socket is final unless IPv6 is missing.
      if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available) break;
      continue;
    }
    // Read back from the socket because port 0 lets the system choose.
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
  // Listen ran without the lock, so closed is checked again. Holding the lock through the launch
  // means Close sets its flag either before any thread exists or after all of them do.
  std::lock_guard lock(s.mu);
  if (s.closed) return Fail(ErrServerClosed());
  s.started = true;
  asio::post(s.loops[0]->io, [&s] { s.Accept(); });
  for (auto& loop : s.loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] { RunLoop(*l); });
  }
  return {};
}

Status Server::Serve() {
  if (auto st = Start(); !st) return st;
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  // The predicate covers a Close that came before the wait. Serve may return while Close is still
  // joining threads.
  s.cv.wait(lock, [&] { return s.closed; });
  return Fail(ErrServerClosed());
}

void Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // A second call returns at once, without waiting for the first to finish.
    if (s.closed) return;
    s.closed = true;
  }
  s.cv.notify_all();
  for (size_t i = 0; i < s.loops.size(); ++i) {
    Loop* l = s.loops[i].get();
    // Posted so that each loop's connections, and loop 0's acceptor and timer, are closed on the
    // thread that uses them.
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
    // Without a Start there are no threads and the posted tasks never run; the resets below then
    // release the acceptor.
    if (l->thread.joinable()) l->thread.join();
  }
  // Running handlers finish; their answers land in stopped loops and are dropped.
  s.pool.Stop();
  // The timer and acceptor refer to loop 0's io context, so they go before the loops.
  s.accept_retry.reset();
  s.acceptor.reset();
  s.loops.clear();
}

// Zero until Listen has succeeded.
uint16_t Server::Port() const { return impl_->port; }

}  // namespace gw::transport

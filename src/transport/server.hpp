#pragma once
// The HTTP/1.1 server: one event loop per thread reading and writing
// connections asynchronously, and a worker pool running the handlers.
//
// Deadlines cover whole phases, like Go's net/http server: the request header
// must arrive within read_header_timeout, the whole request (body included)
// within read_timeout, both counted from the request's first byte (from the
// accept for a new connection); the answer must be written within
// write_timeout of the end of the header (after that the connection is closed
// and the handler's answer dropped); a kept-alive connection may wait
// idle_timeout for its next request. A zero duration means no limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::transport {

struct ServerOptions {
  // "host:port", ":port" (all interfaces), "[::1]:port"; port 0 picks a free one.
  std::string address = ":8080";
  HandlerFunc handler;
  // Requests this says true for are served on the event loop that read them,
  // without the hand-off to a worker; it must only say so for handlers that
  // never block (Router::NeverBlocksFunc). Empty: every request goes to the
  // worker pool.
  std::function<bool(const Request&)> runs_on_loop;

  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);

  // A request header block over this size is answered 431.
  size_t max_header_bytes = 1 << 20;
  // Bodies are read into memory up to this size before the handler runs; a larger
  // body reaches the handler as too large (Request::ReadBody fails) and the
  // connection is closed after the answer.
  size_t max_body_bytes = 8 << 20;

  unsigned loop_threads = 0;  // 0: one per CPU the process may run on
  // Threads started with the pool. As many workers run at once as the process
  // has CPUs; past that, tasks wait for a running worker, and a task that has
  // waited 200 us gets one more worker (so a handler blocked on GitHub holds up
  // nobody), up to max_worker_threads threads.
  unsigned worker_threads = 64;
  unsigned max_worker_threads = 1024;
  // A worker beyond worker_threads that has had no task for this long exits,
  // and the memory the threads of a burst held goes back to the system. 10 s
  // outlasts the gaps of a steady load, so a busy server seldom starts a
  // thread again (a start costs tens of microseconds; on a 2-core machine the
  // cores, not threads, bound the load), yet a slowdown's hundreds of blocked
  // threads are gone seconds after it ends. Zero keeps every thread.
  std::chrono::steady_clock::duration worker_idle_timeout = std::chrono::seconds(10);
  // Run on a worker that stays (one of worker_threads) once it has had no task
  // for worker_idle_timeout: where the owner lets the thread's caches go.
  std::function<void()> worker_idle;
};

// What Serve and ListenAndServe return after Close: "http: Server closed".
const Error& ErrServerClosed();

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the address ("listen tcp <addr>: <cause>" on failure).
  Status Listen();
  // Serves until Close; then fails with ErrServerClosed. Listens first if needed.
  Status Serve();
  Status ListenAndServe() { return Serve(); }
  // Like Serve, but returns once serving has started (threads run in the background).
  Status Start();
  // Stops accepting, closes every connection and waits for running handlers.
  // Must not be called from a handler.
  void Close();

  // The bound port (after Listen).
  uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::transport

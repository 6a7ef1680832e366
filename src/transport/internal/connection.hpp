#pragma once
// The connections of one event loop: reading requests, handing them to the
// worker pool and writing the answers, each under the server's deadlines.

#include <utility>  // before Asio 1.74, whose awaitable.hpp misses it

#include <boost/asio.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "transport/internal/worker_pool.hpp"
#include "transport/server.hpp"

namespace gw::transport {

class Connection;

// One event loop and the connections it owns. The list is guarded by `mu`
// because a connection may be destroyed on a worker thread (see
// Connection::RunHandler); it is declared before the io_context so that it
// outlives the handlers the io_context destroys.
struct Loop {
  std::mutex mu;
  Connection* head = nullptr;
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  boost::asio::steady_timer sweeper{io};
  std::thread thread;
};

// Serves a socket accepted for `loop`; call on the loop's thread.
void StartConnection(const ServerOptions& opt, WorkerPool& pool, Loop& loop, boost::asio::ip::tcp::socket socket);
// Applies the deadlines of every connection of the loop (from its sweeper).
void TickConnections(Loop& loop, std::chrono::steady_clock::time_point now);
// Closes every connection of the loop.
void CloseConnections(Loop& loop);

}  // namespace gw::transport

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
//
// The sweeper applies the connections' deadlines. It runs when the earliest of
// them falls due, no sooner than `tick` after its last run, and not at all
// while none is set: a loop whose connections wait on long deadlines, or that
// has none, is not woken by turns. `tick`, `sweep_at`, `last_sweep` and
// `stopped` belong to the loop's thread.
struct Loop {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::mutex mu;
  Connection* head = nullptr;
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  boost::asio::steady_timer sweeper{io};
  std::chrono::steady_clock::duration tick{};
  TimePoint sweep_at = TimePoint::max();  // when the sweeper is set to run
  TimePoint last_sweep{};
  bool stopped = false;
  std::thread thread;
};

// Serves a socket accepted for `loop`; call on the loop's thread.
void StartConnection(const ServerOptions& opt, WorkerPool& pool, Loop& loop, boost::asio::ip::tcp::socket socket);
// Sets the sweeper to run by `at` (a deadline just set), unless it runs sooner
// already; on the loop's thread.
void ScheduleSweep(Loop& loop, Loop::TimePoint at);
// Applies the deadlines of every connection of the loop now, then sets the
// sweeper for the next one; on the loop's thread.
void Sweep(Loop& loop);
// Stops the sweeper and closes every connection of the loop.
void CloseConnections(Loop& loop);

}  // namespace gw::transport

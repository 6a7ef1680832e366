#pragma once
// The threads handlers run on. Handlers block (SQLite, GitHub), so they never
// run on the event loops (only routes that never block do, see RouteOptions).
//
// A plain pool under one mutex. Submit hands the task straight to the worker
// that went idle last (its cache is warm, and it takes no lock to get it),
// or, when every worker is busy, queues it and starts a new thread (up to
// max_threads), so a slow handler never holds up the next request.
//
// It replaced a pool whose idle workers spun for a few microseconds in
// lock-free mailboxes, and whose queued tasks waited for a busy worker to come
// back (a monitor thread stepped in after 250 us), to save the wake-up.
// Measured on refused submissions through the gateway (wrk, 8 loop threads, a
// busy 8-core machine): at 64 connections the spinning pool served about 15%
// more requests with about a quarter less CPU per request; at 8 connections
// this one served about 35% more with a fifth less CPU. No clear win, so the
// simpler one stays, and no task waits on a guess about when a busy worker
// will be free. Handing off to the worker idle last, on a futex of its own,
// rather than waking any worker on one shared condition variable, is worth
// about half again as many requests here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gw::transport {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t min_threads, size_t max_threads);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false once stopped (the task is dropped).
  bool Submit(Task task);
  // Runs the queued tasks, waits for running ones and joins every thread. Must
  // not be called from a task.
  void Stop();

  size_t ThreadCount() const;

 private:
  // One worker's place to wait for a task handed to it directly. The worker
  // sleeps on a futex of its own rather than on a condition variable of mu_:
  // a woken worker then takes no lock (glibc would also make its unlock after
  // that relock a system call every time), and unlike std::binary_semaphore
  // the wait does not first yield the CPU over and over, which on a busy
  // machine costs a context switch each. Owned by the pool, not the worker, so
  // Submit may post it after letting mu_ go.
  struct Slot {
    std::atomic<uint32_t> posted{0};
    Task task;  // set before posted; empty when woken to stop

    void Post();
    void Wait();
  };

  void StartThreadLocked();
  void Run(Slot& self);

  mutable std::mutex mu_;
  std::deque<Task> queue_;   // only while no worker is idle
  std::vector<Slot*> idle_;  // the worker idle last is woken first
  std::deque<Slot> slots_;   // one per thread; stable addresses
  std::vector<std::thread> threads_;
  size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace gw::transport

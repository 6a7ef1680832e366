#pragma once
// The threads handlers run on. Handlers block (SQLite, GitHub), so they never
// run on the event loops (only routes that never block do, see RouteOptions).
//
// A plain pool under one mutex. Submit hands the task straight to the worker
// that went idle last (its cache is warm, and it has no queue to contend for),
// or, when every worker is busy, queues it and starts a new thread (up to
// max_threads), so a slow handler never holds up the next request.
//
// It replaced a pool whose idle workers spun for a few microseconds in
// lock-free mailboxes, with a monitor thread watching the queue, to save the
// wake-up. Measured on refused submissions through the gateway (wrk, 8 loop
// threads, a busy 8-core machine): at 64 connections both served about 45k
// requests/s, the spinning pool with 15-25% less CPU per request; at 8
// connections this one served about 36k/s to the spinning pool's 26k/s, with
// less CPU. No clear win for the spinning pool, so the simpler one stays.
// Handing off to the worker idle last (rather than waking any worker on one
// shared condition variable) is worth about 40% here.

#include <condition_variable>
#include <cstddef>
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
  // One worker's place to wait for a task handed to it directly. Owned by the
  // pool, not the worker, so Submit may notify it after letting the lock go.
  struct Slot {
    std::condition_variable cv;
    Task task;
    bool handed = false;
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

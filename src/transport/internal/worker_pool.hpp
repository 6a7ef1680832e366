#pragma once
// The threads handlers run on. Handlers block (SQLite, GitHub), so they never
// run on the event loops (only routes that never block do, see RouteOptions).
//
// A pool under one mutex that keeps about as many workers running as there
// are CPUs. A worker that finishes a task takes the next queued one without
// sleeping; Submit wakes a sleeping worker (the one idle last, whose cache is
// warm) only while fewer than `awake` are running. Waking one for every task
// from a deep pool of idle threads made every request pay a wake-up and two
// context switches.
//
// A running worker may block for long (a GitHub call), so a queued task must
// not wait for one to come back: when the oldest queued task has waited
// kPatience, a watcher wakes another worker, or starts a thread (up to
// max_threads), and again after each kPatience until the queue moves. The
// watcher sleeps while the queue is empty, so an idle pool uses no CPU.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // How long the oldest queued task waits for a running worker before another
  // one is woken: short beside a GitHub round trip, long beside the CPU a
  // handler takes.
  static constexpr std::chrono::microseconds kPatience{200};

  // `awake`: how many workers run at once before tasks queue for them (the
  // server gives the CPUs it may use); at least 1.
  WorkerPool(size_t min_threads, size_t max_threads, size_t awake);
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
  using Clock = std::chrono::steady_clock;

  // One worker's place to sleep until it is woken. The worker sleeps on a
  // futex of its own rather than on a condition variable of mu_: unlike
  // std::binary_semaphore the wait does not first yield the CPU over and over,
  // which on a busy machine costs a context switch each, and a waker may post
  // it after letting mu_ go. Owned by the pool, not the worker.
  struct Slot {
    std::atomic<uint32_t> posted{0};

    void Post();
    void Wait();
  };
  struct Queued {
    Task task;
    Clock::time_point since;
  };

  // Counts one more running worker: the one idle last, returned for the caller
  // to post once mu_ is let go, or else a new thread (nullptr). Counts nothing
  // when there is neither.
  Slot* WakeWorkerLocked();
  void StartThreadLocked();  // counted running
  void Run(Slot& self);
  void Watch();

  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  std::vector<Slot*> idle_;  // the worker idle last is woken first
  std::deque<Slot> slots_;   // one per thread; stable addresses
  std::vector<std::thread> threads_;
  size_t max_threads_;
  size_t awake_;
  size_t running_ = 0;  // workers not asleep in their slot
  bool stopping_ = false;

  std::condition_variable watch_cv_;
  bool watcher_asleep_ = false;  // waiting for the queue to fill, not on a deadline
  std::thread watcher_;
};

}  // namespace gw::transport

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
//
// A burst leaves many threads behind, each with its stack, its allocator arena
// and what its thread-local caches hold (a GitHub transfer handle with its kept
// connections). A worker idle for `idle_timeout` exits while more than
// min_threads run; the watcher joins it and hands the freed memory back to the
// system. One that stays runs `on_idle` once instead (the server's owner lets
// the thread's caches go there), and the watcher hands back what that freed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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
  // server gives the CPUs it may use); at least 1. `idle_timeout`: how long a
  // worker past min_threads waits for a task before it exits; zero keeps every
  // worker for the life of the pool. `on_idle`: run on a worker that stays
  // once it has been idle that long, again only after its next task.
  WorkerPool(size_t min_threads, size_t max_threads, size_t awake,
             std::chrono::steady_clock::duration idle_timeout = std::chrono::steady_clock::duration::zero(),
             std::function<void()> on_idle = {});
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
    // Wait for at most `timeout` (zero: no limit); false when it passed unposted.
    bool WaitFor(std::chrono::steady_clock::duration timeout);
  };
  struct Worker {
    Slot slot;
    std::thread thread;
  };
  using WorkerIt = std::list<Worker>::iterator;
  struct Queued {
    Task task;
    Clock::time_point since;
  };

  // Counts one more running worker: the one idle last, returned for the caller
  // to post once mu_ is let go, or else a new thread (nullptr). Counts nothing
  // when there is neither.
  Slot* WakeWorkerLocked();
  void StartThreadLocked();  // counted running
  void Run(WorkerIt self);
  // Takes the idle worker out of the pool; its thread is left for the watcher to join.
  void LeaveLocked(WorkerIt self);
  void WakeWatcherLocked();
  void Watch();

  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  std::vector<Slot*> idle_;          // the worker idle last is woken first
  std::list<Worker> workers_;        // one per thread; stable addresses
  std::vector<std::thread> exited_;  // workers that left, for the watcher to join
  size_t min_threads_;
  size_t max_threads_;
  size_t awake_;
  std::chrono::steady_clock::duration idle_timeout_;
  std::function<void()> on_idle_;
  bool trim_due_ = false;  // a worker ran on_idle: memory to hand back
  size_t running_ = 0;     // workers not asleep in their slot
  bool stopping_ = false;

  std::condition_variable watch_cv_;
  bool watcher_asleep_ = false;  // waiting for the queue to fill or a worker to exit, not on a deadline
  std::thread watcher_;
};

}  // namespace gw::transport

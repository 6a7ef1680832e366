#pragma once
// The threads handlers run on. Handlers block (SQLite, GitHub), so they never
// run on the event loops.
//
// Waking a sleeping thread costs more than a short request, so the pool avoids
// it on the common path: a worker that runs out of work polls the queue for a
// few microseconds before it sleeps, and a task queued while another worker is
// still busy waits for that worker to come back. A monitor thread makes sure no
// task waits long: one left in the queue for `kStall` gets a sleeping worker
// woken, or a new thread (up to max_threads), so a slow handler never holds up
// the next request by more than that.

#include <atomic>
#include <chrono>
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

  size_t thread_count() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Task task;
    Clock::time_point queued_at;
  };

  void Run();
  void Monitor();
  void WakeOrGrowLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;          // sleeping workers
  std::condition_variable monitor_cv_;  // the monitor, when idle
  std::deque<Entry> queue_;
  std::vector<std::thread> threads_;
  std::thread monitor_;
  size_t waiting_ = 0;   // workers asleep on cv_
  size_t spinning_ = 0;  // workers polling for work before they sleep
  size_t busy_ = 0;      // workers running a task
  size_t wakes_pending_ = 0;  // notified workers that have not taken a task yet
  bool monitor_idle_ = true;
  Clock::time_point last_deferred_{};
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace gw::transport

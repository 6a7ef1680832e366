#pragma once
// The threads handlers run on. Handlers block (SQLite, GitHub), so they never
// run on the event loops.
//
// Waking a sleeping thread costs more than a short request, so the pool avoids
// it on the common path: a worker that runs out of work waits a few
// microseconds in a mailbox that Submit fills without any lock, then polls the
// queue, then sleeps; a task queued while another worker is still busy waits
// for that worker to come back. A monitor thread makes sure no
// task waits long: one left in the queue for a quarter of a millisecond gets a sleeping worker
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

  // A spinning worker's mailbox: kWaiting while it spins, kFilling while a
  // submitter moves a task in, kFull once the task is there.
  struct alignas(64) Mailbox {
    enum State : int { kFree, kWaiting, kFilling, kFull };
    std::atomic<int> state{kFree};
    Task task;
  };
  static constexpr size_t kMailboxes = 2;

  void Run();
  void Monitor();
  void WakeOrGrowLocked();
  // Spins in a mailbox for a few microseconds; the task received, if any.
  Task SpinForTask();
  bool Deliver(Task& task);

  Mailbox mailboxes_[kMailboxes];

  mutable std::mutex mu_;
  std::condition_variable cv_;          // sleeping workers
  std::condition_variable monitor_cv_;  // the monitor, when idle
  std::deque<Entry> queue_;
  std::vector<std::thread> threads_;
  std::thread monitor_;
  size_t waiting_ = 0;               // workers asleep on cv_
  std::atomic<size_t> spinning_{0};  // workers waiting in a mailbox
  std::atomic<size_t> busy_{0};      // workers running a task
  size_t wakes_pending_ = 0;         // notified workers that have not taken a task yet
  bool monitor_idle_ = true;
  Clock::time_point last_deferred_{};
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  size_t max_threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace gw::transport

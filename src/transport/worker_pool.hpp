#pragma once
// The threads handlers run on. Handlers block (SQLite, GitHub), so they never
// run on the event loops: the pool starts `min_threads` threads and adds more,
// up to `max_threads`, whenever a task arrives while every thread is busy, so
// one slow handler does not hold up the next request. A thread that runs out of
// work polls the queue for a few microseconds before it sleeps: waking a
// sleeping thread costs more than a short request.

#include <atomic>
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
  // Runs the queued tasks, waits for running ones and joins every thread.
  void Stop();

  size_t thread_count() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;   // threads asleep on cv_
  size_t spinning_ = 0;  // threads polling for work before they sleep
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace gw::transport

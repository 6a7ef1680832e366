#pragma once
// The threads handlers run on. Handlers block (SQLite, GitHub), so they never
// run on the event loops: the pool starts `min_threads` threads and adds more,
// up to `max_threads`, whenever a task arrives while every thread is busy, so
// one slow handler does not hold up the next request.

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
  size_t waiting_ = 0;
  size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace gw::transport

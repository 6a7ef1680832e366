#include "transport/worker_pool.hpp"

#include <algorithm>

namespace gw::transport {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads) : max_threads_(std::max<size_t>({max_threads, min_threads, 1})) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(min_threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // Every waiting thread takes one queued task; grow when they are not enough.
  if (queue_.size() > waiting_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  }
  lock.unlock();
  cv_.notify_one();
  return true;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++waiting_;
      cv_.wait(lock);
      --waiting_;
    }
    if (queue_.empty()) return;  // stopping and drained
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace gw::transport

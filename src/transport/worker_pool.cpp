#include "transport/internal/worker_pool.hpp"

#include <algorithm>

namespace gw::transport {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads)
    : max_threads_(std::max<size_t>({max_threads, min_threads, 1})) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(min_threads, 1); ++i) StartThreadLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartThreadLocked() {
  Slot& slot = slots_.emplace_back();
  threads_.emplace_back([this, &slot] { Run(slot); });
}

bool WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    Slot* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    w->handed = true;
    lock.unlock();  // the woken worker need not wait for this lock
    w->cv.notify_one();
    return true;
  }
  queue_.push_back(std::move(task));
  // Every worker is busy, and a busy one may block for long.
  if (threads_.size() < max_threads_) StartThreadLocked();
  return true;
}

void WorkerPool::Run(Slot& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    Task task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      return;  // stopping and drained
    } else {
      idle_.push_back(&self);
      self.cv.wait(lock, [&] { return self.handed || stopping_; });
      if (!self.handed) {
        std::erase(idle_, &self);
        continue;
      }
      task = std::move(self.task);
      self.handed = false;
    }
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
    for (Slot* w : idle_) w->cv.notify_one();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace gw::transport

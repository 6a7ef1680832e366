#include "transport/internal/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace gw::transport {

void WorkerPool::Slot::Post() {
  posted.store(1, std::memory_order_release);
  syscall(SYS_futex, &posted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WorkerPool::Slot::Wait() {
  // Returns at once when the post came first; a spurious wake-up sleeps again.
  while (posted.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, &posted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  posted.store(0, std::memory_order_relaxed);
}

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
    lock.unlock();
    w->task = std::move(task);  // the worker reads it only after the post below
    w->Post();
    return true;
  }
  queue_.push_back(std::move(task));
  // Every worker is busy, and a busy one may block for long.
  if (threads_.size() < max_threads_) StartThreadLocked();
  return true;
}

void WorkerPool::Run(Slot& self) {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;  // stopping and drained
      } else {
        idle_.push_back(&self);
      }
    }
    if (!task) {
      self.Wait();
      task = std::move(self.task);
      self.task = nullptr;
      if (!task) continue;  // woken by Stop
    }
    task();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    idle.swap(idle_);
  }
  for (Slot* w : idle) w->Post();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace gw::transport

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

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, size_t awake)
    : max_threads_(std::max<size_t>({max_threads, min_threads, 1})), awake_(std::max<size_t>(awake, 1)) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(min_threads, 1); ++i) StartThreadLocked();
  watcher_ = std::thread([this] { Watch(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartThreadLocked() {
  ++running_;  // until it finds the queue empty
  Slot& slot = slots_.emplace_back();
  threads_.emplace_back([this, &slot] { Run(slot); });
}

WorkerPool::Slot* WorkerPool::WakeWorkerLocked() {
  if (!idle_.empty()) {
    Slot* w = idle_.back();
    idle_.pop_back();
    ++running_;
    return w;
  }
  if (threads_.size() < max_threads_) StartThreadLocked();
  return nullptr;
}

bool WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back({std::move(task), Clock::now()});
  Slot* wake = nullptr;
  if (running_ < awake_) {
    wake = WakeWorkerLocked();
  } else if (watcher_asleep_) {
    // Every running worker is busy: one of them takes the task when it is
    // done, unless none is within the watcher's patience.
    watcher_asleep_ = false;
    lock.unlock();
    watch_cv_.notify_one();
    return true;
  }
  lock.unlock();
  if (wake != nullptr) wake->Post();
  return true;
}

void WorkerPool::Run(Slot& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      {
        Task task = std::move(queue_.front().task);
        queue_.pop_front();
        lock.unlock();
        task();
      }  // what the task held goes before the lock is taken again
      lock.lock();
      continue;
    }
    --running_;
    if (stopping_) return;  // stopping and drained
    idle_.push_back(&self);
    lock.unlock();
    self.Wait();  // whoever woke this worker counted it running again
    lock.lock();
  }
}

void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      watcher_asleep_ = true;
      watch_cv_.wait(lock, [&] { return stopping_ || !watcher_asleep_; });
      watcher_asleep_ = false;
      continue;
    }
    const Clock::time_point due = queue_.front().since + kPatience;
    if (Clock::now() < due) {
      watch_cv_.wait_until(lock, due);
      continue;
    }
    // The oldest task has waited its patience: the running workers may all be
    // blocked. One more, and the same patience before the next.
    if (Slot* w = WakeWorkerLocked(); w != nullptr) {
      lock.unlock();
      w->Post();
      lock.lock();
    }
    watch_cv_.wait_until(lock, Clock::now() + kPatience, [&] { return stopping_; });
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
    running_ += idle.size();
  }
  watch_cv_.notify_all();
  for (Slot* w : idle) w->Post();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (watcher_.joinable()) watcher_.join();
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace gw::transport

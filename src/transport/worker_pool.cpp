#include "transport/internal/worker_pool.hpp"

#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <time.h>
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

bool WorkerPool::Slot::WaitFor(std::chrono::steady_clock::duration timeout) {
  if (timeout <= std::chrono::steady_clock::duration::zero()) {
    Wait();
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (posted.load(std::memory_order_acquire) == 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec rel{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // FUTEX_WAIT's relative time-out runs on the monotonic clock, like the deadline.
    syscall(SYS_futex, &posted, FUTEX_WAIT_PRIVATE, 0, &rel, nullptr, 0);
  }
  posted.store(0, std::memory_order_relaxed);
  return true;
}

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, size_t awake,
                       std::chrono::steady_clock::duration idle_timeout, std::function<void()> on_idle)
    : min_threads_(std::max<size_t>(min_threads, 1)),
      max_threads_(std::max<size_t>({max_threads, min_threads, 1})),
      awake_(std::max<size_t>(awake, 1)),
      idle_timeout_(idle_timeout),
      on_idle_(std::move(on_idle)) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) StartThreadLocked();
  watcher_ = std::thread([this] { Watch(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartThreadLocked() {
  ++running_;  // until it finds the queue empty
  WorkerIt it = workers_.emplace(workers_.end());
  // The thread takes mu_ before it looks at its entry, so the entry is whole by then.
  it->thread = std::thread([this, it] { Run(it); });
}

WorkerPool::Slot* WorkerPool::WakeWorkerLocked() {
  if (!idle_.empty()) {
    Slot* w = idle_.back();
    idle_.pop_back();
    ++running_;
    return w;
  }
  if (workers_.size() < max_threads_) StartThreadLocked();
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

void WorkerPool::Run(WorkerIt self) {
  std::unique_lock lock(mu_);
  bool let_go = true;  // on_idle ran since the last task (none ran yet)
  for (;;) {
    if (!queue_.empty()) {
      {
        Task task = std::move(queue_.front().task);
        queue_.pop_front();
        lock.unlock();
        task();
      }  // what the task held goes before the lock is taken again
      let_go = false;
      lock.lock();
      continue;
    }
    --running_;
    if (stopping_) return;  // stopping and drained
    idle_.push_back(&self->slot);
    for (;;) {
      lock.unlock();
      const bool posted = self->slot.WaitFor(idle_timeout_);
      lock.lock();
      if (posted) break;  // whoever woke this worker counted it running again
      auto it = std::find(idle_.begin(), idle_.end(), &self->slot);
      if (it == idle_.end()) {
        // Taken just as the wait ran out: the post is on its way.
        lock.unlock();
        self->slot.Wait();
        lock.lock();
        break;
      }
      if (!queue_.empty()) {  // a task waits for the watcher's patience: take it
        idle_.erase(it);
        ++running_;
        break;
      }
      if (workers_.size() > min_threads_) {
        idle_.erase(it);
        LeaveLocked(self);
        return;
      }
      if (on_idle_ && !let_go) {
        // Still listed idle: a Submit may take this worker meanwhile, and its
        // post waits in the slot.
        let_go = true;
        lock.unlock();
        on_idle_();
        lock.lock();
        trim_due_ = true;
        WakeWatcherLocked();
      }
    }
  }
}

void WorkerPool::LeaveLocked(WorkerIt self) {
  exited_.push_back(std::move(self->thread));
  workers_.erase(self);
  WakeWatcherLocked();
}

void WorkerPool::WakeWatcherLocked() {
  if (watcher_asleep_) {
    watcher_asleep_ = false;
    watch_cv_.notify_one();
  }
}

void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!exited_.empty() || trim_due_) {
      std::vector<std::thread> done;
      done.swap(exited_);
      trim_due_ = false;
      lock.unlock();
      for (auto& t : done) t.join();
      // Each thread used an allocator arena of its own, and its thread-local
      // caches went at its exit or its on_idle: return what is free to the
      // system, or the process keeps a burst's peak for ever. One trim for
      // every batch.
      malloc_trim(0);
      lock.lock();
      continue;
    }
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
    watch_cv_.wait_until(lock, Clock::now() + kPatience, [&] { return stopping_ || !exited_.empty() || trim_due_; });
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker& w : workers_) threads.push_back(std::move(w.thread));
    idle.swap(idle_);
    running_ += idle.size();
  }
  watch_cv_.notify_all();
  for (Slot* w : idle) w->Post();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (watcher_.joinable()) watcher_.join();
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    exited.swap(exited_);
  }
  for (auto& t : exited) t.join();
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace gw::transport

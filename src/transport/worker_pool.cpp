#include "transport/worker_pool.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace gw::transport {
namespace {

constexpr size_t kMaxSpinning = 2;
constexpr auto kSpinFor = std::chrono::microseconds(50);
// A task queued this long is handed to another thread.
constexpr auto kStall = std::chrono::microseconds(200);
constexpr auto kMonitorTick = std::chrono::microseconds(100);
// The monitor keeps polling this long after the last deferred task.
constexpr auto kMonitorLinger = std::chrono::milliseconds(20);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads)
    : max_threads_(std::max<size_t>({max_threads, min_threads, 1})) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(min_threads, 1); ++i) threads_.emplace_back([this] { Run(); });
  monitor_ = std::thread([this] { Monitor(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::WakeOrGrowLocked() {
  if (waiting_ > wakes_pending_) {
    ++wakes_pending_;
    cv_.notify_one();
  } else if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  }
}

bool WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  const auto now = Clock::now();
  queue_.push_back({std::move(task), now});
  queued_.store(queue_.size(), std::memory_order_release);
  const size_t takers = spinning_ + wakes_pending_;
  if (queue_.size() <= takers) return true;  // a polling or woken worker takes it
  if (busy_ > 0) {
    // A busy worker comes back to the queue soon; the monitor steps in if it does not.
    last_deferred_ = now;
    if (monitor_idle_) {
      monitor_idle_ = false;
      monitor_cv_.notify_one();
    }
    return true;
  }
  WakeOrGrowLocked();
  return true;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_ && spinning_ < kMaxSpinning) {
      ++spinning_;
      lock.unlock();
      const auto until = Clock::now() + kSpinFor;
      for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
        CpuRelax();
        if (i % 64 == 0 && Clock::now() >= until) break;
      }
      lock.lock();
      --spinning_;
    }
    while (queue_.empty() && !stopping_) {
      ++waiting_;
      cv_.wait(lock);
      --waiting_;
      if (wakes_pending_ > 0) --wakes_pending_;
    }
    if (queue_.empty()) return;  // stopping and drained
    Task task = std::move(queue_.front().task);
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --busy_;
  }
}

void WorkerPool::Monitor() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (queue_.empty() && now - last_deferred_ > kMonitorLinger) {
      monitor_idle_ = true;
      monitor_cv_.wait(lock, [&] { return stopping_ || !monitor_idle_; });
      continue;
    }
    if (!queue_.empty() && now - queue_.front().queued_at >= kStall) {
      // Nobody came for the oldest tasks in time: give each waiting task a thread.
      size_t takers = spinning_ + wakes_pending_;
      for (size_t i = takers; i < queue_.size(); ++i) {
        const size_t before = wakes_pending_ + threads_.size();
        WakeOrGrowLocked();
        if (wakes_pending_ + threads_.size() == before) break;  // at the thread limit
      }
    }
    monitor_cv_.wait_for(lock, kMonitorTick);
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::thread monitor;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    monitor.swap(monitor_);
  }
  cv_.notify_all();
  monitor_cv_.notify_all();
  if (monitor.joinable()) monitor.join();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace gw::transport

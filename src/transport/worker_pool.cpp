#include "transport/internal/worker_pool.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace gw::transport {
namespace {

constexpr auto kSpinFor = std::chrono::microseconds(50);
constexpr unsigned kBusySpins = 64;
// A task queued this long is handed to another thread.
constexpr auto kStall = std::chrono::microseconds(250);
constexpr auto kMonitorTick = std::chrono::milliseconds(1);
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

bool WorkerPool::Deliver(Task& task) {
  for (Mailbox& m : mailboxes_) {
    int expected = Mailbox::kWaiting;
    if (m.state.compare_exchange_strong(expected, Mailbox::kFilling, std::memory_order_acquire)) {
      m.task = std::move(task);
      m.state.store(Mailbox::kFull, std::memory_order_release);
      return true;
    }
  }
  return false;
}

WorkerPool::Task WorkerPool::SpinForTask() {
  Mailbox* box = nullptr;
  for (Mailbox& m : mailboxes_) {
    int expected = Mailbox::kFree;
    if (m.state.compare_exchange_strong(expected, Mailbox::kWaiting, std::memory_order_acq_rel)) {
      box = &m;
      break;
    }
  }
  if (box == nullptr) return nullptr;
  auto take = [box] {
    while (box->state.load(std::memory_order_acquire) != Mailbox::kFull) CpuRelax();
    Task t = std::move(box->task);
    box->task = nullptr;
    box->state.store(Mailbox::kFree, std::memory_order_release);
    return t;
  };
  const auto until = Clock::now() + kSpinFor;
  for (unsigned i = 1;; ++i) {
    int s = box->state.load(std::memory_order_acquire);
    if (s != Mailbox::kWaiting) return take();
    // Work in the queue, or time is up: leave the mailbox (unless a task is arriving).
    if (queued_.load(std::memory_order_acquire) != 0 || (i % 16 == 0 && Clock::now() >= until)) {
      int expected = Mailbox::kWaiting;
      if (box->state.compare_exchange_strong(expected, Mailbox::kFree, std::memory_order_acq_rel)) return nullptr;
      return take();
    }
    // A short busy spin, then give the CPU to whoever else can run.
    if (i < kBusySpins)
      CpuRelax();
    else
      std::this_thread::yield();
  }
}

bool WorkerPool::Submit(Task task) {
  if (Deliver(task)) return true;
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (Deliver(task)) return true;
  const auto now = Clock::now();
  queue_.push_back({std::move(task), now});
  queued_.store(queue_.size(), std::memory_order_release);
  // Whoever is expected to take the task may not: a spinning worker can be handed
  // another task through its mailbox, and a busy one may block for long. The
  // monitor watches every queued task, so none waits on such a guess.
  last_deferred_ = now;
  if (monitor_idle_) {
    monitor_idle_ = false;
    monitor_cv_.notify_one();
  }
  const size_t takers = spinning_.load(std::memory_order_relaxed) + wakes_pending_;
  if (queue_.size() <= takers) return true;  // a polling or woken worker takes it
  // A busy worker comes back to the queue soon; the monitor steps in if it does not.
  if (busy_.load(std::memory_order_relaxed) > 0) return true;
  WakeOrGrowLocked();
  return true;
}

void WorkerPool::Run() {
  for (;;) {
    // Wait in a mailbox first; no lock is taken when a task arrives there.
    if (queued_.load(std::memory_order_acquire) == 0 && !stopping_.load(std::memory_order_relaxed) &&
        spinning_.load(std::memory_order_relaxed) < kMailboxes) {
      spinning_.fetch_add(1, std::memory_order_relaxed);
      Task handed = SpinForTask();
      if (handed) busy_.fetch_add(1, std::memory_order_relaxed);
      spinning_.fetch_sub(1, std::memory_order_relaxed);
      if (handed) {
        handed();
        handed = nullptr;
        busy_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
    }
    std::unique_lock lock(mu_);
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
    busy_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    task();
    task = nullptr;
    busy_.fetch_sub(1, std::memory_order_relaxed);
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
      size_t takers = spinning_.load(std::memory_order_relaxed) + wakes_pending_;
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
    stopping_.store(true);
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

#include "transport/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GW_CPU_RELAX() _mm_pause()
#else
#define GW_CPU_RELAX() std::this_thread::yield()
#endif

namespace gw::transport {
namespace {
static const size_t kMaxSpinning = getenv("GW_SPIN") ? std::atoi(getenv("GW_SPIN")) : 2;
static const auto kSpinFor = std::chrono::microseconds(getenv("GW_SPINUS") ? std::atoi(getenv("GW_SPINUS")) : 50);
}  // namespace

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads) : max_threads_(std::max<size_t>({max_threads, min_threads, 1})) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(min_threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_release);
  // Every idle thread takes one queued task; grow when they are not enough.
  if (queue_.size() > waiting_ + spinning_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  }
  // A spinning thread sees the task without being woken.
  const bool wake = waiting_ > 0 && queue_.size() > spinning_;
  lock.unlock();
  if (wake) cv_.notify_one();
  return true;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_ && spinning_ < kMaxSpinning) {
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpinFor;
      for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
        GW_CPU_RELAX();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --spinning_;
    }
    while (queue_.empty() && !stopping_) {
      ++waiting_;
      cv_.wait(lock);
      --waiting_;
    }
    if (queue_.empty()) return;  // stopping and drained
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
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

// A gate that callers wait at until the test opens it, as handlers waiting on
// GitHub do; the test can wait until a number of them are inside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gw::testing {

class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` callers are inside, false after `limit`.
  bool WaitEntered(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace gw::testing

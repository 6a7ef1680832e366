#pragma once
// A request context: cancellation, an optional deadline and typed values, passed
// by value down every call that may block (store, GitHub). Copies share state.

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <vector>

#include "core/error.hpp"

namespace gw {

// The errors a done context reports ("context canceled", "context deadline exceeded").
const Error& ErrContextCanceled();
const Error& ErrContextDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done and carries no values.
  static Context Background();

  // A child that is also done once cancel() is called on the returned function.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child with a deadline no later than `deadline` (an earlier parent deadline stays).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that keeps the values but not the cancellation or deadline: work that
  // must finish once started (an effect already on GitHub) runs under it.
  Context WithoutCancel() const;

  // A child carrying value under the type of T; Value<T>() finds the nearest one.
  template <class T>
  Context WithValue(T value) const {
    return WithAny(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  const T* Value() const {
    const std::any* a = FindAny(std::type_index(typeid(T)));
    return a ? std::any_cast<T>(a) : nullptr;
  }

  std::optional<Clock::time_point> Deadline() const;
  // Null while the context is live; else ErrContextCanceled or ErrContextDeadlineExceeded.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  struct Node;
  struct CancelState;

  // Runs `fn` once (on the cancelling thread) when a cancellation of this
  // context comes, until the returned watch ends; a deadline does not run it. A wait
  // that has a descriptor to wake uses it instead of looking at Err() by turns.
  class CancelWatch {
   public:
    CancelWatch() = default;
    CancelWatch(CancelWatch&&) noexcept = default;
    CancelWatch& operator=(CancelWatch&&) noexcept;
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    // Once it returns, `fn` is not running and never runs again.
    ~CancelWatch();

   private:
    friend class Context;
    void Stop();
    std::shared_ptr<std::function<void()>> fn_;
    std::vector<std::shared_ptr<CancelState>> states_;
  };
  CancelWatch OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithAny(std::type_index key, std::any value) const;
  const std::any* FindAny(std::type_index key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace gw

#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace gw {
namespace {

// A watch runs once, on the first cancellation of any cancellable context above
// it up to a detached one; at once when that came first; never once it has ended.
TEST(ContextCancelWatch, RunsOnTheCancellationItCanSee) {
  auto [outer, cancel_outer] = Context::Background().WithCancel();
  auto [inner, cancel_inner] = outer.WithTimeout(std::chrono::hours(1)).WithCancel();
  Context detached = inner.WithoutCancel();

  int runs = 0;
  {
    auto watch = inner.WithTimeout(std::chrono::hours(1)).OnCancel([&] { ++runs; });
    auto unseen = detached.OnCancel([&] { runs += 100; });
    cancel_outer();
    EXPECT_EQ(runs, 1);
    cancel_inner();  // the watch already ran; a second cancellation of the chain adds nothing
    cancel_outer();
    EXPECT_EQ(runs, 1);
  }
  auto late = inner.OnCancel([&] { runs += 10; });
  EXPECT_EQ(runs, 11) << "a watch on a cancelled context runs at once";

  auto [fresh, cancel_fresh] = Context::Background().WithCancel();
  int ended = 0;
  {
    auto w = fresh.OnCancel([&] { ++ended; });
  }
  cancel_fresh();
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(fresh.Done());
}

// A cancellation from another thread wakes a waiter; ending the watch while it
// races the cancellation never leaves the callback running afterwards.
TEST(ContextCancelWatch, EndingRacesTheCancellationSafely) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto alive = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* counter = alive.get();
    auto watch = ctx.OnCancel([counter] { counter->fetch_add(1); });
    std::thread t([&cancel] { cancel(); });
    watch = Context::CancelWatch();
    alive.reset();  // the callback must not touch it from here on
    t.join();
  }
}

}  // namespace
}  // namespace gw

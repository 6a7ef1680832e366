#include "transport/internal/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace gw::transport::worker_pool_test {
namespace {

using namespace std::chrono_literals;

using gw::testing::Gate;

// Submitted from several threads at once, some tasks are handed to idle
// workers while others are queued behind busy ones; every blocked task must
// still get a thread of its own.
TEST(WorkerPool, EveryBlockingTaskStartsWhenSubmittedConcurrently) {
  constexpr int kSubmitters = 8, kPerSubmitter = 4, kTasks = kSubmitters * kPerSubmitter;
  for (int round = 0; round < 30; ++round) {
    WorkerPool pool(2, 64, 2);
    Gate gate;
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int k = 0; k < kPerSubmitter; ++k) ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
      });
    }
    for (auto& t : submitters) t.join();
    const bool all = gate.WaitEntered(kTasks, 10s);
    gate.Release();
    ASSERT_TRUE(all) << "round " << round << ": a queued task never got a thread";
  }
}

// Past its awake workers the pool queues tasks for a running worker to take;
// a task must not wait behind running workers that are all blocked, with idle
// threads (and room for more) to spare.
TEST(WorkerPool, TaskQueuedBehindBlockedWorkersStillRuns) {
  for (size_t idle_threads : {size_t{4}, size_t{1}}) {  // an idle worker to wake, or a thread to start
    WorkerPool pool(idle_threads, 8, 1);
    Gate blocked, second;
    ASSERT_TRUE(pool.Submit([&] { blocked.Enter(); }));
    ASSERT_TRUE(blocked.WaitEntered(1, 10s));
    ASSERT_TRUE(pool.Submit([&] { second.Enter(); }));
    const bool ran = second.WaitEntered(1, 10s);
    blocked.Release();
    second.Release();
    ASSERT_TRUE(ran) << idle_threads << " threads: the queued task waited for the blocked one";
  }
}

// Each task reads what its submitter wrote just before Submit, without any
// lock of its own: the pool's hand-off is what orders the two.
TEST(WorkerPool, EveryTaskRunsOnceAndSeesWhatItsSubmitterWrote) {
  constexpr int kSubmitters = 4, kEach = 2000;
  struct Payload {
    int id = 0;
    int value = 0;
  };
  std::vector<int> runs(kSubmitters * kEach, 0);  // one slot per task, written only by it
  std::atomic<int> wrong{0};
  {
    WorkerPool pool(2, 4, 2);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          auto p = std::make_unique<Payload>();
          p->id = s * kEach + i;
          p->value = p->id * 3;
          ASSERT_TRUE(pool.Submit([&runs, &wrong, p = std::move(p)] {
            if (p->value != p->id * 3) ++wrong;
            ++runs[size_t(p->id)];
          }));
          if (i % 256 == 0) std::this_thread::yield();  // let workers drain and go idle
        }
      });
    }
    for (auto& t : submitters) t.join();
    pool.Stop();
  }
  EXPECT_EQ(wrong.load(), 0);
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << "task " << i;
}

TEST(WorkerPool, StopRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1, 1, 1);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ran.fetch_add(1); }));
    pool.Stop();
    EXPECT_FALSE(pool.Submit([&] { ran.fetch_add(1000); }));
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace gw::transport::worker_pool_test

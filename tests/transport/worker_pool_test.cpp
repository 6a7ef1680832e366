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

// The threads a burst started leave once idle for the set time, down to the
// minimum, and the pool still runs what comes after.
TEST(WorkerPool, IdleWorkersPastTheMinimumExit) {
  WorkerPool pool(2, 16, 1, 50ms);
  Gate burst;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Submit([&] { burst.Enter(); }));
  ASSERT_TRUE(burst.WaitEntered(8, 10s));
  EXPECT_GE(pool.ThreadCount(), 8u);
  burst.Release();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.ThreadCount() > 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.ThreadCount(), 2u) << "idle workers past the minimum stayed";

  Gate after;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { after.Enter(); }));
  const bool all = after.WaitEntered(4, 10s);
  after.Release();
  EXPECT_TRUE(all) << "blocking tasks after the pool shrank did not each get a thread";
}

// A worker that stays at the minimum lets its thread's caches go once it has
// been idle for the set time, on its own thread, and not again until it has
// run another task.
TEST(WorkerPool, AWorkerThatStaysLetsItsCachesGoOnceIdle) {
  static thread_local bool holding = false;  // what a task left in its thread's caches
  std::atomic<int> calls{0}, let_go{0}, found{0};
  // Outlive the pool: a released task may still be leaving its gate.
  Gate burst, rounds[2];
  WorkerPool pool(2, 16, 1, 50ms, [&] {
    if (holding) ++let_go;
    holding = false;
    ++calls;
  });
  // Tasks on both workers at once, after the pool has shrunk and several idle
  // times have passed: none may find what an earlier task left.
  auto expect_let_go = [&](Gate& both, const char* after) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.ThreadCount() > 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pool.ThreadCount(), 2u) << after;
    found = 0;
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(pool.Submit([&] {
        if (holding) ++found;
        holding = true;
        both.Enter();
      }));
    ASSERT_TRUE(both.WaitEntered(2, 10s));
    both.Release();
    EXPECT_EQ(found.load(), 0) << "a worker that stayed kept its caches " << after;
    EXPECT_EQ(calls.load(), let_go.load()) << "let go again without a task " << after;
  };
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      holding = true;
      burst.Enter();
    }));
  ASSERT_TRUE(burst.WaitEntered(8, 10s));
  burst.Release();
  expect_let_go(rounds[0], "after a burst");
  expect_let_go(rounds[1], "after tasks at the minimum");
}

// Workers whose idle time runs out while tasks arrive: each task runs once,
// whether its waker takes a worker just as it gives up or one that already left.
TEST(WorkerPool, TasksRaceWorkersLeavingAndEachRunsOnce) {
  constexpr int kSubmitters = 4, kEach = 500;
  std::vector<std::atomic<int>> runs(kSubmitters * kEach);
  {
    WorkerPool pool(1, 32, 2, 1ms);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          const int id = s * kEach + i;
          ASSERT_TRUE(pool.Submit([&runs, id] {
            if (id % 7 == 0) std::this_thread::sleep_for(300us);  // some block, so the pool grows
            runs[size_t(id)].fetch_add(1);
          }));
          if (i % 16 == 0) std::this_thread::sleep_for(1ms);  // let workers time out between
        }
      });
    }
    for (auto& t : submitters) t.join();
    pool.Stop();
  }
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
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

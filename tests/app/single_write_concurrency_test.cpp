#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "app/internal/keyed_mutex.hpp"
#include "core/outcome_enums.hpp"
#include "single_write_fixture.hpp"

namespace gw::app::single_write_concurrency_test {
namespace {

using namespace std::chrono_literals;
using testfix::Fixture;
using testfix::Gate;
using testfix::WriteBody;

size_t Count(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

TEST(SingleWriteConcurrency, SameKeyMaterializesOnceAndTheSecondReplays) {
  Fixture f;
  Gate gate;
  f.writer->on_materialize = [&](const core::AdmittedChange&) { gate.Enter(); };
  auto svc = f.Service();
  const std::string body = WriteBody{}.JSON();

  auto first =
      std::async(std::launch::async, [&] { return svc->SubmitIntentWithKey(Context::Background(), body, "same-key"); });
  ASSERT_TRUE(gate.WaitEntered(1, 10s));  // the first one is on GitHub now

  auto second =
      std::async(std::launch::async, [&] { return svc->SubmitIntentWithKey(Context::Background(), body, "same-key"); });
  // The second one must not get past the key while the first holds it: it never
  // reaches the lookup, let alone GitHub.
  EXPECT_FALSE(gate.WaitEntered(2, 300ms));
  EXPECT_EQ(Count(f.log->Calls(), "FindSingleWriteRecords"), 1u);

  gate.Release();
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.decision, core::Decision::kAdmitted);
  EXPECT_EQ(b.decision, core::Decision::kReused);
  EXPECT_EQ(b.replay_status, "reused");
  EXPECT_EQ(b.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(b.intent_id, a.intent_id);
  EXPECT_EQ(f.writer->Materialized().size(), 1u);
  EXPECT_EQ(f.store->RecordCalls(), 1);
  EXPECT_EQ(f.store->Record("same-key")->evidence, a);  // the first record was not overwritten
}

TEST(SingleWriteConcurrency, DifferentKeysRunInParallel) {
  Fixture f;
  Gate gate;
  f.writer->on_materialize = [&](const core::AdmittedChange&) { gate.Enter(); };
  auto svc = f.Service();
  WriteBody one, two;
  two.file_path = "docs/b.md";

  auto a = std::async(std::launch::async,
                      [&] { return svc->SubmitIntentWithKey(Context::Background(), one.JSON(), "key-a"); });
  auto b = std::async(std::launch::async,
                      [&] { return svc->SubmitIntentWithKey(Context::Background(), two.JSON(), "key-b"); });
  EXPECT_TRUE(gate.WaitEntered(2, 10s));  // both on GitHub at once
  gate.Release();
  EXPECT_EQ(a.get().decision, core::Decision::kAdmitted);
  EXPECT_EQ(b.get().decision, core::Decision::kAdmitted);
}

TEST(SingleWriteConcurrency, OneEffectUnderManyKeysMaterializesOnce) {
  Fixture f;
  Gate gate;
  f.writer->on_materialize = [&](const core::AdmittedChange&) { gate.Enter(); };
  auto svc = f.Service();
  const std::string body = WriteBody{}.JSON();
  constexpr int kSubmitters = 12;

  std::vector<std::future<core::EvidenceResult>> answers;
  for (int i = 0; i < kSubmitters; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return svc->SubmitIntentWithKey(Context::Background(), body, "key-" + std::to_string(i));
    }));
  }
  ASSERT_TRUE(gate.WaitEntered(1, 10s));
  // Every other submission must wait for the first one's record, not reach GitHub.
  EXPECT_FALSE(gate.WaitEntered(2, 300ms));
  gate.Release();

  int admitted = 0, reused = 0;
  for (auto& a : answers) {
    auto e = a.get();
    if (e.decision == core::Decision::kAdmitted) ++admitted;
    if (e.decision == core::Decision::kReused) {
      ++reused;
      EXPECT_EQ(e.request_status, core::RequestStatus::kReused);
      EXPECT_EQ(e.pull_request_number, 42);
    }
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(reused, kSubmitters - 1);
  EXPECT_EQ(f.writer->Materialized().size(), 1u);
}

// Submissions that share a key or an effect with one another, in every pairing at
// once: the key and effect locks are taken in one order, so all of them finish.
TEST(SingleWriteConcurrency, CrossedKeysAndEffectsDoNotDeadlock) {
  Fixture f;
  f.writer->on_materialize = [](const core::AdmittedChange&) { std::this_thread::sleep_for(2ms); };
  auto svc = f.Service();
  WriteBody one, two;
  two.file_path = "docs/b.md";
  const std::string bodies[] = {one.JSON(), two.JSON()};
  const std::string keys[] = {"key-a", "key-b", "key-c"};

  std::vector<std::future<core::EvidenceResult>> answers;
  for (int round = 0; round < 8; ++round) {
    for (const auto& key : keys) {
      for (const auto& body : bodies) {
        answers.push_back(std::async(std::launch::async, [&] {
          // A deadlock shows as lock waits that give up, not as a hung test.
          return svc->SubmitIntentWithKey(Context::Background().WithTimeout(20s), body, key);
        }));
      }
    }
  }
  for (auto& a : answers) {
    auto e = a.get();
    EXPECT_NE(e.reason.rfind("failed to check idempotency", 0), 0u) << e.reason;
  }
  // At most one pull request per effect, however many keys asked for it (an effect
  // whose every key was first used for the other one is never materialized).
  std::set<std::string> paths;
  for (const auto& change : f.writer->Materialized()) {
    EXPECT_TRUE(paths.insert(change.intent.file_path).second) << change.intent.file_path;
  }
}

// Admits every repository, then runs a hook (to end a request while it is under way).
class HookedAdmission : public ports::RepoAdmission {
 public:
  std::function<void()> after;
  Status AdmitRepo(const Context&, std::string_view) override {
    if (after) after();
    return {};
  }
};

TEST(SingleWriteConcurrency, WaiterWhoseContextEndsGivesUp) {
  Fixture f;
  Gate gate;
  f.writer->on_materialize = [&](const core::AdmittedChange&) { gate.Enter(); };
  auto admission = std::make_shared<HookedAdmission>();
  auto svc = NewIntentService(f.reader, f.writer, f.policy, f.store, admission, f.Env());
  const std::string body = WriteBody{}.JSON();
  auto first =
      std::async(std::launch::async, [&] { return svc->SubmitIntentWithKey(Context::Background(), body, "k"); });
  ASSERT_TRUE(gate.WaitEntered(1, 10s));

  // The second request ends after the allow-list, while the first holds the key.
  auto [ctx, cancel] = Context::Background().WithCancel();
  admission->after = cancel;
  auto e = svc->SubmitIntentWithKey(ctx, body, "k");  // answers without waiting for the first
  EXPECT_EQ(e.decision, core::Decision::kConflict);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kIdempotency);
  EXPECT_EQ(e.reason, "failed to check idempotency: context canceled");
  EXPECT_EQ(f.writer->Published().size(), 1u);  // published like any failed lookup
  gate.Release();
  EXPECT_EQ(first.get().decision, core::Decision::kAdmitted);
  EXPECT_EQ(f.writer->Materialized().size(), 1u);
}

TEST(KeyedMutex, SerializesOneKeyAndForgetsUnusedKeys) {
  KeyedMutex km;
  {
    auto a = km.Lock(Context::Background(), "x");
    ASSERT_TRUE(a);
    auto other = km.Lock(Context::Background(), "y");  // another key does not wait
    ASSERT_TRUE(other);
    EXPECT_EQ(km.Size(), 2u);

    std::atomic<bool> got{false};
    std::thread t([&] {
      auto b = km.Lock(Context::Background(), "x");
      got = b.has_value();
    });
    EXPECT_EQ(km.Size(), 2u);
    a->Unlock();
    t.join();
    EXPECT_TRUE(got);
  }
  EXPECT_EQ(km.Size(), 0u);

  // Many keys, each taken and released: nothing is left behind.
  for (int i = 0; i < 1000; ++i) {
    auto g = km.Lock(Context::Background(), "key-" + std::to_string(i));
    ASSERT_TRUE(g);
  }
  EXPECT_EQ(km.Size(), 0u);
}

TEST(KeyedMutex, DeadlineEndsTheWait) {
  KeyedMutex km;
  auto held = km.Lock(Context::Background(), "x");
  ASSERT_TRUE(held);
  auto waited = km.Lock(Context::Background().WithTimeout(30ms), "x");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrContextDeadlineExceeded()));
  EXPECT_EQ(km.Size(), 1u);
  held->Unlock();
  EXPECT_EQ(km.Size(), 0u);
}

TEST(SubmissionLocks, KeyThenEffectAndEitherMayBeSkipped) {
  SubmissionLocks locks;
  auto a = locks.Lock(Context::Background(), "k1", "e1");
  ASSERT_TRUE(a);
  // Another key of the same effect waits for the effect, holding its own key.
  auto blocked = locks.Lock(Context::Background().WithTimeout(30ms), "k2", "e1");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrContextDeadlineExceeded()));
  EXPECT_EQ(locks.Size(), 2u);  // k2 was released when the wait gave up
  auto effect_only = locks.Lock(Context::Background(), "", "e2");
  ASSERT_TRUE(effect_only);
  EXPECT_FALSE(effect_only->key.Owns());
  EXPECT_EQ(locks.Size(), 3u);
  *a = {};
  *effect_only = {};
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyedMutex, GuardMovesOwnership) {
  KeyedMutex km;
  auto g = km.Lock(Context::Background(), "x");
  ASSERT_TRUE(g);
  KeyedMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->Owns());
  EXPECT_TRUE(moved.Owns());
  g->Unlock();  // no effect
  EXPECT_EQ(km.Size(), 1u);
  moved.Unlock();
  EXPECT_EQ(km.Size(), 0u);
}

}  // namespace
}  // namespace gw::app::single_write_concurrency_test

// The reloadable submit authorizer: first load, reloads, the not-loaded refusal
// and the order of overlapping reloads.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/outcome_enums.hpp"
#include "gateway/submit_authorizer.hpp"

namespace gw::gateway::submit_authorizer_test {
namespace {

// Runs the authorizer against an in-memory store and checks which keys it accepts before and after
// a reload. Requests are judged by the snapshot taken at the last installed load, so a change in
// the store has no effect until Reload succeeds. The fake store can fail its key read or pause
// just after it, which lets a test place two reloads in a fixed order. The keys, repository and
// request body below agree with each other, so a refusal comes from the snapshot and not from a
// mismatched request.
constexpr std::string_view kPepper = "pepper-1";
constexpr std::string_view kRepo = "acme/widgets";

struct Key {
  int64_t row;
  std::string key_id;
  std::string secret;
  // For kFirst this gives "Bearer cvn_live_0123456789abcdef_firstsecret".
  std::string Header() const { return "Bearer cvn_live_" + key_id + "_" + secret; }
};
const Key kFirst{1, "0123456789abcdef", "firstsecret"};
const Key kSecond{2, "fedcba9876543210", "secondsecret"};

// Asks for a write to main of the one repository in the store, which is what AddKey grants.
std::string Body() {
  return "{\"operation\":\"write\",\"target_repo\":\"" + std::string(kRepo) + "\",\"target_branch\":\"main\"}";
}

// A store whose content tests change while the holder runs; its key reads can
// be made to wait.
class FakeStore final : public auth::SnapshotLoader {
 public:
  // The row id 1 is the one the grants in AddKey refer to.
  FakeStore() { repos.push_back({1, std::string(kRepo)}); }

  void AddKey(const Key& k) {
    std::lock_guard l(mu);
    auth::APIKeyRecord r;
    r.id = k.row;
    r.key_id = k.key_id;
    // The record holds a digest made with kPepper, not the secret, so a holder accepts the key
    // only when it uses the same pepper.
    r.secret_digest = auth::ComputeSecretDigest(k.secret, kPepper);
    r.pepper_version = 1;
    keys.push_back(r);
    grants.push_back({k.row, 1, {"main"}, true});
  }

  gw::Result<std::vector<auth::RepositoryGrant>> LoadAPIKeyRepositoryGrants(const Context&) override {
    std::lock_guard l(mu);
    return grants;
  }
  // Copies the keys under the lock but runs the hook after releasing it. A hook that waits while
  // holding mu would block AddKey and every other load. The copy is made first, so keys added
  // during the wait are missing from this result.
  gw::Result<std::vector<auth::APIKeyRecord>> LoadAPIKeys(const Context&) override {
    std::vector<auth::APIKeyRecord> copy;
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      // A failed read returns before the hook is taken, leaving it armed for the next successful
      // read.
      if (keys_err) return Fail(keys_err);
      copy = keys;
      ++key_reads;
      hook = std::move(after_key_read);
      // A moved-from std::function has an unspecified value, so it is cleared explicitly to keep
      // the hook from running twice.
      after_key_read = nullptr;
    }
    if (hook) hook();
    return copy;
  }
  gw::Result<std::vector<auth::RepositoryRecord>> LoadRepositories(const Context&) override {
    std::lock_guard l(mu);
    return repos;
  }

  std::mutex mu;
  std::vector<auth::APIKeyRecord> keys;
  std::vector<auth::RepositoryRecord> repos;
  std::vector<auth::RepositoryGrant> grants;
  // A default-constructed Error tests false, so reads succeed until a test assigns one.
  Error keys_err;
  int key_reads = 0;
  std::function<void()> after_key_read;  // runs once, after the next key read
};

bool Allowed(ReloadableSubmitAuthorizer& a, const Key& k) {
  return a.Authorize(Context::Background(), k.Header(), Body()).authorized;
}

TEST(ReloadableSubmitAuthorizer, AKeyStoredAfterStartWorksOnlyAfterReload) {
  auto store = std::make_shared<FakeStore>();
  store->AddKey(kFirst);
  auto holder = NewReloadableSubmitAuthorizer(Context::Background(), store, kPepper);
  ASSERT_TRUE(holder) << holder.error().Message();
  EXPECT_TRUE(Allowed(**holder, kFirst));

  store->AddKey(kSecond);
  // The second key is in the store but not in the snapshot, so it is treated like an unknown key:
  // 401, and RefusesKey agrees.
  auto refused = (*holder)->Authorize(Context::Background(), kSecond.Header(), Body());
  EXPECT_FALSE(refused.authorized);
  EXPECT_EQ(refused.http_status, 401);
  EXPECT_TRUE((*holder)->RefusesKey(kSecond.Header()));
  EXPECT_FALSE((*holder)->RefusesKey(kFirst.Header()));

  ASSERT_TRUE((*holder)->Reload(Context::Background()));
  EXPECT_TRUE(Allowed(**holder, kSecond));
  EXPECT_TRUE(Allowed(**holder, kFirst));
  EXPECT_FALSE((*holder)->RefusesKey(kSecond.Header()));
}

TEST(ReloadableSubmitAuthorizer, AFailedReloadKeepsThePreviousSnapshot) {
  auto store = std::make_shared<FakeStore>();
  store->AddKey(kFirst);
  auto holder = NewReloadableSubmitAuthorizer(Context::Background(), store, kPepper);
  ASSERT_TRUE(holder);
  store->AddKey(kSecond);
  store->keys_err = Error::New("database is locked");
  auto st = (*holder)->Reload(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "load api keys: database is locked");
  EXPECT_TRUE(Allowed(**holder, kFirst));
  // The store already holds this key, but the failed reload installed nothing, not even a partial
  // result.
  EXPECT_FALSE(Allowed(**holder, kSecond));
}

TEST(ReloadableSubmitAuthorizer, AFailedFirstLoadIsReturnedAsIs) {
  auto store = std::make_shared<FakeStore>();
  store->keys_err = Error::New("no such table: api_keys");
  auto holder = NewReloadableSubmitAuthorizer(Context::Background(), store, kPepper);
  ASSERT_FALSE(holder);
  // The text matches what a failing Reload reports; creating the holder adds no prefix of its own.
  EXPECT_EQ(holder.error().Message(), "load api keys: no such table: api_keys");
}

TEST(ReloadableSubmitAuthorizer, ThePepperIsTrimmed) {
  auto store = std::make_shared<FakeStore>();
  store->AddKey(kFirst);
  // The stored digest was made with "pepper-1", so the key passes only if the trimmed value is
  // also the one used for checking.
  auto holder = NewReloadableSubmitAuthorizer(Context::Background(), store, "  pepper-1\n");
  ASSERT_TRUE(holder);
  EXPECT_EQ((*holder)->Pepper(), kPepper);
  EXPECT_TRUE(Allowed(**holder, kFirst));
}

TEST(ReloadableSubmitAuthorizer, WithoutASnapshotEveryRequestIs503) {
  auto store = std::make_shared<FakeStore>();
  store->AddKey(kFirst);
  // Calling the constructor directly skips the first load that NewReloadableSubmitAuthorizer
  // performs.
  ReloadableSubmitAuthorizer holder(store, kPepper);  // never loaded
  auto r = holder.Authorize(Context::Background(), kFirst.Header(), Body());
  EXPECT_FALSE(r.authorized);
  // The key is valid in the store, yet the answer is 503 and not 401, because without a snapshot
  // nothing can be said about the key. For the same reason no key_id is reported.
  EXPECT_EQ(r.http_status, 503);
  EXPECT_EQ(r.refusal, (auth::Refusal{core::Decision::kError, core::RejectStage::kArtifactBinding,
                                      "submit authorizer is not configured"}));
  EXPECT_TRUE(r.key_id.empty());
  EXPECT_TRUE(holder.RefusesKey(kFirst.Header()));  // the 503 is decided from memory too
}

// A reload that started earlier but finishes later read an older store: it
// must not replace the snapshot of the reload that started after it.
TEST(ReloadableSubmitAuthorizer, AnOlderSlowReloadNeverReplacesANewerSnapshot) {
  auto store = std::make_shared<FakeStore>();
  store->AddKey(kFirst);
  auto made = NewReloadableSubmitAuthorizer(Context::Background(), store, kPepper);
  ASSERT_TRUE(made);
  auto holder = *made;

  std::promise<void> slow_read_done;
  std::promise<void> newer_installed;
  // std::function needs a copyable callable and std::future can only be moved, so the hook
  // captures a shared future by value.
  auto newer_installed_f = newer_installed.get_future().share();
  // Set after the first load, so the slow reload is the one that takes the hook and stops with
  // only the first key read.
  store->after_key_read = [&, newer_installed_f] {
    slow_read_done.set_value();
    newer_installed_f.wait();
  };
  // The async policy forces a separate thread; a deferred call would not start until get(), and
  // the wait below would time out.
  auto slow = std::async(std::launch::async, [&] { return holder->Reload(Context::Background()); });
  ASSERT_EQ(slow_read_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The key is stored after the slow reload read the keys; a newer reload sees it.
  store->AddKey(kSecond);
  // The hook was cleared when the slow reload took it, so this one runs through and installs both
  // keys.
  ASSERT_TRUE(holder->Reload(Context::Background()));
  EXPECT_TRUE(Allowed(*holder, kSecond));

  newer_installed.set_value();
  // The overtaken reload still reports success, although its snapshot is not the one in use.
  ASSERT_TRUE(slow.get());
  EXPECT_TRUE(Allowed(*holder, kSecond)) << "the older snapshot replaced the newer one";
  EXPECT_TRUE(Allowed(*holder, kFirst));

  // A later reload still installs.
  ASSERT_TRUE(holder->Reload(Context::Background()));
  EXPECT_TRUE(Allowed(*holder, kSecond));
}

TEST(ReloadableSubmitAuthorizer, AuthorizesWhileReloading) {
  auto store = std::make_shared<FakeStore>();
  store->AddKey(kFirst);
  auto made = NewReloadableSubmitAuthorizer(Context::Background(), store, kPepper);
  ASSERT_TRUE(made);
  auto holder = *made;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        // The store does not change during the test, so a single refusal would mean a request met
        // a missing or incomplete snapshot during a swap.
        if (!Allowed(*holder, kFirst)) ++refused;
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(holder->Reload(Context::Background()));
  stop = true;
  // All threads are joined before the count is read, so the last refusals are included.
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
}

}  // namespace
}  // namespace gw::gateway::submit_authorizer_test

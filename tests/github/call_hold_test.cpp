#include "github/internal/call_hold.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/github_failure.hpp"
#include "github/client.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace gw::github::call_hold_test {
namespace {

using detail::CallHold;
using fakes::FakeGitHub;
using fakes::Route;
using std::chrono::seconds;

// Holds are kept per key, never shortened by a shorter wait, capped at the hour,
// and gone once their time has passed.
TEST(CallHold, KeepsTheLongestWaitOfEachKey) {
  const auto t0 = CallHold::Clock::now();
  auto now = t0;
  CallHold hold;
  hold.SetClock([&now] { return now; });
  hold.Hold(7, seconds(30));
  hold.Hold(7, seconds(5));  // shorter: the 30 s stay
  hold.Hold(CallHold::kApp, seconds(999'999'999'999));
  hold.Hold(8, seconds(0));  // no wait, no hold
  struct Case {
    const char* name;
    std::initializer_list<int64_t> keys;
    CallHold::Clock::duration at;
    std::optional<seconds> want;
  } cases[] = {
      {"held", {7}, seconds(0), seconds(30)},
      {"rounded up", {7}, std::chrono::milliseconds(20'500), seconds(10)},
      {"over", {7}, seconds(30), std::nullopt},
      {"another installation", {8, 9}, seconds(0), std::nullopt},
      {"the App, capped", {CallHold::kApp}, seconds(0), core::kLongestGitHubWait},
      {"the longest of several", {7, CallHold::kApp}, seconds(10), core::kLongestGitHubWait - seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = t0 + c.at;
    EXPECT_EQ(hold.Left(c.keys), c.want);
  }
  const auto wall = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  now = t0;
  EXPECT_EQ(hold.Longest(wall), (GitHubWait{CallHold::kApp, wall + core::kLongestGitHubWait}));
  now = t0 + core::kLongestGitHubWait;
  EXPECT_EQ(hold.Longest(wall), std::nullopt);
}

class HeldCallsTest : public ::testing::Test {
 protected:
  HeldCallsTest() {
    a_ = fake.Install("acme/a");
    b_ = fake.Install("acme/b");
    fake.SeedBranch("acme/a", "main", {{"a", "1"}});
    fake.SeedBranch("acme/b", "main", {{"b", "1"}});
    ClientOptions o;
    o.api_base = fake.BaseURL();
    app = *AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, std::move(o));
  }
  // A's calls GitHub has seen: its repository's, and its token exchanges.
  size_t CallsForA() const {
    size_t n = 0;
    for (const auto& c : fake.Calls()) {
      if (c.path.starts_with("/repos/acme/a/") ||
          c.path == "/app/installations/" + std::to_string(a_) + "/access_tokens") {
        ++n;
      }
    }
    return n;
  }
  // One operation of an agent: the lookup, a fresh client's token and a read.
  Result<GitRef> ReadHead(std::string_view repo) {
    auto id = app->GetRepositoryInstallationID(ctx, "acme", repo);
    if (!id) return Fail(id.error());
    return app->NewInstallationClient(*id)->GetBranchRef(ctx, "acme", repo, "main");
  }

  FakeGitHub fake;
  std::shared_ptr<const AppClient> app;
  Context ctx = Context::Background();
  int64_t a_ = 0, b_ = 0;
};

// A wait GitHub named on one of A's calls keeps every call for A from GitHub,
// the lookup and the token exchange too, answering as a rate limit with the
// seconds left; B is not held, and A's calls go again once the wait is over.
TEST_F(HeldCallsTest, AWaitNamedForAnInstallationHoldsOnlyItsCalls) {
  ASSERT_TRUE(ReadHead("a"));
  fake.InjectFaultNext(Route::GetRef, fakes::github_answers::TooManyRequests(2));
  ASSERT_FALSE(ReadHead("a"));
  const size_t seen = CallsForA();

  auto held = ReadHead("a");
  ASSERT_FALSE(held);
  EXPECT_EQ(CallsForA(), seen) << "nothing reaches GitHub for A while it waits";
  const core::GitHubImpactReading read = core::ReadGitHubImpact(held.error());
  ASSERT_NE(read.failure, nullptr);
  EXPECT_EQ(read.failure->Kind(), core::GitHubFailureKind::kRateLimited);
  EXPECT_EQ(read.failure->Effect(), core::GitHubEffect::kNone);
  EXPECT_FALSE(read.verdict);
  ASSERT_TRUE(read.retry_after.has_value());
  EXPECT_GE(*read.retry_after, seconds(1));
  EXPECT_LE(*read.retry_after, seconds(2));
  EXPECT_NE(held.error().Message().find("GitHub asked to wait"), std::string::npos) << held.error().Message();
  ASSERT_TRUE(app->LongestWait().has_value());
  EXPECT_EQ(app->LongestWait()->installation_id, a_);

  auto b = ReadHead("b");
  EXPECT_TRUE(b) << b.error().Message();

  std::this_thread::sleep_for(seconds(2));
  auto again = ReadHead("a");
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_GT(CallsForA(), seen);
  EXPECT_EQ(app->LongestWait(), std::nullopt);
}

// A wait named on an App-authenticated call holds the App's own calls (its
// check, lookups, token exchanges); a client that holds its token goes on.
TEST_F(HeldCallsTest, AWaitNamedOnAnAppCallHoldsTheAppsCalls) {
  auto client = app->NewInstallationClient(b_);
  ASSERT_TRUE(client->GetBranchRef(ctx, "acme", "b", "main"));
  fake.InjectFaultNext(Route::GetApp, fakes::github_answers::SecondaryRateLimit(0));
  ASSERT_FALSE(app->GetApp(ctx));
  const size_t seen = fake.TotalCalls();

  EXPECT_FALSE(app->GetApp(ctx));
  EXPECT_FALSE(ReadHead("b"));
  EXPECT_EQ(fake.TotalCalls(), seen);
  ASSERT_TRUE(app->LongestWait().has_value());
  EXPECT_EQ(app->LongestWait()->installation_id, CallHold::kApp);
  const auto left = app->LongestWait()->until - std::chrono::system_clock::now();
  EXPECT_GT(left, seconds(55)) << "a limit that names no wait holds a minute";
  EXPECT_LE(left, core::kUnnamedRateLimitWait + seconds(1));

  EXPECT_TRUE(client->GetBranchRef(ctx, "acme", "b", "main"));
}

}  // namespace
}  // namespace gw::github::call_hold_test

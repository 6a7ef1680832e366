// The reloadable GitHub adapter and the unconfigured adapter behind it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/github_failure.hpp"
#include "gateway/github_adapters.hpp"
#include "ports/ports.hpp"

namespace gw::gateway::github_adapters_test {
namespace {

// Answers every operation with its own name in the result, so a test sees which
// adapter served a call and with which arguments.
class NamedAdapter final : public ports::GatewayGitHubAdapter {
 public:
  explicit NamedAdapter(std::string name) : name_(std::move(name)) {}

  // Guards calls. Note takes it for each entry; a test may read the list without it once the calls
  // it made have returned.
  std::mutex mu;
  // One entry per call in order of arrival: the adapter's name, the operation and, for some
  // operations, an argument, as in "A PublishVerdict h".
  std::vector<std::string> calls;

  // When set, MaterializeChange waits until Release() is called.
  bool block_materialize = false;
  // Fulfilled when a blocking MaterializeChange has arrived. A promise can be set only once, so an
  // adapter with block_materialize on can take one such call; a second would throw.
  std::promise<void> entered;
  // Opens the gate for good. The flag changes under the gate's mutex, so a waiter cannot test it,
  // miss the notification and then sleep on.
  void Release() {
    std::lock_guard l(gate_mu_);
    released_ = true;
    gate_cv_.notify_all();
  }

  Status CheckAppAuthentication(const Context&) override { return Note("CheckAppAuthentication"); }
  Status CheckHealth(const Context&) override { return Note("CheckHealth"); }
  Status CheckRepositoryInstallation(const Context&, std::string_view repo) override {
    return Note("CheckRepositoryInstallation " + std::string(repo));
  }
  // The arguments come back in the result instead of the call log: adapter "A" asked for "o/r" and
  // "main" answers "A:o/r@main".
  Result<std::string> FetchSnapshot(const Context&, std::string_view repo, std::string_view branch) override {
    (void)Note("FetchSnapshot");
    return name_ + ":" + std::string(repo) + "@" + std::string(branch);
  }
  // Only the ref is echoed, as in "A:sha1"; the repository and branch passed in leave no trace.
  Result<core::Policy> LoadPolicy(const Context&, std::string_view, std::string_view, std::string_view ref) override {
    (void)Note("LoadPolicy");
    core::Policy p;
    p.source_ref = name_ + ":" + std::string(ref);
    return p;
  }
  // The call is logged before it may block, and the log's lock is already released by then, so
  // other calls on the same adapter can still be noted while this one waits.
  Result<core::MaterializationRef> MaterializeChange(const Context&, const core::AdmittedChange& c) override {
    (void)Note("MaterializeChange");
    if (block_materialize) {
      entered.set_value();
      std::unique_lock l(gate_mu_);
      // The predicate covers a Release that came before the wait, which then returns at once, and
      // also spurious wake-ups.
      gate_cv_.wait(l, [&] { return released_; });
    }
    // The result is built after the gate opens, so a call that was held up still answers with the
    // name of the adapter it started on, such as "old:k1".
    core::MaterializationRef ref;
    ref.branch_name = name_ + ":" + c.idempotency_key;
    return ref;
  }
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context&, const core::FollowUpWriteSetMaterializationRequest&) override {
    (void)Note("MaterializeFollowUpWriteSet");
    return core::FollowUpWriteSetMaterializationResult{};
  }
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context&, const core::WriteSetMaterializationRequest&) override {
    (void)Note("MaterializeWriteSet");
    return core::WriteSetMaterializationResult{};
  }
  Status PublishVerdict(const Context&, const core::StructuredIntent&, const core::EvidenceResult&,
                        std::string_view hash) override {
    return Note("PublishVerdict " + std::string(hash));
  }
  Result<core::TargetPathState> ReadPathState(const Context&, std::string_view, std::string_view,
                                              std::string_view path) override {
    (void)Note("ReadPathState " + std::string(path));
    core::TargetPathState s;
    s.exists = true;
    return s;
  }
  Status UpdateFollowUpPullRequestBody(const Context&, const core::FollowUpPullRequestBodyUpdateRequest&) override {
    return Note("UpdateFollowUpPullRequestBody");
  }
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context&, const core::ParentPullRequestValidationRequest&) override {
    (void)Note("ValidateParentPullRequest");
    return core::ParentPullRequestValidationResult{};
  }
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context&, const core::MaterializationVerificationRequest&) override {
    (void)Note("VerifyMaterialization");
    return core::MaterializationVerificationResult{};
  }

 private:
  // Returns success, so operations with a plain Status can hand its result straight on, while
  // those with a value discard it and build their own.
  Status Note(const std::string& call) {
    std::lock_guard l(mu);
    calls.push_back(name_ + " " + call);
    return {};
  }
  std::string name_;
  // Guards released_. The wait gives it up while asleep, which is what lets Release take it.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool released_ = false;
};

// The exact text expected both from the unconfigured adapter and from a holder that has no adapter
// set.
constexpr std::string_view kNotConfigured = "github app is not configured for this self-hosted Gateway";

// Every operation of the adapter, with its error (null on success).
std::vector<std::pair<std::string, Error>> CallAll(ports::GatewayGitHubAdapter& a) {
  const Context ctx = Context::Background();
  // Generic, so it takes a plain Status as well as any Result<T>. A default Error tests false,
  // which is how callers recognise success.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  std::vector<std::pair<std::string, Error>> out;
  out.emplace_back("CheckAppAuthentication", err(a.CheckAppAuthentication(ctx)));
  out.emplace_back("CheckHealth", err(a.CheckHealth(ctx)));
  out.emplace_back("CheckRepositoryInstallation", err(a.CheckRepositoryInstallation(ctx, "o/r")));
  out.emplace_back("FetchSnapshot", err(a.FetchSnapshot(ctx, "o/r", "main")));
  out.emplace_back("LoadPolicy", err(a.LoadPolicy(ctx, "o/r", "main", "abc")));
  out.emplace_back("MaterializeChange", err(a.MaterializeChange(ctx, core::AdmittedChange{})));
  out.emplace_back("MaterializeFollowUpWriteSet",
                   err(a.MaterializeFollowUpWriteSet(ctx, core::FollowUpWriteSetMaterializationRequest{})));
  out.emplace_back("MaterializeWriteSet", err(a.MaterializeWriteSet(ctx, core::WriteSetMaterializationRequest{})));
  out.emplace_back("PublishVerdict", err(a.PublishVerdict(ctx, core::StructuredIntent{}, core::EvidenceResult{}, "h")));
  out.emplace_back("ReadPathState", err(a.ReadPathState(ctx, "o/r", "abc", "README.md")));
  out.emplace_back("UpdateFollowUpPullRequestBody",
                   err(a.UpdateFollowUpPullRequestBody(ctx, core::FollowUpPullRequestBodyUpdateRequest{})));
  out.emplace_back("ValidateParentPullRequest",
                   err(a.ValidateParentPullRequest(ctx, core::ParentPullRequestValidationRequest{})));
  out.emplace_back("VerifyMaterialization",
                   err(a.VerifyMaterialization(ctx, core::MaterializationVerificationRequest{})));
  return out;
}

TEST(UnconfiguredGitHubAdapter, EveryOperationFailsWithTheOneError) {
  // The temporary adapter lives until the end of this full expression, so the reference CallAll
  // receives is valid for all of its calls.
  auto results = CallAll(*NewUnconfiguredGitHubAdapter());
  // CallAll pushes one entry per operation, 13 in all; the count keeps the loop below from passing
  // on a short or empty list.
  ASSERT_EQ(results.size(), 13u);
  for (const auto& [op, e] : results) {
    ASSERT_TRUE(e) << op;
    EXPECT_EQ(e.Message(), kNotConfigured) << op;
    EXPECT_TRUE(e.Is(ErrGitHubAppNotConfigured())) << op;
  }
}

TEST(ReloadableGitHubAdapter, WithoutAnAdapterActsUnconfigured) {
  // There are two ways to have no adapter, a null handed to the factory and default construction,
  // and both must give the same error rather than a null dereference.
  for (const auto& holder : {NewReloadableGitHubAdapter(nullptr), std::make_shared<ReloadableGitHubAdapter>()}) {
    auto st = holder->CheckHealth(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kNotConfigured);
    for (const auto& [op, e] : CallAll(*holder)) EXPECT_TRUE(e.Is(ErrGitHubAppNotConfigured())) << op;
  }
}

TEST(ReloadableGitHubAdapter, ForwardsEveryOperationWithItsArguments) {
  auto a = std::make_shared<NamedAdapter>("A");
  auto holder = NewReloadableGitHubAdapter(a);
  for (const auto& [op, e] : CallAll(*holder)) EXPECT_FALSE(e) << op;
  // Comparing the whole list checks order and number as well as names: an operation forwarded
  // twice, or to the wrong method, would show here.
  EXPECT_EQ(a->calls,
            (std::vector<std::string>{"A CheckAppAuthentication", "A CheckHealth", "A CheckRepositoryInstallation o/r",
                                      "A FetchSnapshot", "A LoadPolicy", "A MaterializeChange",
                                      "A MaterializeFollowUpWriteSet", "A MaterializeWriteSet", "A PublishVerdict h",
                                      "A ReadPathState README.md", "A UpdateFollowUpPullRequestBody",
                                      "A ValidateParentPullRequest", "A VerifyMaterialization"}));
  // These two check what the log leaves out, namely that arguments go in and the adapter's own
  // result comes back unchanged.
  EXPECT_EQ(*holder->FetchSnapshot(Context::Background(), "o/r", "dev"), "A:o/r@dev");
  EXPECT_EQ(holder->LoadPolicy(Context::Background(), "o/r", "dev", "sha1")->source_ref, "A:sha1");
}

TEST(ReloadableGitHubAdapter, OffersTheWriterCapabilitiesToTheService) {
  // Held through the base type, and with no adapter inside, so the capabilities have to be found
  // on the holder itself whatever it currently forwards to.
  std::shared_ptr<ports::TargetWriter> writer = NewReloadableGitHubAdapter(nullptr);
  EXPECT_NE(ports::Capability<ports::MaterializationVerifier>(writer), nullptr);
  EXPECT_NE(ports::Capability<ports::ParentPullRequestValidator>(writer), nullptr);
}

TEST(ReloadableGitHubAdapter, SetSwapsAndNoneMeansUnconfigured) {
  auto holder = NewReloadableGitHubAdapter(nullptr);
  holder->Set(std::make_shared<NamedAdapter>("A"));
  EXPECT_EQ(*holder->FetchSnapshot(Context::Background(), "o/r", "main"), "A:o/r@main");
  holder->Set(std::make_shared<NamedAdapter>("B"));
  EXPECT_EQ(*holder->FetchSnapshot(Context::Background(), "o/r", "main"), "B:o/r@main");
  // Setting null after a real adapter must bring back the unconfigured error, not leave "B" in
  // service.
  holder->Set(nullptr);
  for (const auto& [op, e] : CallAll(*holder)) EXPECT_TRUE(e.Is(ErrGitHubAppNotConfigured())) << op;
}

TEST(ReloadableGitHubAdapter, SetDuringARunningCallLeavesThatCallOnItsAdapter) {
  auto old_adapter = std::make_shared<NamedAdapter>("old");
  // Kept because the test gives up its own reference below but still has to open the gate. It
  // stays valid only as long as the blocked call holds the adapter, so it is not used after
  // Release.
  NamedAdapter* old_raw = old_adapter.get();
  old_adapter->block_materialize = true;
  // Taken before the call starts and before old_adapter is reset, since the promise is reached
  // through that pointer.
  auto entered = old_adapter->entered.get_future();
  auto holder = NewReloadableGitHubAdapter(old_adapter);
  old_adapter.reset();  // from here the holder, then the running call, keep it alive

  core::AdmittedChange change;
  change.idempotency_key = "k1";
  // The async policy forces a thread of its own. A deferred call would not start until get, and
  // the wait below would never see it enter.
  auto running =
      std::async(std::launch::async, [&] { return holder->MaterializeChange(Context::Background(), change); });
  // The swap may start only once the call is inside the old adapter; otherwise Set could win and
  // the call would land on "new".
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The swap does not wait for the running call: no lock is held across it.
  auto swapped = std::async(std::launch::async, [&] { holder->Set(std::make_shared<NamedAdapter>("new")); });
  // If Set waited for the running call, it could not finish here, because the gate is opened only
  // further down.
  ASSERT_EQ(swapped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // While the old call is still blocked, a fresh call already reaches the new adapter.
  EXPECT_EQ(*holder->FetchSnapshot(Context::Background(), "o/r", "main"), "new:o/r@main");

  old_raw->Release();
  auto result = running.get();
  ASSERT_TRUE(result);
  // The key went in before the swap and the answer comes out after it, yet it bears the old name:
  // the call was not moved or retried.
  EXPECT_EQ(result->branch_name, "old:k1");
  // The new adapter has block_materialize off, so this call returns without a Release.
  EXPECT_EQ(holder->MaterializeChange(Context::Background(), change)->branch_name, "new:k1");
}

TEST(ReloadableGitHubAdapter, ConcurrentCallsAndSwapsStayConsistent) {
  auto holder = NewReloadableGitHubAdapter(nullptr);
  auto a = std::make_shared<NamedAdapter>("A");
  auto b = std::make_shared<NamedAdapter>("B");
  std::atomic<bool> stop{false};
  // Failures are counted in the threads and asserted once at the end, after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        auto r = holder->FetchSnapshot(Context::Background(), "o/r", "main");
        // Three outcomes are legal at any moment: A's answer, B's answer or the unconfigured
        // error. Anything else would mean a call saw a half-made swap.
        if (r) {
          if (*r != "A:o/r@main" && *r != "B:o/r@main") ++bad;
        } else if (!r.error().Is(ErrGitHubAppNotConfigured())) {
          ++bad;
        }
      }
    });
  }
  // Cycles through none, A and B: i = 0 sets null, 1 sets A, 2 sets B and 3 sets null again, so
  // callers meet every kind of change.
  for (int i = 0; i < 2000; ++i)
    holder->Set(i % 3 == 0 ? nullptr : (i % 3 == 1 ? std::shared_ptr<ports::GatewayGitHubAdapter>(a) : b));
  // Raised only after the last swap, so the callers keep running through all of them.
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Fails every operation with one error.
class FailingAdapter final : public ports::GatewayGitHubAdapter {
 public:
  explicit FailingAdapter(Error e) : e_(std::move(e)) {}
  Status CheckAppAuthentication(const Context&) override { return Fail(e_); }
  Status CheckHealth(const Context&) override { return Fail(e_); }
  Status CheckRepositoryInstallation(const Context&, std::string_view) override { return Fail(e_); }
  Result<std::string> FetchSnapshot(const Context&, std::string_view, std::string_view) override { return Fail(e_); }
  Result<core::Policy> LoadPolicy(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail(e_);
  }
  Result<core::MaterializationRef> MaterializeChange(const Context&, const core::AdmittedChange&) override {
    return Fail(e_);
  }
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context&, const core::FollowUpWriteSetMaterializationRequest&) override {
    return Fail(e_);
  }
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context&, const core::WriteSetMaterializationRequest&) override {
    return Fail(e_);
  }
  Status PublishVerdict(const Context&, const core::StructuredIntent&, const core::EvidenceResult&,
                        std::string_view) override {
    return Fail(e_);
  }
  Result<core::TargetPathState> ReadPathState(const Context&, std::string_view, std::string_view,
                                              std::string_view) override {
    return Fail(e_);
  }
  Status UpdateFollowUpPullRequestBody(const Context&, const core::FollowUpPullRequestBodyUpdateRequest&) override {
    return Fail(e_);
  }
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context&, const core::ParentPullRequestValidationRequest&) override {
    return Fail(e_);
  }
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context&, const core::MaterializationVerificationRequest&) override {
    return Fail(e_);
  }

 private:
  // Set once in the constructor and only read afterwards, which lets several threads fail through
  // the same adapter at once.
  Error e_;
};

// Builds a failure whose status stands both in its fields and in its cause, as in "GitHub answered
// 503". The default step stands for an ordinary call; the token row passes its own.
Error GitHubCallFailed(core::GitHubFailureKind kind, int status, core::GitHubStep step = core::GitHubStep::kGetRef) {
  core::GitHubFailure::Fields f;
  f.kind = kind;
  f.step = step;
  f.status = status;
  return core::NewGitHubFailure(f, Error::New("GitHub answered " + std::to_string(status)));
}

// What the dashboard is told: a submission's call that GitHub gave no verdict
// on, with its status; not a verdict, not an ordinary step, not the checks.
TEST(ReloadableGitHubAdapter, RemembersTheLastRefusalASubmissionMet) {
  using enum core::GitHubFailureKind;
  // A call never sent because its token could not be had: the token's status.
  core::GitHubFailure::Fields outer;
  // The outer failure has no status of its own, so the 502 expected for this row can only come
  // from the token failure wrapped inside it.
  outer.status = 0;
  Error unsent =
      core::NewGitHubFailure(outer, GitHubCallFailed(kOther, 502, core::GitHubStep::kCreateInstallationToken));
  struct Case {
    std::string name;
    Error error;
    // Zero and none differ: 0 is a remembered failure without an HTTP status, none means
    // LastRefusal stays empty. The last two rows have the same blank fields and differ only in
    // their cause: a cancelled context leaves nothing, an exceeded deadline leaves 0.
    std::optional<int> want;  // the remembered status; none: nothing remembered
  } cases[] = {
      {"503", GitHubCallFailed(kOther, 503), 503},
      {"no answer", GitHubCallFailed(kOther, 0), 0},
      {"rate limited", GitHubCallFailed(kRateLimited, 429), 429},
      {"refused credential", GitHubCallFailed(kOther, 401), 401},
      {"token not had", unsent, 502},
      {"a verdict: 403", GitHubCallFailed(kOther, 403), std::nullopt},
      {"absent", GitHubCallFailed(kNotFound, 404), std::nullopt},
      {"name taken", GitHubCallFailed(kNameTaken, 422), std::nullopt},
      {"lagging", GitHubCallFailed(kLagging, 422), std::nullopt},
      {"not GitHub", Error::New("database is locked"), std::nullopt},
      {"the caller went away", core::NewGitHubFailure({}, Error::Wrap("GET /repos", ErrContextCanceled())),
       std::nullopt},
      {"GitHub too slow", core::NewGitHubFailure({}, Error::Wrap("GET /repos", ErrContextDeadlineExceeded())), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new holder for each row, so a refusal remembered in one row cannot answer for the next.
    auto holder = NewReloadableGitHubAdapter(std::make_shared<FailingAdapter>(c.error));
    const Context ctx = Context::Background();
    // The readiness checks answer for themselves.
    (void)holder->CheckAppAuthentication(ctx);
    (void)holder->CheckRepositoryInstallation(ctx, "o/r");
    // Both checks above failed with the row's error, and still nothing may be remembered, even for
    // rows such as 503 that count later.
    EXPECT_FALSE(holder->LastRefusal());
    auto before = std::chrono::system_clock::now();
    // The error must still reach the caller; remembering it does not swallow it.
    EXPECT_FALSE(holder->LoadPolicy(ctx, "o/r", "main", "abc"));
    auto refusal = holder->LastRefusal();
    // Fatal on a mismatch, so past the continue below both optionals are known to hold a value.
    ASSERT_EQ(refusal.has_value(), c.want.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, *c.want);
    EXPECT_GE(refusal->at, before);
  }
  // The later of two refusals stands.
  auto holder = NewReloadableGitHubAdapter(std::make_shared<FailingAdapter>(GitHubCallFailed(kOther, 500)));
  (void)CallAll(*holder);
  // A copy taken before the next failure, so that its time can be compared with the later one.
  auto first = holder->LastRefusal();
  ASSERT_TRUE(first);
  // The status changes from 500 to 502 so that a replaced refusal can be told from one left
  // standing.
  holder->Set(std::make_shared<FailingAdapter>(GitHubCallFailed(kOther, 502)));
  (void)holder->VerifyMaterialization(Context::Background(), core::MaterializationVerificationRequest{});
  EXPECT_EQ(holder->LastRefusal()->status, 502);
  // Not strictly greater, since both failures may fall on the same clock reading.
  EXPECT_GE(holder->LastRefusal()->at, first->at);
}

// Refusals noted by many submissions at once while the page reads them.
TEST(ReloadableGitHubAdapter, RefusalsNotedConcurrentlyStayWhole) {
  using enum core::GitHubFailureKind;
  // Every failure carries 503, so a reader that sees any other status has caught a partly written
  // refusal.
  auto holder = NewReloadableGitHubAdapter(std::make_shared<FailingAdapter>(GitHubCallFailed(kOther, 503)));
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    while (!stop) {
      // An empty result is fine here, as the reader may run before the first failure is noted.
      if (auto r = holder->LastRefusal(); r && r->status != 503) ++bad;
    }
  });
  std::vector<std::thread> callers;
  // Eight threads of 200 calls each make 1600 refusals competing for the one remembered place.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)holder->LoadPolicy(Context::Background(), "o/r", "main", "abc");
    });
  }
  // The callers finish before stop is raised, so the reader is kept going for as long as refusals
  // are being written.
  for (auto& t : callers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this the test could pass with nothing ever remembered, because the reader skips empty
  // results.
  ASSERT_TRUE(holder->LastRefusal());
}

}  // namespace
}  // namespace gw::gateway::github_adapters_test

// The write-set pipeline against in-memory ports: admission stage by stage, the
// answers from stored records and the disabled switch, materialization with its
// pending record, the failure recorders, and the two mends (one pending record per
// requested effect at a time; the outcome saved even when the caller has gone).

#include <gtest/gtest.h>

#include <thread>

#include "app/internal/write_set.hpp"
#include "app/service.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/validator.hpp"
#include "single_write_fixture.hpp"
#include "store/store.hpp"
#include "support/memory_ports.hpp"
#include "support/temp_dir.hpp"

namespace gw::app::write_set_test {
namespace {

using core::EvidenceResult;
using testfix::Gate;
using testfix::kBranch;
using testfix::kPolicyHash;
using testfix::kRepo;
using testfix::kSnapshot;

// The tests give this value two roles: a branch head that no longer matches kSnapshot, which must
// be refused as drift, and the commit the writer reports after materializing. It has to differ
// from kSnapshot, or the "branch moved" case would be admitted.
constexpr const char* kHead = "fedcba9876543210fedcba9876543210fedcba98";
// Holds hex letters, so ToUpper really changes it. The tests that compare blob ids across letter
// case depend on that.
constexpr const char* kBlob = "89abcdef0123456789abcdef0123456789abcdef";
// The service under test is given this instant as its clock, so record ages in the takeover tests
// are exact sums from kNow and do not depend on how long a test runs.
const core::UTCTime kNow{std::chrono::milliseconds(1'700'000'000'000)};

// One entry of the "changes" array. The defaults describe a new file: declared absent, with no
// blob id. A change declared "present" in these tests fills all four fields, as in {"docs/a.md",
// "a", "present", kBlob}.
struct Change {
  std::string path;
  std::string payload = "text\n";
  std::string source_state = "absent";
  std::string read_blob_sha;
};

// Builds the JSON request by joining strings. Paths, states and hashes go in without escaping, so
// they must not contain quotes or backslashes. Payloads are base64 encoded first, which is why
// "{not json" or a text with newlines can be passed without breaking the body.
std::string WriteSetBody(const std::vector<Change>& changes, const std::string& snapshot = kSnapshot) {
  std::string s = R"({"operation":"write_set","target_repo":")" + std::string(kRepo) + R"(","target_branch":")" +
                  kBranch + R"(","snapshot_hash":")" + snapshot + R"(","changes":[)";
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    if (i > 0) s += ",";
    s += R"({"file_path":")" + c.path + R"(","source_state":")" + c.source_state + R"(","payload":")" +
         gocompat::EncodeBase64Std(c.payload) + R"(")";
    // The key is left out altogether when no blob id is given, so a change declared absent carries
    // no "read_blob_sha" member rather than one with an empty value.
    if (!c.read_blob_sha.empty()) s += R"(,"read_blob_sha":")" + c.read_blob_sha + R"(")";
    s += "}";
  }
  return s + "]}";
}

// Deliberately out of path order: c, a, b. Tests that expect docs/a.md at index 0 thereby prove
// that the service sorts the changes, which a list already in order could not show.
const std::vector<Change> kThree = {{"docs/c.md", "gamma\n"}, {"docs/a.md", "alpha\n"}, {"docs/b.md", "beta\n"}};

// Write-set records in memory, honouring the context like the real store.
class MemoryWriteSetStore : public ports::IdempotencyStore,
                            public ports::WriteSetStateLookup,
                            public ports::WriteSetMaterializationStore,
                            public ports::GatewayActivityRecorder {
 public:
  // Each of these, when set, makes its operation fail. A failing lookup is still counted and a
  // failing swap is still logged, so a test can see that the call was made. A failing save stores
  // nothing.
  Error find_err, save_err, swap_err;
  std::function<void()> on_save;  // runs inside Save before it stores, outside the lock
  std::function<void()> on_swap;  // runs before each compare-and-swap, outside the lock

  // Finds no record under any key, so whatever a repeat is answered from in these tests comes
  // through the lookup by requested effect hash below.
  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context&, const core::IdempotencyKey&) override {
    return std::optional<core::IdempotencyRecord>();
  }
  Status RecordExecution(const Context&, const core::IdempotencyRecord&) override { return {}; }

  // A done context fails the call before it is counted, so lookups_ holds just the lookups that
  // ran with a live context. No match is a success with an empty optional, distinct from an error.
  Result<std::optional<core::WriteSetRecord>> GetWriteSetRecordByRequestedEffectHash(const Context& ctx,
                                                                                     std::string_view hash) override {
    if (Error e = ctx.Err()) return Fail(e);
    std::lock_guard lock(mu_);
    ++lookups_;
    if (find_err) return Fail(find_err);
    // Walks from the newest record back, so if two records shared a hash the later one would
    // answer.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->requested_effect_hash == hash) return std::optional<core::WriteSetRecord>(*it);
    }
    return std::optional<core::WriteSetRecord>();
  }
  Result<int64_t> SaveWriteSetRecordWithItems(const Context& ctx, const core::WriteSetRecord& record,
                                              const std::vector<core::WriteSetRecordItem>& items) override {
    if (on_save) on_save();
    if (Error e = ctx.Err()) return Fail(e);
    std::lock_guard lock(mu_);
    if (save_err) return Fail(save_err);
    core::WriteSetRecord r = record;
    // Ids are the position in the vector plus one: the first record gets 1, the second 2. Records
    // are not removed, so id - 1 stays a valid index, which the swap and SetStatus both use.
    r.id = static_cast<int64_t>(records_.size()) + 1;
    r.items = items;
    records_.push_back(r);
    return r.id;
  }
  // Moves a record only if it is still as the caller last saw it. False means the id is unknown,
  // or the status or timestamp no longer matches; an error means the store itself failed or the
  // context was done. The service must tell these apart, and the tests check both outcomes.
  Result<bool> CompareAndSwapWriteSetMaterializationStatus(const Context& ctx,
                                                           const ports::WriteSetStatusSwap& swap) override {
    // Called before mu_ is taken because a hook may call SetStatus, which locks the same
    // non-recursive mutex. Inside the lock that call would deadlock.
    if (on_swap) on_swap();
    if (Error e = ctx.Err()) return Fail(e);
    std::lock_guard lock(mu_);
    // Logged before the outcome is known, so Swaps() also lists attempts that were refused or
    // failed. A test that expects no swap at all therefore checks for an empty list.
    swaps_.push_back(swap);
    if (swap_err) return Fail(swap_err);
    if (swap.record_id < 1 || swap.record_id > static_cast<int64_t>(records_.size())) return false;
    core::WriteSetRecord& r = records_[swap.record_id - 1];
    if (r.materialization_status != swap.from) return false;
    // A default timestamp in the swap turns this check off and leaves the status as the only
    // guard. With a real one, a record that left a status and came back to it is still recognised
    // as changed.
    if (swap.from_updated_at != core::UTCTime{} && r.updated_at != swap.from_updated_at) return false;
    // The clock is frozen in these tests, so the timestamp is pushed on by hand. A record put at
    // kNow stands at kNow + 1 ms after one swap, and a second swap that still expects kNow gets
    // false even if the status matches.
    r.updated_at += std::chrono::milliseconds(1);
    r.materialization_status = swap.to;
    // The fields below are replaced, not merged. A swap that leaves the branch or pull request
    // empty wipes what was stored, so a caller that wants to keep an earlier attempt's branch must
    // send it again; the takeover test checks for this.
    r.failure_stage = swap.failure_stage;
    r.failure_reason = swap.failure_reason;
    r.created_branch = swap.created_branch;
    r.head_commit = swap.head_commit;
    r.pull_request_number = swap.pull_request_number;
    r.pull_request_url = swap.pull_request_url;
    return true;
  }
  Status RecordGatewayActivity(const Context&, const core::GatewayActivity& a) override {
    std::lock_guard lock(mu_);
    activities_.push_back(a);
    return {};
  }

  // Plants a record as if an earlier request had saved it. The id is assigned here whatever the
  // caller set, while status and timestamps are kept, since the takeover rules depend on them.
  void Put(core::WriteSetRecord r) {
    std::lock_guard lock(mu_);
    r.id = static_cast<int64_t>(records_.size()) + 1;
    records_.push_back(std::move(r));
  }
  // Moves a record by hand, as a concurrent mover would.
  void SetStatus(int64_t id, std::string status) {
    // Changes the status and leaves updated_at alone, so a swap that fails afterwards fails on its
    // "from" status. There is no range check: the id must belong to a stored record.
    std::lock_guard lock(mu_);
    records_[id - 1].materialization_status = core::MaterializationStatusValue::FromText(status);
  }
  // Returns a copy taken under the lock, as the other accessors do, so a test can look through it
  // without holding mu_ while service threads may still be writing.
  std::vector<core::WriteSetRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<ports::WriteSetStatusSwap> Swaps() const {
    std::lock_guard lock(mu_);
    return swaps_;
  }
  std::vector<core::GatewayActivity> Activities() const {
    std::lock_guard lock(mu_);
    return activities_;
  }
  int Lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::WriteSetRecord> records_;
  std::vector<ports::WriteSetStatusSwap> swaps_;
  std::vector<core::GatewayActivity> activities_;
  int lookups_ = 0;
};

// The writer with a configurable write-set answer and a verifier that honours the context.
class WriteSetWriter : public testing::MemoryWriter {
 public:
  // The default is full success: pull request 42 on a branch with head kHead and an empty error.
  // Tests replace it, and may fill both halves at once to describe a failure that came after
  // something had been made, such as a branch without its pull request.
  testing::WriteSetAnswer answer{
      core::WriteSetMaterializationResult{core::WriteSetStage::kCreatePR, "velmora/write-set-main-x", kHead, 42,
                                          "https://pr/42"},
      {}};
  std::function<void(const Context&)> on_write_set;  // runs before answering, outside the lock

  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) override {
    {
      // The request is stored first and the lock dropped before the hook runs. A hook may block on
      // a gate for a long time, and Requests() must still answer meanwhile. The lock is then taken
      // again to read the answer.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (on_write_set) on_write_set(ctx);
    std::lock_guard lock(mu_);
    return answer.ToResult();
  }
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) override {
    // Refuses a done context, as a real network call would. That gives the cancellation test its
    // force: a verification made with the caller's cancelled context would fail here and the write
    // set would not be admitted.
    if (Error e = ctx.Err()) return Fail(e);
    return MemoryWriter::VerifyMaterialization(ctx, request);
  }
  std::vector<core::WriteSetMaterializationRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Guarded by mu_ of the base class, so there is one lock for this writer and not two to keep in
  // order.
  std::vector<core::WriteSetMaterializationRequest> requests_;
};

// Wires the in-memory ports into a setup where kThree is admitted. A test changes members first
// and then asks for a service, because Service() passes on whatever the pointers hold at that
// moment; a reader or admission replaced later would go unnoticed.
struct WriteSetFixture {
  std::shared_ptr<testing::MemoryReader> reader = std::make_shared<testing::MemoryReader>();
  std::shared_ptr<WriteSetWriter> writer = std::make_shared<WriteSetWriter>();
  std::shared_ptr<testing::MemoryPolicyProvider> policy = std::make_shared<testing::MemoryPolicyProvider>();
  std::shared_ptr<MemoryWriteSetStore> store = std::make_shared<MemoryWriteSetStore>();
  std::shared_ptr<testing::MemoryAdmission> admission =
      std::make_shared<testing::MemoryAdmission>(std::vector<std::string>{kRepo});
  bool enabled = true;

  WriteSetFixture() {
    // The head equals the snapshot that WriteSetBody sends by default, so the drift check passes
    // unless a test moves the branch.
    reader->SetHead(kRepo, kBranch, kSnapshot);
    policy->SetPolicy(kRepo, core::Policy{.mode = "guarded",
                                          .allowed_paths = {"docs/*", "config/*"},
                                          .blocked_paths = {"docs/secret.md"},
                                          .policy_hash = kPolicyHash});
  }

  // Takes writer and store as arguments so a case can hand in a null writer or another kind of
  // store while the fixture keeps its own to inspect. Each call builds a new service; tests that
  // need several submissions through one service keep the returned pointer.
  std::shared_ptr<IntentService> Service(std::shared_ptr<ports::TargetWriter> w,
                                         std::shared_ptr<ports::IdempotencyStore> s) const {
    ServiceEnvironment env = ServiceEnvironment::System();
    // Replaces only the clock and keeps the rest of the system environment. The age of a stored
    // record is then measured from kNow.
    env.now = [] { return kNow; };
    return NewIntentServiceWithConfig(reader, std::move(w), policy, std::move(s), admission,
                                      IntentServiceConfig{enabled}, env);
  }
  std::shared_ptr<IntentService> Service() const { return Service(writer, store); }
  EvidenceResult Submit(const std::string& body, const Context& ctx = Context::Background()) const {
    return Service()->SubmitIntentWithKey(ctx, body, "");
  }
};

// Gives tests the parsed intent, so they can compute the effect hash the service should arrive at
// for the same body. A body that does not validate throws, which GoogleTest reports as a failure
// of the running test, instead of passing on a useless intent.
core::StructuredIntent Parse(const std::string& body) {
  auto intent = core::ParseAndValidate(body);
  if (!intent) throw std::runtime_error(intent.error().Message());
  return *intent;
}

// The three values belong together: the action name, not retryable, and a person needed. Checking
// them as one catches an answer that names the operator but still tells the agent to retry.
void ExpectOperatorAction(const EvidenceResult& e) {
  EXPECT_EQ(e.next_action.Text(), "stop_and_surface_to_operator");
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(true));
}

// ---- admission ----

TEST(WriteSetAdmission, RefusalsStageByStage) {
  // One refusal: setup breaks one thing in a working fixture, the rest is the expected answer. The
  // defaults suit a refusal before the policy was loaded. Indexes in "failed" start at zero and
  // count in sorted path order, not in the order sent.
  struct Case {
    std::string name;
    std::function<void(WriteSetFixture&)> setup;
    std::string body;
    std::string decision, stage, reason, next_action;
    bool drift_checked = false;
    bool policy_hash = false;
    std::vector<std::pair<int64_t, std::string>> failed;  // change index, code
  };
  // The rows follow the pipeline from allowlist to read state. In the five-change row the sorted
  // list is docs/1.md, docs/2/x.md, docs/3.md, docs/4/y.md, docs/5.md, so the two nested paths are
  // 1 and 3. In the row after it the broken JSON at index 0 goes unreported, because a policy
  // failure ends admission before content is looked at.
  Case cases[] = {
      {"repo not allowed",
       [](auto& f) { f.admission = std::make_shared<testing::MemoryAdmission>(std::vector<std::string>{}); },
       WriteSetBody(kThree), "Blocked", "repo_allowlist", "target repo is not in the configured allowlist",
       "review_policy_rules"},
      {"no reader", [](auto& f) { f.reader = nullptr; }, WriteSetBody(kThree), "Blocked", "artifact_binding",
       "target reader is not configured", ""},
      {"policy fails to load", [](auto& f) { f.policy->Fail(Error::New("boom")); }, WriteSetBody(kThree), "Blocked",
       "policy_scope", "failed to load policy: boom", "review_policy_rules"},
      {"two of five outside the policy",
       [](auto&) {},
       WriteSetBody({{"docs/5.md"}, {"docs/4/y.md"}, {"docs/1.md"}, {"docs/2/x.md"}, {"docs/3.md"}}),
       "Blocked",
       "policy_scope",
       "write_set policy validation failed for 2 of 5 changes",
       "review_policy_rules",
       false,
       true,
       {{1, "policy_scope"}, {3, "policy_scope"}}},
      {"policy failures hide content problems",
       [](auto&) {},
       WriteSetBody({{"config/a.json", "{not json"}, {"src/b.c"}}),
       "Blocked",
       "policy_scope",
       "write_set policy validation failed for 1 of 2 changes",
       "review_policy_rules",
       false,
       true,
       {{1, "policy_scope"}}},
      {"content sanity",
       [](auto&) {},
       WriteSetBody({{"config/a.json", "{not json"}, {"docs/b.md"}}),
       "Blocked",
       "content_sanity",
       "write_set content sanity failed for 1 of 2 changes",
       "revise_payload",
       false,
       true,
       {{0, "invalid_json"}}},
      {"head unreadable", [](auto& f) { f.reader->FailFetch(Error::New("down")); }, WriteSetBody(kThree), "Blocked",
       "snapshot_drift", "failed to fetch target snapshot: down", "", false, true},
      {"branch moved", [](auto& f) { f.reader->SetHead(kRepo, kBranch, kHead); }, WriteSetBody(kThree), "Conflict",
       "snapshot_drift",
       std::string("target branch moved since snapshot_hash \"") + kSnapshot + "\"; current head is \"" + kHead + "\"",
       "re_read_target_branch", true, true},
      {"empty head", [](auto& f) { f.reader->SetHead(kRepo, kBranch, ""); }, WriteSetBody(kThree), "Conflict",
       "snapshot_drift",
       std::string("target branch moved since snapshot_hash \"") + kSnapshot + "\"; current head is \"\"",
       "re_read_target_branch", true, true},
      {"read states",
       [&](auto& f) {
         f.reader->SetPath(kRepo, kSnapshot, "docs/a.md", {true, "tree", ""});  // declared present: a directory
         f.reader->SetPath(kRepo, kSnapshot, "docs/b.md", {true, "tree", ""});  // declared absent: a directory
         // A file of another blob id than the one declared, so the mismatch code is expected.
         f.reader->SetPath(kRepo, kSnapshot, "docs/c.md", {true, "blob", std::string(40, '1')});
         // The declared blob id in upper case. It counts as a match, which is why the row expects
         // three failures of four and no entry for index 3. The paths are set at kSnapshot, the
         // commit the request claims to have read.
         f.reader->SetPath(kRepo, kSnapshot, "docs/d.md", {true, "blob", gocompat::ToUpper(kBlob)});
       },
       WriteSetBody({{"docs/a.md", "a", "present", kBlob},
                     {"docs/b.md"},
                     {"docs/c.md", "c", "present", kBlob},
                     {"docs/d.md", "d", "present", kBlob}}),
       "Conflict",
       "read_state_validation",
       "read-state validation failed for 3 of 4 changes",
       "re_read_target_file",
       true,
       true,
       {{0, "expected_present_but_absent"}, {1, "expected_absent_but_present"}, {2, "read_blob_sha_mismatch"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSetFixture f;
    // Must come before Service() below, since several rows replace or null a port that the service
    // takes over when it is built.
    c.setup(f);
    EvidenceResult e = f.Service(f.writer, f.store)->SubmitIntentWithKey(Context::Background(), c.body, "");
    EXPECT_EQ(e.decision.Text(), c.decision);
    EXPECT_EQ(e.reject_stage.Text(), c.stage);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.next_action.Text(), c.next_action);
    // Rows without a next action, such as the missing reader, must leave both flags unset. An
    // unset flag is not the same as false: false would be a claim that retrying is pointless or
    // that no person is needed.
    if (c.next_action.empty()) {
      EXPECT_FALSE(e.next_action.Retryable());
      EXPECT_FALSE(e.next_action.NeedsPerson());
    } else {
      EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
      EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
    }
    EXPECT_EQ(e.request_status.Text(), "");
    EXPECT_EQ(e.fresh_drift_check_performed, c.drift_checked);
    // The hash appears once the policy has been loaded and is empty for refusals before that
    // point, so an answer shows whether a policy was applied.
    EXPECT_EQ(e.policy_hash, c.policy_hash ? kPolicyHash : "");
    // An assertion and not an expectation, because the loop below indexes failed_changes by the
    // expected count and would run past the end of a shorter list.
    ASSERT_EQ(e.failed_changes.size(), c.failed.size());
    for (size_t i = 0; i < c.failed.size(); ++i) {
      EXPECT_EQ(e.failed_changes[i].change_index, c.failed[i].first);
      // The display index is the same position counted from one: the change at index 1 is shown as
      // 2.
      EXPECT_EQ(e.failed_changes[i].display_index, c.failed[i].first + 1);
      EXPECT_EQ(e.failed_changes[i].code, c.failed[i].second);
      EXPECT_FALSE(e.failed_changes[i].message.empty());
    }
    // A refusal reaches neither GitHub nor the record table, but leaves exactly one activity
    // entry. Without that entry a refused write set would show up nowhere in the store.
    EXPECT_TRUE(f.writer->Requests().empty());
    EXPECT_TRUE(f.store->Records().empty());
    auto activities = f.store->Activities();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].operation, "write_set");
    EXPECT_EQ(activities[0].target_repo, kRepo);
    EXPECT_EQ(activities[0].reject_stage, c.stage);
  }
}

// Only GitHub's 404 of the target branch sends the agent to read it again; a read
// our deadline ended or whose answer was lost is no verdict.
TEST(WriteSetAdmission, OnlyAMissingTargetBranchAnswersReReadTargetBranch) {
  // The errors differ in type and step, not just in text. Two rows carry the same 404 and "Not
  // Found", yet the one from kGetRef asks for a re-read and the one from kGetInstallation goes to
  // an operator, so a decision made on the status code alone would fail here.
  const struct {
    const char* name;
    Error err;
    std::string next_action;
  } cases[] = {
      {"404",
       core::NewGitHubFailure(
           {core::GitHubEffect::kNone, core::GitHubFailureKind::kNotFound, core::GitHubStep::kGetRef, 404},
           Error::New("Not Found")),
       "re_read_target_branch"},
      {"deadline before the call", Error::Wrap("get ref", ErrContextDeadlineExceeded()), "retry_after_backoff"},
      {"answer lost",
       core::NewGitHubFailure(
           {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kGetRef, 0},
           Error::New("connection reset")),
       "retry_after_backoff"},
      {"installation gone",
       core::NewGitHubFailure(
           {core::GitHubEffect::kNone, core::GitHubFailureKind::kNotFound, core::GitHubStep::kGetInstallation, 404},
           Error::New("Not Found")),
       "stop_and_surface_to_operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSetFixture f;
    f.reader->FailFetch(c.err);
    EvidenceResult e = f.Submit(WriteSetBody(kThree));
    EXPECT_EQ(e.reject_stage.Text(), "snapshot_drift");
    EXPECT_EQ(e.next_action.Text(), c.next_action);
    // Only the back-off answers may be marked retryable. The missing branch is not, since sending
    // the same request again cannot help until the branch has been read anew.
    EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(c.next_action == "retry_after_backoff"));
    // The head was never obtained, so the answer must not claim that the drift check was done,
    // although drift is the stage it stopped at.
    EXPECT_FALSE(e.fresh_drift_check_performed);
  }
}

// Checks by path what the table above checks by index. The nested paths are sent at positions 1
// and 3 and also sort to 1 and 3, so indexes alone cannot tell the two orders apart. The paths
// can: sent order would name docs/4/y.md first, sorted order names docs/2/x.md.
TEST(WriteSetAdmission, PolicyFailuresNameTheSortedPaths) {
  WriteSetFixture f;
  EvidenceResult e =
      f.Submit(WriteSetBody({{"docs/5.md"}, {"docs/4/y.md"}, {"docs/1.md"}, {"docs/2/x.md"}, {"docs/3.md"}}));
  ASSERT_EQ(e.failed_changes.size(), 2u);
  EXPECT_EQ(e.failed_changes[0].file_path, "docs/2/x.md");
  EXPECT_EQ(e.failed_changes[1].file_path, "docs/4/y.md");
  EXPECT_EQ(e.failed_changes[0].message, "path not in allowlist: \"docs/2/x.md\"");
}

// Commit and blob ids are hex, so letter case carries no meaning. The head reported in upper case
// and the blob reported in upper case must both match their counterparts in the request, or an
// unchanged file would be refused as a conflict.
TEST(WriteSetAdmission, HeadDifferingOnlyInCaseAndBlobShaInOtherCasePass) {
  WriteSetFixture f;
  f.reader->SetHead(kRepo, kBranch, gocompat::ToUpper(kSnapshot));
  f.reader->SetPath(kRepo, kSnapshot, "docs/a.md", {true, "blob", gocompat::ToUpper(kBlob)});
  EvidenceResult e = f.Submit(WriteSetBody({{"docs/a.md", "a", "present", kBlob}}));
  EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
}

// The switch is consulted after the full admission: the drift check has run and the integrity hash
// is present. What is skipped is the part with effects, so there is no record and no request, and
// the outcome is logged as an activity instead.
TEST(WriteSetAdmission, DisabledStopsBeforeMaterialization) {
  WriteSetFixture f;
  f.enabled = false;
  EvidenceResult e = f.Submit(WriteSetBody(kThree));
  EXPECT_EQ(e.decision, core::Decision::kBlocked);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kNotImplementedBeforeMaterialization);
  EXPECT_EQ(e.reason,
            "write_set passed admission checks but service materialization is disabled; set "
            "ENABLE_WRITE_SET_MATERIALIZATION=true to enable");
  ExpectOperatorAction(e);
  EXPECT_TRUE(e.fresh_drift_check_performed);
  EXPECT_EQ(e.integrity_hash.size(), 64u);
  EXPECT_TRUE(f.store->Records().empty());
  EXPECT_TRUE(f.writer->Requests().empty());
  ASSERT_EQ(f.store->Activities().size(), 1u);
  EXPECT_EQ(f.store->Activities()[0].decision, "Blocked");
}

// Without a lookup the service cannot know whether an earlier attempt already changed the
// repository. It therefore makes nothing and answers with a retryable error, which is still logged
// as one activity.
TEST(WriteSetAdmission, FailedLookupIsRetryableAndActsOnNothing) {
  WriteSetFixture f;
  f.store->find_err = Error::New("disk gone");
  EvidenceResult e = f.Submit(WriteSetBody(kThree));
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kIdempotency);
  EXPECT_EQ(e.reason, "failed to check existing write_set state: disk gone");
  EXPECT_EQ(e.next_action.Text(), "retry_after_backoff");
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(true));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
  EXPECT_TRUE(f.writer->Requests().empty());
  EXPECT_EQ(f.store->Activities().size(), 1u);
}

TEST(WriteSetAdmission, StoredRecordAnswersOnlyAfterAFreshAdmission) {
  WriteSetFixture f;
  const std::string body = WriteSetBody(kThree);
  core::WriteSetRecord pending;
  // Hashed from the same body that is submitted below. A record is found by this value, so any
  // other would make the submission look like a first attempt and run it.
  pending.requested_effect_hash = core::RequestedEffectHash(Parse(body));
  pending.target_branch = kBranch;
  pending.materialization_status = core::MaterializationStatusValue::FromText("pending");
  pending.failure_reason = "stored reason";
  pending.updated_at = kNow;  // its attempt may still be running
  // Becomes record 1. Its "stored reason" must not show up in the answer, which uses a fixed text
  // for attempts in progress.
  f.store->Put(pending);

  EvidenceResult e = f.Submit(body);
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kInProgress);
  EXPECT_EQ(e.request_status, core::RequestStatus::kInProgress);
  EXPECT_EQ(e.reason, "write_set materialization is still in progress; retry after back-off");
  EXPECT_EQ(e.next_action.Text(), "retry_after_backoff");
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(true));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
  EXPECT_EQ(e.intent_id, "");  // built from the record alone
  EXPECT_TRUE(f.writer->Requests().empty());
  EXPECT_EQ(f.store->Records().size(), 1u);
  ASSERT_EQ(f.store->Activities().size(), 1u);
  EXPECT_EQ(f.store->Activities()[0].reject_stage, "in_progress");

  // A moved branch is refused for drift before the record is looked at.
  f.reader->SetHead(kRepo, kBranch, kHead);
  e = f.Submit(body);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kSnapshotDrift);
  // Still the one lookup from the first submission. A second would mean that the stored record was
  // consulted before the moved branch was noticed.
  EXPECT_EQ(f.store->Lookups(), 1);
}

// ---- materialization ----

TEST(WriteSetMaterialization, AdmittedWriteSetSavesPendingThenCompletes) {
  // Follows one success from end to end through each port: the answer, the saved record, the swap,
  // the request to the writer and the verification. The writer reports a branch ending in "-x",
  // unlike the name it was asked for, so a test can tell which of the two a later step used.
  WriteSetFixture f;
  const std::string body = WriteSetBody(kThree);
  const core::StructuredIntent intent = Parse(body);
  EvidenceResult e = f.Submit(body);
  ASSERT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
  EXPECT_EQ(e.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(e.next_action.Text(), "review_pull_request");
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
  EXPECT_EQ(e.reject_stage.Text(), "");
  EXPECT_EQ(e.record_id, 1);
  // Taken from the writer's answer and not from the name requested, which ends in part of the
  // effect hash.
  EXPECT_EQ(e.created_branch, "velmora/write-set-main-x");
  EXPECT_EQ(e.head_sha, kHead);
  EXPECT_EQ(e.pull_request_number, 42);
  EXPECT_EQ(e.pr_url, "https://pr/42");
  EXPECT_EQ(e.policy_hash, kPolicyHash);
  EXPECT_EQ(e.intent_id.size(), 32u);
  EXPECT_EQ(e.requested_effect_hash, core::RequestedEffectHash(intent));

  // The pending record and its items, in path order.
  auto records = f.store->Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.operation, "write_set");
  EXPECT_EQ(r.decision, core::Decision::kAdmitted);
  EXPECT_EQ(r.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(r.requested_effect_hash, e.requested_effect_hash);
  EXPECT_EQ(r.artifact_binding_hash, e.integrity_hash);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].file_path, "docs/a.md");
  // docs/a.md was sent second but is item 0, so positions are given after sorting. The payload
  // hash covers the decoded text "alpha\n", not its base64 form.
  EXPECT_EQ(r.items[0].item_index, 0);
  EXPECT_EQ(r.items[0].payload_hash, core::SHA256Hex("alpha\n"));
  EXPECT_EQ(r.items[2].file_path, "docs/c.md");
  EXPECT_EQ(r.items[2].content_status, "PASS");
  EXPECT_EQ(r.items[2].read_state_status, "PASS");

  // Then completed by compare-and-swap from "pending".
  EXPECT_EQ(r.materialization_status.Text(), "completed");
  EXPECT_EQ(r.created_branch, "velmora/write-set-main-x");
  EXPECT_EQ(r.pull_request_number, 42);
  auto swaps = f.store->Swaps();
  // One swap means the record was saved as pending directly and moved once. The order matters:
  // with the pending record saved before GitHub is called, an attempt that dies halfway leaves
  // something for a repeat to find.
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].from.Text(), "pending");
  EXPECT_EQ(swaps[0].to.Text(), "completed");

  // The order to GitHub.
  auto requests = f.writer->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.target_repo, kRepo);
  EXPECT_EQ(req.base_commit_sha, kSnapshot);
  // The name depends only on the target branch and the first 12 characters of the effect hash. An
  // identical write set therefore asks for the same branch, which lets a repeat find what an
  // earlier attempt made.
  EXPECT_EQ(req.new_branch_name, "velmora/write-set-main-" + e.requested_effect_hash.substr(0, 12));
  EXPECT_EQ(req.commit_message, "Apply validated write_set");
  EXPECT_EQ(req.pr_title, "Velmora: update docs/a.md and 2 more files");
  EXPECT_EQ(req.pr_body, "Validated multi-file write_set admitted by Velmora.");
  EXPECT_EQ(req.evidence.decision, core::Decision::kAdmitted);
  EXPECT_EQ(req.evidence.request_status, core::RequestStatus::kAdmitted);
  // The evidence handed to the writer has no record id, although the pending record already exists
  // as number 1. Only the final answer carries it.
  EXPECT_EQ(req.evidence.record_id, 0);
  ASSERT_EQ(req.changes.size(), 3u);
  EXPECT_EQ(req.changes[0].file_path, "docs/a.md");
  EXPECT_EQ(req.changes[0].payload, "alpha\n");

  // The confirmation asked for.
  auto checks = f.writer->Verifications();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].operation, "write_set");
  // Verification looks at the branch, head and pull request that the writer reported, so it checks
  // what was really made and not what was ordered.
  EXPECT_EQ(checks[0].branch_name, "velmora/write-set-main-x");
  EXPECT_EQ(checks[0].expected_head_commit, kHead);
  EXPECT_EQ(checks[0].pull_request_number, 42);
  EXPECT_EQ(checks[0].artifact_binding_hash, e.integrity_hash);

  // No activity event and no check run: the record is what the feed shows.
  EXPECT_TRUE(f.store->Activities().empty());
  EXPECT_TRUE(f.writer->Published().empty());
}

// Each row makes one step after admission go wrong and checks the answer together with the status
// left in the store. The two need not agree: when saving the final status fails, the answer
// reports that, while the record keeps the status it had.
TEST(WriteSetMaterialization, OutcomesAndTheRecordLeftBehind) {
  const std::string partial_text = "write_set materialization partially failed at create_pr: injected";
  struct Case {
    std::string name;
    // Writer and store are passed by reference besides the fixture so that a row can swap in null
    // or another type for the service alone. The fixture's own store stays in place and can be
    // inspected afterwards.
    std::function<void(WriteSetFixture&, std::shared_ptr<ports::TargetWriter>&,
                       std::shared_ptr<ports::IdempotencyStore>&)>
        setup;
    std::string decision, stage, request_status, reason_prefix;
    // Without a record there is nothing for a repeat to take over. These rows stop before the
    // pending record is saved, so GitHub was not called.
    std::string record_status;  // "" when no record is left
    std::string branch;         // in the answer
    bool retry = false;         // told to send it again rather than to call an operator
  } cases[] = {
      {"no writer", [](auto&, auto& w, auto&) { w = nullptr; }, "Error", "materialization", "failed_before_impact",
       "write_set materialization writer is not configured", ""},
      {"store without write-set persistence",
       [](auto&, auto&, auto& s) { s = std::make_shared<testing::MemoryIdempotencyStore>(); }, "Error",
       "materialization", "failed_before_impact",
       "write_set materialization store does not support atomic write_set persistence", ""},
      {"pending record not saved", [](auto& f, auto&, auto&) { f.store->save_err = Error::New("full"); }, "Error",
       "materialization", "failed_before_impact", "failed to persist pending write_set materialization: full", ""},
      {"partial materialization",
       [](auto& f, auto&, auto&) {
         // The effect is unknown: a 502 may hide a pull request that was in fact made. A retry can
         // look it up and finish, so the answer asks for back-off and not for an operator.
         f.writer->answer = {
             {.stage = core::WriteSetStage::kCreatePR, .created_branch = "velmora/partial", .head_commit = kHead},
             core::NewGitHubFailure(
                 {core::GitHubEffect::kUnknown, core::GitHubFailureKind::kOther, core::GitHubStep::kCreatePull, 502},
                 Error::New("write_set materialization partially failed at create_pr: injected"))};
       },
       "Error", "materialization", "partial_error", "write_set materialization partially failed: " + partial_text,
       "partial_error", "velmora/partial", true},
      // GitHub refused the pull request outright once the branch existed: the record
      // names the branch, and an operator is asked for.
      {"partial materialization refused",
       [](auto& f, auto&, auto&) {
         // The same step and text as the row above, but a 403 with effect kNone is a definite
         // refusal. Repeating the request would meet the same answer, so retry stays false.
         f.writer->answer = {
             {.stage = core::WriteSetStage::kCreatePR, .created_branch = "velmora/partial", .head_commit = kHead},
             core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kCreatePull, 403},
                 Error::New("write_set materialization partially failed at create_pr: injected"))};
       },
       "Error", "materialization", "partial_error", "write_set materialization partially failed: " + partial_text,
       "partial_error", "velmora/partial"},
      {"failure before impact",
       [](auto& f, auto&, auto&) {
         // A plain error with an empty result: no branch is known, so nothing is reported as
         // having reached the repository, and the answer names an operator.
         f.writer->answer = {{}, Error::New("create tree: 500")};
       },
       "Error", "materialization", "failed_before_impact",
       "failed to materialize write_set before repository impact: create tree: 500", "failed_before_impact", ""},
      {"unknown outcome before the branch step",
       [](auto& f, auto&, auto&) {
         // The outcome of the commit step is unknown, but no branch points at that commit yet, so
         // the record says failed_before_impact. The answer is still retryable, because the
         // unknown outcome came from the call and was no refusal.
         f.writer->answer = {{},
                             core::NewGitHubFailure({core::GitHubEffect::kUnknown, core::GitHubFailureKind::kOther,
                                                     core::GitHubStep::kCreateCommit},
                                                    Error::New("create commit: 502"))};
       },
       "Error", "materialization", "failed_before_impact",
       "failed to materialize write_set before repository impact: create commit: 502", "failed_before_impact", "",
       true},
      {"branch of the name carries something else",
       [](auto& f, auto&, auto&) {
         // The result names a branch, yet the answer must leave it empty: that branch was not made
         // by the gateway, and naming it as created would claim someone else's work.
         f.writer->answer = {{.stage = core::WriteSetStage::kCreateBranch, .created_branch = "velmora/theirs"},
                             core::NewGitHubFailure({core::GitHubEffect::kNone, core::GitHubFailureKind::kConflict,
                                                     core::GitHubStep::kCreateRef},
                                                    Error::New("points elsewhere"))};
       },
       "Conflict", "branch_integrity_mismatch", "branch_integrity_mismatch",
       "write_set branch on GitHub carries what the gateway did not make: ", "branch_integrity_mismatch", ""},
      {"verifier could not look", [](auto& f, auto&, auto&) { f.writer->verify_err = Error::New("GET pull: 502"); },
       "Error", "verification_required", "verification_required", "GET pull: 502", "verification_required",
       "velmora/write-set-main-x", true},
      {"verification reports an unknown status",
       [](auto& f, auto&, auto&) {
         // A status the service does not know is passed through as the reject stage, while request
         // status and record fall back to verification_required. No reason is set either, so the
         // general text about unproven invariants is used.
         f.writer->verification = core::MaterializationVerificationResult{
             .verified = false, .status = core::MaterializationStatusValue::FromText("odd")};
       },
       "Error", "odd", "verification_required",
       "post-materialization verification did not prove required GitHub invariants", "verification_required",
       "velmora/write-set-main-x"},
      {"verification finds a moved branch",
       [](auto& f, auto&, auto&) {
         // A known status, in contrast, is used as it is for stage, request status and record, and
         // the verifier's own reason is kept.
         f.writer->verification = core::MaterializationVerificationResult{
             .verified = false,
             .status = core::MaterializationStatusValue::FromText("branch_integrity_mismatch"),
             .reason = "head moved"};
       },
       "Conflict", "branch_integrity_mismatch", "branch_integrity_mismatch", "head moved", "branch_integrity_mismatch",
       "velmora/write-set-main-x"},
      {"record moved meanwhile",
       [](auto& f, auto&, auto&) { f.store->on_swap = [s = f.store.get()] { s->SetStatus(1, "abandoned"); }; }, "Error",
       "persistence_after_impact", "persistence_after_impact",
       "write_set materialization completed but status persistence failed after repository impact: stale "
       "materialization status transition",
       "abandoned", "velmora/write-set-main-x"},
      {"final swap fails", [](auto& f, auto&, auto&) { f.store->swap_err = Error::New("locked"); }, "Error",
       "persistence_after_impact", "persistence_after_impact",
       "write_set materialization completed but status persistence failed after repository impact: locked", "pending",
       "velmora/write-set-main-x"},
      {"failure recorder's swap fails",
       [](auto& f, auto&, auto&) {
         // Two failures in a row. The answer keeps the first as the cause and appends the second,
         // and the record stays pending because the swap that should have marked it failed did not
         // go through.
         f.writer->answer = {{}, Error::New("create tree: 500")};
         f.store->swap_err = Error::New("locked");
       },
       "Error", "materialization", "failed_before_impact",
       "failed to materialize write_set before repository impact: create tree: 500; additionally failed to record "
       "write_set materialization failure state: locked",
       "pending", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSetFixture f;
    // Start as the fixture's ports and may be replaced by setup. The checks below read f.store,
    // which in the row with the other store type was not used and is therefore empty.
    std::shared_ptr<ports::TargetWriter> writer = f.writer;
    std::shared_ptr<ports::IdempotencyStore> store = f.store;
    c.setup(f, writer, store);
    EvidenceResult e = f.Service(writer, store)->SubmitIntentWithKey(Context::Background(), WriteSetBody(kThree), "");
    EXPECT_EQ(e.decision.Text(), c.decision);
    EXPECT_EQ(e.reject_stage.Text(), c.stage);
    EXPECT_EQ(e.request_status.Text(), c.request_status);
    // rfind from position 0 matches only at the start, so this is a prefix test. It lets a row
    // leave out the tail of a reason, as the foreign branch row does.
    EXPECT_EQ(e.reason.rfind(c.reason_prefix, 0), 0u) << e.reason;
    if (c.retry) {
      EXPECT_EQ(e.next_action.Text(), "retry_after_backoff");
      EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(true));
      EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
    } else {
      ExpectOperatorAction(e);
    }
    EXPECT_EQ(e.created_branch, c.branch);
    EXPECT_EQ(e.policy_hash, kPolicyHash);
    EXPECT_EQ(e.integrity_hash.size(), 64u);
    auto records = f.store->Records();
    if (c.record_status.empty()) {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(e.record_id, 0);
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(e.record_id, 1);
      EXPECT_EQ(records[0].materialization_status.Text(), c.record_status);
    }
    // Activities belong to refusals and answers given before materialization. Past that point none
    // is written, even in the rows that leave no record.
    EXPECT_TRUE(f.store->Activities().empty());
  }
}

// Looks at the stored failure details, which the table above does not cover. The first error is
// plain, without a GitHub failure kind, so stage, branch and head can only have come from the
// result half of the answer.
TEST(WriteSetMaterialization, FailureRecordsCarryStageAndWhatReachedGitHub) {
  WriteSetFixture f;
  f.writer->answer = {
      {.stage = core::WriteSetStage::kCreatePR, .created_branch = "velmora/partial", .head_commit = kHead},
      Error::New("write_set materialization partially failed at create_pr")};
  EvidenceResult e = f.Submit(WriteSetBody(kThree));
  EXPECT_EQ(e.head_sha, kHead);
  auto r = f.store->Records().at(0);
  EXPECT_EQ(r.failure_stage, "create_pr");
  EXPECT_EQ(r.created_branch, "velmora/partial");
  EXPECT_EQ(r.head_commit, kHead);
  // The phrase appears twice because the service puts its own prefix before the error text, and
  // this error already begins with the same words.
  EXPECT_EQ(r.failure_reason,
            "write_set materialization partially failed: write_set materialization partially failed at create_pr");

  WriteSetFixture g;
  g.writer->answer = {{}, Error::New("nope")};
  e = g.Submit(WriteSetBody(kThree));
  r = g.store->Records().at(0);
  // With no stage reported by the writer, the record falls back to the general name
  // "materialization".
  EXPECT_EQ(r.failure_stage, "materialization");
  EXPECT_EQ(r.created_branch, "");
  EXPECT_EQ(e.pull_request_number, 0);
}

// A reader that counts the branch-head reads, so a test knows how many submissions
// have come through admission as far as the drift check.
class CountingReader : public testing::MemoryReader {
 public:
  Gate arrivals;
  CountingReader() { arrivals.Release(); }  // counts, never holds anyone
  Result<std::string> FetchSnapshot(const Context& ctx, std::string_view repo, std::string_view branch) override {
    // Counts on entry, before the head is returned. Waiting for N arrivals therefore shows that N
    // submissions have got through the earlier stages and begun the drift check.
    arrivals.Enter();
    return MemoryReader::FetchSnapshot(ctx, repo, branch);
  }
};

// Identical write sets at once: the others wait for the first on the per-effect lock
// and are answered "Reused" from its completed record; one materialization in all.
TEST(WriteSetMaterialization, IdenticalConcurrentWriteSetsMaterializeOnce) {
  constexpr int kN = 8;
  WriteSetFixture f;
  auto reader = std::make_shared<CountingReader>();
  // The fixture set the head on the reader that is being replaced, so the new one needs it again.
  // It has to be installed before Service() is called.
  reader->SetHead(kRepo, kBranch, kSnapshot);
  f.reader = reader;
  Gate github;
  // Holds the first submission inside its GitHub call until the test releases the gate. The record
  // stays pending meanwhile, which is the window in which the others must not start a second
  // materialization.
  f.writer->on_write_set = [&](const Context&) { github.Enter(); };
  const std::string body = WriteSetBody(kThree);
  auto service = f.Service();
  // Sized up front, so each thread writes to its own element and no growth of the vector can move
  // the elements under them. They are read only after the joins.
  std::vector<EvidenceResult> answers(kN);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { answers[0] = service->SubmitIntentWithKey(Context::Background(), body, ""); });
  // The others are started only once the first is inside the writer. That fixes the roles:
  // answers[0] is the one that materializes and the remaining seven are the repeats.
  ASSERT_TRUE(github.WaitEntered(1, std::chrono::seconds(10)));
  for (int i = 1; i < kN; ++i) {
    threads.emplace_back([&, i] { answers[i] = service->SubmitIntentWithKey(Context::Background(), body, ""); });
  }
  // Every other one is past its drift check while the first is still on GitHub.
  ASSERT_TRUE(reader->arrivals.WaitEntered(kN, std::chrono::seconds(10)));
  github.Release();
  for (auto& t : threads) t.join();

  EXPECT_EQ(f.writer->Requests().size(), 1u);
  EXPECT_EQ(f.store->Records().size(), 1u);
  // Exactly one Admitted and the rest Reused with the same pull request 42. If a waiter went by a
  // lookup made before it had the lock, it would still see a pending record and answer
  // in_progress.
  EXPECT_EQ(answers[0].decision, core::Decision::kAdmitted) << answers[0].reason;
  for (int i = 1; i < kN; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].decision, core::Decision::kReused) << answers[i].reject_stage << " " << answers[i].reason;
    EXPECT_EQ(answers[i].pull_request_number, 42);
    EXPECT_EQ(answers[i].next_action.NeedsPerson(), std::optional<bool>(false));
  }
}

// One whose own deadline comes while the first is still on GitHub is told to retry
// later, not to call an operator, and acts on nothing.
TEST(WriteSetMaterialization, AWaiterOutOfTimeIsToldToRetry) {
  WriteSetFixture f;
  Gate github;
  f.writer->on_write_set = [&](const Context&) { github.Enter(); };
  const std::string body = WriteSetBody(kThree);
  auto service = f.Service();
  EvidenceResult first;
  std::thread a([&] { first = service->SubmitIntentWithKey(Context::Background(), body, ""); });
  ASSERT_TRUE(github.WaitEntered(1, std::chrono::seconds(10)));
  EvidenceResult late =
      service->SubmitIntentWithKey(Context::Background().WithTimeout(std::chrono::milliseconds(1500)), body, "");
  github.Release();
  a.join();
  EXPECT_EQ(late.decision, core::Decision::kError);
  EXPECT_EQ(late.reject_stage, core::RejectStage::kInProgress);
  EXPECT_EQ(late.request_status, core::RequestStatus::kInProgress);
  EXPECT_EQ(late.next_action.Text(), "retry_after_backoff");
  EXPECT_EQ(late.next_action.Retryable(), std::optional<bool>(true));
  EXPECT_EQ(late.next_action.NeedsPerson(), std::optional<bool>(false));
  // The waiter giving up must not disturb the one it waited for: the first still completes, with a
  // single request and a single record.
  EXPECT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  EXPECT_EQ(f.writer->Requests().size(), 1u);
  EXPECT_EQ(f.store->Records().size(), 1u);
}

// Mend: once GitHub has the effect, a caller that goes away does not keep the record
// from being completed.
TEST(WriteSetMaterialization, CancelledAfterMaterializingStillCompletesTheRecord) {
  WriteSetFixture f;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The hook cancels the caller's context at the moment GitHub is doing the work. Verification and
  // the completing swap come afterwards, and both fakes refuse a done context, so they pass only
  // if the service uses a context of its own for them.
  f.writer->on_write_set = [cancel = cancel](const Context&) { cancel(); };
  EvidenceResult e = f.Submit(WriteSetBody(kThree), ctx);
  // Confirms that the cancellation really took place. Without it the test could pass with a
  // context that was live throughout.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
  EXPECT_EQ(f.store->Records().at(0).materialization_status.Text(), "completed");

  // The same against the real store, whose every operation refuses a done context.
  testing::TempDir dir;
  auto opened = store::NewSQLiteStore(dir / "state.db");
  ASSERT_TRUE(opened) << opened.error().Message();
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  f.writer->on_write_set = [cancel2 = cancel2](const Context&) { cancel2(); };
  // A different, empty store, so the same body counts as a first attempt again and is not answered
  // from the record in the memory store.
  e = f.Service(f.writer, *opened)->SubmitIntentWithKey(ctx2, WriteSetBody(kThree), "");
  EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
  auto record = (*opened)->GetWriteSetRecordByID(Context::Background(), e.record_id);
  // Two layers: the call succeeded, and the optional inside holds a record.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->materialization_status.Text(), "completed");
  EXPECT_EQ((*record)->pull_request_number, 42);
  (void)(*opened)->Close();
}

// ---- repeats of a write set whose attempt did not finish ----

// The record an earlier attempt of this write set left behind.
core::WriteSetRecord EarlierAttempt(const std::string& body, std::string status, core::UTCTime updated) {
  core::WriteSetRecord r;
  r.operation = "write_set";
  r.target_repo = kRepo;
  r.target_branch = kBranch;
  r.snapshot_hash = kSnapshot;
  // The link between this record and the submission under test. Repeats are matched by this hash,
  // so the body must be the one submitted later.
  r.requested_effect_hash = core::RequestedEffectHash(Parse(body));
  r.artifact_binding_hash = std::string(64, 'b');
  r.materialization_status = core::MaterializationStatusValue::FromText(status);
  r.failure_stage = "create_pr";
  r.failure_reason = "earlier failure";
  r.created_branch = "velmora/write-set-main-x";
  r.head_commit = kHead;
  r.created_at = updated;
  r.updated_at = updated;
  return r;
}

// A repeat takes over a record whose attempt failed in a way a retry can finish, or
// that was left pending longer than any request can run: the record goes back to
// "pending" by compare-and-swap, GitHub is asked to look up what the earlier attempt
// made before making anything, and the one record is completed.
TEST(WriteSetTakeover, RepeatsCarryUnfinishedRecordsOnFromGitHub) {
  // One second past the longest time a request can run plus the grace period. Nothing can still be
  // working on a pending record that old, so it may be taken over.
  const auto stale = kNow - kSubmitWriteDeadline - kStalePendingGrace - std::chrono::seconds(1);
  struct Case {
    std::string status;
    core::UTCTime updated;
  } cases[] = {
      {"partial_error", kNow},
      {"verification_required", kNow},
      {"pending", stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WriteSetFixture f;
    const std::string body = WriteSetBody(kThree);
    f.store->Put(EarlierAttempt(body, c.status, c.updated));
    EvidenceResult e = f.Submit(body);
    EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
    EXPECT_EQ(e.pull_request_number, 42);
    EXPECT_EQ(e.record_id, 1);
    auto requests = f.writer->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Tells the writer to look for the earlier branch and pull request first. Without it a repeat
    // might make a second pull request for the same change.
    EXPECT_TRUE(requests[0].reconcile);
    auto swaps = f.store->Swaps();
    // First the claim, back to pending, then the completion. The claim must come before the GitHub
    // call, so that two repeats cannot both go on to act.
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0].from.Text(), c.status);
    EXPECT_EQ(swaps[0].to.Text(), "pending");
    // The claim names the timestamp that was read along with the status. If another repeat took
    // the record and failed back to the same status, the status alone would match but the
    // timestamp would not.
    EXPECT_EQ(swaps[0].from_updated_at, c.updated);
    EXPECT_EQ(swaps[0].created_branch, "velmora/write-set-main-x");  // what is known so far stays
    EXPECT_EQ(swaps[1].to.Text(), "completed");
    auto records = f.store->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].materialization_status.Text(), "completed");
    // "earlier failure" is gone because the completing swap replaces the failure fields with empty
    // ones. A finished record must not carry the reason of an attempt that was overcome.
    EXPECT_EQ(records[0].failure_reason, "");

    // And the next repeat is answered from it.
    EXPECT_EQ(f.Submit(body).decision, core::Decision::kReused);
    // Still the single request of the takeover: the second repeat was answered from the completed
    // record and did not call GitHub.
    EXPECT_EQ(f.writer->Requests().size(), 1u);
  }
}

// A pending record younger than a request can run is left to its attempt; a record
// another repeat took first is not taken twice; GitHub state the gateway did not make
// stays with an operator. None of them acts on GitHub.
TEST(WriteSetTakeover, WhatIsNotTakenOver) {
  const std::string body = WriteSetBody(kThree);
  {
    WriteSetFixture f;
    // As old as the deadline but still within the grace period, so it is left alone. Together with
    // the stale row in the test above this checks both sides of the limit.
    f.store->Put(EarlierAttempt(body, "pending", kNow - kSubmitWriteDeadline));
    EvidenceResult e = f.Submit(body);
    EXPECT_EQ(e.reject_stage, core::RejectStage::kInProgress);
    EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(true));
    EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
    EXPECT_TRUE(f.store->Swaps().empty());
  }
  {
    WriteSetFixture f;
    f.store->Put(EarlierAttempt(body, "partial_error", kNow));
    // Another repeat takes it between this one's lookup and its swap.
    f.store->on_swap = [s = f.store.get()] {
      // Changes the status under the swap, which still expects partial_error. The compare-and-swap
      // answers false, and the service must take that as having lost the record to another repeat,
      // not as a store failure.
      s->SetStatus(1, "pending");
      s->on_swap = nullptr;
    };
    EvidenceResult e = f.Submit(body);
    // The loser gets the same answer as someone who finds a pending record, because that is now
    // the state of things: another request is at work.
    EXPECT_EQ(e.reject_stage, core::RejectStage::kInProgress);
    EXPECT_EQ(e.next_action.Text(), "retry_after_backoff");
    EXPECT_TRUE(f.writer->Requests().empty());
  }
  // GitHub state the gateway did not make is final. (A failure that left nothing on
  // GitHub is taken over: running it again is safe.)
  for (std::string status : {"branch_integrity_mismatch", "evidence_missing", "abandoned"}) {
    SCOPED_TRACE(status);
    WriteSetFixture f;
    // An hour old, so it is the status and not the age that keeps the record from being taken
    // over. No swap may be tried either, as that would wipe the finding the operator needs.
    f.store->Put(EarlierAttempt(body, status, kNow - std::chrono::hours(1)));
    EvidenceResult e = f.Submit(body);
    ExpectOperatorAction(e);
    EXPECT_TRUE(f.writer->Requests().empty());
    EXPECT_TRUE(f.store->Swaps().empty());
  }
  {
    WriteSetFixture f;
    f.enabled = false;
    // With materialization enabled this record would be taken over, as the earlier test shows.
    // Switched off, the repeat may not act on it and goes to an operator.
    f.store->Put(EarlierAttempt(body, "partial_error", kNow));
    ExpectOperatorAction(f.Submit(body));
    EXPECT_TRUE(f.writer->Requests().empty());
  }
}

// Once the pending record is saved, a client that goes away does not cut the GitHub
// steps short; the request's deadline still bounds them.
TEST(WriteSetMaterialization, GitHubStepsRunDetachedFromTheCallerOnceThePendingRecordIsSaved) {
  WriteSetFixture f;
  // Far enough away not to expire while the test runs, so any error seen in the hook would come
  // from the cancellation.
  const auto deadline = Context::Clock::now() + std::chrono::minutes(2);
  auto [ctx, cancel] = Context::Background().WithDeadline(deadline).WithCancel();
  // Starts as an error so that a hook which never ran fails the test. An empty error is accepted
  // only if the hook put it there.
  Error seen = Error::New("not called");
  std::optional<Context::Clock::time_point> seen_deadline;
  // The parameter is the context the service passes to the writer, not the caller's. After the
  // cancel it must have no error, yet report the caller's deadline: detached from one and still
  // bound by the other.
  f.writer->on_write_set = [&, cancel = cancel](const Context& effect) {
    cancel();  // the client leaves between two GitHub calls
    seen = effect.Err();
    seen_deadline = effect.Deadline();
  };
  EvidenceResult e = f.Submit(WriteSetBody(kThree), ctx);
  EXPECT_FALSE(seen) << seen.Message();
  EXPECT_EQ(seen_deadline, std::optional(deadline));
  EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
}

// ---- texts ----

TEST(WriteSetTexts, BranchComponent) {
  // Letters are lowered, characters outside the allowed set become hyphens, runs of them shrink to
  // one, and spaces, dots and hyphens at the ends are cut. In "Ünïcode" the leading Ü gives a
  // hyphen that is trimmed and the two-byte ï gives a single one, leaving "n-code". Dots and
  // underscores inside stay.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Feature/Login", "feature-login"},
      {"Release/2.0", "release-2.0"},
      {" main ", "main"},
      {"topic.", "topic"},
      {"-x-", "x"},
      {"/ /", ""},
      {"Ünïcode", "n-code"},
      {"a_b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeBranchComponent(c.in), c.out) << c.in;

  core::StructuredIntent intent;
  // Nothing of this name survives the clean-up, so "target" stands in and the branch name does not
  // end up with an empty part. The hash is cut after 12 characters: 0a1b2c3d4e5f6789 becomes
  // 0a1b2c3d4e5f.
  intent.target_branch = "/ /";
  EXPECT_EQ(WriteSetMaterializationBranchName("0a1b2c3d4e5f6789", intent), "velmora/write-set-target-0a1b2c3d4e5f");
  intent.target_branch = "Feature/Login";
  // A blank hash is replaced by "unknown", so the name still ends in something. Such a name is no
  // longer tied to one write set.
  EXPECT_EQ(WriteSetMaterializationBranchName("  ", intent), "velmora/write-set-feature-login-unknown");
}

TEST(WriteSetTexts, PullRequestTitle) {
  // Makes an intent with just the paths filled in a meaningful way; payload and state are dummies,
  // since the expected titles depend on the paths alone.
  auto with = [](const std::vector<std::string>& paths) {
    core::StructuredIntent intent;
    intent.operation = core::IntentOperation(core::Operation::kWriteSet);
    for (auto& p : paths) intent.changes.push_back({p, "absent", "", core::Payload{std::string("x")}});
    return WriteSetPullRequestTitle(intent);
  };
  EXPECT_EQ(with({}), "Velmora: update repository files");
  EXPECT_EQ(with({"docs/a.md"}), "Velmora: update docs/a.md");
  // The paths are sorted before the title is made: b and a come out as a and b. From three paths
  // on only the first is named and the rest are counted, so five give "a and 4 more files".
  EXPECT_EQ(with({"docs/b.md", "docs/a.md"}), "Velmora: update docs/a.md and docs/b.md");
  EXPECT_EQ(with({"e", "d", "c", "b", "a"}), "Velmora: update a and 4 more files");

  std::string long_path(200, 'p');
  std::string title = with({long_path});
  // "Velmora: update " is 16 bytes, so with this path the title would have 216. It is cut to 117
  // bytes plus three dots, which makes the limit of 120 exactly.
  EXPECT_EQ(title.size(), 120u);
  EXPECT_EQ(title.substr(117), "...");

  // Mend: a cut inside a multi-byte character backs up to its first byte.
  for (size_t pad = 0; pad < 4; ++pad) {
    // The padding shifts the three-byte characters against the cut at byte 117. With no padding
    // they start at 16, 19 and so on up to 115, so the cut falls inside one and backs up to 115,
    // giving 118 bytes with the dots. Padding 1 backs up to 116, and padding 2 hits a boundary and
    // keeps the full 117.
    std::string text = "Velmora: update " + std::string(pad, 'x');
    while (text.size() < 130) text += "\xE2\x82\xAC";  // the euro sign, three bytes
    std::string cut = TruncatePullRequestTitle(text);
    EXPECT_TRUE(gocompat::ValidUTF8(cut)) << pad;
    // At most 120 and not exactly, because backing up to a character boundary can cost one or two
    // bytes.
    EXPECT_LE(cut.size(), 120u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  }
}

}  // namespace
}  // namespace gw::app::write_set_test

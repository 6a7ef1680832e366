// The single-write road against the SQLite state store on a real file, with the
// repository, GitHub and policy sides in memory. The in-memory store of the other
// pipeline tests cannot show whether the two agree on statuses, expiry, the lookup
// by requested effect or the evidence as it comes back from the file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/github_failure.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "single_write_fixture.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace gw::app::single_write_store_test {
namespace {

using namespace std::chrono_literals;
using store::testing::RawDB;
using testfix::Gate;
using testfix::kBranch;
using testfix::kHead;
using testfix::kRepo;
using testfix::kSnapshot;
using testfix::WriteBody;

constexpr const char* kPRURL = "https://github.test/acme/widgets/pull/42";

class SingleWriteStore : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
  }

  // Closes the current store, if any, and opens a new one on the same file; the
  // store reads the same hand-moved clock as the service.
  void Open() {
    if (store_) (void)store_->Close();
    store_.reset();
    auto opened = store::NewSQLiteStore(db_path_, store::Options{[c = f_.clock] { return c.Now(); }});
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = std::move(*opened);
  }

  std::shared_ptr<IntentService> Service() const {
    return NewIntentService(f_.reader, f_.writer, f_.policy, store_, f_.admission, f_.Env());
  }
  core::EvidenceResult Submit(const WriteBody& body, std::string_view key) const {
    return Service()->SubmitIntentWithKey(Context::Background(), body.JSON(), key);
  }

  std::optional<core::IdempotencyRecord> Find(std::string_view key) const {
    auto rec = store_->FindExisting(Context::Background(), std::string(key));
    EXPECT_TRUE(rec) << rec.error().Message();
    return rec ? *rec : std::nullopt;
  }

  // One column of the row stored under key, read outside the store ("NULL" for NULL).
  std::string Column(std::string_view key, std::string_view name) {
    RawDB db(store_->Path());
    auto v = db.One(fmt::format("SELECT {} FROM idempotency_records WHERE idempotency_key = '{}'", name, key));
    return v ? *v : "NULL";
  }
  int64_t Rows() {
    RawDB db(store_->Path());
    return std::stoll(db.One("SELECT COUNT(*) FROM idempotency_records").value_or("-1"));
  }

  // Public so the table cases can arrange the ports.
 public:
  testfix::Fixture f_;  // the in-memory reader, writer, policy, admission and clock
  ::gw::testing::TempDir tmp_;
  std::string db_path_ = tmp_ / "nested/state.db";
  std::shared_ptr<store::Store> store_;
};

TEST_F(SingleWriteStore, AdmittedWriteIsStoredWithItsEvidenceAndTargetColumns) {
  WriteBody body;
  const core::StructuredIntent intent = testfix::Fixture::Parse(body);
  auto e = Submit(body, "req-1");
  ASSERT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
  EXPECT_EQ(e.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);

  auto rec = Find("req-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->key, "req-1");
  EXPECT_EQ(rec->request_id, "req-1");
  EXPECT_EQ(rec->intent_hash, testfix::Fixture::IntentHash(body));
  EXPECT_EQ(rec->requested_effect_hash, core::RequestedEffectHash(intent));
  EXPECT_EQ(rec->status.Text(), "admitted");
  EXPECT_EQ(rec->materialization_ref, kPRURL);
  EXPECT_EQ(rec->created_at, f_.clock.Now());
  EXPECT_EQ(rec->expires_at, f_.clock.Now() + 24h);
  // The evidence comes back from the file exactly as it was answered.
  EXPECT_EQ(rec->evidence, e);

  // The columns the activity feed and the lookups read.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"status", "admitted"},
      {"request_status", "admitted"},
      {"decision", "Admitted"},
      {"target_repo", kRepo},
      {"target_branch", kBranch},
      {"target_path", "docs/a.md"},
      {"operation", "write"},
      {"source_state", "absent"},
      {"read_blob_sha", "NULL"},
      {"payload_hash", core::PayloadHash(intent)},
      {"requested_effect_hash", core::RequestedEffectHash(intent)},
      {"base_sha", kSnapshot},
      {"head_sha", kHead},
      {"created_branch", "velmora/docs-a"},
      {"pull_request_number", "42"},
      {"pull_request_url", kPRURL},
      {"materialization_ref", kPRURL},
      {"warnings_json", "[]"},
      {"replay_status", "NULL"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(Column("req-1", name), value) << name;
}

TEST_F(SingleWriteStore, SameKeyAgainIsReplayedFromTheRecordWithoutASecondMaterialization) {
  WriteBody body;
  auto first = Submit(body, "req-1");
  ASSERT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  const std::string updated = Column("req-1", "updated_at_ms");
  f_.clock.Advance(5min);

  auto second = Submit(body, "req-1");
  EXPECT_EQ(second.decision, core::Decision::kReused);
  EXPECT_TRUE(second.reused_existing_pr);
  EXPECT_EQ(second.replay_status, "reused");
  EXPECT_EQ(second.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(second.next_action.Text(), "review_reused_pull_request");
  EXPECT_EQ(second.intent_id, first.intent_id);
  EXPECT_EQ(second.request_id, "req-1");
  EXPECT_EQ(second.pr_url, first.pr_url);
  EXPECT_EQ(second.head_sha, first.head_sha);
  EXPECT_EQ(second.integrity_hash, first.integrity_hash);
  EXPECT_EQ(second.requested_effect_hash, first.requested_effect_hash);

  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
  ASSERT_EQ(f_.writer->Verifications().size(), 2u);  // the stored pull request is checked again
  EXPECT_EQ(f_.writer->Verifications()[1].expected_head_commit, kHead);
  EXPECT_EQ(f_.writer->Published().size(), 2u);
  // A replay is never stored again: the row keeps its first write and expiry.
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Column("req-1", "updated_at_ms"), updated);
  EXPECT_EQ(Find("req-1")->evidence, first);
}

TEST_F(SingleWriteStore, StoredRefusalsAndFailuresAreReplayedAsTheyWereAnswered) {
  struct Case {
    const char* name;
    std::function<void(SingleWriteStore&, WriteBody&)> arrange;
    const char* status;           // the record's
    const char* answered_status;  // the first answer's request status, and the replay's
    bool reached_github;
    bool first_published;  // an unconfirmed pull request gets no check run
  };
  const std::vector<Case> cases = {
      {"path outside the policy", [](SingleWriteStore&, WriteBody& b) { b.file_path = "src/x.go"; }, "blocked",
       "blocked", false, true},
      {"policy file not loadable",
       [](SingleWriteStore& t, WriteBody&) { t.f_.policy->Fail(Error::New("no policy file")); }, "blocked", "blocked",
       false, true},
      {"drift", [](SingleWriteStore& t, WriteBody&) { t.f_.reader->SetHead(kRepo, kBranch, kHead); }, "conflict",
       "conflict", false, true},
      {"materialization refused before impact",
       [](SingleWriteStore& t, WriteBody&) {
         t.f_.writer->materialize_err = core::NewGitHubFailure(
             {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kCreateBlob, 403},
             Error::New("Resource not accessible by integration"));
       },
       "blocked", "materialization_error", true, true},
      {"pull request not confirmed",
       [](SingleWriteStore& t, WriteBody&) {
         t.f_.writer->verification = {.verified = false,
                                      .status = core::MaterializationStatusValue::FromText("verification_required"),
                                      .failure_stage = "verification_required",
                                      .reason = "pull request is gone"};
       },
       "blocked", "verification_required", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBody body;
    body.payload = "case " + std::to_string(n) + "\n";  // each case its own intent
    c.arrange(*this, body);
    const std::string key = "refused-" + std::to_string(n++);
    const size_t materialized = f_.writer->Materialized().size();
    const size_t published = f_.writer->Published().size();
    auto first = Submit(body, key);
    auto second = Submit(body, key);
    EXPECT_NE(first.decision, core::Decision::kAdmitted);
    EXPECT_EQ(first.request_status.Text(), c.answered_status);
    EXPECT_EQ(Find(key)->status.Text(), c.status);
    EXPECT_EQ(f_.writer->Materialized().size(), materialized + (c.reached_github ? 1 : 0));
    // Replayed without acting again, and always published.
    EXPECT_EQ(f_.writer->Published().size(), published + (c.first_published ? 2 : 1));
    // Decision, stage, reason, request status, next action, flags and
    // pull-request fields all come back from the file as first answered.
    EXPECT_EQ(second.request_status.Text(), c.answered_status);
    EXPECT_EQ(second, first);

    f_.reader->SetHead(kRepo, kBranch, kSnapshot);
    f_.policy->Fail(Error());
    f_.writer->materialize_err = Error();
    f_.writer->verification = {.verified = true};
  }
}

// A reuse under another key asks that the pull request's head still hold the
// change, and a closed or changed pull request is answered with a way on, not
// stored; a replay under the first key is not asked about the contents.
TEST_F(SingleWriteStore, SameEffectWhosePullRequestNoLongerHoldsItIsNotReused) {
  WriteBody body;
  auto first = Submit(body, "key-a");
  ASSERT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  const auto replay_asked = f_.writer->Verifications();
  ASSERT_FALSE(replay_asked.empty());
  EXPECT_TRUE(replay_asked.back().expected_changes.empty()) << "the admission's own check reads no contents";

  struct Case {
    std::string name;
    core::MaterializationVerificationResult found;
    core::NextAction action;
    std::string reason_start;
  };
  core::MaterializationVerificationResult closed{.status = core::MaterializationStatus::kBranchIntegrityMismatch,
                                                 .pull_request_exists = true,
                                                 .pull_request_number = first.pull_request_number};
  core::MaterializationVerificationResult changed{.status = core::MaterializationStatus::kBranchIntegrityMismatch,
                                                  .observed_branch_head = first.head_sha,
                                                  .pull_request_exists = true,
                                                  .pull_request_number = first.pull_request_number,
                                                  .pull_request_open = true,
                                                  .changed_paths = {"docs/a.md"}};
  const Case cases[] = {
      {"closed", closed, core::NextAction::kReopenPullRequest,
       fmt::format("pull request #{} opened for this change is closed", first.pull_request_number)},
      {"changed", changed, core::NextAction::kReReadParentPR,
       fmt::format("pull request #{} has changed since it was opened for this change", first.pull_request_number)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.writer->verification = c.found;
    const std::string key = "key-" + c.name;
    auto again = Submit(body, key);
    EXPECT_EQ(again.decision, core::Decision::kConflict);
    EXPECT_EQ(again.reject_stage, core::RejectStage::kBranchIntegrityMismatch);
    EXPECT_EQ(again.next_action, c.action);
    EXPECT_FALSE(again.reused_existing_pr);
    EXPECT_EQ(again.pull_request_number, first.pull_request_number);
    EXPECT_EQ(again.reason.rfind(c.reason_start, 0), 0u) << again.reason;
    EXPECT_FALSE(Find(key)) << "not stored";
    const auto asked = f_.writer->Verifications().back();
    ASSERT_EQ(asked.expected_changes.size(), 1u);
    EXPECT_EQ(asked.expected_changes[0].file_path, "docs/a.md");
    EXPECT_EQ(asked.expected_changes[0].payload, "hello\n");
  }
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);

  f_.writer->verification = {.verified = true};
  auto replay = Submit(body, "key-a");
  EXPECT_EQ(replay.decision, core::Decision::kReused);
  EXPECT_TRUE(f_.writer->Verifications().back().expected_changes.empty());
}

TEST_F(SingleWriteStore, SameEffectUnderAnotherKeyIsReusedAndStoredUnderTheNewKey) {
  WriteBody body;
  auto first = Submit(body, "key-a");
  ASSERT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;

  auto second = Submit(body, "key-b");
  EXPECT_EQ(second.decision, core::Decision::kReused);
  EXPECT_EQ(second.request_status, core::RequestStatus::kReused);
  EXPECT_EQ(second.replay_status, "reused");
  EXPECT_TRUE(second.reused_existing_pr);
  EXPECT_EQ(second.next_action.Text(), "review_reused_pull_request");
  EXPECT_EQ(second.intent_id, "key-b");  // the new submission's identity
  EXPECT_EQ(second.request_id, "key-b");
  EXPECT_EQ(second.pr_url, first.pr_url);
  EXPECT_EQ(second.head_sha, first.head_sha);
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
  EXPECT_EQ(f_.writer->Verifications().size(), 2u);

  auto rec = Find("key-b");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status.Text(), "reused");
  EXPECT_EQ(rec->request_id, "key-b");
  EXPECT_EQ(rec->materialization_ref, kPRURL);
  EXPECT_EQ(rec->evidence, second);
  EXPECT_EQ(Column("key-b", "target_path"), "docs/a.md");

  // Replayed under the new key it stays a reuse; a third key, and a submission
  // without a key, reuse the admitted record, never the reused one.
  auto again = Submit(body, "key-b");
  EXPECT_EQ(again.decision, core::Decision::kReused);
  EXPECT_EQ(again.request_status, core::RequestStatus::kReused);
  EXPECT_EQ(again.intent_id, "key-b");
  auto third = Submit(body, "");
  EXPECT_EQ(third.decision, core::Decision::kReused);
  EXPECT_EQ(third.request_status, core::RequestStatus::kReused);
  EXPECT_EQ(third.request_id, "key-a");  // none sent: the earlier caller's key
  EXPECT_EQ(third.intent_id, testfix::Fixture::IntentHash(body).substr(0, 32));
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
  EXPECT_EQ(Rows(), 3);
}

TEST_F(SingleWriteStore, RefusedRecordOfTheSameEffectIsNotReused) {
  WriteBody body;
  f_.reader->SetHead(kRepo, kBranch, kHead);  // drifted: stored as a conflict
  ASSERT_EQ(Submit(body, "key-a").decision, core::Decision::kConflict);
  f_.reader->SetHead(kRepo, kBranch, kSnapshot);
  auto e = Submit(body, "key-b");
  EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
}

TEST_F(SingleWriteStore, ExpiredRecordIsReplacedInPlace) {
  f_.env_vars["CORVANE_IDEMPOTENCY_TTL_HOURS"] = "1";
  WriteBody body;
  auto first = Submit(body, "req-1");
  ASSERT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  const std::string id = Column("req-1", "id");
  const int64_t stored_at = f_.clock.ms->load();
  EXPECT_EQ(Column("req-1", "expires_at_ms"), std::to_string(stored_at + 3'600'000));

  // Just inside the lifetime the record still answers.
  f_.clock.Advance(1h - 1ms);
  EXPECT_EQ(Submit(body, "req-1").decision, core::Decision::kReused);
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);

  // At the hour it has expired: neither the key nor the effect finds it, the whole
  // road runs again, and the new record takes the old row.
  f_.clock.Advance(1ms);
  EXPECT_FALSE(Find("req-1"));
  auto retried = Submit(body, "req-1");
  EXPECT_EQ(retried.decision, core::Decision::kAdmitted) << retried.reason;
  EXPECT_EQ(retried.replay_status, "");
  EXPECT_EQ(f_.writer->Materialized().size(), 2u);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Column("req-1", "id"), id);
  EXPECT_EQ(Column("req-1", "created_at_ms"), std::to_string(f_.clock.ms->load()));
  EXPECT_EQ(Column("req-1", "expires_at_ms"), std::to_string(f_.clock.ms->load() + 3'600'000));
  auto rec = Find("req-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->evidence, retried);
}

TEST_F(SingleWriteStore, RecordsSurviveClosingAndReopeningTheStore) {
  WriteBody body;
  auto first = Submit(body, "req-1");
  ASSERT_EQ(first.decision, core::Decision::kAdmitted) << first.reason;
  WriteBody outside;
  outside.file_path = "src/x.go";
  auto refused = Submit(outside, "req-2");
  ASSERT_EQ(refused.decision, core::Decision::kBlocked);

  Open();  // a new store on the same file, as after a restart

  auto replay = Submit(body, "req-1");
  EXPECT_EQ(replay.decision, core::Decision::kReused);
  EXPECT_EQ(replay.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(replay.intent_id, first.intent_id);
  EXPECT_EQ(replay.pr_url, first.pr_url);
  EXPECT_EQ(Submit(outside, "req-2"), refused);
  auto reused = Submit(body, "req-3");
  EXPECT_EQ(reused.decision, core::Decision::kReused);
  EXPECT_EQ(reused.request_status, core::RequestStatus::kReused);
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
}

TEST_F(SingleWriteStore, OpenPullRequestsOfTheSameBaseWarnAndTheWarningsSurviveReplay) {
  ASSERT_EQ(Submit(WriteBody{}, "key-a").decision, core::Decision::kAdmitted);

  WriteBody sibling;
  sibling.file_path = "docs/b.md";
  auto warned = Submit(sibling, "key-b");
  EXPECT_EQ(warned.decision, core::Decision::kAdmitted) << warned.reason;
  EXPECT_EQ(warned.request_status, core::RequestStatus::kAdmittedWithWarning);
  ASSERT_EQ(warned.warning_details.size(), 1u);
  EXPECT_EQ(warned.warning_details[0].code, "pending_base_sibling_pr");

  WriteBody same_path;
  same_path.payload = "other text\n";
  auto both = Submit(same_path, "key-c");
  ASSERT_EQ(both.warning_details.size(), 2u);
  EXPECT_EQ(both.warning_details[0].code, "pending_base_sibling_pr");
  EXPECT_EQ(both.warning_details[1].code, "pending_same_path_pr");
  EXPECT_EQ(Column("key-c", "request_status"), "admitted_with_warning");

  auto replay = Submit(sibling, "key-b");
  EXPECT_EQ(replay.decision, core::Decision::kReused);
  EXPECT_EQ(replay.warnings, warned.warnings);
  EXPECT_EQ(replay.warning_details, warned.warning_details);
}

// A record that cannot be written once GitHub holds the pull request is the
// operator's (the effect exists and no record says so); before any effect, a store
// that cannot be read is a conflict at the record.
TEST_F(SingleWriteStore, StoreFailuresAfterImpactAndBefore) {
  WriteBody body;
  {
    // The row cannot be written, after GitHub already has the change.
    RawDB db(store_->Path());
    db.Exec(
        "CREATE TRIGGER refuse_records BEFORE INSERT ON idempotency_records "
        "BEGIN SELECT RAISE(ABORT, 'records are read-only'); END");
  }
  auto e = Submit(body, "req-1");
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kPersistenceAfterImpact);
  EXPECT_TRUE(
      e.reason.starts_with("write materialization reached the repository but its record could not be stored "
                           "after repository impact: upsert idempotency record: "))
      << e.reason;
  EXPECT_NE(e.reason.find("records are read-only"), std::string::npos) << e.reason;
  EXPECT_EQ(e.request_status, core::RequestStatus::kPersistenceAfterImpact);
  EXPECT_EQ(e.next_action.Text(), "stop_and_surface_to_operator");
  EXPECT_EQ(e.pr_url, kPRURL);  // the caller still learns where the change is
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
  ASSERT_EQ(f_.writer->Published().size(), 1u);
  EXPECT_EQ(f_.writer->Published()[0].decision, core::Decision::kError);
  EXPECT_EQ(Rows(), 0);

  // A closed store fails the first lookup, before anything reaches GitHub.
  (void)store_->Close();
  auto closed = Submit(body, "req-2");
  EXPECT_EQ(closed.decision, core::Decision::kConflict);
  EXPECT_EQ(closed.reject_stage, core::RejectStage::kIdempotency);
  EXPECT_TRUE(closed.reason.starts_with("failed to check idempotency: query idempotency record: ")) << closed.reason;
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
}

TEST_F(SingleWriteStore, ConcurrentSubmissionsUnderOneKeyMaterializeOnce) {
  Gate gate;
  f_.writer->on_materialize = [&](const core::AdmittedChange&) { gate.Enter(); };
  auto svc = Service();
  const std::string body = WriteBody{}.JSON();
  auto run = [&] { return svc->SubmitIntentWithKey(Context::Background(), body, "same-key"); };

  auto first = std::async(std::launch::async, run);
  ASSERT_TRUE(gate.WaitEntered(1, 10s));
  auto second = std::async(std::launch::async, run);
  EXPECT_FALSE(gate.WaitEntered(2, 200ms));  // the second waits for the first's record
  gate.Release();

  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.decision, core::Decision::kAdmitted) << a.reason;
  EXPECT_EQ(b.decision, core::Decision::kReused) << b.reason;
  EXPECT_EQ(b.intent_id, a.intent_id);
  EXPECT_EQ(f_.writer->Materialized().size(), 1u);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Find("same-key")->evidence, a);
}

TEST_F(SingleWriteStore, ManyConcurrentSubmissionsOfOneChangeMaterializeOnce) {
  // Two keys, one effect, eight threads: reads on the read pool race the single
  // writer. No lookup or upsert may fail (a busy database would surface here as an
  // idempotency conflict), and each key still acts on GitHub at most once.
  auto svc = Service();
  const std::string body = WriteBody{}.JSON();
  constexpr int kThreads = 8;
  std::vector<std::future<core::EvidenceResult>> runs;
  for (int i = 0; i < kThreads; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return svc->SubmitIntentWithKey(Context::Background(), body, "k" + std::to_string(i % 2));
    }));
  }
  int admitted = 0;
  for (auto& r : runs) {
    auto e = r.get();
    EXPECT_TRUE(e.decision == core::Decision::kAdmitted || e.decision == core::Decision::kReused)
        << e.decision << ": " << e.reason;
    admitted += e.decision == core::Decision::kAdmitted;
  }
  // Each key materializes at most once; both keys may race past the effect lookup.
  EXPECT_GE(admitted, 1);
  EXPECT_LE(admitted, 2);
  EXPECT_EQ(f_.writer->Materialized().size(), static_cast<size_t>(admitted));
  EXPECT_EQ(Rows(), 2);
}

}  // namespace
}  // namespace gw::app::single_write_store_test

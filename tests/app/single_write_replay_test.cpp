/*
 * Submits single-file write intents to the intent service and checks how an earlier result shapes
 * the next answer. The replay cases send a key that already has a record, the reuse cases send the
 * same effect under another key or none, and the expiry cases move the fixture's clock or change
 * the lifetime setting. Within a test the submissions share one fixture, whose writer and store
 * keep what earlier steps did, so failures must be arranged between the right submissions. Counts
 * of materializations, verifications, publications and record calls then show which path an answer
 * took. The last test calls StoreResult directly, without the service.
 */
#include <gtest/gtest.h>

#include "app/internal/single_write.hpp"
#include "core/outcome_enums.hpp"
#include "core/record_status.hpp"
#include "single_write_fixture.hpp"

namespace gw::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testfix::Fixture;
using testfix::kBranch;
using testfix::kSnapshot;
using testfix::WriteBody;

core::EvidenceResult SubmitKey(const Fixture& f, const WriteBody& body, std::string_view key) {
  return f.Submit(body, key);
}

TEST(Replay, SameKeyTwiceMaterializesOnceAndReusesAfterVerifying) {
  Fixture f;
  auto svc = f.Service();
  auto first = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "req-1");
  auto second = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "req-1");
  ASSERT_EQ(first.decision, core::Decision::kAdmitted);

  EXPECT_EQ(second.decision, core::Decision::kReused);
  EXPECT_TRUE(second.reused_existing_pr);
  EXPECT_EQ(second.replay_status, "reused");
  // Only the decision turns to reused here; the request status is still the one the first answer
  // was stored with. A reuse under a new key differs, since it gets the reused status and a record
  // of its own.
  EXPECT_EQ(second.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(second.next_action.Text(), "review_reused_pull_request");
  EXPECT_EQ(second.intent_id, first.intent_id);
  EXPECT_EQ(second.pr_url, first.pr_url);
  EXPECT_EQ(second.head_sha, first.head_sha);
  EXPECT_EQ(second.integrity_hash, first.integrity_hash);

  EXPECT_EQ(f.writer->Materialized().size(), 1u);
  EXPECT_EQ(f.writer->Verifications().size(), 2u);  // once after making it, once before replaying it
  EXPECT_EQ(f.writer->Verifications()[1].expected_head_commit, first.head_sha);
  EXPECT_EQ(f.store->RecordCalls(), 1);  // a replay is never stored again
  ASSERT_EQ(f.writer->Published().size(), 2u);
  // The published evidence must equal the returned one in full, so the caller and the published
  // result cannot disagree about a replay.
  EXPECT_EQ(f.writer->Published()[1], second);
  // An activity is expected only where an answer is neither stored nor published, as in the failed
  // verification cases further down.
  EXPECT_TRUE(f.store->Activities().empty());
}

// A refusal has no pull request behind it, so its replay skips verification and copies the stored
// decision, stage and reason. Publishing still happens for both submissions, while the record is
// written once.
TEST(Replay, StoredRefusalIsAnsweredAsStoredAndPublishedAgain) {
  Fixture f;
  WriteBody outside;
  outside.file_path = "src/x.go";
  auto first = SubmitKey(f, outside, "req-2");
  auto second = SubmitKey(f, outside, "req-2");
  EXPECT_EQ(first.decision, core::Decision::kBlocked);
  EXPECT_EQ(second.decision, core::Decision::kBlocked);
  EXPECT_EQ(second.reject_stage, first.reject_stage);
  EXPECT_EQ(second.reason, first.reason);
  EXPECT_EQ(second.request_status, core::RequestStatus::kBlocked);
  EXPECT_FALSE(second.reused_existing_pr);
  EXPECT_EQ(f.writer->Published().size(), 2u);
  EXPECT_TRUE(f.writer->Verifications().empty());
  EXPECT_EQ(f.store->RecordCalls(), 1);
}

TEST(Replay, SameKeyOtherIntentIsAConflict) {
  Fixture f;
  SubmitKey(f, WriteBody{}, "req-3");
  // auto makes a copy of the record, so the later comparison would notice if the conflicting
  // submission changed the stored one.
  const auto before = f.store->Record("req-3");
  WriteBody other;
  // The payload is part of the intent hash, so this change alone makes the stored hash and the
  // submitted one differ under the same key.
  other.payload = "something else\n";
  auto e = SubmitKey(f, other, "req-3");
  EXPECT_EQ(e.decision, core::Decision::kConflict);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kIdempotency);
  EXPECT_EQ(e.reason, "idempotency key maps to a different intent");
  EXPECT_EQ(e.pr_url, "");  // nothing of the record is used
  EXPECT_EQ(f.store->Record("req-3"), before);
  EXPECT_EQ(f.writer->Materialized().size(), 1u);
  // One publication is the first admission and the other is the conflict, which is published
  // although it is not stored.
  EXPECT_EQ(f.writer->Published().size(), 2u);
}

// Builds a record that can pass the replay checks: its intent hash matches the body, and its
// evidence carries the branch, head, pull request number and hashes that verification needs. The
// request id, target branch and base are left unset, so tests can see replay fill them in. Callers
// break single fields afterwards and must then Put the record themselves.
core::IdempotencyRecord StoredRecord(const Fixture&, const WriteBody& body, std::string key, std::string status) {
  core::IdempotencyRecord rec;
  rec.key = std::move(key);
  rec.intent_hash = Fixture::IntentHash(body);
  rec.status = core::IdempotencyStatusValue::FromText(status);
  rec.evidence.intent_id = "stored-intent-id";
  rec.evidence.decision = core::Decision::kAdmitted;
  rec.evidence.created_branch = "velmora/docs-a";
  rec.evidence.head_sha = testfix::kHead;
  rec.evidence.pull_request_number = 42;
  rec.evidence.pr_url = "https://github.test/acme/widgets/pull/42";
  rec.evidence.integrity_hash = std::string(64, 'b');
  rec.evidence.requested_effect_hash = core::RequestedEffectHash(Fixture::Parse(body));
  return rec;
}

// Shows how the stored status picks the answer. Admitted and reused records are verified and
// answered as Reused. Blocked and conflict records keep their stored decision, and take one from
// the status if none is stored: "blocked" with "Error" answers Error, "blocked" with an empty
// decision answers Blocked. An unknown status is a conflict at the idempotency stage, even with an
// admitted decision beside it.
TEST(Replay, StoredRecordsByStatus) {
  struct Case {
    std::string name, status, stored_decision;
    std::string decision, stage, reason;
    bool reused;
  } cases[] = {
      {"admitted", "admitted", "Admitted", "Reused", "", "", true},
      {"reused", "reused", "Reused", "Reused", "", "", true},
      {"blocked without decision", "blocked", "", "Blocked", "", "", false},
      {"blocked with error", "blocked", "Error", "Error", "", "", false},
      {"conflict without decision", "conflict", "", "Conflict", "", "", false},
      {"unknown status", "pending", "Admitted", "Conflict", "idempotency",
       "stored idempotency record has unknown status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the counts below absolute, because nothing from the
    // previous case is left in the writer or the store.
    Fixture f;
    WriteBody body;
    auto rec = StoredRecord(f, body, "req-4", c.status);
    // Replaces the admitted decision set by StoredRecord; empty text stands for a record without a
    // decision.
    rec.evidence.decision = core::DecisionValue::FromText(c.stored_decision);
    f.store->Put(rec);
    auto e = SubmitKey(f, body, "req-4");
    EXPECT_EQ(e.decision.Text(), c.decision);
    EXPECT_EQ(e.reject_stage.Text(), c.stage);
    EXPECT_EQ(e.reason, c.reason);
    // The stored status is passed through even when it is unknown, so the "pending" case reports
    // "pending" next to its Conflict decision.
    EXPECT_EQ(e.request_status.Text(), c.status);
    EXPECT_EQ(e.reused_existing_pr, c.reused);
    EXPECT_EQ(e.replay_status, c.reused ? "reused" : "");
    EXPECT_EQ(e.intent_id, "stored-intent-id");
    EXPECT_EQ(e.request_id, "req-4");  // the current one, the stored one being empty
    EXPECT_EQ(e.target_branch, kBranch);
    EXPECT_EQ(e.base_sha, kSnapshot);
    EXPECT_EQ(f.writer->Published().size(), 1u);
    // Only an answer that points to an existing pull request needs a fresh check; refusals and the
    // unknown status never ask the writer.
    EXPECT_EQ(f.writer->Verifications().size(), c.reused ? 1u : 0u);
    EXPECT_TRUE(f.writer->Materialized().empty());
    // Put does not count as a record call, so zero means that the service itself wrote nothing
    // during the replay.
    EXPECT_EQ(f.store->RecordCalls(), 0);
  }
}

// With a blank intent hash there is nothing to compare, so the conflict check is skipped and a
// different payload under the key still gets the stored result.
TEST(Replay, RecordWithoutIntentHashFitsAnyIntent) {
  Fixture f;
  WriteBody body;
  auto rec = StoredRecord(f, body, "req-5", "admitted");
  // Blanks rather than an empty string, so the test also covers trimming before the hash is judged
  // missing.
  rec.intent_hash = "  ";
  f.store->Put(rec);
  WriteBody other;
  other.payload = "different\n";
  EXPECT_EQ(SubmitKey(f, other, "req-5").decision, core::Decision::kReused);
}

// A record may only be reused after its metadata is complete and the writer confirms the pull
// request. If either step fails, the answer goes to a person, the stored record stays unwritten,
// and a single activity is the trace that remains.
TEST(Replay, ReusedRecordThatNoLongerVerifiesIsNeitherStoredNorPublished) {
  // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  struct Case {
    std::string name;
    // Gets both the record and the fixture, because a case either damages the stored metadata or
    // makes the writer's verification fail.
    std::function<void(core::IdempotencyRecord&, Fixture&)> change;
    std::string decision, stage, reason;
  } cases[] = {
      {"missing head", [](core::IdempotencyRecord& r, Fixture&) { r.evidence.head_sha = " "; }, "Error",
       "verification_required", "stored single-file reuse record is missing verification metadata: head_sha"},
      {"missing everything",
       [](core::IdempotencyRecord& r, Fixture&) {
         // Fields not named here fall back to their defaults, so one case shows that all missing
         // metadata is listed together, in a fixed order, and not just the first gap.
         r.evidence = core::EvidenceResult{.intent_id = "x", .decision = core::Decision::kAdmitted};
         r.requested_effect_hash.clear();
       },
       "Error", "verification_required",
       // the requested effect comes from the current submission
       "stored single-file reuse record is missing verification metadata: created_branch, head_sha, "
       "pull_request_number, artifact_binding_hash"},
      {"pull request gone",
       [](core::IdempotencyRecord&, Fixture& f) {
         f.writer->verification = {.verified = false,
                                   .status = core::MaterializationStatusValue::FromText("evidence_missing"),
                                   .reason = "pull request closed"};
       },
       "Error", "evidence_missing", "pull request closed"},
      {"branch moved",
       [](core::IdempotencyRecord&, Fixture& f) {
         // No reason is given, so the general text is expected in the answer. The status also
         // decides the outcome: a branch mismatch is a Conflict, while missing evidence is an
         // Error.
         f.writer->verification = {.verified = false,
                                   .status = core::MaterializationStatusValue::FromText("branch_integrity_mismatch")};
       },
       "Conflict", "branch_integrity_mismatch",
       "post-materialization verification did not prove required GitHub invariants"},
  };
#pragma GCC diagnostic pop
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteBody body;
    auto rec = StoredRecord(f, body, "req-6", "admitted");
    // Must run before Put, or edits to the record would not be part of what is stored.
    c.change(rec, f);
    f.store->Put(rec);
    auto e = SubmitKey(f, body, "req-6");
    EXPECT_EQ(e.decision.Text(), c.decision);
    EXPECT_EQ(e.reject_stage.Text(), c.stage);
    EXPECT_EQ(e.reason, c.reason);
    // The verification status serves as both the reject stage and the request status, hence the
    // same expected value for the two.
    EXPECT_EQ(e.request_status.Text(), c.stage);
    EXPECT_FALSE(e.reused_existing_pr);
    EXPECT_EQ(e.replay_status, "");
    EXPECT_EQ(e.next_action.Text(), "stop_and_surface_to_operator");
    EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(true));
    EXPECT_TRUE(f.writer->Published().empty());
    EXPECT_EQ(f.store->RecordCalls(), 0);
    auto acts = f.store->Activities();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].operation, "write");
    EXPECT_EQ(acts[0].decision, c.decision);
    EXPECT_EQ(acts[0].request_status, c.stage);
  }
}

TEST(Reuse, SameEffectUnderAnotherKeyIsReusedAndStored) {
  Fixture f;
  auto svc = f.Service();
  auto first = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k1");
  f.clock.Advance(minutes(1));
  WriteBody reworded;  // another intent hash, same requested effect
  reworded.agent_message = "second try";
  auto second = svc->SubmitIntentWithKey(Context::Background(), reworded.JSON(), "k2");

  EXPECT_EQ(second.decision, core::Decision::kReused);
  EXPECT_EQ(second.request_status, core::RequestStatus::kReused);
  EXPECT_EQ(second.replay_status, "reused");
  EXPECT_TRUE(second.reused_existing_pr);
  EXPECT_EQ(second.next_action.Text(), "review_reused_pull_request");
  // The identity comes from the new submission's key, while the pull request fields come from the
  // first result.
  EXPECT_EQ(second.intent_id, "k2");
  EXPECT_EQ(second.request_id, "k2");
  EXPECT_EQ(second.pr_url, first.pr_url);
  EXPECT_EQ(second.pull_request_number, first.pull_request_number);
  EXPECT_EQ(f.writer->Materialized().size(), 1u);

  auto rec = f.store->Record("k2");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status.Text(), "reused");
  EXPECT_EQ(rec->request_id, "k2");
  EXPECT_EQ(rec->intent_hash, Fixture::IntentHash(reworded));
  // Both records refer to the same materialization, so the reuse record leads to the original pull
  // request.
  EXPECT_EQ(rec->materialization_ref, f.store->Record("k1")->materialization_ref);
  EXPECT_EQ(rec->evidence, second);
  EXPECT_EQ(f.writer->Published().size(), 2u);
  EXPECT_EQ(f.writer->Published()[1], second);

  // A later replay under the new key answers from the reuse record.
  auto third = svc->SubmitIntentWithKey(Context::Background(), reworded.JSON(), "k2");
  EXPECT_EQ(third.decision, core::Decision::kReused);
  EXPECT_EQ(third.request_status, core::RequestStatus::kReused);
  EXPECT_EQ(third.intent_id, "k2");
  EXPECT_EQ(f.writer->Materialized().size(), 1u);
}

TEST(Reuse, WithoutKeyTakesTheEarlierRequestID) {
  Fixture f;
  auto svc = f.Service();
  svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k1");
  WriteBody reworded;
  reworded.agent_message = "again";
  auto e = svc->SubmitIntentWithKey(Context::Background(), reworded.JSON(), "");
  EXPECT_EQ(e.decision, core::Decision::kReused);
  // Without a key the intent id is the first 32 characters of the intent hash, while the record is
  // stored under the whole hash.
  EXPECT_EQ(e.intent_id, Fixture::IntentHash(reworded).substr(0, 32));
  // The evidence borrows the earlier caller's request id because none was sent, but the record's
  // own request id stays empty.
  EXPECT_EQ(e.request_id, "k1");
  auto rec = f.store->Record(Fixture::IntentHash(reworded));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->request_id, "");  // the key was derived
}

TEST(Reuse, EarlierPullRequestThatNoLongerVerifiesIsNotReused) {
  Fixture f;
  auto svc = f.Service();
  svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k1");
  // Set only after the first submission, whose own verification has to succeed for a reusable
  // record to exist.
  f.writer->verify_err = Error::New("pull request was closed");
  auto e = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k2");
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kVerificationRequired);
  EXPECT_EQ(e.reason, "pull request was closed");
  EXPECT_EQ(e.intent_id, "k2");
  EXPECT_FALSE(e.reused_existing_pr);
  EXPECT_EQ(e.replay_status, "");
  EXPECT_FALSE(f.store->Record("k2"));
  EXPECT_EQ(f.writer->Published().size(), 1u);
  EXPECT_EQ(f.store->Activities().size(), 1u);
  // A failed check ends the submission; it does not fall through to opening a second pull request
  // for the same effect.
  EXPECT_EQ(f.writer->Materialized().size(), 1u);
}

TEST(Reuse, RefusalsAndReuseRecordsAreNotReused) {
  Fixture f;
  auto svc = f.Service();
  // The first submission does materialize, but its pull request is not confirmed, so its record is
  // a refusal and the effect lookup must pass over it.
  f.writer->verification = {.verified = false};  // stored as "blocked"
  svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k1");
  // Without this reset the second submission would fail its own verification and could not be
  // admitted.
  f.writer->verification = {.verified = true};
  auto e = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k2");
  EXPECT_EQ(e.decision, core::Decision::kAdmitted);
  EXPECT_EQ(f.writer->Materialized().size(), 2u);
}

TEST(Expiry, RecordLivesForTheConfiguredLifetime) {
  Fixture f;
  f.env_vars["CORVANE_IDEMPOTENCY_TTL_HOURS"] = "1";
  auto svc = f.Service();
  auto first = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "req-ttl");
  auto rec = f.store->Record("req-ttl");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->expires_at - rec->created_at, hours(1));

  f.clock.Advance(minutes(59));
  auto replay = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "req-ttl");
  EXPECT_EQ(replay.decision, core::Decision::kReused);
  EXPECT_EQ(f.store->Record("req-ttl")->expires_at, rec->expires_at);  // a replay keeps the first expiry

  // 59 + 1 minutes makes the age exactly the one-hour lifetime. The record has already expired at
  // that instant, so the write is materialized again.
  f.clock.Advance(minutes(1));
  auto again = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "req-ttl");
  EXPECT_EQ(again.decision, core::Decision::kAdmitted);
  EXPECT_EQ(f.writer->Materialized().size(), 2u);
  // The new lifetime counts from the second admission, so the expiry lies two hours after the
  // first one was stored.
  EXPECT_EQ(f.store->Record("req-ttl")->expires_at, f.clock.Now() + hours(1));
}

TEST(Expiry, AHugeLifetimeKeepsTheRecordInsteadOfWrapping) {
  Fixture f;
  // 2,500,000 hours are 9.0e18 nanoseconds, just under the signed 64-bit limit of about 9.22e18.
  // The lifetime fits by itself, but adding it to a present-day Unix time of about 1.7e18 would
  // not.
  f.env_vars["CORVANE_IDEMPOTENCY_TTL_HOURS"] = "2500000";  // passes the hours guard
  auto svc = f.Service();
  EXPECT_EQ(svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "big").decision,
            core::Decision::kAdmitted);
  auto rec = f.store->Record("big");
  ASSERT_TRUE(rec);
  // A wrapped sum would put the expiry before the creation time, and the second submission would
  // then materialize again instead of being reused.
  EXPECT_GT(rec->expires_at, rec->created_at);
  EXPECT_EQ(svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "big").decision,
            core::Decision::kReused);
  EXPECT_EQ(f.writer->Materialized().size(), 1u);
}

TEST(Expiry, TheLifetimeIsReadForEveryRecord) {
  Fixture f;
  // Shared with the getenv callback, so the value can change after the service is built. It starts
  // without a value, which means the setting is absent.
  auto setting = std::make_shared<std::optional<std::string>>();
  ServiceEnvironment env = f.Env();
  env.getenv = [setting](std::string_view name) -> std::optional<std::string> {
    if (name == "CORVANE_IDEMPOTENCY_TTL_HOURS") return *setting;
    return std::nullopt;
  };
  auto svc = NewIntentService(f.reader, f.writer, f.policy, f.store, f.admission, env);
  svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "a");
  *setting = " 48 ";
  WriteBody outside;
  outside.file_path = "src/x.go";
  svc->SubmitIntentWithKey(Context::Background(), outside.JSON(), "b");
  // The first record was stored while the setting was absent and gets the default of 24 hours. The
  // second, a refusal, gets 48 from the same service, with the blanks around the number ignored.
  EXPECT_EQ(f.store->Record("a")->expires_at - f.store->Record("a")->created_at, hours(24));
  EXPECT_EQ(f.store->Record("b")->expires_at - f.store->Record("b")->created_at, hours(48));
}

TEST(StoreResult, FillsTheRecordFromTheBundle) {
  Fixture f;
  WriteBody body;
  auto intent = Fixture::Parse(body);
  core::EvidenceResult evidence;
  evidence.decision = core::Decision::kBlocked;
  StoredResultBundle bundle{"ih", "effect", intent, evidence, core::IdempotencyStatus::kBlocked, ""};
  const core::UTCTime now = f.clock.Now();
  // The key and the request id are separate arguments; the blanks around the request id are
  // trimmed before it is stored.
  auto stored = StoreResult(Context::Background(), *f.store, "key-1", "  key-1  ", bundle, now, hours(2));
  // The evidence went in without a request status or effect hash. StoreResult fills both from the
  // bundle, and returns the same evidence that it stores.
  EXPECT_EQ(stored.request_status, core::RequestStatus::kBlocked);
  EXPECT_EQ(stored.requested_effect_hash, "effect");
  auto rec = f.store->Record("key-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->request_id, "key-1");
  EXPECT_EQ(rec->intent_hash, "ih");
  EXPECT_EQ(rec->requested_effect_hash, "effect");
  EXPECT_EQ(rec->status.Text(), "blocked");
  EXPECT_EQ(rec->evidence, stored);
  EXPECT_EQ(rec->created_at, now);
  EXPECT_EQ(rec->expires_at, now + hours(2));

  // The plain port is used when the store takes no intent.
  testing::MemoryIdempotencyStore plain;
  auto log = std::make_shared<testing::CallLog>();
  plain.log = log;
  StoreResult(Context::Background(), plain, "key-2", "", bundle, now, hours(2));
  // Comparing the whole log also proves that there was one call only, with no lookup before the
  // write.
  EXPECT_EQ(log->Calls(), std::vector<std::string>{"RecordExecution"});
}

}  // namespace
}  // namespace gw::app

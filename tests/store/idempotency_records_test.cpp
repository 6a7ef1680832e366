/*
 * Checks how the store keeps the outcome of a request under its idempotency key and finds it again
 * by that key, by the hash of the requested effect, or by the base it shares with other pull
 * requests. Records go in through RecordExecution, or through RecordExecutionDetailed, which also
 * takes the intent and fills the target columns from it. The finders skip expired rows by the
 * fixture's clock, while LookupRecordID does not. Row reads columns directly, to tell NULL from
 * empty text. Many tests add rows step by step, so the order of their writes is part of what they
 * check.
 */
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "support/builders.hpp"

namespace gw::store {
namespace {

using testing::Millis;
using testing::RawDB;
using testing::StoreTest;

// SHA-256 of "octo/repo", "main", "docs/a.md", "write" and SHA-256("hello") joined by NUL bytes.
constexpr const char* kEffectHash = "e4f12fd4ccd8430d62591e411d95c88d5e6a01aeb425793dcfcf409cf7254747";
// What payload_hash must hold for the intent below; it is also the last part that goes into the
// effect hash above.
constexpr const char* kHelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// The snapshot is all 'a' and the blob hash all 'b', so a test can tell which of the two ended up
// in a column.
core::StructuredIntent WriteIntent() {
  return gw::testing::WriteIntent(
      {.repo = "octo/repo", .snapshot = std::string(40, 'a'), .read_blob_sha = std::string(40, 'b')});
}

// Leaves the times, the materialization reference, the effect hash, the base and the request
// status unset, so that the store has to fill them from the clock, the evidence, the intent or the
// status.
core::IdempotencyRecord AdmittedRecord(std::string key) {
  core::IdempotencyRecord r;
  r.key = std::move(key);
  r.request_id = "req-1";
  r.intent_hash = std::string(64, 'c');
  r.status = core::IdempotencyStatus::kAdmitted;
  r.evidence.intent_id = "intent-1";
  r.evidence.request_id = "req-1";
  r.evidence.decision = core::DecisionValue::FromText("admitted");
  // The second warning holds characters that the stored JSON writes as escapes, which
  // RoundTripSurvivesReopen checks in both directions.
  r.evidence.warnings = {"base_sibling_pr", "a<b&c>"};
  r.evidence.policy_hash = "ph";
  r.evidence.pull_request_number = 12;
  r.evidence.pr_url = "https://github.com/octo/repo/pull/12";
  r.evidence.next_action = core::NextActionValue::FromStored("", false, std::nullopt);
  return r;
}

class IdempotencyRecordsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Open();
  }
  Store& S() { return *store_; }
  // Returns the one row stored under the key, with cells in the order of the column list and NULL
  // as an empty cell. Both arguments go into the SQL as they are. It opens its own connection, so
  // it works whether or not the store is open.
  std::vector<testing::Cell> Row(const std::string& key, const std::string& columns) {
    RawDB raw(db_path_);
    auto rows = raw.Query("SELECT " + columns + " FROM idempotency_records WHERE idempotency_key = '" + key + "'");
    if (rows.size() != 1) {
      // GoogleTest's fatal assertions work only in functions returning void, so the failure is
      // recorded here and an empty row is returned.
      ADD_FAILURE() << "no row for " << key;
      return {};
    }
    return rows[0];
  }
};

TEST_F(IdempotencyRecordsTest, RoundTripSurvivesReopen) {
  // Stored with padding and later looked up as "key-1", so the key must be trimmed on the way in.
  auto rec = AdmittedRecord(" key-1 ");
  rec.expires_at = Millis(clock_.ms->load() + 60'000);
  ASSERT_TRUE(S().RecordExecutionDetailed(ctx_, rec, WriteIntent()));

  // Runs once on the store that wrote the record and once on a newly opened one. The second run
  // shows that each value comes from the database file and not from memory.
  auto check = [&](Store& st) {
    auto got = st.FindExisting(ctx_, "key-1");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    const auto& r = **got;
    EXPECT_EQ(r.key, "key-1");
    EXPECT_EQ(r.request_id, "req-1");
    EXPECT_EQ(r.intent_hash, rec.intent_hash);
    EXPECT_EQ(r.requested_effect_hash, kEffectHash);  // computed from the intent
    EXPECT_EQ(r.status.Text(), "admitted");
    // The record gave no reference, so the pull request URL of its evidence stands in.
    EXPECT_EQ(r.materialization_ref, "https://github.com/octo/repo/pull/12");
    // The record has no creation time of its own, so the store takes it from the clock, which has
    // not moved since.
    EXPECT_EQ(r.created_at, clock_.Now());
    EXPECT_EQ(r.expires_at, rec.expires_at);
    auto want = rec.evidence;
    want.requested_effect_hash = kEffectHash;  // filled from the row
    EXPECT_EQ(r.evidence, want);
  };
  check(S());
  // The first store is closed before the same database is opened again. As Close returns an error,
  // false means that it succeeded.
  ASSERT_FALSE(S().Close());
  check(Open());

  auto cols = Row("key-1",
                  "payload_hash, target_repo, target_branch, target_path, operation, source_state, read_blob_sha, "
                  "base_sha, request_status, warnings_json, pull_request_number, updated_at_ms");
  EXPECT_EQ(cols[0], kHelloHash);
  EXPECT_EQ(cols[1], "octo/repo");
  EXPECT_EQ(cols[4], "write");
  EXPECT_EQ(cols[5], "present");
  EXPECT_EQ(cols[6], std::string(40, 'b'));
  EXPECT_EQ(cols[7], std::string(40, 'a'));  // the snapshot, as the evidence has no base
  EXPECT_EQ(cols[8], "admitted");            // the record's status, as the evidence has none
  EXPECT_EQ(cols[9], R"(["base_sibling_pr","a\u003cb\u0026c\u003e"])");
  EXPECT_EQ(cols[10], "12");
  EXPECT_EQ(cols[11], std::to_string(clock_.ms->load()));
}

// A blank key is refused when recording and when looking up a row id, but the finders treat it as
// "no such record", which is a success without a value.
TEST_F(IdempotencyRecordsTest, BlankKeys) {
  auto rec = AdmittedRecord("  ");
  auto r = S().RecordExecution(ctx_, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "idempotency key is required");

  // A blank key never reaches the database: it answers even once closed.
  ASSERT_FALSE(S().Close());
  auto f = S().FindExisting(ctx_, " \t ");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->has_value());
  auto e = S().FindExistingByRequestedEffectHash(ctx_, "");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->has_value());
  auto lookup = S().LookupRecordID(ctx_, " ");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Message(), "idempotency key is required");
  // A key that is not blank does reach the database and fails, which proves that the answers above
  // were given without it.
  auto closed = S().FindExisting(ctx_, "k");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "query idempotency record: sql: database is closed");
}

// A record is live strictly before its expiry: with expires_at at now + 1000 it is found at now +
// 999 and gone at now + 1000.
TEST_F(IdempotencyRecordsTest, ExpiryFollowsTheClock) {
  auto rec = AdmittedRecord("k");
  int64_t now = clock_.ms->load();
  rec.expires_at = Millis(now + 1000);
  ASSERT_TRUE(S().RecordExecution(ctx_, rec));
  auto never = AdmittedRecord("forever");
  ASSERT_TRUE(S().RecordExecution(ctx_, never));

  clock_.Set(now + 999);
  EXPECT_TRUE(S().FindExisting(ctx_, "k")->has_value());
  clock_.Set(now + 1000);
  EXPECT_FALSE(S().FindExisting(ctx_, "k")->has_value());
  clock_.Set(now + 1'000'000'000);
  EXPECT_TRUE(S().FindExisting(ctx_, "forever")->has_value());
  // A missing expiry is stored as NULL, which the finders read as "never expires", however far the
  // clock moves.
  EXPECT_FALSE(Row("forever", "expires_at_ms")[0].has_value());

  // The record id is still found once expired.
  auto id = S().LookupRecordID(ctx_, "k");
  ASSERT_TRUE(id) << id.error().Message();
  // Audit events rely on this: they are attached by row id and may still be added after the record
  // has expired.
  EXPECT_GT(*id, 0);
  auto missing = S().LookupRecordID(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "idempotency record \"nope\" not found");

  // Storing under an expired key replaces the row in place.
  auto again = AdmittedRecord("k");
  ASSERT_TRUE(S().RecordExecution(ctx_, again));
  // The new record has no expiry, so the row is found again although the clock is far past the old
  // expiry. This would fail if the old expires_at_ms were left in place.
  auto found = S().FindExisting(ctx_, "k");
  ASSERT_TRUE(found->has_value());
  // The creation time starts afresh with the new attempt, while the row id checked next stays the
  // same and keeps references to the row intact.
  EXPECT_EQ((*found)->created_at, clock_.Now());
  EXPECT_EQ(*S().LookupRecordID(ctx_, "k"), *id);
}

// The detailed write fills the target columns, then a plain write under the same key has to set
// them back to NULL. If it left them alone, the row would describe a target that its latest record
// never gave.
TEST_F(IdempotencyRecordsTest, PlainRecordingLeavesTargetColumnsEmpty) {
  auto rec = AdmittedRecord("k");
  // Without a pull request number or URL there is nothing to derive a reference from, so those
  // columns can be checked for NULL as well.
  rec.evidence.pull_request_number = 0;
  rec.evidence.pr_url = "";
  rec.evidence.warnings.clear();
  ASSERT_TRUE(S().RecordExecutionDetailed(ctx_, rec, WriteIntent()));
  EXPECT_EQ(Row("k", "requested_effect_hash")[0], kEffectHash);

  ASSERT_TRUE(S().RecordExecution(ctx_, rec));
  auto cols = Row("k",
                  "payload_hash, target_repo, target_branch, target_path, operation, source_state, read_blob_sha, "
                  "requested_effect_hash, base_sha, pull_request_number, warnings_json, materialization_ref");
  // Covers the columns up to pull_request_number. Even base_sha is NULL, because its earlier value
  // was the snapshot of the intent, which a plain write does not have. Warnings differ: an empty
  // list is stored as "[]".
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(cols[i].has_value()) << "column " << i;
  EXPECT_EQ(cols[10], "[]");
  EXPECT_FALSE(cols[11].has_value());

  auto got = S().FindExisting(ctx_, "k");
  ASSERT_TRUE(got->has_value());
  // On reading, a NULL number becomes 0 and a NULL text becomes empty, so callers never see the
  // difference.
  EXPECT_EQ((*got)->evidence.pull_request_number, 0);
  EXPECT_EQ((*got)->requested_effect_hash, "");
}

// Each case leaves some fields blank and checks which source fills them. The reference comes from
// the record if given and otherwise from the evidence, trimmed either way: " gw/branch " is stored
// as "gw/branch".
TEST_F(IdempotencyRecordsTest, FallbackValues) {
  struct Case {
    std::string name;
    core::EvidenceResult evidence;
    std::string record_ref;
    std::string want_ref;
    std::string want_request_status;
    std::string want_effect;
  };
  core::EvidenceResult branch_only;
  branch_only.created_branch = " gw/branch ";
  // Both a branch and a head are set, so this case also shows that the branch is preferred as the
  // reference. The next case has only the head.
  branch_only.head_sha = "head";
  core::EvidenceResult head_only;
  head_only.head_sha = " head ";
  head_only.request_status = core::RequestStatusValue::FromText("materialized");
  head_only.requested_effect_hash = "from-evidence";
  core::EvidenceResult pr;
  pr.pr_url = "https://x/pull/1";
  pr.created_branch = "b";
  Case cases[] = {
      {"branch", branch_only, "", "gw/branch", "admitted", kEffectHash},
      {"head", head_only, "", "head", "materialized", "from-evidence"},
      {"record ref wins", pr, " given ", "given", "admitted", kEffectHash},
  };
  for (const auto& c : cases) {
    core::IdempotencyRecord r;
    r.key = c.name;
    r.status = core::IdempotencyStatus::kAdmitted;
    r.evidence = c.evidence;
    r.materialization_ref = c.record_ref;
    ASSERT_TRUE(S().RecordExecutionDetailed(ctx_, r, WriteIntent()));
    auto cols = Row(c.name, "materialization_ref, request_status, requested_effect_hash");
    EXPECT_EQ(cols[0], c.want_ref) << c.name;
    EXPECT_EQ(cols[1], c.want_request_status) << c.name;
    EXPECT_EQ(cols[2], c.want_effect) << c.name;
  }
  // The record's own requested effect comes first.
  core::IdempotencyRecord own;
  // The effect hash is offered by the record, the evidence and the intent at once, and the record
  // wins. In the cases above, the evidence wins over the intent.
  own.key = "own";
  own.status = core::IdempotencyStatus::kAdmitted;
  own.requested_effect_hash = "mine";
  own.evidence.requested_effect_hash = "evidence";
  ASSERT_TRUE(S().RecordExecutionDetailed(ctx_, own, WriteIntent()));
  EXPECT_EQ(Row("own", "requested_effect_hash")[0], "mine");
}

// A status outside the set is stored, read back and stored again byte for byte.
TEST_F(IdempotencyRecordsTest, StatusOutsideTheSetRoundTrips) {
  auto rec = AdmittedRecord("odd");
  // Differs from a known status by its capital and its trailing space, so any trimming or case
  // folding on the way would show.
  rec.status = core::IdempotencyStatusValue::FromText("Admitted ");
  ASSERT_TRUE(S().RecordExecution(ctx_, rec));
  EXPECT_EQ(Row("odd", "status")[0], "Admitted ");
  auto got = S().FindExisting(ctx_, "odd");
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Message());
  EXPECT_EQ((*got)->status.Code(), core::IdempotencyStatus::kOther);
  EXPECT_EQ((*got)->status.Text(), "Admitted ");
  // Writes back the record just read, so a status known only as kOther must still carry its
  // original text. Storing the code alone would lose it.
  ASSERT_TRUE(S().RecordExecution(ctx_, **got));
  EXPECT_EQ(Row("odd", "status")[0], "Admitted ");
}

// The lookup accepts only admitted, unexpired records that carry a pull request, and returns the
// newest of them.
TEST_F(IdempotencyRecordsTest, LookupByRequestedEffect) {
  // Writes one record with the same effect hash as the others. An expiry of 0 means none, and the
  // creation time is given outright so that each test row has a known age.
  auto put = [&](const std::string& key, const std::string& status, int64_t created, int64_t pr, const std::string& url,
                 int64_t expires) {
    core::IdempotencyRecord r;
    r.key = key;
    r.status = core::IdempotencyStatusValue::FromText(status);
    r.requested_effect_hash = "effect";
    r.created_at = Millis(created);
    if (expires != 0) r.expires_at = Millis(expires);
    r.evidence.pull_request_number = pr;
    r.evidence.pr_url = url;
    ASSERT_TRUE(S().RecordExecution(ctx_, r));
  };
  int64_t now = clock_.ms->load();
  // These five rows must not be found, each for one reason: three by status, one for having
  // neither a number nor a URL that is not blank, one by expiry. They are dated 50 ms later than
  // the rows added below, so any of them let in by mistake would win there too.
  put("reused", "reused", now + 50, 1, "u", 0);
  put("blocked", "blocked", now + 50, 1, "u", 0);
  put("conflict", "conflict", now + 50, 1, "u", 0);
  put("no-pr", "admitted", now + 50, 0, "  ", 0);
  // An expiry equal to the current time already counts as expired.
  put("expired", "admitted", now + 50, 1, "u", now);
  auto none = S().FindExistingByRequestedEffectHash(ctx_, " effect ");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  put("older", "admitted", now - 10, 3, "", 0);
  put("url-only", "admitted", now, 0, "https://x/pull/4", 0);
  // Shares its creation time with "url-only", so the tie goes to the higher row id, which belongs
  // to the row inserted later.
  put("same-time-later-id", "admitted", now, 5, "", 0);
  auto got = S().FindExistingByRequestedEffectHash(ctx_, "effect");
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->key, "same-time-later-id");
  EXPECT_FALSE(S().FindExistingByRequestedEffectHash(ctx_, "other")->has_value());
}

// Only an unexpired record whose materialization began, in any status, the newest
// first; the branch it recorded as its reference comes back. A refusal before
// materialization names nothing and is never continued.
TEST_F(IdempotencyRecordsTest, LookupOfABegunAttemptByRequestedEffect) {
  // The defaults describe a refusal before materialization: a blocked decision at an early stage,
  // with no reference. Callers that pass more are describing an attempt that got further, or one
  // that only looks as if it had.
  auto put = [&](const std::string& key, const std::string& status, int64_t created, int64_t expires,
                 std::string ref = "", core::Decision decision = core::Decision::kBlocked,
                 core::RejectStage stage = core::RejectStage::kDriftRevalidation) {
    core::IdempotencyRecord r;
    r.key = key;
    r.status = core::IdempotencyStatusValue::FromText(status);
    r.requested_effect_hash = "effect";
    r.materialization_ref = std::move(ref);
    r.evidence.decision = decision;
    r.evidence.reject_stage = stage;
    r.created_at = Millis(created);
    if (expires != 0) r.expires_at = Millis(expires);
    ASSERT_TRUE(S().RecordExecution(ctx_, r));
  };
  int64_t now = clock_.ms->load();
  put("read-refused", "retryable", now + 50, 0);
  put("policy-refused", "blocked", now + 50, 0);
  // Has the same decision and stage as "older-unknown-outcome" below and no reference either, but
  // its status is blocked and not retryable. Without a reference, that status is what separates
  // the two.
  put("not-made", "blocked", now + 50, 0, "", core::Decision::kError, core::RejectStage::kArtifactBinding);
  // A reference of white space counts as no reference, so it does not mark the attempt as begun.
  put("blank-ref", "retryable", now + 50, 0, " \t");
  put("expired", "retryable", now + 50, now, "velmora/main-expired");
  auto none = S().FindBegunAttemptByRequestedEffectHash(ctx_, "effect");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(S().FindBegunAttemptByRequestedEffectHash(ctx_, "  ")->has_value());

  struct Case {
    const char* key;
    const char* status;
    std::string ref;
    core::Decision decision;
    core::RejectStage stage;
  };
  const Case cases[] = {
      {"unknown-outcome", "retryable", "velmora/main-unknown-outcome", core::Decision::kError,
       core::RejectStage::kArtifactBinding},
      {"refused-at-pull", "blocked", "velmora/main-refused-at-pull", core::Decision::kError,
       core::RejectStage::kArtifactBinding},
      {"refused-at-verification", "blocked", "velmora/main-v@c1#3", core::Decision::kError,
       core::RejectStage::kVerificationRequired},
      {"mismatch-at-verification", "conflict", "velmora/main-m@c2#4", core::Decision::kConflict,
       core::RejectStage::kBranchIntegrityMismatch},
      // Stored before failed materializations recorded their branch.
      {"older-unknown-outcome", "retryable", "", core::Decision::kError, core::RejectStage::kArtifactBinding},
  };
  // Each case is dated 1 ms after the one before, and the first is later than the refusals above
  // at now + 50. Every case therefore has to become the newest match in its turn, with the earlier
  // ones still stored.
  int64_t at = now + 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    put(c.key, c.status, at++, 0, c.ref, c.decision, c.stage);
    auto got = S().FindBegunAttemptByRequestedEffectHash(ctx_, " effect ");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->key, c.key);
    // For the last case the reference is empty, so a record found here may not name its branch.
    EXPECT_EQ((*got)->materialization_ref, c.ref);
  }
  // A newer refusal before materialization hides nothing.
  put("newest-read-refused", "retryable", at++, 0);
  EXPECT_EQ((*S().FindBegunAttemptByRequestedEffectHash(ctx_, "effect"))->key, "older-unknown-outcome");
  EXPECT_FALSE(S().FindBegunAttemptByRequestedEffectHash(ctx_, "other")->has_value());
}

// The three lookups of a single write, read in one statement, answer each as its
// own lookup does: the record under the key, the admitted one of the effect with a
// pull request, and its newest begun attempt, blank and unknown names included.
TEST_F(IdempotencyRecordsTest, SingleWriteRecordsInOneStatementAnswerAsEachLookup) {
  int64_t now = clock_.ms->load();
  // Mind the two kinds of time: created is an offset from now, while expires is an absolute time,
  // with 0 for none.
  auto put = [&](const std::string& key, const std::string& hash, const std::string& status, int64_t created,
                 int64_t pull, std::string ref, int64_t expires = 0) {
    core::IdempotencyRecord r;
    r.key = key;
    r.status = core::IdempotencyStatusValue::FromText(status);
    r.requested_effect_hash = hash;
    r.materialization_ref = std::move(ref);
    // Keeps the decision in step with the status, so the rows that are not admitted can count as
    // begun only through their reference.
    r.evidence.decision = status == "admitted" ? core::Decision::kAdmitted : core::Decision::kBlocked;
    r.evidence.pull_request_number = pull;
    r.created_at = Millis(now + created);
    if (expires != 0) r.expires_at = Millis(expires);
    ASSERT_TRUE(S().RecordExecution(ctx_, r));
  };
  put("admitted-old", "effect", "admitted", 1, 3, "velmora/main-a");
  put("admitted-new", "effect", "admitted", 2, 4, "velmora/main-b");
  put("begun", "effect", "retryable", 3, 0, "velmora/main-c");
  put("refused", "effect", "blocked", 4, 0, "");
  // Newer than the other rows of its effect and complete with a pull request and a reference, it
  // would win both effect lookups if expiry were ignored.
  put("expired", "effect", "admitted", 5, 9, "velmora/main-e", now);
  put("other-effect", "other", "retryable", 6, 0, "velmora/main-o");

  // Compares success first, then presence, then the fields. It returns as soon as both sides are
  // failed or empty, because reading further would dereference a value that is not there.
  auto same = [](const Result<std::optional<core::IdempotencyRecord>>& got,
                 const Result<std::optional<core::IdempotencyRecord>>& want) {
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) return;
    ASSERT_EQ(got->has_value(), want->has_value());
    if (!want->has_value()) return;
    EXPECT_EQ((*got)->key, (*want)->key);
    EXPECT_EQ((*got)->status, (*want)->status);
    EXPECT_EQ((*got)->materialization_ref, (*want)->materialization_ref);
    EXPECT_EQ((*got)->evidence.pull_request_number, (*want)->evidence.pull_request_number);
    EXPECT_EQ((*got)->created_at, (*want)->created_at);
  };
  // Key and hash are varied independently, since the own record goes by key alone: "admitted-old"
  // is asked for together with the effect "other". Padded, blank and unknown values are mixed in
  // for the same reason.
  const std::pair<std::string, std::string> queries[] = {
      {"begun", "effect"}, {"refused", " effect "},   {"expired", "effect"},
      {"none", "effect"},  {"admitted-old", "other"}, {"", ""},
      {" \t", "unknown"},  {"other-effect", ""},
  };
  for (const auto& [key, hash] : queries) {
    SCOPED_TRACE(key + "|" + hash);
    ports::SingleWriteRecords got = S().FindSingleWriteRecords(ctx_, key, hash);
    same(got.own, S().FindExisting(ctx_, key));
    same(got.admitted, S().FindExistingByRequestedEffectHash(ctx_, hash));
    same(got.begun, S().FindBegunAttemptByRequestedEffectHash(ctx_, hash));
  }
  // The comparisons above would also hold if both sides were wrong in the same way, so one query
  // is checked against fixed answers. The admitted record at offset 2 beats the one at offset 1,
  // and a single row serves as both own and begun.
  ports::SingleWriteRecords got = S().FindSingleWriteRecords(ctx_, "begun", "effect");
  ASSERT_TRUE(got.own && got.admitted && got.begun);
  EXPECT_EQ((*got.own)->key, "begun");
  EXPECT_EQ((*got.admitted)->key, "admitted-new");
  EXPECT_EQ((*got.begun)->key, "begun");
}

// The first flag is set when another effect has an admitted record with a pull request on the same
// repository, branch and base. The second is set when such a record also touches the same path.
TEST_F(IdempotencyRecordsTest, OpenPRContext) {
  auto put = [&](const std::string& key, const std::string& effect, const std::string& path, const std::string& status,
                 int64_t pr) {
    core::IdempotencyRecord r;
    r.key = key;
    r.status = core::IdempotencyStatusValue::FromText(status);
    r.requested_effect_hash = effect;
    r.evidence.pull_request_number = pr;
    // Only the path varies between the rows. The evidence has no base, so base_sha is taken from
    // the snapshot of the intent, which is why the queries below use 40 times 'a' as the base.
    auto in = WriteIntent();
    in.file_path = path;
    ASSERT_TRUE(S().RecordExecutionDetailed(ctx_, r, in));
  };
  std::string base(40, 'a');
  auto ctx = [&](std::string_view b, std::string_view effect, std::string_view path) {
    auto r = S().FindOpenPRContext(ctx_, " octo/repo ", "main", b, effect, path);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(OpenPRContext{});
  };
  EXPECT_EQ(ctx(base, "mine", "docs/a.md"), (OpenPRContext{false, false}));

  // None of these three may raise a flag: the first has the effect being asked about, the second
  // is not admitted, and the third has no pull request.
  put("same-effect", "mine", "docs/a.md", "admitted", 1);
  put("blocked", "theirs", "docs/a.md", "blocked", 2);
  put("no-pr", "theirs", "docs/a.md", "admitted", 0);
  EXPECT_EQ(ctx(base, "mine", "docs/a.md"), (OpenPRContext{false, false}));

  // The first row that counts. Asked about docs/a.md it sets only the first flag, asked about
  // docs/b.md it sets both, and a blank path can never match the second.
  put("sibling", "theirs", "docs/b.md", "admitted", 3);
  EXPECT_EQ(ctx(base, "mine", "docs/a.md"), (OpenPRContext{true, false}));
  EXPECT_EQ(ctx(base, "mine", "docs/b.md"), (OpenPRContext{true, true}));
  EXPECT_EQ(ctx(base, "mine", ""), (OpenPRContext{true, false}));
  EXPECT_EQ(ctx("  ", "mine", "docs/b.md"), (OpenPRContext{false, false}));
  EXPECT_EQ(ctx(std::string(40, 'f'), "mine", "docs/b.md"), (OpenPRContext{false, false}));
  // A blank effect differs from "theirs" and would match if it were simply compared, but it
  // answers false for both flags, as a blank base does.
  EXPECT_EQ(ctx(base, "", "docs/b.md"), (OpenPRContext{false, false}));
}

// Reads rows in forms that are planted with raw SQL. With blank evidence_json the evidence is
// rebuilt from the columns; otherwise the JSON is decoded, and the request id and effect hash it
// lacks are filled from the row.
TEST_F(IdempotencyRecordsTest, StoredEvidenceForms) {
  RawDB raw(db_path_);
  raw.Exec(
      "INSERT INTO idempotency_records (idempotency_key, request_id, requested_effect_hash, decision, reject_stage, "
      "reason, warnings_json, policy_hash, base_sha, head_sha, created_branch, pull_request_number, pull_request_url, "
      "request_status, replay_status, evidence_json, created_at_ms, updated_at_ms, status) VALUES "
      "('blank', 'r1', 'e1', 'blocked', 'policy', 'nope', '[\"w1\"]', 'p', 'b', 'h', 'cb', 7, 'https://x/pull/7', "
      "'rs', 'replayed', '  ', 5, 5, 'blocked'), "
      "('empty-object', 'r2', 'e2', 'admitted', NULL, NULL, '[]', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "'{}', 5, 5, 'admitted'), "
      "('null-effect', NULL, NULL, NULL, NULL, NULL, '[]', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "'{\"decision\":\"admitted\",\"unknown_key\":1}', 5, 5, 'admitted'), "
      "('broken', NULL, NULL, NULL, NULL, NULL, '[]', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "'{not json', 5, 5, 'admitted'), "
      "('broken-warnings', NULL, NULL, NULL, NULL, NULL, '{', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "'', 5, 5, 'admitted')");

  auto blank = S().FindExisting(ctx_, "blank");
  ASSERT_TRUE(blank) << blank.error().Message();
  ASSERT_TRUE(blank->has_value());
  // The evidence of this row is two spaces, so each value expected here comes from a column of its
  // own.
  core::EvidenceResult want;
  want.request_id = "r1";
  want.decision = core::DecisionValue::FromText("blocked");
  want.reject_stage = core::RejectStageValue::FromText("policy");
  want.reason = "nope";
  want.warnings = {"w1"};
  want.policy_hash = "p";
  want.base_sha = "b";
  want.head_sha = "h";
  want.created_branch = "cb";
  want.pull_request_number = 7;
  want.pr_url = "https://x/pull/7";
  want.requested_effect_hash = "e1";
  want.request_status = core::RequestStatusValue::FromText("rs");
  want.replay_status = "replayed";
  EXPECT_EQ((*blank)->evidence, want);
  EXPECT_EQ((*blank)->evidence.intent_id, "");
  // The row has no stored reference but does have a URL, a branch and a head, and the URL is
  // chosen first.
  EXPECT_EQ((*blank)->materialization_ref, "https://x/pull/7");
  EXPECT_EQ((*blank)->created_at, Millis(5));
  EXPECT_EQ((*blank)->expires_at, core::UTCTime{});

  auto empty = S().FindExisting(ctx_, "empty-object");
  ASSERT_TRUE(empty->has_value());
  // The decision column says "admitted", yet no decision is expected: "{}" is valid evidence, so
  // the columns do not replace it beyond the request id and the effect hash.
  core::EvidenceResult want_empty;
  want_empty.request_id = "r2";
  want_empty.requested_effect_hash = "e2";
  EXPECT_EQ((*empty)->evidence, want_empty);

  auto null_effect = S().FindExisting(ctx_, "null-effect");
  ASSERT_TRUE(null_effect) << null_effect.error().Message();
  EXPECT_EQ((*null_effect)->requested_effect_hash, "");
  // Here the decision column is NULL, so the value can only come from the JSON, whose unknown key
  // is ignored.
  EXPECT_EQ((*null_effect)->evidence.decision.Text(), "admitted");

  auto broken = S().FindExisting(ctx_, "broken");
  // Evidence that cannot be decoded is an error and not "no record". Reported as a miss, it could
  // lead a caller to carry out the same request again.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("decode stored evidence for \"broken\": ", 0), 0u)
      << broken.error().Message();
  // Its evidence is empty, so the columns are used, and there the warnings text "{" fails to
  // decode. Both routes report the failure with the same prefix and the key.
  auto broken_warnings = S().FindExisting(ctx_, "broken-warnings");
  ASSERT_FALSE(broken_warnings);
  EXPECT_EQ(broken_warnings.error().Message().rfind("decode stored evidence for \"broken-warnings\": ", 0), 0u);
}

TEST_F(IdempotencyRecordsTest, ContextIsCheckedFirst) {
  auto c = testing::Cancelled();
  EXPECT_TRUE(S().RecordExecution(c, AdmittedRecord("k")).error() == ErrContextCanceled());
  // A blank key is normally answered without the database, as BlankKeys shows, so the cancellation
  // error means that the context is checked even before that shortcut.
  EXPECT_TRUE(S().FindExisting(c, "").error() == ErrContextCanceled());
  EXPECT_TRUE(S().FindOpenPRContext(c, "", "", "", "", "").error() == ErrContextCanceled());
}

}  // namespace
}  // namespace gw::store

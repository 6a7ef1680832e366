// Audit events: recording against a record by key, what details are stored as,
// listing order, and events going with their record.

#include <fmt/format.h>

#include "core/record_status.hpp"
#include "store_fixture.hpp"

namespace gw::store::testing::audit_events_test {
namespace {

// Start time of the clock in milliseconds. Row times and expectations are offsets from it: kT + 20
// is 20 ms later.
constexpr int64_t kT = 1'700'000'000'000;

// Keeps a raw connection open beside the store for the whole test, to plant idempotency records
// with chosen ids and to read the events exactly as stored.
class AuditEventsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(kT);
    Open();
    raw_ = std::make_unique<RawDB>(db_path_);
    // SQLite enforces foreign keys per connection and leaves them off by default. Without this,
    // deleting a record through raw_ would leave its events behind.
    raw_->Exec("PRAGMA foreign_keys=ON");
  }
  void TearDown() override {
    // Closes the raw connection before the base class takes down the rest of the fixture, not
    // later when the members are destroyed.
    raw_.reset();
    StoreTest::TearDown();
  }

  // The test picks the id so it can check which record an event was attached to. The key goes into
  // the SQL unescaped, so it must not contain a quote. By default the record expires a minute
  // after kT.
  void InsertRecord(int64_t id, const std::string& key, int64_t expires_ms = kT + 60'000) {
    raw_->Exec(fmt::format(
        "INSERT INTO idempotency_records (id, idempotency_key, created_at_ms, updated_at_ms, expires_at_ms, status) "
        "VALUES ({}, '{}', {}, {}, {}, 'admitted')",
        id, key, kT, kT, expires_ms));
  }

  // Leaves created_at unset when ms is 0, which the store takes as a request for its clock's
  // current time.
  static AuditEvent Event(std::string type, std::string details = "", int64_t ms = 0) {
    AuditEvent e;
    e.event_type = std::move(type);
    e.message = "something happened";
    e.details_json = std::move(details);
    if (ms != 0) e.created_at = Millis(ms);
    return e;
  }

  std::string Count() { return *raw_->One("SELECT count(*) FROM audit_events"); }

  std::unique_ptr<RawDB> raw_;
};

TEST_F(AuditEventsTest, RecordAndListInTimeOrder) {
  InsertRecord(7, "key-a");
  InsertRecord(8, "key-b");
  // Out of time order on purpose, with two events sharing a millisecond.
  auto later = Event(" second ", "", kT + 20);
  later.id = 999;  // ignored
  // Names the record of key-b, yet the event is recorded under key-a. The key decides, so the
  // event must come back with record id 7.
  later.idempotency_record_id = 8;
  later.message = "  trimmed message \n";
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, " key-a ", later));
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, "key-a", Event("tie-1", "", kT + 10)));
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, "key-a", Event("tie-2", "", kT + 10)));
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, "key-a", Event("now")));  // zero time: the clock's now
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, "key-b", Event("other")));

  auto got = store_->ListAuditEvents(ctx_, "  key-a\t");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  std::vector<std::string> types;
  for (const auto& e : *got) types.push_back(e.event_type);
  // Ordered by time, not by insertion: "now" was recorded fourth but carries kT, the two ties
  // share kT + 10 and fall back to their ids, and "second" at kT + 20 comes last although it was
  // recorded first. The event of key-b is absent.
  EXPECT_EQ(types, (std::vector<std::string>{"now", "tie-1", "tie-2", "second"}));
  EXPECT_LT((*got)[1].id, (*got)[2].id);
  const AuditEvent& last = (*got)[3];
  EXPECT_EQ(last.idempotency_record_id, 7);
  EXPECT_NE(last.id, 999);
  EXPECT_EQ(last.message, "trimmed message");
  EXPECT_EQ(last.details_json, "{}");
  EXPECT_EQ(last.created_at, Millis(kT + 20));
  EXPECT_EQ((*got)[0].created_at, Millis(kT));

  // No events, no record, or a blank key: an empty list.
  InsertRecord(9, "key-empty");
  for (const char* key : {"key-empty", "missing", "   ", ""}) {
    auto none = store_->ListAuditEvents(ctx_, key);
    ASSERT_TRUE(none) << key << ": " << none.error().Message();
    EXPECT_TRUE(none->empty()) << key;
  }
}

// White space around the details is trimmed, and what remains is stored byte for byte, inner
// spacing and repeated keys included. Blank details become "{}". A second value after the first,
// or a leading byte order mark, makes the text invalid.
TEST_F(AuditEventsTest, Details) {
  InsertRecord(1, "key");
  struct Case {
    std::string given;
    std::string stored;  // empty: refused
  } cases[] = {
      {"", "{}"},
      {" \t\n ", "{}"},
      {R"( {"a": [1, 2]} )", R"({"a": [1, 2]})"},
      {" [1,2] ", "[1,2]"},
      {"\n42\n", "42"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {"not json", ""},
      {R"({"a":)", ""},
      {"{} {}", ""},
      // Judged as everywhere else in the gateway: a number's size and an
      // escape's code point are not the validity test's business.
      {"1e999", "1e999"},
      {R"({"a": "\ud800"})", R"({"a": "\ud800"})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"\xEF\xBB\xBF{}", ""},
  };
  for (const auto& c : cases) {
    // Emptying the table first lets a count of 0 prove that a refused case wrote nothing, and lets
    // the single-row read below see only the current case.
    raw_->Exec("DELETE FROM audit_events");
    auto st = store_->RecordAuditEvent(ctx_, "key", Event("t", c.given));
    if (c.stored.empty()) {
      ASSERT_FALSE(st) << c.given;
      EXPECT_EQ(st.error().Message(), "details_json must be valid JSON");
      EXPECT_EQ(Count(), "0") << c.given;
    } else {
      ASSERT_TRUE(st) << c.given << ": " << st.error().Message();
      EXPECT_EQ(*raw_->One("SELECT details_json FROM audit_events"), c.stored) << c.given;
    }
  }
}

// Refusals come in a fixed order: blank key, unknown key, blank type, blank message. The key is
// trimmed before it is quoted, so " gone " is reported as "gone".
TEST_F(AuditEventsTest, RecordingRefusals) {
  InsertRecord(1, "expired", kT - 1);
  // An expired record still takes events.
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, "expired", Event("t")));
  EXPECT_EQ(Count(), "1");

  struct Case {
    std::string key;
    AuditEvent event;
    std::string message;
  } cases[] = {
      {"  ", Event("t"), "idempotency key is required"},
      {" gone ", Event("t"), R"(idempotency record "gone" not found)"},
      // The key is looked up before the event is checked.
      {"gone", Event(" "), R"(idempotency record "gone" not found)"},
      {"expired", Event(" \t"), "audit event type is required"},
      {"expired",
       [] {
         // The type is valid here, so the check gets as far as the message.
         auto e = Event("t");
         e.message = "  ";
         return e;
       }(),
       "audit event message is required"},
  };
  for (const auto& c : cases) {
    auto st = store_->RecordAuditEvent(ctx_, c.key, c.event);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().Message(), c.message);
  }
  EXPECT_EQ(Count(), "1");
}

TEST_F(AuditEventsTest, EventsGoWithTheirRecord) {
  InsertRecord(1, "doomed");
  InsertRecord(2, "kept");
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, "doomed", Event("a")));
  ASSERT_TRUE(store_->RecordAuditEvent(ctx_, "kept", Event("b")));
  // Storing the record again keeps its row, so its events stay.
  core::IdempotencyRecord again;
  again.key = "doomed";
  again.request_id = "req-2";
  again.intent_hash = std::string(64, 'c');
  again.status = core::IdempotencyStatus::kAdmitted;
  ASSERT_TRUE(store_->RecordExecution(ctx_, again));
  // An upsert that deleted the old row and inserted a new one, as SQLite's INSERT OR REPLACE does,
  // would take the event of "doomed" with it and leave a count of 1.
  EXPECT_EQ(Count(), "2");

  raw_->Exec("DELETE FROM idempotency_records WHERE idempotency_key = 'doomed'");
  EXPECT_EQ(*raw_->One("SELECT group_concat(event_type) FROM audit_events"), "b");
}

TEST_F(AuditEventsTest, ContextAndClosedStore) {
  InsertRecord(1, "key");
  auto c = Cancelled();
  EXPECT_TRUE(store_->RecordAuditEvent(c, "key", Event("t")).error() == ErrContextCanceled());
  EXPECT_TRUE(store_->ListAuditEvents(c, "key").error() == ErrContextCanceled());
  EXPECT_EQ(Count(), "0");

  // Close returns an error, so false means success here, the opposite of the results tested around
  // it.
  ASSERT_FALSE(store_->Close());
  auto rec = store_->RecordAuditEvent(ctx_, "key", Event("t"));
  ASSERT_FALSE(rec);
  // Recording fails in its first step, the lookup of the key, while listing goes straight to its
  // own query. That is why the two messages differ for the same cause.
  EXPECT_EQ(rec.error().Message(), R"(lookup idempotency record "key": sql: database is closed)");
  auto list = store_->ListAuditEvents(ctx_, "key");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "query audit events: sql: database is closed");
}

// A store that was never opened has no database to ask, so it reports that it is not configured. A
// cancelled context is reported ahead of even that.
TEST(UnconfiguredStore, AuditEvents) {
  Store s;
  auto ctx = Context::Background();
  EXPECT_TRUE(s.RecordAuditEvent(ctx, "k", {}).error() == ErrNotConfigured());
  EXPECT_TRUE(s.ListAuditEvents(ctx, "k").error() == ErrNotConfigured());
  EXPECT_TRUE(s.ListAuditEvents(Cancelled(), "k").error() == ErrContextCanceled());
  EXPECT_TRUE(s.RecordAuditEvent(Cancelled(), "k", {}).error() == ErrContextCanceled());
}

}  // namespace
}  // namespace gw::store::testing::audit_events_test

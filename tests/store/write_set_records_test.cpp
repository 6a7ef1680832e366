/*
 * Tests the store's write_set records against a real SQLite file: saving, looking up, moving
 * between materialization statuses, reclassifying and listing stale pending rows. The first two
 * tests check the pure transition rules pair by pair; the rest drive the store through the
 * fixture, where the small builders supply a valid record, item or swap and a test changes only
 * what it is about. Update times come from the hand-moved clock, so expected values are exact sums
 * on kT0. Where the store's own reading would hide a detail, such as NULL against an empty string,
 * a raw connection looks at the table.
 */
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "core/record_status.hpp"
#include "store/internal/helpers.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace gw::store::write_set_records_test {
namespace {

using testing::Millis;
using testing::RawDB;
using testing::StoreTest;

// Start of test time in Unix milliseconds. Expected timestamps are written as offsets from it,
// such as kT0 + 50 after Advance(50).
constexpr int64_t kT0 = 1'700'000'000'000;

// Keeps the text as given, so a test can pass spellings outside the set ("PENDING", " pending")
// and find the same bytes in the refusal.
core::MaterializationStatusValue M(std::string_view text) { return core::MaterializationStatusValue::FromText(text); }

// A record that passes validation as it stands. Times are left unset, so the store fills them from
// the clock, and two calls with default arguments share one requested_effect_hash; tests that must
// tell records apart by hash pass their own.
core::WriteSetRecord Record(std::string hash = "effect-1", std::string status = "pending") {
  core::WriteSetRecord r;
  r.operation = "write_set";
  r.target_repo = "octo/repo";
  r.target_branch = "main";
  r.snapshot_hash = std::string(40, 'a');
  r.requested_effect_hash = std::move(hash);
  r.artifact_binding_hash = std::string(64, 'b');
  r.decision = core::Decision::kAdmitted;
  r.request_status = core::RequestStatus::kAdmitted;
  r.materialization_status = M(status);
  return r;
}

// An item for a file that was not there when read: source_state is "absent" and read_blob_sha
// stays empty. Indexes must differ within one record, as a repeated one makes the whole save fail.
core::WriteSetRecordItem Item(int64_t index, std::string path) {
  core::WriteSetRecordItem i;
  i.item_index = index;
  i.file_path = std::move(path);
  i.payload_hash = std::string(64, 'c');
  i.source_state = "absent";
  i.content_status = "PASS";
  i.read_state_status = "PASS";
  return i;
}

// Fills only the id and the two statuses. The rest has meaning when left out: blank outcome fields
// clear the stored ones, no items keeps the stored items, and no from_updated_at matches on the
// status alone.
ports::WriteSetStatusSwap Swap(int64_t id, std::string from, std::string to) {
  ports::WriteSetStatusSwap s;
  s.record_id = id;
  s.from = M(from);
  s.to = M(to);
  return s;
}

// Fixture with an open store whose clock stands at kT0. gtest builds a new instance for each test,
// so the database, the clock and the ids start afresh.
class WriteSetRecordsTest : public StoreTest {
 protected:
  // The store's clock function shares the counter inside clock_, so a later Set or Advance takes
  // effect in the open store without reopening it.
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(kT0);
    Open();
  }
  Store& S() { return *store_; }

  // Returns the new id, or 0 after recording a non-fatal failure. 0 is an id that the item and
  // swap calls refuse, so a failed save can't quietly hit another record later in the test.
  int64_t Save(const core::WriteSetRecord& r, const std::vector<core::WriteSetRecordItem>& items = {}) {
    auto id = S().SaveWriteSetRecordWithItems(ctx_, r, items);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : 0;
  }
  // Reads the status back through the store. "" stands for a failed or empty read, which has then
  // already been reported as a test failure.
  std::string StatusOf(int64_t id) {
    auto r = S().GetWriteSetRecordByID(ctx_, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? std::string((*r)->materialization_status.Text()) : "";
  }
};

// The full state machine: every pair of statuses, allowed exactly when listed.
TEST(WriteSetTransitionTable, EveryMoveAllowedOrRefused) {
  // Written out by hand, apart from the store's own table, so that a change there shows up here.
  // Each status may move to itself; "completed" and "abandoned" have no other way out. Nothing but
  // "none" itself leads to "none". Of the 12 x 12 = 144 pairs, 43 are allowed.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"none", {"none", "pending"}},
      {"pending",
       {"pending", "commit_created", "branch_created", "pr_created", "completed", "partial_error",
        "failed_before_impact", "verification_required", "branch_integrity_mismatch", "evidence_missing", "abandoned"}},
      {"commit_created", {"commit_created", "branch_created", "pr_created", "completed", "partial_error", "abandoned"}},
      {"branch_created", {"branch_created", "pr_created", "completed", "partial_error", "abandoned"}},
      {"pr_created", {"pr_created", "completed", "partial_error", "abandoned"}},
      {"completed", {"completed"}},
      {"partial_error", {"partial_error", "pending", "abandoned"}},
      {"failed_before_impact", {"failed_before_impact", "pending", "abandoned"}},
      {"verification_required", {"verification_required", "pending", "abandoned"}},
      {"branch_integrity_mismatch", {"branch_integrity_mismatch", "abandoned"}},
      {"evidence_missing", {"evidence_missing", "abandoned"}},
      {"abandoned", {"abandoned"}},
  };
  const auto& statuses = detail::WriteSetMaterializationStatuses();
  // The equal sizes, together with the lookup of each status below, keep the two lists in step: a
  // status added to the store without an entry here fails at once.
  ASSERT_EQ(statuses.size(), allowed.size());
  for (std::string_view from : statuses) {
    // Fatal, because the at() calls in the inner loop would throw for a status without an entry.
    ASSERT_TRUE(allowed.contains(std::string(from))) << from;
    EXPECT_TRUE(detail::ValidateWriteSetMaterializationStatusValue(M(from))) << from;
    for (std::string_view to : statuses) {
      SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
      auto r = detail::ValidateWriteSetMaterializationTransition(M(from), M(to));
      if (allowed.at(std::string(from)).contains(std::string(to))) {
        EXPECT_TRUE(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "write_set materialization status transition \"" + std::string(from) +
                                           "\" -> \"" + std::string(to) + "\" is not allowed");
      }
    }
  }
  // Statuses are looked up exactly as given.
  for (std::string_view odd : {"PENDING", " pending", "done"}) {
    // The target is a valid one, so the refusal can only come from the source. An unknown source
    // gets its own message, "from ... is not supported", not the "is not allowed" of a known pair.
    auto r = detail::ValidateWriteSetMaterializationTransition(M(odd), M("completed"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "write_set materialization status transition from \"" + std::string(odd) + "\" is not supported");
  }
}

// Reclassification has its own, separate rule: any of seven sources to any of four targets, 28 of
// the 144 pairs. It opens moves the ordinary table refuses, such as "evidence_missing" to
// "completed", and closes others it allows, such as "partial_error" to "pending".
TEST(WriteSetTransitionTable, EveryReclassificationAllowedOrRefused) {
  const std::set<std::string> from_ok = {"commit_created",  "branch_created",        "pr_created",
                                         "partial_error",   "verification_required", "branch_integrity_mismatch",
                                         "evidence_missing"};
  // Some of these are sources too, so "evidence_missing" to itself passes, while "partial_error"
  // to itself is refused because it is no target.
  const std::set<std::string> to_ok = {"completed", "branch_integrity_mismatch", "evidence_missing",
                                       "verification_required"};
  for (std::string_view from : detail::WriteSetMaterializationStatuses()) {
    for (std::string_view to : detail::WriteSetMaterializationStatuses()) {
      SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
      auto r = detail::ValidateWriteSetReclassificationTransition(M(from), M(to));
      // The source is judged before the target. For "pending" to "abandoned", where both are
      // wrong, the message names only "pending".
      if (!from_ok.contains(std::string(from))) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(),
                  "write_set materialization reclassification from \"" + std::string(from) + "\" is not supported");
      } else if (!to_ok.contains(std::string(to))) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "write_set materialization reclassification \"" + std::string(from) +
                                           "\" -> \"" + std::string(to) + "\" is not allowed");
      } else {
        EXPECT_TRUE(r);
      }
    }
  }
}

// Covers what saving normalizes: text is trimmed, and blank or zero optional values are stored as
// NULL yet read back as "" and 0.
TEST_F(WriteSetRecordsTest, SaveAndReadBack) {
  core::WriteSetRecord r = Record();
  r.target_repo = "  octo/repo ";
  r.created_branch = "  ";
  r.pull_request_number = 0;
  // Saved in reverse index order, and with a padded path, to show both the ordering and the
  // trimming of items on the way back.
  int64_t id = Save(r, {Item(1, "b.md"), Item(0, " a.md ")});
  ASSERT_GT(id, 0);
  auto got = S().GetWriteSetRecordByID(ctx_, id);
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().Message());
  const core::WriteSetRecord& g = **got;
  EXPECT_EQ(g.id, id);
  EXPECT_EQ(g.operation, "write_set");
  EXPECT_EQ(g.target_repo, "octo/repo");
  EXPECT_EQ(g.materialization_status.Text(), "pending");
  EXPECT_EQ(g.created_branch, "");
  EXPECT_EQ(g.pull_request_number, 0);
  EXPECT_EQ(g.created_at, Millis(kT0));
  EXPECT_EQ(g.updated_at, Millis(kT0));
  // Items come back by index whatever order they were saved in.
  ASSERT_EQ(g.items.size(), 2u);
  EXPECT_EQ(g.items[0].item_index, 0);
  EXPECT_EQ(g.items[0].file_path, "a.md");
  EXPECT_EQ(g.items[0].write_set_record_id, id);
  EXPECT_EQ(g.items[1].file_path, "b.md");
  EXPECT_EQ(g.items[1].read_blob_sha, "");

  RawDB raw(db_path_);
  // The store's reader gives "" for this column either way, so only the raw connection can tell
  // that a blank branch was written as NULL.
  EXPECT_EQ(raw.One("SELECT created_branch FROM write_set_records WHERE id = " + std::to_string(id)), std::nullopt);
  EXPECT_EQ(raw.One("SELECT pr_number FROM write_set_records WHERE id = " + std::to_string(id)), std::nullopt);

  // A missing record is a successful result holding nothing, not an error. Callers have to check
  // both levels before they dereference.
  auto absent = S().GetWriteSetRecordByID(ctx_, id + 100);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// Each case changes one field of a valid record and runs through both save calls, which must agree
// on the result. Blank status and blank operation get defaults; a status with wrong case or
// padding is refused, while the operation's case is accepted and stored as written.
TEST_F(WriteSetRecordsTest, SaveValidation) {
  struct Case {
    std::string name;
    std::function<void(core::WriteSetRecord&)> change;
    std::string error;  // empty: saved
    std::string stored_status = "";
    std::string stored_operation = "";
  } cases[] = {
      {"blank status is none", [](auto& r) { r.materialization_status = M("  "); }, "", "none"},
      {"upper-case status", [](auto& r) { r.materialization_status = M("PENDING"); },
       "write_set materialization status \"PENDING\" is not supported"},
      {"padded status", [](auto& r) { r.materialization_status = M(" pending"); },
       "write_set materialization status \" pending\" is not supported"},
      {"operation in other case", [](auto& r) { r.operation = "Write_Set"; }, "", "pending", "Write_Set"},
      {"blank operation", [](auto& r) { r.operation = ""; }, "", "pending", "write_set"},
      {"other operation", [](auto& r) { r.operation = "write"; }, "write_set record operation must be \"write_set\""},
      {"no snapshot", [](auto& r) { r.snapshot_hash = " "; },
       "write_set record requires target_repo, target_branch, snapshot_hash, and requested_effect_hash"},
      {"no hash", [](auto& r) { r.requested_effect_hash = ""; },
       "write_set record requires target_repo, target_branch, snapshot_hash, and requested_effect_hash"},
      {"blank decision", [](auto& r) { r.decision = core::DecisionValue::FromText(" "); },
       "write_set record requires decision and request_status"},
      {"blank request status", [](auto& r) { r.request_status = core::RequestStatusValue::FromText(""); },
       "write_set record requires decision and request_status"},
  };
  // Gives every case a hash of its own. Within a case the same record is saved twice, once with an
  // item and once without, so an equal hash does not stop a second save.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::WriteSetRecord r = Record("effect-" + std::to_string(n++));
    c.change(r);
    for (bool with_items : {true, false}) {
      auto id =
          with_items ? S().SaveWriteSetRecordWithItems(ctx_, r, {Item(0, "a.md")}) : S().SaveWriteSetRecord(ctx_, r);
      if (!c.error.empty()) {
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().Message(), c.error);
        // A refused case has no id to read back, so the loop goes on to the other save call.
        continue;
      }
      ASSERT_TRUE(id) << id.error().Message();
      auto got = S().GetWriteSetRecordByID(ctx_, *id);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->materialization_status.Text(), c.stored_status);
      if (!c.stored_operation.empty()) {
        EXPECT_EQ((*got)->operation, c.stored_operation);
      }
      EXPECT_EQ((*got)->items.size(), with_items ? 1u : 0u);
    }
  }
  RawDB raw(db_path_);
  // Three cases are accepted (blank status, operation in other case, blank operation) and each is
  // saved by two calls: 3 x 2 = 6. Any further row would mean that a refused save had still
  // written something.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM write_set_records"), "6");
}

// A record and its items are saved as one unit, and so is a replacement of the items. The repeated
// index makes the second insert fail after the first has gone through, which is where a half-done
// write would show.
TEST_F(WriteSetRecordsTest, RepeatedItemIndexLeavesNothingHalfDone) {
  auto failed = S().SaveWriteSetRecordWithItems(ctx_, Record(), {Item(0, "a.md"), Item(0, "b.md")});
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix. Only the store's own part of the message is fixed
  // here; what follows the colon is left open.
  EXPECT_EQ(failed.error().Message().rfind("insert write_set item 0: ", 0), 0u) << failed.error().Message();
  RawDB raw(db_path_);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM write_set_records"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM write_set_record_items"), "0");

  int64_t id = Save(Record(), {Item(0, "a.md")});
  // Here the old item is at stake: if its removal outlived the failed insert, the read below would
  // find no "a.md".
  auto replaced = S().SaveWriteSetItems(ctx_, id, {Item(0, "x.md"), Item(0, "y.md")});
  ASSERT_FALSE(replaced);
  auto items = S().GetWriteSetItems(ctx_, id);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].file_path, "a.md");

  // The same call with distinct indexes replaces the whole set, so "a.md" is gone and the new
  // items come back in index order.
  ASSERT_TRUE(S().SaveWriteSetItems(ctx_, id, {Item(1, "y.md"), Item(0, "x.md")}));
  items = S().GetWriteSetItems(ctx_, id);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].file_path, "x.md");
  EXPECT_EQ((*items)[1].file_path, "y.md");

  // The id is checked even when there are no items to write.
  auto no_id = S().SaveWriteSetItems(ctx_, 0, {});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Message(), "write_set record id is required");
}

// Several records may share one requested_effect_hash. The lookup picks the latest updated_at and,
// between equal times, the highest id.
TEST_F(WriteSetRecordsTest, LookupsReturnTheNewest) {
  int64_t first = Save(Record("same"));
  clock_.Advance(10);
  int64_t second = Save(Record("same"));
  core::WriteSetRecord older = Record("same");
  // An update time set by the caller is kept instead of the clock's. That gives this record the
  // highest id but the earliest time, so a lookup ordered by id alone would wrongly return it.
  older.updated_at = Millis(kT0 - 1000);
  Save(older);  // saved last, updated earliest
  auto got = S().GetWriteSetRecordByRequestedEffectHash(ctx_, " same ");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, second);

  // Equal update times: the higher id.
  core::WriteSetRecord tie = Record("same");
  // Equals the time of the second record, saved after Advance(10), so only the id can decide
  // between the two.
  tie.updated_at = Millis(kT0 + 10);
  int64_t third = Save(tie);
  got = S().GetWriteSetRecordByRequestedEffectHash(ctx_, "same");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, third);
  EXPECT_NE(first, third);

  for (std::string_view blank : {"", "  ", "other"}) {
    auto none = S().GetWriteSetRecordByRequestedEffectHash(ctx_, blank);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }

  // By pull request: the repository matches exactly.
  ports::WriteSetStatusSwap done = Swap(first, "pending", "completed");
  done.pull_request_number = 12;
  done.created_branch = "velmora/x";
  // The outer dereference is needed: the result's own truth value says only that the call did not
  // fail, and the bool inside says whether a row moved.
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, done));
  auto by_pr = S().GetWriteSetRecordByPullRequestNumber(ctx_, " octo/repo ", 12);
  ASSERT_TRUE(by_pr && *by_pr);
  EXPECT_EQ((*by_pr)->id, first);
  // The argument is trimmed but not folded, so "Octo/Repo" finds nothing. Number 0 means no pull
  // request and must not match the records that have none.
  for (const auto& [repo, number] :
       std::vector<std::pair<std::string, int64_t>>{{"Octo/Repo", 12}, {"", 12}, {"octo/repo", 0}}) {
    auto none = S().GetWriteSetRecordByPullRequestNumber(ctx_, repo, number);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << repo << " " << number;
  }
}

// The swap has three outcomes that callers must keep apart: true when the row moved, false when
// the record was not in the expected status or does not exist, and an error when the request
// itself is invalid.
TEST_F(WriteSetRecordsTest, CompareAndSwap) {
  int64_t id = Save(Record());
  ports::WriteSetStatusSwap done = Swap(id, "pending", "completed");
  done.created_branch = " velmora/write-set-main-abc ";
  done.head_commit = std::string(40, 'd');
  done.pull_request_number = 5;
  done.pull_request_url = "https://github.test/pr/5";
  // Moves time between save and swap, so that the updated_at check below can tell a fresh stamp
  // (kT0 + 50) from the one left by the save.
  clock_.Advance(50);
  auto swapped = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, done);
  ASSERT_TRUE(swapped) << swapped.error().Message();
  EXPECT_TRUE(*swapped);
  auto got = S().GetWriteSetRecordByID(ctx_, id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->materialization_status.Text(), "completed");
  EXPECT_EQ((*got)->created_branch, "velmora/write-set-main-abc");
  EXPECT_EQ((*got)->pull_request_number, 5);
  EXPECT_EQ((*got)->updated_at, Millis(kT0 + 50));

  // Already moved: false, nothing changed.
  ports::WriteSetStatusSwap again = done;
  // A different branch name makes a wrongly applied second swap visible, as the status would read
  // "completed" in both cases.
  again.created_branch = "other";
  swapped = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, again);
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(*swapped);
  EXPECT_EQ((*S().GetWriteSetRecordByID(ctx_, id))->created_branch, "velmora/write-set-main-abc");

  // A move the table refuses fails before any statement.
  auto back = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(id, "completed", "pending"));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(),
            "write_set materialization status transition \"completed\" -> \"pending\" is not allowed");

  // Every outcome column is written: blanks clear what was stored.
  int64_t other = Save(Record("effect-2"));
  ports::WriteSetStatusSwap partial = Swap(other, "pending", "partial_error");
  partial.created_branch = "velmora/b";
  partial.failure_stage = "create_pr";
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, partial));
  // This swap names neither branch nor failure stage, and both are cleared. A caller that wants to
  // keep such values has to pass them again with every swap.
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(other, "partial_error", "abandoned")));
  got = S().GetWriteSetRecordByID(ctx_, other);
  EXPECT_EQ((*got)->created_branch, "");
  EXPECT_EQ((*got)->failure_stage, "");
  // Except the snapshot and binding: kept unless the swap names others.
  EXPECT_EQ((*got)->snapshot_hash, std::string(40, 'a'));
  EXPECT_EQ((*got)->artifact_binding_hash, std::string(64, 'b'));
  int64_t rebound = Save(Record("effect-3"));
  ports::WriteSetStatusSwap moved = Swap(rebound, "pending", "completed");
  moved.snapshot_hash = std::string(40, 'c');
  moved.artifact_binding_hash = std::string(64, 'd');
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, moved));
  got = S().GetWriteSetRecordByID(ctx_, rebound);
  EXPECT_EQ((*got)->snapshot_hash, std::string(40, 'c'));
  EXPECT_EQ((*got)->artifact_binding_hash, std::string(64, 'd'));

  // An id without a record is not an error for the swap.
  swapped = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(id + 100, "pending", "completed"));
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(*swapped);
  auto no_id = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(0, "pending", "completed"));
  // Id 0 is refused as a missing argument, unlike the unknown id above, which just yields false.
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Message(), "write_set record id is required");
}

// A swap that names items replaces the record's items only when it moves the status,
// and on the unconditional road too; one that names none keeps them.
TEST_F(WriteSetRecordsTest, SwapReplacesItemsWithTheStatus) {
  // Two items at first, while the stale swap below names one, so the count alone shows whether the
  // items were touched.
  int64_t id = Save(Record(), {Item(0, "a.md"), Item(1, "b.md")});
  core::WriteSetRecordItem read = Item(0, "a.md");
  read.source_state = "present";
  read.read_blob_sha = std::string(40, 'e');
  // An allowed move from a status the record is not in: nothing moves.
  ports::WriteSetStatusSwap stale = Swap(id, "partial_error", "pending");
  stale.items = std::vector<core::WriteSetRecordItem>{read};
  auto not_moved = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, stale);
  ASSERT_TRUE(not_moved) << not_moved.error().Message();
  EXPECT_FALSE(*not_moved);
  EXPECT_EQ((*S().GetWriteSetRecordByID(ctx_, id))->items.size(), 2u);

  ports::WriteSetStatusSwap moved = Swap(id, "pending", "partial_error");
  moved.items = std::vector<core::WriteSetRecordItem>{read, Item(1, "b.md")};
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, moved));
  auto got = S().GetWriteSetRecordByID(ctx_, id);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->items.size(), 2u);
  EXPECT_EQ((*got)->items[0].source_state, "present");
  EXPECT_EQ((*got)->items[0].read_blob_sha, std::string(40, 'e'));
  EXPECT_EQ((*got)->items[1].source_state, "absent");

  // Names no items, so the ones from the previous swap must stay. It also brings the record back
  // to "pending", from which the forced update below may move.
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(id, "partial_error", "pending")));
  EXPECT_EQ((*S().GetWriteSetRecordByID(ctx_, id))->items[0].source_state, "present");

  // The source may be blank here, because the unconditional update goes by the status stored in
  // the row.
  ports::WriteSetStatusSwap forced = Swap(id, "", "partial_error");
  // One item instead of two, and "absent" again instead of "present", so both the count and the
  // content show that the set was replaced and not merged.
  forced.items = std::vector<core::WriteSetRecordItem>{Item(0, "a.md")};
  ASSERT_TRUE(S().UpdateWriteSetMaterializationStatus(ctx_, forced));
  got = S().GetWriteSetRecordByID(ctx_, id);
  ASSERT_EQ((*got)->items.size(), 1u);
  EXPECT_EQ((*got)->items[0].source_state, "absent");
}

// A takeover names the update time it read: of two that read the same record only
// one swaps it, also when the status stays "pending".
TEST_F(WriteSetRecordsTest, CompareAndSwapOnTheUpdateTime) {
  int64_t id = Save(Record());
  auto read = S().GetWriteSetRecordByID(ctx_, id);
  ASSERT_TRUE(read && *read);
  const core::UTCTime seen = (*read)->updated_at;
  // With the same status on both sides, the status comparison would succeed for every caller;
  // from_updated_at is what lets only one through.
  ports::WriteSetStatusSwap take = Swap(id, "pending", "pending");
  take.from_updated_at = seen;
  // Without this step the first swap would write back the very time it had compared, and the
  // second would match as well.
  clock_.Advance(1000);
  auto first = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, take);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ((*S().GetWriteSetRecordByID(ctx_, id))->updated_at, seen + std::chrono::milliseconds(1000));
  // The first swap moved updated_at from kT0 to kT0 + 1000, so the kT0 named here no longer
  // matches, though the status still does.
  auto second = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, take);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // A failed record is taken back to "pending" the same way.
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(id, "pending", "partial_error")));
  ports::WriteSetStatusSwap resume = Swap(id, "partial_error", "pending");
  // Read afresh, because the swap just before has stamped the row again; the time kept in seen
  // would not do.
  resume.from_updated_at = (*S().GetWriteSetRecordByID(ctx_, id))->updated_at;
  EXPECT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, resume));
  EXPECT_EQ(StatusOf(id), "pending");
}

// Unconditional means that the caller does not have to know the current status, not that any move
// goes: the table is applied to the status found in the row.
TEST_F(WriteSetRecordsTest, UnconditionalUpdateFollowsTheTable) {
  int64_t id = Save(Record());
  // "ignored" is no known status, and yet the update succeeds, which shows that from plays no part
  // in this call.
  ports::WriteSetStatusSwap update = Swap(id, "ignored", "partial_error");
  update.created_branch = "velmora/b";
  ASSERT_TRUE(S().UpdateWriteSetMaterializationStatus(ctx_, update));
  EXPECT_EQ(StatusOf(id), "partial_error");
  auto refused = S().UpdateWriteSetMaterializationStatus(ctx_, Swap(id, "", "completed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "write_set materialization status transition \"partial_error\" -> \"completed\" is not allowed");

  // Here a missing record is an error, whereas the compare-and-swap answers false for it.
  auto missing = S().UpdateWriteSetMaterializationStatus(ctx_, Swap(id + 7, "", "abandoned"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "write_set record " + std::to_string(id + 7) + " not found");
}

// A status the set does not list (a row written by hand or by another version) is
// read back as stored and kept as it is: no move starts from it, and the refusal
// names it byte for byte.
TEST_F(WriteSetRecordsTest, StoredStatusOutsideTheSetIsKeptAsStored) {
  int64_t id = Save(Record());
  RawDB raw(db_path_);
  for (std::string stored : {"Completed", " pending", "done\t"}) {
    SCOPED_TRACE(stored);
    // Written through the raw connection, since the store's own save refuses these values.
    raw.Exec("UPDATE write_set_records SET materialization_status = '" + stored + "' WHERE id = " + std::to_string(id));
    auto got = S().GetWriteSetRecordByID(ctx_, id);
    ASSERT_TRUE(got && *got);
    // An unlisted text gets the code kOther while Text() still returns the stored bytes; nothing
    // is trimmed or folded into a known status.
    EXPECT_EQ((*got)->materialization_status.Code(), core::MaterializationStatus::kOther);
    EXPECT_EQ((*got)->materialization_status.Text(), stored);
    auto moved = S().UpdateWriteSetMaterializationStatus(ctx_, Swap(id, "", "abandoned"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Message(),
              "write_set materialization status transition from " + gocompat::Quote(stored) + " is not supported");
    // Checks the column itself, so the refused move has neither changed nor tidied up the stored
    // text.
    EXPECT_EQ(raw.One("SELECT materialization_status FROM write_set_records WHERE id = " + std::to_string(id)), stored);
  }
}

// An unconditional update racing a compare-and-swap from "pending" never overwrites
// the swap's outcome: the update either lands first (and the swap then fails) or
// sees "completed", from which the table allows no move.
TEST_F(WriteSetRecordsTest, UnconditionalUpdateNeverOverwritesAConcurrentSwap) {
  // One race can go the harmless way by chance, so it is repeated on a new record each time.
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) {
    int64_t id = Save(Record("race-" + std::to_string(i)));
    // Both threads spin on this flag, so they start their calls close together and not in the
    // order in which they were created.
    std::atomic<bool> go{false};
    // A plain bool is enough: the swapper alone writes it, and it is read only after join(), which
    // orders the two.
    bool swapped = false;
    std::thread swapper([&] {
      while (!go) std::this_thread::yield();
      auto r = S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(id, "pending", "completed"));
      swapped = r && *r;
    });
    std::thread updater([&] {
      while (!go) std::this_thread::yield();
      (void)S().UpdateWriteSetMaterializationStatus(ctx_, Swap(id, "", "abandoned"));
    });
    go = true;
    swapper.join();
    updater.join();
    // If the swap lost, the record may rightly be "abandoned", so there is nothing to check. If it
    // won, an update that had read "pending" earlier and written late would leave "abandoned"
    // here.
    if (swapped) {
      EXPECT_EQ(StatusOf(id), "completed") << "record " << i;
    }
  }
}

// Reclassifying changes the verdict on a record but keeps what is known of its branch, commit and
// pull request, unlike a compare-and-swap, which would blank whatever it does not name.
TEST_F(WriteSetRecordsTest, Reclassify) {
  int64_t id = Save(Record());
  auto pending = S().ReclassifyWriteSetMaterializationStatus(ctx_, id, M("pending"), M("completed"), "", "");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().Message(), "write_set materialization reclassification from \"pending\" is not supported");

  // Brings the record to a status that reclassification accepts and fills the outcome fields, so
  // that the checks below can tell kept values from cleared ones.
  ports::WriteSetStatusSwap partial = Swap(id, "pending", "partial_error");
  partial.created_branch = "velmora/b";
  partial.head_commit = std::string(40, 'e');
  partial.pull_request_number = 9;
  partial.failure_reason = "boom";
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, partial));
  auto done = S().ReclassifyWriteSetMaterializationStatus(ctx_, id, M("partial_error"), M("completed"), " ", "");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(*done);
  auto got = S().GetWriteSetRecordByID(ctx_, id);
  EXPECT_EQ((*got)->materialization_status.Text(), "completed");
  EXPECT_EQ((*got)->created_branch, "velmora/b");
  EXPECT_EQ((*got)->head_commit, std::string(40, 'e'));
  EXPECT_EQ((*got)->pull_request_number, 9);
  // The failure text is the exception: the blank arguments replace "boom", so a completed record
  // carries no old reason.
  EXPECT_EQ((*got)->failure_reason, "");

  // The pair is still a valid one, but the record is now "completed", so the result is false and
  // not an error.
  auto stale = S().ReclassifyWriteSetMaterializationStatus(ctx_, id, M("partial_error"), M("completed"), "", "");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
}

// Four records around a cutoff of kT0 + 1000: "a" at kT0 and "b" exactly on the cutoff are listed,
// "c" has the same time but is completed, and "d" at kT0 + 2000 is too recent. So the cutoff is
// inclusive, and the older record comes first.
TEST_F(WriteSetRecordsTest, StalePendingRecords) {
  int64_t old1 = Save(Record("a"));
  clock_.Advance(1000);
  int64_t old2 = Save(Record("b"));
  ASSERT_TRUE(*S().CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(Save(Record("c")), "pending", "completed")));
  clock_.Advance(1000);
  Save(Record("d"));  // after the cutoff
  auto stale = S().ListStalePendingWriteSetRecords(ctx_, Millis(kT0 + 1000));
  ASSERT_TRUE(stale) << stale.error().Message();
  ASSERT_EQ(stale->size(), 2u);
  EXPECT_EQ((*stale)[0].id, old1);
  EXPECT_EQ((*stale)[1].id, old2);
}

// More concurrent listers than the read pool has connections all finish: none holds
// a connection while it loads the records.
TEST_F(WriteSetRecordsTest, ConcurrentStaleListingsDoNotExhaustThePool) {
  for (int i = 0; i < 5; ++i) Save(Record("p-" + std::to_string(i)), {Item(0, "a.md")});
  // Three times the pool size, so most callers have to wait for a connection. If a lister kept one
  // while asking for another to load its records, the callers could block each other for good.
  constexpr int kCallers = 3 * Store::kReadPoolSize;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      // The deadline is there to end such a block with an error instead of hanging the test run.
      Context bounded = Context::Background().WithTimeout(std::chrono::seconds(20));
      for (int round = 0; round < 5; ++round) {
        // The clock has not moved, so all five records carry kT0 and fall on the inclusive cutoff.
        auto r = S().ListStalePendingWriteSetRecords(bounded, Millis(kT0));
        // Leaves only this thread's function, before ++ok, so any failed or short listing shows as
        // a count below kCallers.
        if (!r || r->size() != 5) return;
      }
      ++ok;
    });
  }
  // The threads use ok and the fixture by reference, so they all have to end before the count is
  // read and the store is closed.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers);
}

// A cancelled context must come back as the cancellation error, recognizable with Is(), from
// writes and reads alike.
TEST_F(WriteSetRecordsTest, ContextAndConfiguration) {
  Context done = testing::Cancelled();
  auto r = S().SaveWriteSetRecordWithItems(done, Record(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled()));
  auto g = S().GetWriteSetRecordByRequestedEffectHash(done, "x");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrContextCanceled()));

  // A default-constructed store has no database behind it and must answer with an error. The
  // swap's id and move are valid, so the message can't come from argument checks.
  Store unconfigured;
  auto u = unconfigured.CompareAndSwapWriteSetMaterializationStatus(ctx_, Swap(1, "pending", "completed"));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "sqlite store is not configured");
  auto l = unconfigured.ListStalePendingWriteSetRecords(ctx_, Millis(kT0));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "sqlite store is not configured");
}

}  // namespace
}  // namespace gw::store::write_set_records_test

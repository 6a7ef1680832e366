// Fingerprinted refused follow-ups: lookup while cooling down, throttle counts,
// recording and cleanup.

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/text.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"

namespace gw::store {

namespace {

using core::Trimmed;

// The same list builds the SELECT text and gives the positions by which the scan reads a row, so
// the order here and the order in the result can't drift apart.
constexpr detail::Columns kColumns{
    "fingerprint_hash",
    "caller_key_hash",
    "operation",
    "target_repo",
    "parent_pr_number",
    "decision",
    "request_status",
    "reject_stage",
    "required_next_action",
    "retryable",
    "human_intervention_required",
    "first_seen_at_ms",
    "last_seen_at_ms",
    "count",
    "cooldown_until_ms",
    "expires_at_ms",
};

// Fills r by column name from the current row. A failed read returns early, leaving r possibly
// half filled, so callers must drop it on error.
Status ScanRejectedAttemptRecord(const sqlite::Stmt& st, core::RejectedAttemptRecord& r) {
  constexpr const auto& c = kColumns;
  int64_t retryable = 0, human = 0;
  if (Status s = detail::RowScan(st)
                     .Required(c["fingerprint_hash"], r.fingerprint_hash)
                     .Required(c["caller_key_hash"], r.caller_key_hash)
                     .Required(c["operation"], r.operation)
                     .Required(c["target_repo"], r.target_repo)
                     .Required(c["parent_pr_number"], r.parent_pr_number)
                     .Required(c["decision"], r.decision)
                     .Required(c["request_status"], r.request_status)
                     .Required(c["reject_stage"], r.reject_stage)
                     .Required(c["required_next_action"], r.required_next_action)
                     .Required(c["retryable"], retryable)
                     .Required(c["human_intervention_required"], human)
                     .Required(c["first_seen_at_ms"], r.first_seen_at)
                     .Required(c["last_seen_at_ms"], r.last_seen_at)
                     .Required(c["count"], r.count)
                     .Required(c["cooldown_until_ms"], r.cooldown_until)
                     .Required(c["expires_at_ms"], r.expires_at)
                     .Done();
      !s) {
    return s;
  }
  // SQLite keeps the flags as integers. Anything but 0 counts as true here, so a stored 2 reads as
  // true, where Stmt::Bool would refuse it.
  r.retryable = retryable != 0;
  r.human_intervention_required = human != 0;
  return {};
}

}  // namespace

// Looks a fingerprint up while it is still cooling down. An empty optional means that the
// fingerprint was blank or that no row is both unexpired and in cooldown; errors are kept for a
// failed check, lease or query. Both comparisons are strict: with a cooldown ending at 5000, a
// lookup at 4999 finds the row and one at 5000 does not.
Result<std::optional<core::RejectedAttemptRecord>> Store::FindActiveRejectedAttempt(const Context& ctx,
                                                                                    std::string_view fingerprint,
                                                                                    core::UTCTime now) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string fp = Trimmed(fingerprint);
  if (fp.empty()) return std::optional<core::RejectedAttemptRecord>();
  // One reference time, with NowMillis() as the fallback, is bound to both comparisons, so expiry
  // and cooldown are judged at the same instant.
  int64_t ref = detail::ToEpochMillisecondsOr(now, NowMillis());

  constexpr std::string_view kPrefix = "query rejected attempt";
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap(kPrefix, lease.error()));
  core::RejectedAttemptRecord rec;
  // The text depends only on constants, so it is built once. The fingerprint column is unique,
  // hence at most one row can match.
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM rejected_attempts WHERE fingerprint_hash = ? AND expires_at_ms > ? AND cooldown_until_ms > ? "
      "LIMIT 1",
      kColumns.List());
  auto found = detail::QueryRow(ctx, **lease, kSQL, {fp, ref, ref}, kColumns, kPrefix,
                                [&](const sqlite::Stmt& st) { return ScanRejectedAttemptRecord(st, rec); });
  // Two layers: the outer result tells whether the query worked, the inner value whether it met a
  // row.
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<core::RejectedAttemptRecord>();
  return std::optional<core::RejectedAttemptRecord>(std::move(rec));
}

// Counts unexpired attempts by caller, by repository and by parent PR, whether or not they are
// still cooling down. Each count is its own query on its own lease, so a write in between can show
// in one count and not in another. A blank key skips its query and leaves its fields at their
// defaults.
Result<core::RejectedAttemptThrottleCounts> Store::CountActiveRejectedAttempts(const Context& ctx,
                                                                               std::string_view caller_key_hash,
                                                                               std::string_view target_repo,
                                                                               int64_t parent_pr_number,
                                                                               core::UTCTime now) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string caller = Trimmed(caller_key_hash), repo = Trimmed(target_repo);
  int64_t ref = detail::ToEpochMillisecondsOr(now, NowMillis());
  core::RejectedAttemptThrottleCounts counts;
  if (caller.empty() && repo.empty()) return counts;

  // Each count selects COUNT(*) AS active and when the first of them expires.
  static constexpr detail::Columns kCount{"active", "first_expiry_ms"};
  struct Counted {
    int64_t n = 0;
    core::UTCTime first_expiry{};
  };
  // The where text is spliced into the SQL and comes from the literals below; the values are
  // bound. The expiry placeholder comes last, so args must end with ref. The lease ends with each
  // call, so no count waits for a connection that an earlier one still holds.
  auto count = [&](std::string_view prefix, std::string_view where, const sqlite::Args& args) -> Result<Counted> {
    auto lease = ReadLease(ctx);
    if (!lease) return Fail(Error::Wrap(prefix, lease.error()));
    // MIN over no rows is NULL, and COALESCE turns that into 0 for the required integer read. An
    // aggregate without GROUP BY gives one row even when nothing matches, so found is checked for
    // failure alone.
    const std::string sql = fmt::format(
        "SELECT COUNT(*) AS active, COALESCE(MIN(expires_at_ms), 0) AS first_expiry_ms FROM rejected_attempts "
        "WHERE {} AND expires_at_ms > ?",
        where);
    Counted c;
    int64_t first_ms = 0;
    auto found = detail::QueryRow(ctx, **lease, sql, args, kCount, prefix, [&](const sqlite::Stmt& st) -> Status {
      return detail::RowScan(st).Required(kCount["active"], c.n).Required(kCount["first_expiry_ms"], first_ms).Done();
    });
    if (!found) return Fail(found.error());
    // With nothing counted the expiry stays at its default instead of becoming the epoch. For rows
    // expiring at 7000 and 9000 and a ref of 8000, n is 1 and the first expiry is 9000.
    if (c.n > 0) c.first_expiry = detail::FromEpochMilliseconds(first_ms);
    return c;
  };

  if (!caller.empty()) {
    auto c = count("count active rejected attempts by caller key hash", "caller_key_hash = ?", {caller, ref});
    if (!c) return Fail(c.error());
    counts.by_caller_key_hash = c->n;
    counts.first_expiry_by_caller_key_hash = c->first_expiry;
  }
  if (!repo.empty()) {
    auto c = count("count active rejected attempts by target repo", "target_repo = ?", {repo, ref});
    if (!c) return Fail(c.error());
    counts.by_target_repo = c->n;
    counts.first_expiry_by_target_repo = c->first_expiry;
    // A PR number has meaning only within its repository, so this count needs both and is a subset
    // of the repository count. Zero or less skips it.
    if (parent_pr_number > 0) {
      auto p = count("count active rejected attempts by parent PR", "target_repo = ? AND parent_pr_number = ?",
                     {repo, parent_pr_number, ref});
      if (!p) return Fail(p.error());
      counts.by_parent_pr = p->n;
      counts.first_expiry_by_parent_pr = p->first_expiry;
    }
  }
  return counts;
}

// Inserts a refusal or folds it into the row with the same fingerprint. The trimmed fingerprint,
// operation and repository must not be empty; the other text fields may be.
Status Store::RecordRejectedAttempt(const Context& ctx, const core::RejectedAttemptRecord& record, core::UTCTime now) {
  if (auto s = Check(ctx, true); !s) return s;
  std::string fp = Trimmed(record.fingerprint_hash), op = Trimmed(record.operation), repo = Trimmed(record.target_repo);
  if (fp.empty()) return Fail(Error::New("rejected attempt fingerprint_hash is required"));
  if (op.empty()) return Fail(Error::New("rejected attempt operation is required"));
  if (repo.empty()) return Fail(Error::New("rejected attempt target_repo is required"));

  int64_t ref = detail::ToEpochMillisecondsOr(now, NowMillis());
  int64_t first = detail::ToEpochMillisecondsOr(record.first_seen_at, ref);
  // The last sighting is now unless the record gives a later time: with now at 1000, a given 900
  // becomes 1000 and a given 1200 stays.
  int64_t last = ref;
  if (record.last_seen_at != core::UTCTime{}) {
    int64_t given = detail::ToEpochMilliseconds(record.last_seen_at);
    if (given > ref) last = given;
  }
  // A cooldown or expiry that falls back to ref is already over, because lookup and counts ask for
  // times strictly after now.
  int64_t cooldown = detail::ToEpochMillisecondsOr(record.cooldown_until, ref);
  int64_t expires = detail::ToEpochMillisecondsOr(record.expires_at, ref);

  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("record rejected attempt", lease.error()));
  // On a repeat, first_seen_at_ms is left out of the update and so keeps the first sighting, while
  // count grows by one: three recordings give 3. The count of a new row is the literal 1, which is
  // why 16 columns take 15 arguments.
  auto r = (*lease)->Exec(
      ctx,
      "INSERT INTO rejected_attempts (fingerprint_hash, caller_key_hash, operation, target_repo, parent_pr_number, "
      "decision, request_status, reject_stage, required_next_action, retryable, human_intervention_required, "
      "first_seen_at_ms, last_seen_at_ms, count, cooldown_until_ms, expires_at_ms) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?) "
      "ON CONFLICT(fingerprint_hash) DO UPDATE SET caller_key_hash = excluded.caller_key_hash, "
      "operation = excluded.operation, target_repo = excluded.target_repo, "
      "parent_pr_number = excluded.parent_pr_number, decision = excluded.decision, "
      "request_status = excluded.request_status, reject_stage = excluded.reject_stage, "
      "required_next_action = excluded.required_next_action, retryable = excluded.retryable, "
      "human_intervention_required = excluded.human_intervention_required, "
      "last_seen_at_ms = excluded.last_seen_at_ms, count = rejected_attempts.count + 1, "
      "cooldown_until_ms = excluded.cooldown_until_ms, expires_at_ms = excluded.expires_at_ms",
      {fp, Trimmed(record.caller_key_hash), op, repo, record.parent_pr_number, Trimmed(record.decision.Text()),
       Trimmed(record.request_status.Text()), Trimmed(record.reject_stage.Text()), Trimmed(record.required_next_action),
       int64_t{record.retryable ? 1 : 0}, int64_t{record.human_intervention_required ? 1 : 0}, first, last, cooldown,
       expires});
  if (!r) return Fail(Error::Wrap("record rejected attempt", r.error()));
  return {};
}

// The <= here is the exact opposite of the > in the lookups, so at a given instant a row is either
// visible or removable. Until it is removed, an expired row still absorbs repeats and keeps its
// count; after removal the next refusal starts again at 1. Deleting nothing is a success.
Status Store::CleanupExpiredRejectedAttempts(const Context& ctx, core::UTCTime now) {
  if (auto s = Check(ctx, true); !s) return s;
  int64_t ref = detail::ToEpochMillisecondsOr(now, NowMillis());
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("cleanup expired rejected attempts", lease.error()));
  if (auto r = (*lease)->Exec(ctx, "DELETE FROM rejected_attempts WHERE expires_at_ms <= ?", {ref}); !r) {
    return Fail(Error::Wrap("cleanup expired rejected attempts", r.error()));
  }
  return {};
}

}  // namespace gw::store

// Audit events attached to idempotency records: recorded one at a time, listed
// in time order through the record's key.

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"

namespace gw::store {

namespace {

using core::Trimmed;

// Blank details mean none; anything else must be one JSON value by the rule the
// rest of the gateway uses, kept as given (trimmed) rather than re-encoded.
Result<std::string> NormalizeJSONObject(std::string_view raw) {
  // Blank input becomes {}, so the stored column holds parseable JSON in that case too.
  std::string text = Trimmed(raw);
  if (text.empty()) return std::string("{}");
  // Checks syntax only: arrays and plain numbers pass as well as objects.
  if (!json::Valid(text)) return Fail(Error::New("details_json must be valid JSON"));
  return text;
}

}  // namespace

// Resolves the key to a record id and checks all the input before taking the write lease, so a bad
// event never occupies it. The record must already exist. The id and idempotency_record_id inside
// event are not used; the key alone decides where the event is attached.
Status Store::RecordAuditEvent(const Context& ctx, const core::IdempotencyKey& key, const AuditEvent& event) {
  if (auto s = Check(ctx, true); !s) return s;
  auto record_id = LookupRecordID(ctx, key);
  if (!record_id) return Fail(record_id.error());
  std::string event_type = Trimmed(event.event_type);
  if (event_type.empty()) return Fail(Error::New("audit event type is required"));
  std::string message = Trimmed(event.message);
  if (message.empty()) return Fail(Error::New("audit event message is required"));
  auto details = NormalizeJSONObject(event.details_json);
  if (!details) return Fail(details.error());
  // The current time is passed as the fallback for an event that carries no time of its own.
  int64_t created_at_ms = detail::ToEpochMillisecondsOr(event.created_at, NowMillis());

  constexpr std::string_view kPrefix = "insert audit event";
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap(kPrefix, lease.error()));
  auto r = (*lease)->Exec(ctx,
                          "INSERT INTO audit_events (idempotency_record_id, event_type, message, details_json, "
                          "created_at_ms) VALUES (?, ?, ?, ?, ?)",
                          {*record_id, event_type, message, *details, created_at_ms});
  if (!r) return Fail(Error::Wrap(kPrefix, r.error()));
  return {};
}

Result<std::vector<AuditEvent>> Store::ListAuditEvents(const Context& ctx, const core::IdempotencyKey& key) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  std::string k = Trimmed(key);
  std::vector<AuditEvent> out;
  // A blank key gives an empty list rather than an error, the same answer as a key that matches no
  // record.
  if (k.empty()) return out;

  // Declared ahead of the lease so that a failed lease reports under the same prefix as a failed
  // query.
  const detail::RowsErrors errors{"query audit events", "scan audit event", "iterate audit events"};
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap(errors.query, lease.error()));
  static constexpr detail::Columns c{"id",      "idempotency_record_id", "event_type",
                                     "message", "details_json",          "created_at_ms"};
  // Both tables have an id column, so the selected columns need the e prefix. The second sort key
  // settles ties: events 7 and 4, both at 1000 ms, come out as 4, then 7.
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM audit_events e JOIN idempotency_records r ON e.idempotency_record_id = r.id "
      "WHERE r.idempotency_key = ? ORDER BY e.created_at_ms ASC, e.id ASC",
      c.List("e"));
  auto s = detail::ForEachRow(ctx, **lease, kSQL, {k}, c, errors, [&](const sqlite::Stmt& st) -> Status {
    AuditEvent e;
    // All six columns are required, and one row that fails to scan fails the whole listing.
    if (Status s = detail::RowScan(st)
                       .Required(c["id"], e.id)
                       .Required(c["idempotency_record_id"], e.idempotency_record_id)
                       .Required(c["event_type"], e.event_type)
                       .Required(c["message"], e.message)
                       .Required(c["details_json"], e.details_json)
                       .Required(c["created_at_ms"], e.created_at)
                       .Done();
        !s) {
      return s;
    }
    out.push_back(std::move(e));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace gw::store

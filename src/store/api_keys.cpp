// Runner API keys, the repositories they act on and the grants joining the two.

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"
#include "store/store.hpp"

namespace gw::store {

namespace {

using core::Trimmed;

// Turns a stored JSON array into strings, strictly enough that malformed text fails but with null
// tolerated at both levels: a bare null gives an empty list, and a null element gives an empty
// string. So ["main", null] decodes to two entries, "main" and "", while ["main", 3] fails as a
// whole.
Result<std::vector<std::string>> DecodeStringArray(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  std::vector<std::string> out;
  if (v->kind == json::Kind::Null) return out;
  if (v->kind != json::Kind::Array) return Fail(Error::New("value is not a JSON array of strings"));
  for (const auto& item : v->items) {
    if (item.kind == json::Kind::Null) {
      // Keeps the element's place in the list, so the result has as many entries as the array.
      out.emplace_back();
      continue;
    }
    if (item.kind != json::Kind::String) return Fail(Error::New("array element is not a string"));
    out.emplace_back(item.Text());
  }
  return out;
}

// Shared by Store::UpsertRepository and the transaction variant. It runs on whatever connection
// the caller holds and takes the time as an argument, so it neither leases nor commits anything
// itself.
Result<auth::RepositoryRecord> UpsertRepositoryOn(const Context& ctx, sqlite::Conn& conn,
                                                  const auth::RepositoryRecord& repo, int64_t now) {
  // Trimming comes before the emptiness check and before the insert, because full_name is the
  // conflict key: " acme/app " and "acme/app" must land on the same row.
  std::string full_name = Trimmed(repo.full_name);
  if (full_name.empty()) return Fail(Error::New("repository full_name is required"));
  auto [owner, name] = detail::SplitRepoName(full_name);
  std::string prefix = fmt::format("upsert repository {}", gocompat::Quote(full_name));
  int64_t id = 0;
  static constexpr detail::Columns kReturned{"id"};
  // An id of 0 means the caller has none, and NULLIF binds it as NULL instead of a literal 0. When
  // full_name already exists, the SET list leaves id and created_at_ms alone, so RETURNING yields
  // the existing row's id even if the caller passed a different one. An inactive repository
  // becomes active again.
  auto found = detail::QueryRow(
      ctx, conn,
      "INSERT INTO repositories (id, full_name, owner, name, default_branch, active, created_at_ms, updated_at_ms) "
      "VALUES (NULLIF(?, 0), ?, ?, ?, '', 1, ?, ?) "
      "ON CONFLICT(full_name) DO UPDATE SET owner = excluded.owner, name = excluded.name, "
      "default_branch = excluded.default_branch, active = 1, updated_at_ms = excluded.updated_at_ms "
      "RETURNING id",
      {repo.id, full_name, owner, name, now, now}, kReturned, prefix,
      [&](const sqlite::Stmt& st) -> Status { return detail::RowScan(st).Required(kReturned["id"], id).Done(); });
  if (!found) return Fail(found.error());
  // A statement that succeeds without returning a row is still treated as a failure, since there
  // would be no id to hand back.
  if (!*found) return Fail(Error::Wrap(prefix, sqlite::ErrNoRows()));
  // Callers should go on with this record rather than their input: it carries the id held in the
  // table and the trimmed name.
  return auth::RepositoryRecord{id, full_name};
}

// Works on a copy of the key, normalises it, writes it, then overwrites the fields the database
// may have decided differently. The returned record can therefore differ from the argument in id,
// pepper version and revocation time.
Result<auth::APIKeyRecord> UpsertAPIKeyOn(const Context& ctx, sqlite::Conn& conn, const auth::APIKeyRecord& key,
                                          int64_t now) {
  auth::APIKeyRecord rec = key;
  rec.key_id = Trimmed(key.key_id);
  rec.display_name = Trimmed(key.display_name);
  rec.secret_digest = Trimmed(key.secret_digest);
  if (rec.key_id.empty()) return Fail(Error::New("api key key_id is required"));
  if (rec.secret_digest.empty()) return Fail(Error::New("api key secret_digest is required"));
  // Zero counts as "not given" and is stored as version 1; other values pass through unchanged.
  if (rec.pepper_version == 0) rec.pepper_version = 1;
  std::string prefix = fmt::format("upsert api key {}", gocompat::Quote(rec.key_id));
  int64_t id = 0, pepper = 0, revoked = 0;
  // This list builds the RETURNING clause and also resolves the column positions in the scan
  // below, so both stay in step when a column is added or moved.
  static constexpr detail::Columns kReturned{"id", "pepper_version", "revoked_at_ms"};
  // Re-issuing a key id replaces its secret, label and expiry, but a revocation
  // already recorded stays: a revoked key must not come back to life.
  static const std::string kSQL = fmt::format(
      "INSERT INTO api_keys (id, key_id, display_name, secret_digest, pepper_version, revoked_at_ms, expires_at_ms, "
      "active, created_at_ms, updated_at_ms) VALUES (NULLIF(?, 0), ?, ?, ?, ?, ?, ?, 1, ?, ?) "
      "ON CONFLICT(key_id) DO UPDATE SET display_name = excluded.display_name, "
      "secret_digest = excluded.secret_digest, pepper_version = excluded.pepper_version, "
      "revoked_at_ms = COALESCE(NULLIF(api_keys.revoked_at_ms, 0), excluded.revoked_at_ms), "
      "expires_at_ms = excluded.expires_at_ms, active = 1, updated_at_ms = excluded.updated_at_ms "
      "RETURNING {}",
      kReturned.List());
  // The revocation rule in numbers: with 5000 stored and 7000 or NULL arriving, 5000 stays; with 0
  // or NULL stored and 7000 arriving, 7000 is written. NULLIF is what lets a stored 0 count as not
  // revoked, since COALESCE alone would keep it.
  auto found = detail::QueryRow(
      ctx, conn, kSQL,
      {rec.id, rec.key_id, rec.display_name, rec.secret_digest, static_cast<int64_t>(rec.pepper_version),
       detail::NullableEpochMilliseconds(rec.revoked_at), detail::NullableEpochMilliseconds(rec.expires_at), now, now},
      kReturned, prefix, [&](const sqlite::Stmt& st) -> Status {
        // revoked_at_ms is the one column here read as nullable, because a key that was never
        // revoked may hold NULL.
        return detail::RowScan(st)
            .Required(kReturned["id"], id)
            .Required(kReturned["pepper_version"], pepper)
            .Nullable(kReturned["revoked_at_ms"], revoked)
            .Done();
      });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Error::Wrap(prefix, sqlite::ErrNoRows()));
  // On a conflict this is the id of the row already there, which later grants must refer to.
  rec.id = id;
  rec.pepper_version = static_cast<int>(pepper);
  // Taken from the row, not the argument, so a caller re-issuing a revoked key can see that it is
  // still revoked.
  rec.revoked_at = detail::FromEpochMilliseconds(revoked);
  return rec;
}

// Writes one grant per key and repository pair. A second call for the same pair replaces the
// branch list and the submit flag rather than merging them: ["main"] followed by ["dev"] leaves
// ["dev"]. created_at_ms keeps the time of the first insert.
Status UpsertAPIKeyRepositoryGrantOn(const Context& ctx, sqlite::Conn& conn, const auth::RepositoryGrant& grant,
                                     int64_t now) {
  // Zero is the id of a record not yet stored, so both sides must be upserted first and their
  // returned ids used here.
  if (grant.api_key_id == 0) return Fail(Error::New("api key grant api_key_id is required"));
  if (grant.repository_id == 0) return Fail(Error::New("api key grant repository_id is required"));
  // Validation precedes encoding and the insert, so a rejected list leaves an existing grant
  // untouched.
  if (auto v = auth::ValidateAllowedBranches(grant.allowed_branches); !v) {
    return Fail(Error::Wrap("validate allowed branches", v.error()));
  }
  // Encodes the branches in the form DecodeStringArray reads back. An empty list becomes [], not
  // null or an empty string.
  json::Writer w;
  w.BeginArray();
  for (const auto& b : grant.allowed_branches) w.String(b);
  w.EndArray();
  std::string branches = w.Take();

  auto r = conn.Exec(
      ctx,
      "INSERT INTO api_key_repository_grants (api_key_id, repository_id, allowed_branches_json, can_submit_intent, "
      "created_at_ms) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(api_key_id, repository_id) DO UPDATE SET allowed_branches_json = excluded.allowed_branches_json, "
      "can_submit_intent = excluded.can_submit_intent",
      {grant.api_key_id, grant.repository_id, branches, int64_t{grant.can_submit_intent ? 1 : 0}, now});
  if (!r) return Fail(Error::Wrap("upsert api key repository grant", r.error()));
  return {};
}

}  // namespace

// Reads the whole table into memory, all or nothing: a failure on one row returns the error and
// drops the rows gathered so far.
Result<std::vector<auth::APIKeyRecord>> Store::LoadAPIKeys(const Context& ctx) {
  // The loads pass false to Check and the writing methods pass true; a new method has to pick the
  // value that fits the lease it takes.
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap("query api keys", lease.error()));
  std::vector<auth::APIKeyRecord> out;
  static constexpr detail::Columns c{
      "id", "key_id", "display_name", "secret_digest", "pepper_version", "revoked_at_ms", "expires_at_ms"};
  // There is no WHERE clause, so revoked and expired keys are returned too. Whoever uses the list
  // must judge revoked_at and expires_at.
  static const std::string kSQL = fmt::format("SELECT {} FROM api_keys", c.List());
  // The three texts are the error prefixes for the query, scan and iteration stages.
  auto s = detail::ForEachRow(ctx, **lease, kSQL, {}, c, {"query api keys", "scan api key", "iterate api keys"},
                              [&](const sqlite::Stmt& st) -> Status {
                                auth::APIKeyRecord k;
                                int64_t pepper = 0, revoked = 0, expires = 0;
                                if (Status s = detail::RowScan(st)
                                                   .Required(c["id"], k.id)
                                                   .Required(c["key_id"], k.key_id)
                                                   .Required(c["display_name"], k.display_name)
                                                   .Required(c["secret_digest"], k.secret_digest)
                                                   .Required(c["pepper_version"], pepper)
                                                   .Nullable(c["revoked_at_ms"], revoked)
                                                   .Nullable(c["expires_at_ms"], expires)
                                                   .Done();
                                    !s) {
                                  return s;
                                }
                                k.pepper_version = static_cast<int>(pepper);
                                k.revoked_at = detail::FromEpochMilliseconds(revoked);
                                k.expires_at = detail::FromEpochMilliseconds(expires);
                                out.push_back(std::move(k));
                                return {};
                              });
  if (!s) return Fail(s.error());
  return out;
}

// Same shape as LoadAPIKeys, but limited to active rows.
Result<std::vector<auth::RepositoryRecord>> Store::LoadRepositories(const Context& ctx) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap("query repositories", lease.error()));
  std::vector<auth::RepositoryRecord> out;
  static constexpr detail::Columns c{"id", "full_name"};
  // Grants are loaded without this filter, so a grant may name a repository id that is absent from
  // this list.
  static const std::string kSQL = fmt::format("SELECT {} FROM repositories WHERE active = 1", c.List());
  auto s = detail::ForEachRow(
      ctx, **lease, kSQL, {}, c, {"query repositories", "scan repository", "iterate repositories"},
      [&](const sqlite::Stmt& st) -> Status {
        auth::RepositoryRecord r;
        if (Status s = detail::RowScan(st).Required(c["id"], r.id).Required(c["full_name"], r.full_name).Done(); !s) {
          return s;
        }
        out.push_back(std::move(r));
        return {};
      });
  if (!s) return Fail(s.error());
  return out;
}

// Adds a second step to each row: after the columns are scanned, the branch text is decoded into a
// list.
Result<std::vector<auth::RepositoryGrant>> Store::LoadAPIKeyRepositoryGrants(const Context& ctx) {
  if (auto s = Check(ctx, false); !s) return Fail(s.error());
  auto lease = ReadLease(ctx);
  if (!lease) return Fail(Error::Wrap("query api key repository grants", lease.error()));
  std::vector<auth::RepositoryGrant> out;
  // A branch list that does not decode fails the whole load, but with its own
  // text rather than behind the scan prefix.
  Error decode_error;
  static constexpr detail::Columns c{"api_key_id", "repository_id", "allowed_branches_json", "can_submit_intent"};
  static const std::string kSQL = fmt::format("SELECT {} FROM api_key_repository_grants", c.List());
  auto s = detail::ForEachRow(
      ctx, **lease, kSQL, {}, c,
      {"query api key repository grants", "scan api key repository grant", "iterate api key repository grants"},
      [&](const sqlite::Stmt& st) -> Status {
        auth::RepositoryGrant g;
        std::string branches;
        if (Status s = detail::RowScan(st)
                           .Required(c["api_key_id"], g.api_key_id)
                           .Required(c["repository_id"], g.repository_id)
                           .Required(c["allowed_branches_json"], branches)
                           .Required(c["can_submit_intent"], g.can_submit_intent)
                           .Done();
            !s) {
          return s;
        }
        auto list = DecodeStringArray(branches);
        if (!list) {
          // Names both ids so the offending row can be found. The error is kept in the outer
          // variable as well as returned, because returning it is what stops the iteration.
          decode_error = Error::Wrap(fmt::format("decode allowed_branches_json for api_key_id={} repository_id={}",
                                                 g.api_key_id, g.repository_id),
                                     list.error());
          return Fail(decode_error);
        }
        g.allowed_branches = std::move(*list);
        out.push_back(std::move(g));
        return {};
      });
  // Must be tested before s, which also reports failure in this case but in the wording of the row
  // loop.
  if (decode_error) return Fail(decode_error);
  if (!s) return Fail(s.error());
  return out;
}

// Single-statement form for callers that need no wider transaction; it holds the write lease until
// the upsert returns.
Result<auth::RepositoryRecord> Store::UpsertRepository(const Context& ctx, const auth::RepositoryRecord& repo) {
  if (auto s = Check(ctx, true); !s) return Fail(s.error());
  auto lease = WriteLease(ctx);
  if (!lease)
    return Fail(
        Error::Wrap(fmt::format("upsert repository {}", gocompat::Quote(Trimmed(repo.full_name))), lease.error()));
  // The clock is read after the lease is granted, so time spent waiting for it does not end up in
  // the row's timestamps.
  return UpsertRepositoryOn(ctx, **lease, repo, NowMillis());
}

// Stores one key on its own. To store a key together with its repositories and grants as a unit,
// use InAPIKeyTransaction.
Result<auth::APIKeyRecord> Store::UpsertAPIKey(const Context& ctx, const auth::APIKeyRecord& key) {
  if (auto s = Check(ctx, true); !s) return Fail(s.error());
  auto lease = WriteLease(ctx);
  if (!lease)
    return Fail(Error::Wrap(fmt::format("upsert api key {}", gocompat::Quote(Trimmed(key.key_id))), lease.error()));
  return UpsertAPIKeyOn(ctx, **lease, key, NowMillis());
}

Status Store::UpsertAPIKeyRepositoryGrant(const Context& ctx, const auth::RepositoryGrant& grant) {
  if (auto s = Check(ctx, true); !s) return s;
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("upsert api key repository grant", lease.error()));
  return UpsertAPIKeyRepositoryGrantOn(ctx, **lease, grant, NowMillis());
}

// The transaction variants use the connection and time fixed when the object was built, so rows
// written in one transaction share the same timestamp.
Result<auth::RepositoryRecord> APIKeyTransaction::UpsertRepository(const Context& ctx,
                                                                   const auth::RepositoryRecord& repo) {
  return UpsertRepositoryOn(ctx, conn_, repo, now_);
}

// The returned id can be used for a grant in the same body, before the commit, because both
// statements run on one connection.
Result<auth::APIKeyRecord> APIKeyTransaction::UpsertAPIKey(const Context& ctx, const auth::APIKeyRecord& key) {
  return UpsertAPIKeyOn(ctx, conn_, key, now_);
}

Status APIKeyTransaction::UpsertAPIKeyRepositoryGrant(const Context& ctx, const auth::RepositoryGrant& grant) {
  return UpsertAPIKeyRepositoryGrantOn(ctx, conn_, grant, now_);
}

// Runs body inside one write transaction and commits only if it returns success. Body must write
// through the object it receives, since the Store methods of the same names take a lease of their
// own. It must also pass on failures: if it swallows one and returns success, the remaining writes
// are committed.
Status Store::InAPIKeyTransaction(const Context& ctx, const std::function<Status(APIKeyTransaction&)>& body) {
  if (auto s = Check(ctx, true); !s) return s;
  auto lease = WriteLease(ctx);
  if (!lease) return Fail(Error::Wrap("begin api key transaction", lease.error()));
  // The lease moves into the transaction, so the connection must be reached through tx from here
  // on.
  auto tx = sqlite::Tx::Begin(ctx, std::move(*lease));
  if (!tx) return Fail(Error::Wrap("begin api key transaction", tx.error()));
  // Built on the transaction's connection, so body must not keep a reference to it after
  // returning.
  APIKeyTransaction writes(tx->Conn(), NowMillis());
  if (auto st = body(writes); !st) return st;  // the transaction rolls back
  if (auto c = tx->Commit(ctx); !c) return Fail(Error::Wrap("commit api key transaction", c.error()));
  return {};
}

}  // namespace gw::store

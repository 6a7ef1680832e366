/*
 * Opens the SQLite store and turns stored values into program types. Opening a store makes the
 * path absolute, creates the parent directories and the file, opens the write pool and then the
 * read pool on the same URI, and migrates the schema before anyone receives the store. Operations
 * check the context and pool first and then lease a connection, as the health check shows. The
 * detail functions hold the conventions shared by reads and writes: times as epoch milliseconds
 * with 0 for no time, and column reads that collect failures in one status.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/gocompat.hpp"
#include "core/text.hpp"
#include "store/internal/helpers.hpp"
#include "store/internal/queries.hpp"

namespace gw::store {

const Error& ErrNotConfigured() {
  static const Error e = Error::New("sqlite store is not configured");
  return e;
}

namespace detail {

namespace {

// Compares ASCII ranges directly, so the locale has no influence and every byte of a multi-byte
// UTF-8 character gets escaped.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The high four bits pick the first digit and the low four the second: '?' is 0x3F and becomes
// "%3F". The unsigned parameter keeps the shift from yielding a negative index for bytes above
// 0x7F.
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A URI path: unreserved characters and $&+,/:;=@ stay, the rest is %XX.
std::string EscapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A '?' or '#' left as it is would end the path part of the URI, so a file name holding one
    // must have it escaped.
    if (Unreserved(c) || std::strchr("$&+,/:;=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// A query value: unreserved characters stay, a blank becomes "+", the rest %XX.
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Parentheses are not unreserved: "foreign_keys(ON)" becomes "foreign_keys%28ON%29".
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> NormalizeDBPath(std::string_view path) {
  std::string_view trimmed = gocompat::TrimSpace(path);
  if (trimmed.empty()) return Fail(Error::New("sqlite path is required"));
  std::string p(trimmed);
  // A relative path is fixed to the working directory of this moment, so a later change of
  // directory cannot point the store at another file.
  if (p.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::Wrap("resolve sqlite path", Error::New(ec.message())));
    p = cwd.string() + "/" + p;
  }
  return core::CleanPath(p);
}

std::string SQLiteDSN(std::string_view absolute_path) {
  std::string path(absolute_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string dsn = "file://" + EscapePath(path) + "?";
  const std::string pragmas[] = {
      "journal_mode(WAL)",
      "busy_timeout(" + std::to_string(Store::kBusyTimeoutMillis) + ")",
      "foreign_keys(ON)",
      "synchronous(NORMAL)",
  };
  bool first = true;
  for (const auto& p : pragmas) {
    if (!first) dsn += '&';
    first = false;
    dsn += "_pragma=" + EscapeQuery(p);
  }
  return dsn;
}

// Has the signature of a pool's setup hook, which runs for each connection opened. That matters
// because SQLite keeps busy_timeout, foreign_keys and synchronous per connection; only the WAL
// mode persists in the file.
Status ApplyPragmas(sqlite::Conn& conn) {
  const std::string statements[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA busy_timeout=" + std::to_string(Store::kBusyTimeoutMillis),
      "PRAGMA foreign_keys=ON",
      "PRAGMA synchronous=NORMAL",
  };
  for (const auto& s : statements) {
    if (auto r = conn.Exec(Context::Background(), s); !r) return Fail(Error::Wrap("apply " + s, r.error()));
  }
  return {};
}

int64_t ToEpochMilliseconds(core::UTCTime t) {
  if (t == core::UTCTime{}) return 0;
  // Floor rounds down on both sides of the epoch: 1.5 ms gives 1 and -1.5 ms gives -2, where a
  // plain cast would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t ToEpochMillisecondsOr(core::UTCTime t, int64_t fallback_ms) {
  if (t == core::UTCTime{}) return fallback_ms;
  return ToEpochMilliseconds(t);
}

// Stores a missing time as NULL instead of 0; a nullable read through RowScan turns both back into
// the zero time.
sqlite::Arg NullableEpochMilliseconds(core::UTCTime t) {
  if (t == core::UTCTime{}) return nullptr;
  return ToEpochMilliseconds(t);
}

core::UTCTime FromEpochMilliseconds(int64_t ms) {
  if (ms == 0) return core::UTCTime{};
  // A stored time beyond what a nanosecond clock holds (about the years 1678 to
  // 2262) saturates instead of overflowing.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count();
  constexpr int64_t kMin =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::min()).count();
  // Both limits were truncated toward zero, so any value within them can be multiplied by
  // 1,000,000 without overflow. The upper one is 9223372036854 ms.
  if (ms > kMax) return core::UTCTime::max();
  if (ms < kMin) return core::UTCTime::min();
  return core::UTCTime(std::chrono::milliseconds(ms));
}

void RowScan::Read(int col, std::string& out, bool nullable) {
  if (nullable) {
    out = st_.NullableText(col);
    return;
  }
  auto r = st_.Text(col);
  if (!r) {
    // On failure out keeps its former value, and a later successful read does not clear status_,
    // so one check after several reads still finds the failure.
    status_ = Fail(r.error());
    return;
  }
  out = std::move(*r);
}

void RowScan::Read(int col, int64_t& out, bool nullable) {
  auto r = nullable ? st_.NullableInt(col) : st_.Int(col);
  if (!r) {
    status_ = Fail(r.error());
    return;
  }
  out = *r;
}

void RowScan::Read(int col, bool& out, bool nullable) {
  // NULL has to be caught here, since the statement's Bool read accepts nothing but 0 and 1.
  if (nullable && st_.IsNull(col)) {
    out = false;
    return;
  }
  auto r = st_.Bool(col);
  if (!r) {
    status_ = Fail(r.error());
    return;
  }
  out = *r;
}

void RowScan::Read(int col, core::UTCTime& out, bool nullable) {
  int64_t ms = 0;
  Read(col, ms, nullable);
  // A nullable NULL arrives as 0 and becomes the zero time. status_ may also hold an earlier
  // column's failure, in which case out stays unwritten too.
  if (status_) out = FromEpochMilliseconds(ms);
}

// Splits at the first slash only: "acme/app/x" gives "acme" and "app/x". Without a slash both
// parts are empty.
std::pair<std::string, std::string> SplitRepoName(std::string_view full_name) {
  std::string_view t = gocompat::TrimSpace(full_name);
  auto slash = t.find('/');
  if (slash == std::string_view::npos) return {};
  return {std::string(t.substr(0, slash)), std::string(t.substr(slash + 1))};
}

}  // namespace detail

namespace {

// Creates the database file owner-only when it does not exist yet: it holds key
// digests and evidence. SQLite gives its -wal and -shm files the same mode.
Status CreateDatabaseFile(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step, so an existing file is neither
  // truncated nor given a new mode. The new file is empty, which SQLite accepts as an empty
  // database.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Fail(Error::New("create database file " + path + ": " + std::strerror(errno)));
  }
  ::close(fd);
  return {};
}

Status CreateParentDirectory(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Create each missing ancestor with 0755 (the umask still applies).
  std::vector<std::filesystem::path> missing;
  // Collects from the deepest directory upwards: for /srv/a/b with only /srv present the list is
  // /srv/a/b, /srv/a. The loop below walks it backwards because mkdir needs the parent first.
  for (auto d = dir; !d.empty() && !std::filesystem::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    // The root is its own parent, so without this the walk would not end there.
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated because another process may have created the directory in between; the
    // check after the loop still rejects a plain file of that name.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::New("mkdir " + it->string() + ": " + std::strerror(errno)));
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail(Error::New("mkdir " + dir.string() + ": not a directory"));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Store>> NewSQLiteStore(std::string_view path) { return NewSQLiteStore(path, Options{}); }

Result<std::shared_ptr<Store>> NewSQLiteStore(std::string_view path, Options options) {
  auto abs = detail::NormalizeDBPath(path);
  if (!abs) return Fail(abs.error());
  if (auto s = CreateParentDirectory(*abs); !s) return Fail(Error::Wrap("create sqlite parent directory", s.error()));

  std::string dsn = detail::SQLiteDSN(*abs);
  // Must come before the pools open, otherwise the engine would create the file with its own
  // default mode.
  if (auto s = CreateDatabaseFile(*abs); !s) return Fail(Error::Wrap("open sqlite write handle", s.error()));
  auto write_db = sqlite::Pool::Open(dsn, 1, true, detail::ApplyPragmas);
  if (!write_db) return Fail(Error::Wrap("open sqlite write handle", write_db.error()));
  // Opened second because it does not ask for creation.
  auto read_db = sqlite::Pool::Open(dsn, Store::kReadPoolSize, false, detail::ApplyPragmas);
  if (!read_db) {
    (void)(*write_db)->Close();
    return Fail(Error::Wrap("open sqlite read handle", read_db.error()));
  }

  auto store = std::make_shared<Store>();
  store->path_ = *abs;
  store->read_db_ = std::move(*read_db);
  store->write_db_ = std::move(*write_db);
  store->now_ = options.now ? std::move(options.now) : Clock([] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  });

  if (auto s = store->Migrate(Context::Background()); !s) {
    (void)store->Close();
    return Fail(Error::Wrap("migrate sqlite store", s.error()));
  }
  return store;
}

Store::~Store() { (void)Close(); }

Error Store::Close() {
  Error result;
  // A concurrent second caller waits for the first to finish; later callers get an empty error
  // even if the first close failed. The pool pointers stay set, so operations after Close fail
  // with the pool's ErrDatabaseClosed, not ErrNotConfigured.
  std::call_once(close_once_, [&] {
    std::vector<Error> errs;
    if (read_db_) errs.push_back(read_db_->Close());
    if (write_db_) errs.push_back(write_db_->Close());
    result = Error::Join(errs);
  });
  return result;
}

Status Store::Check(const Context& ctx, bool write) const {
  if (Error e = ctx.Err()) return Fail(e);
  if (write ? !write_db_ : !read_db_) return Fail(ErrNotConfigured());
  return {};
}

// Neither lease function tests its pool pointer, so Check with the matching write flag has to
// succeed first.
Result<sqlite::Lease> Store::ReadLease(const Context& ctx) { return read_db_->Acquire(ctx); }
Result<sqlite::Lease> Store::WriteLease(const Context& ctx) { return write_db_->Acquire(ctx); }

int64_t Store::NowMillis() const {
  core::UTCTime now =
      now_ ? now_() : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

Status Store::CheckHealth(const Context& ctx) {
  if (auto s = Check(ctx, false); !s) return s;
  auto fail = [](const Error& e) { return Fail(Error::Wrap("sqlite health query", e)); };
  auto lease = ReadLease(ctx);
  if (!lease) return fail(lease.error());
  // Declaration order matters: locals are destroyed in reverse, so the statement returns to its
  // connection, then the scope restores the previous context, and last the lease gives the
  // connection back.
  sqlite::Conn::ContextScope scope(**lease, ctx);
  static constexpr detail::Columns kOne{"1"};
  auto stmt = (*lease)->Prepare("SELECT 1");
  if (!stmt) return fail(stmt.error());
  if (auto c = stmt->ExpectColumns(kOne.names); !c) return fail(c.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite::ErrNoRows());
  auto v = stmt->Int(kOne["1"]);
  if (!v) return fail(v.error());
  if (*v != 1) return Fail(Error::New("sqlite health query returned " + std::to_string(*v)));
  return {};
}

}  // namespace gw::store

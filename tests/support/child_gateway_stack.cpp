/*
 * Seeds a repository in the fake GitHub, writes the App key to a file and issues a runner key into
 * the database, then starts gateways on those settings and posts submissions to them. The
 * constructor stops at the first store or key step that fails and leaves the reason in error_,
 * with token still empty. StateFile opens a SQLite file directly, so a test can look at the
 * gateway's state without going through its HTTP interface.
 */
#include "support/child_gateway_stack.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "gateway/runner_keys.hpp"
#include "store/store.hpp"
#include "support/test_keys.hpp"

namespace gw::fakes {

ChildGatewayStack::ChildGatewayStack(const std::string& build_dir, Options options) : fake(std::move(options.fake)) {
  fake.Install(kStackRepo);
  head = fake.SeedBranch(kStackRepo, "main", {{".github/corvane.yaml", std::string(kStackPolicy)}});
  {
    // The inner block destroys the stream, which flushes and closes the file before its mode is
    // set and a child can read it.
    std::ofstream key(tmp / "app.pem", std::ios::binary | std::ios::trunc);
    key << SharedTestKeys().private_pkcs1_pem;
  }
  ::chmod((tmp / "app.pem").c_str(), 0644);
  child.executable = ChildGatewayExecutable(build_dir);
  child.data_dir = tmp / "";
  child.app_key_pem_file = tmp / "app.pem";
  child.pepper = options.pepper;
  child.allowed_repos = std::string(kStackRepo);
  child.extra_env = std::move(options.extra_env);
  child.discard_stderr = options.discard_stderr;
  // A runner key in the store before the first start, as the admin subcommand issues it.
  auto s = store::NewSQLiteStore(DatabasePath());
  if (!s) {
    error_ = "store: " + s.error().Message();
    return;
  }
  // The key is issued with the same pepper the child receives through its options, so both
  // processes work from one value.
  auto issued = gateway::CreateScopedSubmitAPIKey(Context::Background(), gateway::ApiKeyStateStoreFor(*s).get(),
                                                  child.pepper, kStackRepo, {"main"}, "crash");
  (*s)->Close();
  // The store is closed before this check, so it is shut whether or not a key was issued.
  if (!issued) {
    error_ = "runner key: " + issued.error().Message();
    return;
  }
  token = *issued;
}

ChildGatewayStack::Answer ChildGatewayStack::Submit(uint16_t port, const std::string& body, const std::string& key,
                                                    std::chrono::seconds timeout) const {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(timeout);
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  if (!key.empty()) h.emplace("X-Idempotency-Key", key);
  auto res = c.Post("/api/v1/submit", h, body, "application/json");
  // A refused connection, a time-out or a child killed in mid-request ends here, with status 0.
  if (!res) return {};
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing; raw still holds the text.
  return {res->status, nlohmann::json::parse(res->body, nullptr, false), res->body};
}

StateFile::StateFile(const std::string& path, bool writable) {
  if (sqlite3_open_v2(path.c_str(), &db_, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing a
    // null one does nothing.
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

StateFile::~StateFile() { sqlite3_close(db_); }

std::string StateFile::Scalar(const char* sql) const {
  sqlite3_stmt* st = nullptr;
  std::string out = "?";
  // A query that succeeds without giving a row also leaves "?", so it differs from a NULL or empty
  // column, which gives "".
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<std::vector<std::string>> StateFile::Rows(const char* sql) const {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      // SQLite's text pointer is good only until the next step or finalize, so the text is copied
      // into the row now.
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(st);
  return rows;
}

bool StateFile::Exec(const char* sql) const { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace gw::fakes

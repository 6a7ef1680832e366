/*
 * Builds a whole gateway in the test process: a fake GitHub with a seeded branch, an adapter
 * pointed at it, a SQLite store in a temporary directory, an allow-list and the intent service
 * over them. Tests submit write sets through the service, then compare its answers with the
 * store's records and the fake's pulls and call counts. Other helpers disturb the running stack by
 * moving the adapter's clock or making database writes fail. Construction can stop part-way with a
 * message in `error_`, so a test must check for that before using the service.
 */
#include "support/gateway_stack.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/admission.hpp"
#include "core/github_failure.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/request_context.hpp"
#include "core/validator.hpp"
#include "github/adapter.hpp"
#include "support/test_keys.hpp"

namespace gw::fakes {

GatewayStack::GatewayStack() : GatewayStack(Options{}) {}

// Each step needs the ones before it, so the first failure returns early and leaves the later
// members unset. When the adapter fails, NewAdapter has already filled `error_`.
GatewayStack::GatewayStack(Options options) : fake(std::move(options.fake)) {
  fake.Install(kStackRepo);
  head = fake.SeedBranch(kStackRepo, "main", {{".github/corvane.yaml", std::string(kStackPolicy)}});
  github = NewAdapter(options.stall_timeout, options.call_timeout);
  if (!github) return;
  auto s = store::NewSQLiteStore(tmp / "state.db");
  if (!s) {
    error_ = "store: " + s.error().Message();
    return;
  }
  store = *s;
  auto allowed = app::NewRepoAllowlistAdmission(kStackRepo);
  if (!allowed) {
    error_ = "allow-list: " + allowed.error().Message();
    return;
  }
  admission = std::make_shared<app::RepoAllowlistAdmission>(*allowed);
  service = NewService(options.service);
}

// The store is null when construction stopped before opening it.
GatewayStack::~GatewayStack() {
  if (store) store->Close();
}

std::shared_ptr<ports::GatewayGitHubAdapter> GatewayStack::NewAdapter(std::chrono::milliseconds stall_timeout,
                                                                      std::chrono::milliseconds call_timeout) {
  github::ClientOptions o;
  o.api_base = fake.BaseURL();
  // Zero or a negative duration keeps the client's own default limit.
  if (stall_timeout.count() > 0) o.limits.stall_timeout = stall_timeout;
  if (call_timeout.count() > 0) o.limits.call_timeout = call_timeout;
  // The lambda holds its own copy of the pointer to the shared offset, so a later PassGitHubWaits
  // also moves the clock of adapters already made.
  o.steady_now = [ahead = wait_clock_ahead_s_] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(ahead->load());
  };
  auto app = github::NewGitHubAppAdapter(fake.AppID(), SharedTestKeys().private_pkcs1_pem, o);
  if (!app) {
    error_ = "App adapter: " + app.error().Message();
    return nullptr;
  }
  return *app;
}

std::shared_ptr<app::IntentService> GatewayStack::NewService(
    const app::IntentServiceConfig& config, std::shared_ptr<ports::GatewayGitHubAdapter> adapter) const {
  // Without an adapter of its own, the new service uses the stack's. Store and admission are
  // shared either way, so a second service sees the records of the first, as after a restart.
  if (!adapter) adapter = github;
  return app::NewIntentServiceWithConfig(adapter, adapter, adapter, store, admission, config);
}

// The extra second puts the clock past the longest wait rather than exactly on it. Calls add up,
// and no real time passes.
void GatewayStack::PassGitHubWaits() const { *wait_clock_ahead_s_ += core::kLongestGitHubWait.count() + 1; }

// Makes the store's writes fail through triggers that abort inserts and updates on
// `idempotency_records` and updates on `write_set_records`; reads, deletes and inserts into
// `write_set_records` still work. IF NOT EXISTS and IF EXISTS make repeated calls harmless.
void GatewayStack::SetDiskFull(bool full) const {
  // Triggers live in the schema, so the store's own connections see them at once.
  const std::string sql = full ? "CREATE TRIGGER IF NOT EXISTS disk_full_insert BEFORE INSERT ON idempotency_records "
                                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END; "
                                 "CREATE TRIGGER IF NOT EXISTS disk_full_update BEFORE UPDATE ON idempotency_records "
                                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END; "
                                 "CREATE TRIGGER IF NOT EXISTS disk_full_swap BEFORE UPDATE ON write_set_records "
                                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                               : "DROP TRIGGER IF EXISTS disk_full_insert; DROP TRIGGER IF EXISTS disk_full_update; "
                                 "DROP TRIGGER IF EXISTS disk_full_swap;";
  sqlite3* db = nullptr;
  const std::string path = tmp / "state.db";
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The store may hold a lock on the same file, so wait up to five seconds for it instead of
  // failing at once.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

Context GatewayStack::RunnerContext() {
  return core::ContextWithAuthenticatedSubmitScope(
      core::ContextWithAuthenticatedAPIKeyID(Context::Background(), "runner-1"),
      core::AuthenticatedSubmitScope{"runner-1", std::string(kStackRepo), {"main"}});
}

// Rebuilds the expected branch name from the first 12 characters of the effect hash. "main" is
// fixed in the prefix, so this suits only write sets that target main. An invalid body fails the
// test and gives an empty name.
std::string GatewayStack::WriteSetBranchOf(std::string_view body) {
  auto intent = core::ParseAndValidate(body);
  if (!intent) {
    ADD_FAILURE() << "not a valid write set: " << intent.error().Message();
    return "";
  }
  return "velmora/write-set-main-" + core::RequestedEffectHash(*intent).substr(0, 12);
}

std::vector<PullInfo> GatewayStack::PullsOf(std::string_view branch) const {
  std::vector<PullInfo> out;
  for (auto& pr : fake.Pulls(kStackRepo)) {
    if (pr.head_ref == branch) out.push_back(pr);
  }
  return out;
}

// Sums the calls on the routes that build and open a pull request: one call each to blob, tree,
// commit, ref and pull gives 5. Ref updates and check runs are left to AllWrites.
size_t GatewayStack::Writes() const {
  size_t n = 0;
  for (Route r : {Route::CreateBlob, Route::CreateTree, Route::CreateCommit, Route::CreateRef, Route::CreatePull,
                  Route::UpdatePull}) {
    n += fake.CallCount(r);
  }
  return n;
}

size_t GatewayStack::AllWrites() const {
  return Writes() + fake.CallCount(Route::UpdateRef) + fake.CallCount(Route::CreateCheckRun);
}

std::optional<core::WriteSetRecord> GatewayStack::RecordOfEffect(std::string_view effect) const {
  auto r = store->GetWriteSetRecordByRequestedEffectHash(Context::Background(), std::string(effect));
  // A failed lookup also returns nullopt, but marks the test as failed first.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::nullopt;
}

GatewayStack::OpenedPull GatewayStack::OpenWriteSet(std::string_view body) const {
  OpenedPull p;
  p.answer = service->SubmitIntentWithKey(RunnerContext(), body, "");
  // Unless the write set was admitted, only `answer` is filled in, so callers check the decision
  // before using the other fields.
  if (p.answer.decision != core::Decision::kAdmitted) return p;
  p.number = p.answer.pull_request_number;
  p.head = p.answer.head_sha;
  p.branch = p.answer.created_branch;
  return p;
}

}  // namespace gw::fakes

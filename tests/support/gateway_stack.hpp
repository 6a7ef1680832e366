#pragma once
// The admission service wired as start-up wires it (the App adapter, the SQLite
// store, the repository allow-list), all in this process, against a fake GitHub
// holding one repository whose main branch carries a policy file: the stack the
// fault tables drive, one per test or per case.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.hpp"
#include "core/context.hpp"
#include "core/materialization.hpp"
#include "core/types.hpp"
#include "store/store.hpp"
#include "support/fake_github.hpp"
#include "support/stack_repo.hpp"
#include "support/temp_dir.hpp"

namespace gw::ports {
class GatewayGitHubAdapter;
class RepoAdmission;
}  // namespace gw::ports

namespace gw::fakes {

class GatewayStack {
 public:
  struct Options {
    FakeGitHub::Options fake;
    // The adapter's client gives up on a call that moves no byte for this long, so
    // a stalled GitHub is a lost answer; zero keeps the client's own limit.
    std::chrono::milliseconds stall_timeout{300};
    // The client's bound on a whole call; zero keeps the client's own.
    std::chrono::milliseconds call_timeout{0};
    // The service's settings (whether it materializes write sets, for one).
    app::IntentServiceConfig service = WriteSets();
  };
  static app::IntentServiceConfig WriteSets() {
    app::IntentServiceConfig c;
    c.enable_write_set_materialization = true;
    return c;
  }

  GatewayStack();
  explicit GatewayStack(Options options);
  // Closes the store.
  ~GatewayStack();
  GatewayStack(const GatewayStack&) = delete;
  GatewayStack& operator=(const GatewayStack&) = delete;

  // Empty once every piece is built; otherwise what failed (a test asserts on it).
  const std::string& SetUpError() const { return error_; }

  // Another App adapter against the fake, with a stall limit and a whole-call
  // bound of its own (zero: the client's own).
  std::shared_ptr<ports::GatewayGitHubAdapter> NewAdapter(std::chrono::milliseconds stall_timeout,
                                                          std::chrono::milliseconds call_timeout = {});
  // Another service over this stack's store and allow-list, with other settings
  // or another adapter (null: the stack's).
  std::shared_ptr<app::IntentService> NewService(const app::IntentServiceConfig& config,
                                                 std::shared_ptr<ports::GatewayGitHubAdapter> adapter = nullptr) const;

  // Moves the clock of the waits GitHub named, for every adapter of this stack,
  // past the longest wait kept.
  void PassGitHubWaits() const;

  // A context as the submit middleware hands a runner key on ("runner-1", granted
  // main of the repository): follow-ups are then fingerprinted.
  static Context RunnerContext();

  // The branch a write set's body materializes on.
  static std::string WriteSetBranchOf(std::string_view body);
  // The pull requests whose head is the branch.
  std::vector<PullInfo> PullsOf(std::string_view branch) const;
  // The commits on a branch above `base`, newest first (at most ten).
  std::vector<std::string> CommitsAbove(std::string_view branch, std::string_view base) const {
    return fake.CommitsAbove(kStackRepo, branch, base);
  }
  // The calls that make git objects, branches or pull requests, or edit a pull
  // request: what a single write or a write set leaves on GitHub.
  size_t Writes() const;
  // Those, ref updates and check runs: every call that writes to GitHub (an
  // installation token's exchange aside).
  size_t AllWrites() const;
  // While full, every write of a single-write record and every status change of a
  // write-set record fails as a full disk does (reads still work); the rows already
  // written stay.
  void SetDiskFull(bool full) const;
  // The write-set record of a requested effect (a failed read fails the test).
  std::optional<core::WriteSetRecord> RecordOfEffect(std::string_view effect) const;

  // A write set's pull request, opened through the service by the runner.
  struct OpenedPull {
    int64_t number = 0;  // 0: not admitted
    std::string head, branch;
    core::EvidenceResult answer;
  };
  OpenedPull OpenWriteSet(std::string_view body) const;

  FakeGitHub fake;
  testing::TempDir tmp;
  std::string head;  // main's seeded head
  std::shared_ptr<ports::GatewayGitHubAdapter> github;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<ports::RepoAdmission> admission;
  std::shared_ptr<app::IntentService> service;

 private:
  std::string error_;
  // How far the adapters' wait clock runs ahead of the steady clock.
  std::shared_ptr<std::atomic<int64_t>> wait_clock_ahead_s_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace gw::fakes

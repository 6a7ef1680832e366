/*
 * Supplies a ready environment, request body and set of ports for single-write tests. The fixture
 * owns the ports and hands them to a new service on each Service() call, so what one submission
 * leaves in them is there for the next. Variables are copied when a service is built and must be
 * set before that, whereas the clock is shared and can be moved afterwards.
 */
#pragma once
// A service wired to in-memory ports, with a submission that passes every
// single-write stage unless a test changes one port or one field.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/service.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/validator.hpp"
#include "support/builders.hpp"
#include "support/gate.hpp"
#include "support/memory_ports.hpp"

namespace gw::app::testfix {

// Used for the allowlist, branch head and policy alike; a body naming another repository matches
// none of them.
inline constexpr const char* kRepo = "acme/widgets";
inline constexpr const char* kBranch = "main";
// Both the body's default snapshot and the reader's branch head, so a default submission starts
// from the current head. Change one alone to make them differ.
inline constexpr const char* kSnapshot = "0123456789abcdef0123456789abcdef01234567";
inline constexpr const char* kBlob = "89abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* kPolicyHash = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kHead = "fedcba9876543210fedcba9876543210fedcba98";  // what the writer makes

// The defaults describe a new file: state "absent" goes with an empty read_blob_sha, and a test
// that claims an existing file has to change both.
struct WriteBody {
  std::string file_path = "docs/a.md";
  std::string payload = "hello\n";
  std::string source_state = "absent";
  std::string read_blob_sha;
  std::string snapshot = kSnapshot;
  std::string agent_message;
  std::string repo = kRepo;

  // The branch is fixed to kBranch and cannot be varied through a field. Designated initializers
  // must follow the declaration order of the target struct.
  std::string JSON() const {
    return testing::WriteIntentJSON({.repo = repo,
                                     .branch = kBranch,
                                     .snapshot = snapshot,
                                     .path = file_path,
                                     .payload = payload,
                                     .source_state = source_state,
                                     .read_blob_sha = read_blob_sha,
                                     .agent_message = agent_message});
  }
};

// A clock the test moves by hand.
struct ManualClock {
  // Copies of the clock share this counter, so advancing one moves all; it is atomic because
  // services may read it from other threads. Advance(1500ms) on a new clock gives
  // 1,700,000,001,500.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  core::UTCTime Now() const { return core::UTCTime(std::chrono::milliseconds(ms->load())); }
  void Advance(std::chrono::milliseconds d) const { ms->fetch_add(d.count()); }
};

struct Fixture {
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::MemoryReader> reader = std::make_shared<testing::MemoryReader>();
  std::shared_ptr<testing::MemoryWriter> writer = std::make_shared<testing::MemoryWriter>();
  std::shared_ptr<testing::MemoryPolicyProvider> policy = std::make_shared<testing::MemoryPolicyProvider>();
  std::shared_ptr<testing::MemoryDetailedIdempotencyStore> store =
      std::make_shared<testing::MemoryDetailedIdempotencyStore>();
  std::shared_ptr<testing::MemoryAdmission> admission =
      std::make_shared<testing::MemoryAdmission>(std::vector<std::string>{kRepo});
  ManualClock clock;
  std::map<std::string, std::string> env_vars;

  Fixture() {
    // One log for the five ports, so a test can check the order of calls across them.
    reader->log = writer->log = policy->log = store->log = admission->log = log;
    reader->SetHead(kRepo, kBranch, kSnapshot);
    core::Policy p = testing::GuardedPolicy({"docs/*", "config/*"}, {"docs/secret.md"});
    // Overwrites the hash after the policy is built, so tests can compare against a known
    // constant.
    p.policy_hash = kPolicyHash;
    policy->SetPolicy(kRepo, std::move(p));
    writer->next_ref = {"velmora/docs-a", kHead, 42, "https://github.test/acme/widgets/pull/42"};
    // Captures a copy of the clock, not the fixture, so the store can outlive it and still see the
    // same time as the service.
    store->now = [c = clock] { return c.Now(); };
  }

  ServiceEnvironment Env() const {
    ServiceEnvironment e = ServiceEnvironment::System();
    e.now = [c = clock] { return c.Now(); };
    e.getenv = [vars = env_vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return e;
  }

  // Built on demand so a test can drop or replace a port first.
  std::shared_ptr<IntentService> Service(std::shared_ptr<ports::TargetWriter> w,
                                         std::shared_ptr<ports::IdempotencyStore> s,
                                         std::shared_ptr<ports::TargetReader> r,
                                         std::shared_ptr<ports::PolicyProvider> p) const {
    // Admission is not a parameter: a test needing another one replaces the member or calls
    // NewIntentService itself.
    return NewIntentService(std::move(r), std::move(w), std::move(p), std::move(s), admission, Env());
  }
  std::shared_ptr<IntentService> Service() const { return Service(writer, store, reader, policy); }

  // Builds a new service per call, so only state in the ports carries over. Keep the result of
  // Service() when several calls must reach one instance.
  core::EvidenceResult Submit(const WriteBody& body, std::string_view key = "") const {
    return Service()->SubmitIntentWithKey(Context::Background(), body.JSON(), key);
  }

  // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
  static core::StructuredIntent Parse(const WriteBody& body) {
    auto intent = core::ParseAndValidate(body.JSON());
    if (!intent) throw std::runtime_error(intent.error().Message());
    return *intent;
  }
  static std::string IntentHash(const WriteBody& body) { return *core::IntentHash(Parse(body)); }
};

// Holds every materialization open until released, and lets the test wait for events.
using gw::testing::Gate;

}  // namespace gw::app::testfix

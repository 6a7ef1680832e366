#pragma once
// A fake GitHub with one installed repository and an adapter pointed at it, and
// the builders of an admitted single write, for the tests of the writing side.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "github/adapter.hpp"
#include "support/builders.hpp"
#include "support/fake_github.hpp"
#include "support/test_keys.hpp"

namespace gw::github::testing {

inline constexpr std::string_view kRepo = "acme/widgets";

class WriteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Install(kRepo);
    head = fake.SeedBranch(kRepo, "main", {{"README.md", "hello\n"}, {"docs/guide.md", "guide\n"}});
    ClientOptions o;
    o.api_base = fake.BaseURL();
    o.now = Clock(skew);
    auto a = NewGitHubAppAdapter(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    adapter = *a;
  }

  // An admitted write of `payload` to `path` on main at the seeded head, with a
  // consistent binding hash, intent hash, key and intent id.
  core::AdmittedChange Change(std::string path = "docs/new.md", std::string payload = "new content\n") const {
    core::AdmittedChange c;
    c.intent.target_repo = std::string(kRepo);
    c.intent.target_branch = "main";
    c.intent.snapshot_hash = head;
    c.intent.file_path = std::move(path);
    c.intent.operation = core::IntentOperation(core::Operation::kWrite);
    c.intent.source_state = "absent";
    c.intent.payload = core::Payload(std::move(payload));
    c.intent.payload_hash = core::SHA256Hex(c.intent.payload.View());
    c.policy = gw::testing::GuardedPolicy({"docs/*"});
    c.policy.source_ref = head;
    c.policy.policy_hash = core::SHA256Hex("mode: guarded\n");
    c.intent_hash = core::IntentHash(c.intent).value();
    c.idempotency_key = c.intent_hash;
    c.evidence.intent_id = core::EvidenceIDForKey(c.idempotency_key);
    c.evidence.decision = core::Decision::kAdmitted;
    c.evidence.request_status = core::RequestStatus::kAdmitted;
    c.evidence.target_branch = "main";
    c.evidence.base_sha = head;
    c.evidence.policy_hash = c.policy.policy_hash;
    c.evidence.requested_effect_hash = core::RequestedEffectHash(c.intent);
    c.evidence.integrity_hash = core::ArtifactBindingHash(c.intent, c.policy).value();
    c.base_snapshot = head;
    c.observed_snapshot = head;
    return c;
  }

  std::vector<fakes::Route> Routes() const {
    std::vector<fakes::Route> out;
    for (const auto& c : fake.Calls()) out.push_back(c.route);
    return out;
  }

  // The error text names no credential of any kind.
  void ExpectNoCredentials(const std::string& text) const {
    for (const auto& t : fake.IssuedTokens()) EXPECT_EQ(text.find(t), std::string::npos) << text;
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
    EXPECT_EQ(text.find("eyJ"), std::string::npos) << "a JWT header: " << text;
    EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
    EXPECT_EQ(text.find("authorization"), std::string::npos) << text;
  }

  // The real time moved on by `skew`, on the fake's clock and the adapter's alike.
  static std::function<std::chrono::system_clock::time_point()> Clock(
      std::shared_ptr<std::atomic<int64_t>> skew_seconds) {
    return [skew_seconds] { return std::chrono::system_clock::now() + std::chrono::seconds(skew_seconds->load()); };
  }
  static fakes::FakeGitHub::Options FakeOptions(std::shared_ptr<std::atomic<int64_t>> skew_seconds) {
    fakes::FakeGitHub::Options o;
    o.now = Clock(std::move(skew_seconds));
    return o;
  }
  void AdvanceClock(std::chrono::seconds by) { *skew += by.count(); }

  std::shared_ptr<std::atomic<int64_t>> skew = std::make_shared<std::atomic<int64_t>>(0);
  fakes::FakeGitHub fake{FakeOptions(skew)};
  Context ctx = Context::Background();
  std::string head;
  std::shared_ptr<GitHubAdapter> adapter;
};

}  // namespace gw::github::testing

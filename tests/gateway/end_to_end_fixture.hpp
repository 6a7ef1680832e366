#pragma once
// The whole gateway started as the executable starts it, in preview mode, with
// the App swapped in against the fake GitHub and one runner key issued, and
// submissions over real HTTP.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "evidence/render.hpp"
#include "gateway/server.hpp"
#include "gateway_fixtures.hpp"
#include "github/adapter.hpp"
#include "store/store.hpp"
#include "support/fake_github.hpp"
#include "support/loopback.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::e2e {

using gw::testing::FreeLoopbackPort;
using testing::TempDir;
using Json = nlohmann::json;

inline constexpr std::string_view kRepo = "acme/widgets";
inline constexpr std::string_view kPolicyText = "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n";

// JSON text written again in its own key order, two spaces to a level.
std::string InKeyOrder(const std::string& json_text);
// The first group of the first match of pattern (ECMAScript) in text.
std::optional<std::string> FirstGroup(const std::string& text, const std::string& pattern);

struct Answer {
  int status = 0;
  Json body;
  std::string raw;
  std::string retry_after;  // the Retry-After header ("" when absent)
};

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest();
  // With a fake GitHub set up otherwise (how it keeps connections, for one).
  explicit EndToEndTest(fakes::FakeGitHub::Options fake_options);
  ~EndToEndTest() override;

  void SetUp() override;

  // Start-up as the executable does it, in preview mode with no App yet; then
  // the App arrives as the manifest flow would deliver it, swapped in while
  // the server runs.
  void StartGateway();
  void StopGateway();
  void TearDown() override { StopGateway(); }

  Json Intent(std::string path, const std::string& payload, const std::string& snapshot = "") const;
  Answer Submit(const Json& intent, std::string authorization = "<token>", const std::string& idempotency_key = "");
  // The GitHub writes the fake has answered, of every kind.
  size_t Writes() const;

  fakes::FakeGitHub fake_;
  // More variables for start-up, over the defaults above; set before SetUp runs.
  // The bounds of the App adapter's GitHub calls.
  github::CallLimits app_limits_;
  std::map<std::string, std::string> extra_env_;
  // Whether StartGateway swaps the fake's App in by hand; otherwise the App is
  // whatever the configuration gives.
  bool preset_app_ = true;
  // The dashboard's clock; absent: the wall clock.
  std::function<core::UTCTime()> dashboard_now_;
  TempDir tmp_;
  Context ctx_ = Context::Background();
  std::string head_;
  uint16_t port_ = 0;
  std::unique_ptr<PreparedServer> server_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

}  // namespace gw::gateway::e2e

#pragma once
// What the crash tests share: the gateway as a child process against the fake
// GitHub, which runs here and so outlives every kill, on a data directory kept
// across restarts; and the first check after a kill, that the state file still
// opens sound.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/child_gateway_stack.hpp"

namespace gw::gateway::crash_test {

// Base is ::testing::Test or a TestWithParam<>.
template <class Base = ::testing::Test>
class CrashTest : public Base {
 protected:
  explicit CrashTest(fakes::ChildGatewayStack::Options options) : stack_(GATEWAY_BINARY_DIR, std::move(options)) {}

  void SetUp() override { ASSERT_EQ(stack_.SetUpError(), ""); }

  // Whether db opened and passes SQLite's integrity check.
  static ::testing::AssertionResult Sound(const fakes::StateFile& db) {
    if (!db.Opened()) return ::testing::AssertionFailure() << "the state file does not open";
    const std::string check = db.Scalar("PRAGMA integrity_check");
    if (check != "ok") return ::testing::AssertionFailure() << "integrity check: " << check;
    return ::testing::AssertionSuccess();
  }

  fakes::ChildGatewayStack stack_;
  fakes::FakeGitHub& fake_ = stack_.fake;
};

}  // namespace gw::gateway::crash_test

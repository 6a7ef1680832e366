#pragma once
// Ports for the servers a test starts.

#include <cstdint>

namespace gw::testing {

// A loopback port that was free a moment ago (the configuration refuses port 0);
// 0 when none could be had.
uint16_t FreeLoopbackPort();

}  // namespace gw::testing

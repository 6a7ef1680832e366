#pragma once
// The repository the test stacks set up on the fake GitHub, and the policy file
// its main branch carries.

#include <string_view>

namespace gw::fakes {

inline constexpr std::string_view kStackRepo = "acme/widgets";
// Pages under docs/ only, guarded.
inline constexpr std::string_view kStackPolicy = "mode: guarded\nallowed_paths:\n  - \"docs/*\"\n";

}  // namespace gw::fakes

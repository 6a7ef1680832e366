/*
 * Checks which timestamp texts ParseRFC3339 accepts, and that the accepted forms of one moment
 * give the same Unix time.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "core/text.hpp"

namespace gw::core::text_test {
namespace {

TEST(ParseRFC3339, GitHubsFormsAndNothingElse) {
  constexpr std::time_t kAt = 1700000000;  // 2023-11-14T22:13:20Z
  // The fraction .25 is dropped. Offsets are taken off the local time: 23:13:20+01:00 and
  // 20:43:20-01:30 both come to 22:13:20 UTC.
  for (const char* text : {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20z", "2023-11-14T22:13:20.25Z",
                           "2023-11-14T23:13:20+01:00", "2023-11-14T20:43:20-01:30"}) {
    EXPECT_EQ(ParseRFC3339(text), std::optional<std::time_t>(kAt)) << text;
  }
  for (const char* text : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", " 2023-11-14T22:13:20Z",
                           "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0100", "2023-11-14T22:13:20Z x",
                           "Tue, 14 Nov 2023 22:13:20 GMT"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

}  // namespace
}  // namespace gw::core::text_test

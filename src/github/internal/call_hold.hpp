#pragma once
// The waits GitHub named, kept for the whole App: one App serves every agent, and
// GitHub asks that nothing be sent while a wait it named lasts. A wait named on a
// call made with an installation's token holds that installation; one named on an
// App-authenticated call holds the App's own calls. A held call is not made: it
// fails as a rate limit does, with the seconds left.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/github_failure_fwd.hpp"
#include "github/client.hpp"

namespace gw::github::detail {

class CallHold {
 public:
  using Clock = std::chrono::steady_clock;
  // The key of the App's own calls; installations are keyed by their id (> 0).
  static constexpr int64_t kApp = 0;

  // The clock every method reads; steady_clock::now when empty. Set before the
  // hold is shared.
  void SetClock(std::function<Clock::time_point()> now) { clock_ = std::move(now); }

  // Holds key for `wait` from now, at most kLongestGitHubWait; a hold already
  // lasting longer stays.
  void Hold(int64_t key, std::chrono::seconds wait);
  // Keeps the wait GitHub named on a failed call made for key, if it named one.
  void Keep(int64_t key, const Error& err);
  // The whole seconds left (rounded up) of the longest hold of these keys; none
  // when none of them is held.
  std::optional<std::chrono::seconds> Left(std::initializer_list<int64_t> keys) const;
  // The failure of a call of `step` not made while one of keys is held; none when
  // the call may go.
  std::optional<Error> Refuse(core::GitHubStep step, std::string_view label, std::initializer_list<int64_t> keys) const;

  // Which installation a repository ("owner/repo", exact) is on, as its last
  // lookup found: the lookup of a held installation's repository waits too.
  void NoteRepository(std::string_view repository, int64_t installation);
  int64_t InstallationOf(std::string_view repository) const;  // 0: not known

  // The hold that lasts longest, ending `wall_now` plus what is left of it.
  std::optional<GitHubWait> Longest(
      std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now()) const;

 private:
  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }

  std::function<Clock::time_point()> clock_;
  mutable std::mutex mu_;
  std::map<int64_t, Clock::time_point> until_;
  std::map<std::string, int64_t, std::less<>> installations_;
};

}  // namespace gw::github::detail

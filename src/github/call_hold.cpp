/*
 * Remembers, per key, until when GitHub asked for calls to wait, and turns such calls down before
 * they are sent. A caller asks Refuse first and passes a failed call's error to Keep, which
 * records its wait through Hold. One mutex guards both the deadlines and the
 * repository-to-installation map, which lets a lookup by repository name be held under its
 * installation's key.
 */
#include "github/internal/call_hold.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/github_failure.hpp"

namespace gw::github::detail {

void CallHold::Hold(int64_t key, std::chrono::seconds wait) {
  if (wait <= std::chrono::seconds::zero()) return;
  const Clock::time_point now = Now();
  // Capped before it is added, so the instant stays inside the clock's range.
  const Clock::time_point until = now + std::min(wait, core::kLongestGitHubWait);
  std::lock_guard lock(mu_);
  // Expired entries are swept here, on a new hold, so readers may still meet them and compare with
  // now themselves.
  std::erase_if(until_, [now](const auto& held) { return held.second <= now; });
  auto [it, fresh] = until_.try_emplace(key, until);
  // A shorter wait never cuts a longer one: with 60s left, a new 10s changes nothing.
  if (!fresh && it->second < until) it->second = until;
}

void CallHold::Keep(int64_t key, const Error& err) {
  const core::GitHubFailure* f = core::AsGitHubFailure(err);
  if (f != nullptr && f->RetryAfter()) Hold(key, *f->RetryAfter());
}

std::optional<std::chrono::seconds> CallHold::Left(std::initializer_list<int64_t> keys) const {
  const Clock::time_point now = Now();
  std::optional<Clock::time_point> latest;
  {
    std::lock_guard lock(mu_);
    for (int64_t key : keys) {
      auto it = until_.find(key);
      // The longest hold decides: keys with 5s and 20s left give 20s.
      if (it != until_.end() && it->second > now && (!latest || it->second > *latest)) latest = it->second;
    }
  }
  if (!latest) return std::nullopt;
  // Rounded up, so 1.2s left is told as 2s and a live hold never reads as 0.
  return std::chrono::ceil<std::chrono::seconds>(*latest - now);
}

std::optional<Error> CallHold::Refuse(core::GitHubStep step, std::string_view label,
                                      std::initializer_list<int64_t> keys) const {
  const std::optional<std::chrono::seconds> left = Left(keys);
  if (!left) return std::nullopt;
  // Nothing was sent, and GitHub gave no verdict: answered as the limit it keeps.
  Error cause = Error::New(fmt::format("{}: not sent: GitHub asked to wait {}s more", label, left->count()));
  return core::NewGitHubFailure({.effect = core::GitHubEffect::kNone,
                                 .kind = core::GitHubFailureKind::kRateLimited,
                                 .step = step,
                                 .retry_after = *left},
                                std::move(cause));
}

void CallHold::NoteRepository(std::string_view repository, int64_t installation) {
  if (installation <= 0) return;
  std::lock_guard lock(mu_);
  auto it = installations_.find(repository);
  if (it == installations_.end()) {
    installations_.emplace(std::string(repository), installation);
  } else {
    it->second = installation;
  }
}

int64_t CallHold::InstallationOf(std::string_view repository) const {
  std::lock_guard lock(mu_);
  auto it = installations_.find(repository);
  // 0 means not noted, as NoteRepository takes positive ids alone.
  return it == installations_.end() ? 0 : it->second;
}

std::optional<GitHubWait> CallHold::Longest(std::chrono::system_clock::time_point wall_now) const {
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  std::optional<GitHubWait> out;
  // Starting from now lets one comparison skip expired entries and find the latest.
  Clock::time_point latest = now;
  for (const auto& [key, until] : until_) {
    if (until <= latest) continue;
    latest = until;
    // Only the remaining span is carried over to wall time, since the deadline belongs to another
    // clock.
    out = GitHubWait{key, wall_now + std::chrono::ceil<std::chrono::seconds>(until - now)};
  }
  return out;
}

}  // namespace gw::github::detail

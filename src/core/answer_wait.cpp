/*
 * Stores the wait as a point in time in a shared sink that ContextWithAnswerWait puts in the
 * context, so that stages can set it through NoteAnswerWait without being handed the sink.
 */
#include "core/answer_wait.hpp"

#include <algorithm>

#include "core/github_failure.hpp"

namespace gw::core {

namespace {
// A type of its own, because the context finds values by type.
struct AnswerWaitContextKey {
  std::shared_ptr<AnswerWait> wait;
};
}  // namespace

void AnswerWait::Note(std::chrono::seconds wait, Clock::time_point now) {
  if (wait <= std::chrono::seconds::zero()) return;
  // Capped before it is added: `now + wait` past the clock's range would wrap.
  wait = std::min(wait, kLongestGitHubWait);
  std::lock_guard lock(mu_);
  until_ = now + wait;
}

std::optional<std::chrono::seconds> AnswerWait::Left(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!until_ || *until_ <= now) return std::nullopt;
  // Rounded up so that 0.2 s left reads as 1, not 0.
  return std::chrono::ceil<std::chrono::seconds>(*until_ - now);
}

Context ContextWithAnswerWait(const Context& ctx, std::shared_ptr<AnswerWait> wait) {
  if (!wait) return ctx;
  return ctx.WithValue(AnswerWaitContextKey{std::move(wait)});
}

void NoteAnswerWait(const Context& ctx, std::chrono::seconds wait) {
  if (const auto* held = ctx.Value<AnswerWaitContextKey>(); held != nullptr && held->wait) held->wait->Note(wait);
}

}  // namespace gw::core

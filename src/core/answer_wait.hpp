#pragma once
// How long an answer asks its agent to wait before sending the submission again:
// the wait GitHub named for a refusal it gave no verdict on, or the time until a
// record that another request is writing can be taken over. It travels beside the
// evidence (the agent reads it as the HTTP Retry-After header), never in its JSON.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.hpp"
#include "core/types.hpp"

namespace gw::core {

// A submission's evidence and the seconds left to wait, when its answer names any.
struct SubmitAnswer {
  EvidenceResult evidence;
  std::optional<std::chrono::seconds> retry_after;
};

// Where the stages of one submission note the wait of the answer they build. One
// per submission; safe to note from any thread.
class AnswerWait {
 public:
  using Clock = std::chrono::steady_clock;
  // The answer waits `wait` from now; a later note replaces an earlier one, since
  // the later answer is the one given. A wait of zero or less notes nothing; one
  // above kLongestGitHubWait notes that.
  void Note(std::chrono::seconds wait, Clock::time_point now = Clock::now());
  // The whole seconds left, rounded up; none once the time has passed or when
  // nothing was noted.
  std::optional<std::chrono::seconds> Left(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> until_;
};

// A child of ctx whose stages note into wait.
Context ContextWithAnswerWait(const Context& ctx, std::shared_ptr<AnswerWait> wait);
// Notes the wait into the context's sink; without one it is dropped.
void NoteAnswerWait(const Context& ctx, std::chrono::seconds wait);

}  // namespace gw::core

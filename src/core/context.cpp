/*
 * Keeps each context as a node linked to its parent, unchanged once built apart from the shared
 * cancel states. Cancelling marks one state and runs its watches; contexts below notice when Err
 * walks up to it. OnCancel walks the same way and registers with the live cancel states it meets.
 * Both walks stop at a detached node, while FindAny goes past it. Deadlines are not walked: a new
 * node copies the one in force, unless it is detached.
 */
#include "core/context.hpp"

#include <algorithm>

namespace gw {

// The cancellation of one WithCancel node and the watches waiting for it.
struct Context::CancelState {
  std::atomic<bool> canceled{false};
  std::mutex mu;  // held while the watches run, so that a watch ends only after
  std::vector<std::shared_ptr<std::function<void()>>> watches;

  void Cancel() {
    // Set before the lock is taken, which OnCancel relies on. A second call returns at once,
    // perhaps while the first still runs the watches.
    if (canceled.exchange(true)) return;
    std::lock_guard lock(mu);
    for (const auto& w : watches) (*w)();
    watches.clear();
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> canceled;      // set on cancel nodes only
  std::optional<Clock::time_point> deadline;  // effective deadline of this node
  bool detached = false;                      // cancellation above this node does not apply
  std::optional<std::type_index> key;
  std::any value;
};

const Error& ErrContextCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrContextDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->canceled = std::make_shared<CancelState>();
  n->deadline = Deadline();
  auto state = n->canceled;
  return {Context(std::move(n)), [state] { state->Cancel(); }};
}

Context::CancelWatch Context::OnCancel(std::function<void()> fn) const {
  CancelWatch w;
  // Once, whichever of the cancellable contexts above comes first.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  w.fn_ = std::make_shared<std::function<void()>>([ran, fn = std::move(fn)] {
    if (!ran->exchange(true)) fn();
  });
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->canceled) {
      std::lock_guard lock(n->canceled->mu);
      // Read under the lock: either the flag is seen here, or the watch is listed before Cancel
      // can walk the list. Without the lock a cancellation could slip in between and be missed.
      if (n->canceled->canceled.load()) {
        (*w.fn_)();  // already cancelled: wake the waiter at once
      } else {
        n->canceled->watches.push_back(w.fn_);
      }
      w.states_.push_back(n->canceled);
    }
    if (n->detached) break;
  }
  return w;
}

void Context::CancelWatch::Stop() {
  for (const auto& s : states_) {
    std::lock_guard lock(s->mu);
    // Taking the lock waits for a Cancel that is running the watches, so `fn` must not end its own
    // watch.
    std::erase(s->watches, fn_);
  }
  states_.clear();
  fn_.reset();
}

Context::CancelWatch& Context::CancelWatch::operator=(CancelWatch&& other) noexcept {
  if (this != &other) {
    Stop();
    fn_ = std::move(other.fn_);
    states_ = std::move(other.states_);
  }
  return *this;
}

Context::CancelWatch::~CancelWatch() { Stop(); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  auto current = Deadline();
  // With a parent deadline 5 s away and 10 s asked for, the child gets 5 s.
  n->deadline = (current && *current < deadline) ? *current : deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  // The deadline stays unset as well, and Deadline reads only this node, so the parent's no longer
  // applies.
  n->detached = true;
  return Context(std::move(n));
}

Context Context::WithAny(std::type_index key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = Deadline();
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

// The nearest value hides those above it. The pointer leads into a node and holds only while some
// context keeps that node alive.
const std::any* Context::FindAny(std::type_index key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

Error Context::Err() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Checked before the deadline, so a context that is both cancelled and late reports the
    // cancellation.
    if (n->canceled && n->canceled->canceled.load()) return ErrContextCanceled();
    if (n->detached) break;
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return ErrContextDeadlineExceeded();
  return Error();
}

}  // namespace gw

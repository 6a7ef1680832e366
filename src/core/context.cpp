#include "core/context.hpp"

namespace gw {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<std::atomic<bool>> canceled;  // set on cancel nodes only
  std::optional<Clock::time_point> deadline;    // effective deadline of this node
  bool detached = false;                        // cancellation above this node does not apply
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
  n->canceled = std::make_shared<std::atomic<bool>>(false);
  n->deadline = Deadline();
  auto flag = n->canceled;
  return {Context(std::move(n)), [flag] { flag->store(true); }};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  auto current = Deadline();
  n->deadline = (current && *current < deadline) ? *current : deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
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
    if (n->canceled && n->canceled->load()) return ErrContextCanceled();
    if (n->detached) break;
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return ErrContextDeadlineExceeded();
  return Error();
}

}  // namespace gw

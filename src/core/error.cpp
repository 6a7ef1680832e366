/*
 * Builds error chains out of immutable text nodes and searches them. The factories compose the
 * whole message up front and store it beside shared pointers to the causes, so reading a wrapper's
 * text never walks the chain, while Is follows the cause pointers and ignores text.
 */
#include "core/error.hpp"

namespace gw {
namespace {

class TextNode final : public ErrorNode {
 public:
  TextNode(std::string message, std::vector<std::shared_ptr<const ErrorNode>> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<std::shared_ptr<const ErrorNode>> Causes() const override { return causes_; }

 private:
  std::string message_;
  std::vector<std::shared_ptr<const ErrorNode>> causes_;
};

// Depth-first search by node address: two errors made from equal text do not match each other.
bool IsIn(const ErrorNode* n, const ErrorNode* target) {
  if (n == nullptr) return false;
  if (n == target) return true;
  for (const auto& c : n->Causes()) {
    if (IsIn(c.get(), target)) return true;
  }
  return false;
}

// Keeps null nodes out of cause lists; wrapping a null error gives "prefix: <nil>" with no causes.
std::vector<std::shared_ptr<const ErrorNode>> One(const Error& e) {
  if (!e) return {};
  return {e.Node()};
}

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<TextNode>(std::move(message), std::vector<std::shared_ptr<const ErrorNode>>{}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return Error(std::make_shared<TextNode>(std::move(msg), One(cause)));
}

Error Error::Detail(const Error& sentinel, std::string_view detail) {
  std::string msg = sentinel.Message();
  msg += ": ";
  msg += detail;
  return Error(std::make_shared<TextNode>(std::move(msg), One(sentinel)));
}

Error Error::WithMessage(std::string message, const Error& cause) {
  return Error(std::make_shared<TextNode>(std::move(message), One(cause)));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<std::shared_ptr<const ErrorNode>> causes;
  std::string msg;
  for (const auto& e : errors) {
    if (!e) continue;
    // Tests causes rather than msg, so a first error with empty text still gets its separator: ""
    // and "b" give "\nb".
    if (!causes.empty()) msg += '\n';
    msg += e.Message();
    causes.push_back(e.Node());
  }
  if (causes.empty()) return Error();
  return Error(std::make_shared<TextNode>(std::move(msg), std::move(causes)));
}

std::string Error::Message() const { return node_ ? node_->Message() : std::string("<nil>"); }

bool Error::Is(const Error& target) const {
  // A null target matches only a null error.
  if (!target) return !node_;
  return IsIn(node_.get(), target.node_.get());
}

}  // namespace gw

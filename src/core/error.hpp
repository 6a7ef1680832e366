#pragma once
// Errors cross module boundaries as values. An Error is an immutable chain of
// nodes: each node has a message and optional causes, so callers can test the
// chain for a sentinel (Is) or a typed error (As), like wrapped errors in Go.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// One link of an error chain. Typed errors derive from it and are found with As<T>().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // Direct causes, nearest first. Most nodes have zero or one.
  virtual std::vector<std::shared_ptr<const ErrorNode>> Causes() const { return {}; }
};

class Error {
 public:
  // A null error; only useful as "no error" in places that store an optional cause.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A new error with its own identity: keep one as a global to use it as a sentinel.
  static Error New(std::string message);
  // "prefix: cause", with cause attached (Go's fmt.Errorf("prefix: %w", cause)).
  static Error Wrap(std::string_view prefix, const Error& cause);
  // "sentinel: detail", with sentinel attached (Go's fmt.Errorf("%w: detail", sentinel)).
  static Error Detail(const Error& sentinel, std::string_view detail);
  // An exact message with cause attached, for texts where the cause sits elsewhere.
  static Error WithMessage(std::string message, const Error& cause);
  // Every non-null error joined by line feeds; null when none (Go's errors.Join).
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Error& other) const { return node_ == other.node_; }

  std::string Message() const;
  const std::shared_ptr<const ErrorNode>& Node() const { return node_; }

  // True when target (by identity) is anywhere in this chain.
  bool Is(const Error& target) const;

  // The first node of type T in the chain, or null.
  template <class T>
  const T* As() const {
    return FindAs<T>(node_.get());
  }

 private:
  template <class T>
  static const T* FindAs(const ErrorNode* n) {
    if (n == nullptr) return nullptr;
    if (auto* t = dynamic_cast<const T*>(n)) return t;
    for (const auto& c : n->Causes()) {
      if (auto* t = FindAs<T>(c.get())) return t;
    }
    return nullptr;
  }

  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace gw

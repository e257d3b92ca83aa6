// Error values: a message and an optional cause, shared and immutable.
//
// Operations that can fail return Result<T> (or std::optional<Error> when
// they have no value). Context is added by wrapping: Errorf("%s: %w", path,
// err) builds the text "path: <err's text>" and keeps err as the cause, so
// a caller can still recognise a sentinel anywhere in the chain with Is.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class Error {
 public:
  // A new error with this text and no cause. Each call makes a distinct
  // identity, so a sentinel is an Error created once and compared with Is.
  explicit Error(std::string message);
  // A new error with this text that wraps cause.
  Error(std::string message, Error cause);

  const std::string& Message() const { return node_->message; }
  // The wrapped error, if any.
  std::optional<Error> Cause() const;
  // True when this error, or any error it wraps, is target itself.
  bool Is(const Error& target) const;
  // The operating-system error number carried by this error or the first
  // error in its chain that has one; 0 when none has.
  int SysCode() const;

  // An error carrying an operating-system error number (see SysError).
  static Error WithCode(std::string message, int code);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace vorn

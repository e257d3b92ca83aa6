/*
 * Errors are handles to immutable, reference-counted nodes, so wrapping shares the cause's chain
 * instead of copying it, and Is and SysCode walk that chain from the outermost node inwards.
 */
#include "base/error.h"

namespace vorn {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), 0})) {}

Error Error::WithCode(std::string message, int code) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, code}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Node addresses are compared, never texts, so a copy of an Error still matches.
    if (n == target.node_.get()) return true;
  }
  return false;
}

int Error::SysCode() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code != 0) return n->code;
  }
  return 0;
}

}  // namespace vorn

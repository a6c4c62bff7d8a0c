// Minimal implementation of the error value until the service shell's lands.
#include "sentrel/internal/errors/err.h"

namespace sentrel {

// Nodes never change once built, so several errors can share one cause.
struct Err::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
};

Err Err::New(std::string text) { return Err(std::make_shared<const Node>(Node{std::move(text), nullptr})); }

Err Err::Wrap(std::string text, const Err& cause) {
  if (!cause) return New(std::move(text));
  // The text is joined once here, so Text can return a reference.
  return Err(std::make_shared<const Node>(Node{text + ": " + cause.Text(), cause.node_}));
}

const std::string& Err::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Err Err::Unwrap() const { return node_ ? Err(node_->cause) : Err(); }

bool Err::Is(const Err& target) const {
  // Matches by node identity, not text; an empty error has no node to visit.
  for (auto n = node_; n; n = n->cause)
    if (n == target.node_) return true;
  return false;
}

// Nodes here carry no record, so the answer is null for every error.
const errors::Error* Err::AsRecord() const { return nullptr; }

}  // namespace sentrel

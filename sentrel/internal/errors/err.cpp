/*
 * Builds errors as chains of shared, immutable nodes, so copying an Err shares its node. Each wrap
 * stores the complete text and keeps its cause, which Is and AsRecord follow link by link.
 */
#include "sentrel/internal/errors/err.h"

#include "sentrel/internal/errors/record.h"

namespace sentrel {

struct Err::Node {
  std::string text;
  Err cause;
  std::shared_ptr<const errors::Error> record;
};

Err Err::New(std::string text) { return Err(std::make_shared<const Node>(Node{std::move(text), Err(), nullptr})); }

Err Err::Wrap(std::string text, const Err& cause) {
  if (!cause) return New(std::move(text));
  // Wrapping "no rows" as "load" gives "load: no rows".
  text += ": ";
  text += cause.Text();
  return Err(std::make_shared<const Node>(Node{std::move(text), cause, nullptr}));
}

Err Err::FromRecord(errors::Error record) {
  auto rec = std::make_shared<const errors::Error>(std::move(record));
  return Err(std::make_shared<const Node>(Node{rec->Text(), Err(), rec}));
}

const std::string& Err::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Err Err::Unwrap() const { return node_ ? node_->cause : Err(); }

bool Err::Is(const Err& target) const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    // Compares nodes, not texts: two errors made separately from equal text don't match.
    if (n == target.node_.get()) return true;
  }
  return !target.node_ && !node_;
}

const errors::Error* Err::AsRecord() const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    // The node owns the record, so the pointer is good only while an Err still holds that chain.
    if (n->record) return n->record.get();
  }
  return nullptr;
}

}  // namespace sentrel

#pragma once

// A list of nodes that callers who found a lock taken leave for its holder: pushed without a lock,
// taken whole by the holder.

#include <atomic>

namespace Logging {

// Puts node at the head of list (newest first).
template <class Node>
void PushWaiting(std::atomic<Node*>& list, Node* node) {
  Node* head = list.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!list.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

// Takes every node of list and returns them first come, first; null when it is empty.
template <class Node>
Node* TakeWaiting(std::atomic<Node*>& list) {
  // A plain read first: without contention the list is empty, and a locked exchange per call
  // would cost more than the work it guards.
  if (list.load(std::memory_order_relaxed) == nullptr) return nullptr;
  Node* taken = list.exchange(nullptr, std::memory_order_acquire);
  Node* ordered = nullptr;
  while (taken != nullptr) {
    Node* next = taken->next;
    taken->next = ordered;
    ordered = taken;
    taken = next;
  }
  return ordered;
}

}  // namespace Logging

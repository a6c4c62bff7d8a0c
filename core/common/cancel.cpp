/*
 * Holds one process-wide flag and a list of live hooks under one mutex. Request() and the Hook
 * constructor both take it, so a hook registered around a request is run by one of them and not
 * missed.
 */
#include "core/common/cancel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace Common::Cancel {

struct Hook::Entry {
  std::function<void()> onCancel;
};

namespace {

struct Registry {
  std::mutex lock;
  std::vector<Hook::Entry*> hooks;
  // Atomic because Requested() reads it without the lock.
  std::atomic<bool> requested{false};
};

// Never destroyed: a hook may still go away during the process's exit.
Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

void Request() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  registry.requested.store(true);
  // The flag is not tested first, so a repeated request runs the hooks again.
  for (Hook::Entry* entry : registry.hooks) entry->onCancel();
}

void Clear() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  registry.requested.store(false);
}

bool Requested() { return TheRegistry().requested.load(); }

Hook::Hook(std::function<void()> onCancel) : entry_(std::make_shared<Entry>(Entry{std::move(onCancel)})) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  // The list only borrows the pointer; entry_ keeps the entry alive until the destructor has taken
  // it out.
  registry.hooks.push_back(entry_.get());
  if (registry.requested.load()) entry_->onCancel();
}

Hook::~Hook() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  registry.hooks.erase(std::remove(registry.hooks.begin(), registry.hooks.end(), entry_.get()), registry.hooks.end());
}

}  // namespace Common::Cancel

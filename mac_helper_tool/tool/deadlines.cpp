#include "mac_helper_tool/tool/deadlines.h"

namespace Harbrix {

Deadlines::Key Deadlines::Arm(std::chrono::milliseconds after, std::function<void()> expire) {
  Key key;
  bool first;
  {
    std::lock_guard<std::mutex> l(m_);
    key = {Clock::now() + after, next_++};
    if (stopping_) return key;
    const auto at = due_.emplace(key, std::move(expire)).first;
    first = at == due_.begin();
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  // The thread waits for the earliest action only: a later one (every bound of the same
  // length) need not wake it.
  if (first) cv_.notify_one();
  return key;
}

void Deadlines::Cancel(const Key& key) {
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = due_.find(key);
    if (it == due_.end()) return;
    dropped = std::move(it->second);
    due_.erase(it);
  }
  // `dropped` ends here, outside the lock: what it holds may take locks of its own as it goes.
}

void Deadlines::Stop() {
  std::thread thread;
  std::map<Key, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
    dropped.swap(due_);
    thread = std::move(thread_);
  }
  cv_.notify_one();
  // Never from an action: the actions hold nothing that owns us.
  if (thread.joinable()) thread.join();
}

void Deadlines::Run() {
  std::unique_lock<std::mutex> l(m_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(l);
      continue;
    }
    const auto first = due_.begin();
    // A copy: the wait reads its time again after every wake-up, when the entry may be gone.
    const Clock::time_point when = first->first.first;
    if (when > Clock::now()) {
      cv_.wait_until(l, when);
      continue;
    }
    std::function<void()> expire = std::move(first->second);
    due_.erase(first);
    // Outside the lock: the action answers a caller, and new actions are armed meanwhile.
    l.unlock();
    expire();
    expire = nullptr;
    l.lock();
  }
}

}  // namespace Harbrix

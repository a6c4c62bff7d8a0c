#include "mac_helper_tool/tool/deadlines.h"

namespace Harbrix {

Deadlines::Key Deadlines::Arm(std::chrono::milliseconds after, std::function<void()> expire) {
  Key key;
  bool sooner;
  {
    std::lock_guard<std::mutex> l(m_);
    key = {Clock::now() + after, next_++};
    if (stopping_) return key;
    due_.emplace(key, std::move(expire));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // Only an action due before the time the thread sleeps until needs to wake it: bounds of
    // one length come in their order, and one call after another would wake it every time.
    sooner = key.first < sleeping_until_;
  }
  if (sooner) cv_.notify_one();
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
      sleeping_until_ = Clock::time_point::max();
      cv_.wait(l);
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    const auto first = due_.begin();
    // A copy: the wait reads its time again after every wake-up, when the entry may be gone
    // (cancelled: the thread then wakes at its time and sleeps on until the next one).
    const Clock::time_point when = first->first.first;
    if (when > Clock::now()) {
      sleeping_until_ = when;
      cv_.wait_until(l, when);
      sleeping_until_ = Clock::time_point::min();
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

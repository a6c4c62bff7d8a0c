#pragma once
// A typed queue between tasks. Capacity 0 is a rendezvous: Send returns only once a receiver
// has taken the value (or the channel was closed). Receivers see the queued values of a closed
// channel first, then "closed".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "sentrel/internal/sync/latch.h"
#include "sentrel/internal/sync/waiter.h"

namespace sentrel::sync {

template <class T>
class Channel : public Selectable {
 public:
  explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (buffered) or taken (unbuffered). False when the channel
  // is closed (the value is dropped) or `cancel` closed first.
  bool Send(T v, const Latch* cancel = nullptr) {
    auto slot = std::make_shared<Slot>(std::move(v));
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (cap_ > 0) {
      while (!closed_ && buf_.size() >= cap_) {
        if (!WaitSend(lk, cancel)) return false;
      }
      if (closed_) return false;
      buf_.push_back(std::move(slot->value));
      Changed();
      return true;
    }
    senders_.push_back(slot);
    Changed();
    while (!slot->taken && !closed_) {
      if (!WaitSend(lk, cancel)) break;
    }
    if (!slot->taken) {
      std::erase(senders_, slot);
      return false;
    }
    return true;
  }

  // Non-blocking send; false when it would block or the channel is closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || cap_ == 0 || buf_.size() >= cap_) return false;
    buf_.push_back(std::move(v));
    Changed();
    return true;
  }

  // Blocks for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto v = TakeLocked()) return v;
      if (closed_) return std::nullopt;
      cv_.wait(lk);
    }
  }

  // A value when one is ready now, else nullopt. `closed` tells why nothing came.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::lock_guard lk(mu_);
    auto v = TakeLocked();
    if (closed) *closed = !v && closed_;
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    Changed();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  bool Ready() const override {
    std::lock_guard lk(mu_);
    return closed_ || !buf_.empty() || !senders_.empty();
  }
  void AddWaiter(Waiter* w) const override {
    std::lock_guard lk(mu_);
    waiters_.Add(w);
  }
  void RemoveWaiter(Waiter* w) const override {
    std::lock_guard lk(mu_);
    waiters_.Remove(w);
  }

 private:
  struct Slot {
    explicit Slot(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
  };

  std::optional<T> TakeLocked() {
    if (!buf_.empty()) {
      T v = std::move(buf_.front());
      buf_.pop_front();
      Changed();
      return v;
    }
    if (!senders_.empty()) {
      auto s = senders_.front();
      senders_.pop_front();
      s->taken = true;
      Changed();
      return std::move(s->value);
    }
    return std::nullopt;
  }

  // Waits for a change; false when `cancel` has closed.
  bool WaitSend(std::unique_lock<std::mutex>& lk, const Latch* cancel) {
    if (!cancel) {
      cv_.wait(lk);
      return true;
    }
    if (cancel->Closed()) return false;
    Waiter w;
    cancel->AddWaiter(&w);
    waiters_.Add(&w);
    lk.unlock();
    // Both the channel and the latch notify this waiter, so a change made between the
    // unlock and the wait is not lost.
    w.Wait();
    cancel->RemoveWaiter(&w);
    lk.lock();
    waiters_.Remove(&w);
    return !cancel->Closed();
  }

  void Changed() {
    cv_.notify_all();
    waiters_.NotifyAll();
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable WaiterList waiters_;
  std::deque<T> buf_;
  std::deque<std::shared_ptr<Slot>> senders_;
  bool closed_ = false;
};

// A channel end that only receives: what a module hands its consumer.
template <class T>
using RecvChannel = std::shared_ptr<Channel<T>>;

}  // namespace sentrel::sync

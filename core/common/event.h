#pragma once

#include <pthread.h>

#include <cstdint>

class Event;

namespace Common {

// One event to wait for among several, made by Event::GetWaitForAnyEventHelper; whoever passes it
// to WaitForAnyEventImpl gives it up (the call deletes it).
class WaitForAnyEventHelper {
 public:
  virtual ~WaitForAnyEventHelper();
  virtual Event* GetEvent() = 0;
  // A descriptor that is readable while the event is set, so that the event can be waited for
  // beside sockets and pipes. It belongs to the event.
  int GetHandle();
};

constexpr unsigned int kWaitInfinite = 0xFFFFFFFFu;
constexpr unsigned int kWaitNoEvent = 0xFFFFFFFFu;

// Waits until one of the events is set and consumes it. Returns its index in the array, or
// kWaitNoEvent after the time-out or for an empty array. Deletes every wait object of the array,
// also when an exception leaves the call; the array itself stays the caller's.
unsigned int WaitForAnyEventImpl(WaitForAnyEventHelper** helpers, unsigned int count);
unsigned int WaitForAnyEventImpl(WaitForAnyEventHelper** helpers, unsigned int count, unsigned int milliseconds);

namespace Internal {
struct EventWaiter;
struct WaiterLink {
  WaiterLink* prev;
  WaiterLink* next;
  EventWaiter* waiter;
};
}  // namespace Internal

}  // namespace Common

// A manual- or auto-reset event. Set wakes the registered waiters in the order they began to
// wait: all of them for a manual-reset event, which stays set; the first one that no other event
// has claimed for an auto-reset event, which is then clear again (with no such waiter it stays
// set). Time-outs are measured on the monotonic clock.
class Event {
 public:
  Event(bool manual_reset, bool initially_set);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool Wait() { return Wait(Common::kWaitInfinite); }
  // 0 only tests, kWaitInfinite waits without limit. True when the event was set (and, for an
  // auto-reset event, consumed by this call).
  bool Wait(unsigned int milliseconds);

  Common::WaitForAnyEventHelper* GetWaitForAnyEventHelper();
  // The descriptor that is readable while the event is set (an eventfd, made on first use).
  int GetHandle();

 private:
  friend unsigned int Common::WaitForAnyEventImpl(Common::WaitForAnyEventHelper**, unsigned int, unsigned int);
  void Register(Common::Internal::WaiterLink* link);
  void Unregister(Common::Internal::WaiterLink* link);
  // Called with the mutex held: the state changes and the descriptor follows it.
  void SetState(bool set);

  pthread_mutex_t mutex_;
  Common::Internal::WaiterLink* first_ = nullptr;  // registered waiters, oldest first
  Common::Internal::WaiterLink* last_ = nullptr;
  bool manual_reset_;
  bool state_;
  int descriptor_ = -1;
};

// Work queues. Serial queues run their blocks one at a time in the order they were added;
// concurrent queues run them as threads allow; both run on one elastic pool of threads that
// grows while every thread is busy (so a block that waits does not starve the others) and
// shrinks again when threads stay idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Dispatch {

using Block = std::function<void()>;

class Queue {
 public:
  virtual ~Queue() = default;
  // Adds the block and returns at once. Blocks already added run even when the last holder
  // of the queue lets go of it.
  virtual void Async(Block block) = 0;
  // Adds the block and waits until it has run. Never call it from a block of the same serial
  // queue: that block would wait for itself.
  void Sync(Block block);
  const std::string& Label() const { return label_; }

 protected:
  explicit Queue(std::string label) : label_(std::move(label)) {}

 private:
  std::string label_;
};

std::shared_ptr<Queue> CreateSerialQueue(std::string label);
std::shared_ptr<Queue> CreateConcurrentQueue(std::string label);

// Quality-of-service classes of the global queues; they share the one pool here.
enum class Qos { Background = 9, Utility = 17, Default = 21, UserInitiated = 25, UserInteractive = 33 };
Queue& GlobalQueue(Qos qos = Qos::Default);

// Threads of the pool at most; blocks beyond that wait for a thread.
inline constexpr std::size_t kMaxPoolThreads = 256;
// How long an idle pool thread waits for work before it ends.
inline constexpr std::chrono::milliseconds kIdleThreadLifetime{5000};

// The pool's threads right now (for tests).
std::size_t PoolThreadCountForTesting();

// A counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(long value = 0) : value_(value) {}
  void Signal();
  void Wait();
  // False when the time ran out before a signal came.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_;
};

}  // namespace Dispatch

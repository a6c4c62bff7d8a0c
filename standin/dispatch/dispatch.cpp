#include "standin/dispatch/dispatch.h"

#include <deque>
#include <thread>

namespace Dispatch {
namespace {

// The one process-wide pool. It is never destroyed: detached pool threads may still be
// finishing blocks while the process runs its static destructors.
class Pool {
 public:
  static Pool& Get() {
    static auto* pool = new Pool;
    return *pool;
  }

  void Submit(Block block) {
    std::unique_lock<std::mutex> l(m_);
    work_.push_back(std::move(block));
    // Idle threads that have been woken still count as idle until they take a block, so the
    // queue's length, not a wake-up, says whether a thread is free for this one.
    if (work_.size() <= idle_ + starting_) {
      cv_.notify_one();
      return;
    }
    // Every thread is busy (or there is none): one more, up to the limit.
    if (threads_ < kMaxPoolThreads) {
      ++threads_;
      ++starting_;
      l.unlock();
      std::thread([this] { Run(); }).detach();
    }
  }

  std::size_t Threads() {
    std::lock_guard<std::mutex> l(m_);
    return threads_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(m_);
    --starting_;
    for (;;) {
      if (work_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(l, kIdleThreadLifetime, [this] { return !work_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Block block = std::move(work_.front());
      work_.pop_front();
      // Blocks left over while the pool was at its limit get a thread once one is allowed.
      if (work_.size() > idle_ + starting_ && threads_ < kMaxPoolThreads) {
        ++threads_;
        ++starting_;
        std::thread([this] { Run(); }).detach();
      }
      l.unlock();
      block();
      block = nullptr;  // the block's captures end outside the lock
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Block> work_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;
};

class ConcurrentQueue final : public Queue {
 public:
  explicit ConcurrentQueue(std::string label) : Queue(std::move(label)) {}
  void Async(Block block) override { Pool::Get().Submit(std::move(block)); }
};

class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : Queue(std::move(label)) {}

  void Async(Block block) override {
    {
      std::lock_guard<std::mutex> l(m_);
      blocks_.push_back(std::move(block));
      if (draining_) return;
      draining_ = true;
    }
    // The drain holds the queue, so added blocks run after the last holder let go.
    Pool::Get().Submit([self = shared_from_this()] { self->Drain(); });
  }

 private:
  // Runs a bounded batch, then yields the pool thread, so that one busy serial queue cannot
  // keep a thread from other queues' work forever.
  void Drain() {
    for (int n = 0; n < 64; ++n) {
      Block block;
      {
        std::lock_guard<std::mutex> l(m_);
        if (blocks_.empty()) {
          draining_ = false;
          return;
        }
        block = std::move(blocks_.front());
        blocks_.pop_front();
      }
      block();
    }
    Pool::Get().Submit([self = shared_from_this()] { self->Drain(); });
  }

  std::mutex m_;
  std::deque<Block> blocks_;
  bool draining_ = false;
};

}  // namespace

void Queue::Sync(Block block) {
  Semaphore done;
  Async([&] {
    block();
    done.Signal();
  });
  done.Wait();
}

std::shared_ptr<Queue> CreateSerialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

std::shared_ptr<Queue> CreateConcurrentQueue(std::string label) {
  return std::make_shared<ConcurrentQueue>(std::move(label));
}

Queue& GlobalQueue(Qos qos) {
  static auto* background = new ConcurrentQueue("global.background");
  static auto* utility = new ConcurrentQueue("global.utility");
  static auto* normal = new ConcurrentQueue("global.default");
  static auto* initiated = new ConcurrentQueue("global.user-initiated");
  static auto* interactive = new ConcurrentQueue("global.user-interactive");
  switch (qos) {
    case Qos::Background:
      return *background;
    case Qos::Utility:
      return *utility;
    case Qos::Default:
      return *normal;
    case Qos::UserInitiated:
      return *initiated;
    case Qos::UserInteractive:
      return *interactive;
  }
  return *normal;
}

std::size_t PoolThreadCountForTesting() { return Pool::Get().Threads(); }

void Semaphore::Signal() {
  std::lock_guard<std::mutex> l(m_);
  ++value_;
  cv_.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return value_ > 0; });
  --value_;
}

bool Semaphore::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> l(m_);
  if (!cv_.wait_for(l, timeout, [this] { return value_ > 0; })) return false;
  --value_;
  return true;
}

}  // namespace Dispatch

// The threads of one backup-test phase: a producer on the run's thread fills a bounded queue,
// one writer (write phase) or n readers (read phase) drain it into the archive, and a watcher
// turns a Ctrl+C into a cancellation of the archive within 50 ms. The run owns the phase's
// state; the threads hold references to it and are joined before it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "nuv_tool/backup_test/settings.h"
#include "standin/strata3/strata3.h"

namespace BackupTest {

struct WriteChunk {
  std::vector<uint8_t> data;
  uint64_t offset = 0;
};

struct ReadChunk {
  uint64_t offset = 0;
  uint32_t size = 0;
};

// The archive calls the phase threads make, on the phase's archive, write stream and item.
class PhaseArchive {
 public:
  virtual ~PhaseArchive() = default;
  // archive_stream_write on the write stream: 0 on success.
  virtual int StreamWrite(uint64_t offset, const void* data, uint32_t size) = 0;
  // archive_item_get_read_stream on the item: 0 and a stream on success.
  virtual int GetReadStream(archive_stream** stream) = 0;
  // archive_stream_read_simple: bytes read, or a negative code.
  virtual int ReadSimple(archive_stream* stream, uint64_t offset, void* buffer, uint32_t size) = 0;
  virtual int CloseStream(archive_stream* stream) = 0;
  // remote_archive_cancel, from the watcher's thread: every call in progress returns soon.
  virtual void Cancel() = 0;
};

// The flags and wake-ups every phase shares. The flags change under the mutex, so that a
// waiter that has just found them clear cannot miss the wake-up that follows.
struct PhaseControl {
  std::mutex mutex;
  std::condition_variable notFull;   // the producer waits here
  std::condition_variable notEmpty;  // the workers wait here
  std::atomic<bool> producerDone{false};
  std::atomic<bool> stopRequested{false};

  // Sets stopRequested and wakes every waiter on both sides.
  void RequestStop();
  // Sets producerDone (sequentially consistent) and wakes every worker.
  void FinishProducing();
};

// The bounded queue of one phase.
template <class Chunk>
struct PhaseQueue : PhaseControl {
  std::deque<Chunk> queue;

  // The producer's side: waits, without a deadline, until the queue holds fewer than `depth`
  // chunks; false, and the chunk dropped, once a stop was requested.
  bool Push(Chunk chunk, size_t depth) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      notFull.wait(lock, [&] { return queue.size() < depth || stopRequested.load(); });
      if (stopRequested) return false;
      queue.push_back(std::move(chunk));
    }
    notEmpty.notify_one();
    return true;
  }

  // A worker's side: the next chunk, or none when the worker's loop ends (a stop was requested,
  // the Ctrl+C flag is set, or the producer is done and the queue empty). Looks at the flags
  // again at least every 100 ms.
  std::optional<Chunk> Take() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      notEmpty.wait_until(lock, deadline,
                          [&] { return !queue.empty() || producerDone.load() || stopRequested.load(); });
      if (g_cancelRequested) stopRequested = true;
      if (stopRequested) {
        lock.unlock();
        notFull.notify_all();
        notEmpty.notify_all();
        return std::nullopt;
      }
      if (!queue.empty()) {
        Chunk chunk = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        notFull.notify_one();
        return chunk;
      }
      if (producerDone) return std::nullopt;
    }
  }
};

struct WritePhaseState : PhaseQueue<WriteChunk> {
  uint64_t bytesWritten = 0;       // the writer's alone; read by the run after the join
  std::exception_ptr workerError;  // the writer's error, likewise
};

struct ReadPhaseState : PhaseQueue<ReadChunk> {
  std::atomic<uint64_t> bytesRead{0};
  std::mutex errorMutex;           // guards workerError among the readers
  std::exception_ptr workerError;  // the first reader error
};

// Thread bodies. None lets an exception escape: a worker keeps its error in workerError and
// stops the phase.
void RunWriter(WritePhaseState& state, PhaseArchive& archive);
void RunReader(unsigned number, ReadPhaseState& state, PhaseArchive& archive, uint64_t readChunkSize);
// `cancelLine` is the log line of a detected cancellation.
void RunWatcher(PhaseControl& control, PhaseArchive& archive, const char* cancelLine);

inline constexpr const char* kWriteCancelLine =
    "BackupTest: Write cancellation detected, interrupting archive operations";
inline constexpr const char* kReadCancelLine =
    "BackupTest: Read cancellation detected, interrupting archive operations";

// The threads of one phase, started watcher first and joined workers first (in start order),
// then the watcher. Leaving the scope without Join (an error in the run, or a thread that could
// not be started) requests a stop first, so that no thread outlives the phase's state.
class PhaseThreads {
 public:
  explicit PhaseThreads(PhaseControl& control) : control_(control) {}
  ~PhaseThreads();
  PhaseThreads(const PhaseThreads&) = delete;
  PhaseThreads& operator=(const PhaseThreads&) = delete;

  // std::system_error when the platform cannot start the thread.
  void StartWatcher(std::function<void()> body);
  void StartWorker(std::function<void()> body);
  void Join();

 private:
  PhaseControl& control_;
  std::thread watcher_;
  std::vector<std::thread> workers_;
};

}  // namespace BackupTest

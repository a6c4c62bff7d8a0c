#pragma once

// The numbered-file channel. Callers only format their line into the channel's queue; one
// process-wide management thread drains the queues of all such channels into their writers
// every 100 ms, and a writer keeps the channel's log as files prefix.0.ext (live) to
// prefix.(MaxFiles-1).ext (oldest).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/common/event.h"
#include "core/common/mutex.h"
#include "logging/backend.h"
#include "logging/mapped_array.h"

namespace Logging {

class LogScopeBackend : public BaseBackend<LogScopeConfig, 0> {
 public:
  // The file naming, the closing of gaps and the rotation shared by both writers.
  class LogWriter {
   public:
    LogWriter(const std::string& folder, LogScopeConfig* config, LogScopeBackend* backend)
        : folder_(folder), config_(config), backend_(backend) {}
    virtual ~LogWriter() = default;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    [[nodiscard]] virtual int ApplyConfig() = 0;
    virtual void Write(std::span<const char> data, std::span<const std::size_t> sizes) = 0;
    virtual void Flush() = 0;
    [[nodiscard]] virtual int ReadLog(int count, std::string& out, int file) = 0;
    virtual std::string GenerateName(int n, bool fullPath);
    virtual void RotateLogs();
    virtual bool RenameFirstLog(const std::string& from, const std::string& to);

    void DarnHoles();
    bool DarnHole(int n);
    bool RenameLog(const std::string& from, const std::string& to);
    // Takes whole events from the front of sizes up to limit bytes; returns their byte count.
    static std::size_t GetNextChunk(std::span<const std::size_t> sizes, std::size_t& first, std::size_t limit,
                                    bool allowOneOver);

   protected:
    std::uint32_t MaxFiles() const;
    std::uint32_t MaxSize() const;

    const std::string& folder_;
    LogScopeConfig* config_;
    LogScopeBackend* backend_;
  };

  explicit LogScopeBackend(const std::string& baseFolder);
  ~LogScopeBackend() override;

  void HandleEvent(LogEvent& event) override;
  int ApplyConfig(const char* channel) override;
  void BuildPropertyArray() override;
  void StopChannel() override;
  void FlushBuffers() override;
  int ReadLog(int count, std::string& out, int file) override;
  int GetProperty(const char* name, std::string& out) override;

  void AppendString(const char* text, std::size_t length);
  void DbgPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The management thread's side.
  bool WorkerFunc(bool timedOut);
  void OnShutdown();
  void WriteData();

  LogWriter* CreateGzWriter();
  LogWriter* CreateTxtWriter();

  const std::string& BaseFolder() const { return baseFolder_; }
  std::string CurrentFile();
  std::uint32_t QueuedBytes();

 protected:
  int BeforeConfigChange(const ChannelConfig& next) override;

 private:
  // The queue is kept in shards, each caller thread appending to its own one under the shard's
  // lock; a line's number in the queue (the order of the lines) comes from one atomic word that
  // also counts the queued bytes. The management thread takes every shard at once and writes
  // their lines merged in number order. Each shard on cache lines of its own: a thread that
  // takes its shard's lock would otherwise take the line of its neighbour's too.
  struct alignas(64) Shard {
    Shard() {
      blocks.reserve(kBlocksHeld);
      takenBlocks.reserve(kBlocksHeld);
    }
    std::mutex lock;
    // The lines, in blocks from the channel's pool: their bytes from a block's start, and per
    // line its number (high half) and length (low half) from the block's end backwards.
    std::vector<QueueBlock> blocks;
    // The blocks taken by the management thread, which it reads with every line it writes: off
    // the cache lines the callers change with theirs.
    alignas(64) std::vector<QueueBlock> takenBlocks;
  };
  using Entry = std::uint64_t;
  // The blocks a queue of one urgent mark holds, with the lines' entries, room kept for them up
  // front.
  static constexpr std::size_t kBlocksHeld = 8388608 / BlockPool::kBlock * 5 / 4 + 8;
  static constexpr int kShards = 16;
  static constexpr int kCountShift = 32;
  static constexpr std::uint64_t kBytesMask = 0xFFFFFFFFu;

  bool AppendOutputData(const char* line, std::size_t length);
  // Room for a line under the cap, from the queue word and the bytes being written.
  bool Fits(std::uint64_t word, std::size_t length) const;
  [[nodiscard]] bool ReserveIn(Shard& shard, std::size_t length, bool queueHeld);
  // Room for a line of length bytes and its entry behind the block's lines.
  static bool Holds(const QueueBlock& block, std::size_t length) {
    return block.capacity - block.used - block.lines * sizeof(Entry) >= length + sizeof(Entry);
  }
  bool TakeQueue();
  void WriteTaken(std::size_t bytes);
  void Stop();
  void WaitFlushed(std::uint64_t seq);
  void MarkFlushed();

  std::string baseFolder_;
  LogWriter* writer_ = nullptr;
  std::atomic<std::uint32_t> lastFlushTick_{0};
  // Both read with every line.
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  Shard shards_[kShards];
  // Lines (high half) and bytes (low half) queued since the management thread last took the
  // queue; changed only under a shard's lock, and cleared with every shard lock held.
  // On a cache line of its own, the one every caller writes.
  alignas(64) std::atomic<std::uint64_t> queueWord_{0};
  // Lines in all the queues taken before (queue lock).
  alignas(64) std::uint64_t takenLines_ = 0;
  // The lines of several shards merged in order, and the lengths of the lines of a slice: the
  // management thread changes them with every merged line, so they share no cache line with
  // what callers read.
  std::vector<char> mergedBytes_;
  BlockPool pool_;
  std::vector<std::size_t> sliceSizes_;
  // The bytes the management thread has taken and is writing; they count against the cap.
  // Read with every line, changed once per written slice.
  alignas(64) std::atomic<std::size_t> inFlight_{0};
  std::uint32_t maxQueue_ = 0;
  std::uint32_t reallocations_ = 0;
  std::atomic<std::uint64_t> readCount_{0};
  std::atomic<std::uint32_t> lastStatTick_;
  std::string channel_;
  Event stopped_{true, true};
  Event flushed_{true, false};
  std::mutex queueLock_;
  // Callers that must see their line on disk wait for its number to be flushed: a plain
  // "flushed" flag could be set by a turn that took the queue just before their line arrived.
  std::condition_variable flushedCondition_;
  std::uint64_t writtenSeq_ = 0;
  std::uint64_t flushedSeq_ = 0;
  std::atomic<bool> urgent_{false};
  std::vector<char> line_;
  std::string currentFile_;
  std::uint32_t queuedProp_ = 0, readProp_ = 0;
};

// The one management thread of all numbered-file channels.
class LogScopeManager {
 public:
  // False when the management thread was needed and the system refused it: the back end is
  // then not registered, since nothing would ever write or flush its queue.
  [[nodiscard]] static bool Add(LogScopeBackend* backend);
  static void Remove(LogScopeBackend* backend);
  static void WakeUp();
  // The same for callers that must not wait for the management thread's turn to end: when the
  // thread is busy, it takes another turn before it sleeps.
  static void WakeUpSoon();
};

}  // namespace Logging

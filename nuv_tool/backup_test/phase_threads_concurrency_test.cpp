// The phase threads against a scripted archive: queue bounds, ordering, errors, cancellation
// and the joins that keep every thread inside its phase.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "core/common/error.h"
#include "core/common/testing/logging_double.h"
#include "nuv_tool/backup_test/phase_threads.h"

namespace {

using namespace BackupTest;
using namespace std::chrono_literals;

// Records the calls; each can be told to fail or to block until the archive is cancelled.
class FakeArchive : public PhaseArchive {
 public:
  // `depth` reads the phase's queue and is called with the control's mutex held, so it must not
  // lock that mutex itself.
  explicit FakeArchive(PhaseControl& control, std::function<size_t()> depth) : control_(control), depth_(depth) {}

  // The write is recorded before the failure is reported, so a failed chunk is also the last entry
  // in `writes`. Observe takes the control's mutex, which works because Take has released it by
  // the time a worker calls the archive.
  int StreamWrite(uint64_t offset, const void* data, uint32_t size) override {
    Observe();
    if (blockWrites) WaitForCancel();
    std::lock_guard<std::mutex> lock(mutex);
    writes.emplace_back(offset, std::string(static_cast<const char*>(data), size));
    return failWriteAt == offset ? -5005 : 0;
  }
  int GetReadStream(archive_stream** stream) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Leaves the caller's pointer untouched, so the reader still holds null and has nothing to
    // close.
    if (failOpen) return -5017;
    *stream = reinterpret_cast<archive_stream*>(++nextStream);
    // Handles are the numbers 1, 2, 3 and so on, never null and never dereferenced. The set holds
    // the ones not yet closed, which is how a read after close or a double close is noticed.
    open.insert(nextStream);
    ++opened;
    return 0;
  }
  int ReadSimple(archive_stream* stream, uint64_t offset, void*, uint32_t size) override {
    Observe();
    std::function<int(uint64_t)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(open.count(reinterpret_cast<uintptr_t>(stream))) << "read on a closed stream";
      reads.push_back(offset);
      // The hook is copied under the lock but runs outside it, so a hook that sleeps or throws
      // does not keep the other readers or Cancel waiting.
      hook = readHook;
    }
    if (hook) return hook(offset);
    return offset == shortReadAt ? 0 : static_cast<int>(size);
  }
  int CloseStream(archive_stream* stream) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(open.erase(reinterpret_cast<uintptr_t>(stream)), 1u) << "closed twice or never opened";
    ++closed;
    return 0;
  }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++cancels;
    cancelled.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cancelled;
  std::vector<std::pair<uint64_t, std::string>> writes;
  std::vector<uint64_t> reads;
  std::set<uintptr_t> open;
  uintptr_t nextStream = 0;
  int opened = 0, closed = 0, cancels = 0;
  size_t deepest = 0;
  // No test chunk starts at UINT64_MAX, so this default means that no write fails; shortReadAt
  // works the same way for reads.
  uint64_t failWriteAt = UINT64_MAX;
  uint64_t shortReadAt = UINT64_MAX;
  bool failOpen = false;
  bool blockWrites = false;
  std::function<int(uint64_t)> readHook;

 private:
  // The queue's depth, as the workers see it between their calls.
  void Observe() {
    size_t depth;
    {
      std::lock_guard<std::mutex> lock(control_.mutex);
      depth = depth_();
    }
    std::lock_guard<std::mutex> lock(mutex);
    deepest = std::max(deepest, depth);
  }
  void WaitForCancel() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a Cancel that came before the wait. The ten seconds only keep a
    // broken cancellation from hanging the test run.
    cancelled.wait_for(lock, 10s, [&] { return cancels > 0; });
  }

  PhaseControl& control_;
  std::function<size_t()> depth_;
};

// The cancel flag is shared by the whole process; one left set by a test would stop the phase of
// the next, so it is cleared on both entry and exit.
struct CancelFlagReset {
  CancelFlagReset() { g_cancelRequested = false; }
  ~CancelFlagReset() { g_cancelRequested = false; }
};

WriteChunk Chunk(uint64_t offset, size_t size) {
  // The fill byte is the chunk's index for offsets in steps of 1000, modulo 256: offset 3000 gives
  // bytes of 3.
  return WriteChunk{std::vector<uint8_t>(size, static_cast<uint8_t>(offset / 1000)), offset};
}

struct WritePhase {
  CancelFlagReset reset;
  WritePhaseState state;
  FakeArchive archive{state, [this] { return state.queue.size(); }};
  // Declared after the state and the archive, so that it is destroyed first and joins its threads
  // while both still exist. A failed ASSERT that leaves the test early relies on this.
  PhaseThreads threads{state};
  std::atomic<bool> watcherLeft{false};

  void Start() {
    threads.StartWatcher([this] {
      RunWatcher(state, archive, kWriteCancelLine);
      watcherLeft = true;
    });
    threads.StartWorker([this] { RunWriter(state, archive); });
  }
  void Finish() {
    // Must come before the join, since the writer leaves an empty queue only when the producer is
    // done or a stop was requested.
    state.FinishProducing();
    threads.Join();
  }
};

struct ReadPhase {
  explicit ReadPhase(unsigned readers, uint64_t chunkSize = 1024) : readers(readers), chunkSize(chunkSize) {}
  unsigned readers;
  uint64_t chunkSize;
  CancelFlagReset reset;
  ReadPhaseState state;
  FakeArchive archive{state, [this] { return state.queue.size(); }};
  PhaseThreads threads{state};

  void Start() {
    threads.StartWatcher([this] { RunWatcher(state, archive, kReadCancelLine); });
    for (unsigned i = 0; i < readers; ++i) {
      threads.StartWorker([this, i] { RunReader(i, state, archive, chunkSize); });
    }
  }
  void Produce(uint64_t size) {
    for (uint64_t offset = 0; offset < size; offset += chunkSize) {
      // The last chunk is cut to what is left: with 250300 bytes in chunks of 1000, the one at
      // offset 250000 is 300 long.
      const auto length = static_cast<uint32_t>(std::min(chunkSize, size - offset));
      // A refused push means the phase has stopped, so producing further chunks would be
      // pointless. The bound is 16 chunks per reader, 64 for four readers.
      if (!state.Push(ReadChunk{offset, length}, 16 * readers)) break;
    }
  }
  void Finish() {
    state.FinishProducing();
    threads.Join();
  }
};

// `raised` must hold an exception, as rethrowing a null pointer is undefined. An exception of
// another type yields a default Error, which then fails the caller's check of the code.
Common::Error ErrorOf(const std::exception_ptr& raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const Common::Error& error) {
    return error;
  } catch (...) {
  }
  return Common::Error();
}

TEST(BackupWritePhase, WriterTakesChunksInOrderWithinTheQueueBound) {
  WritePhase phase;
  phase.Start();
  const unsigned n = 1;
  for (uint64_t offset = 0; offset < 40 * 1000; offset += 1000) {
    ASSERT_TRUE(phase.state.Push(Chunk(offset, 1000), 2 * n));
    // The producer never sees more than the bound queued.
    std::lock_guard<std::mutex> lock(phase.state.mutex);
    EXPECT_LE(phase.state.queue.size(), 2 * n);
  }
  phase.Finish();
  ASSERT_EQ(phase.archive.writes.size(), 40u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(phase.archive.writes[i].first, i * 1000);
  EXPECT_EQ(phase.state.bytesWritten, 40000u);
  EXPECT_LE(phase.archive.deepest, 2 * n);
  EXPECT_FALSE(phase.state.workerError);
  EXPECT_FALSE(phase.state.stopRequested);
  EXPECT_EQ(phase.archive.cancels, 0);
}

TEST(BackupWritePhase, FailedWriteStopsThePhaseAndWakesTheProducer) {
  WritePhase phase;
  phase.archive.failWriteAt = 3000;
  phase.Start();
  bool refused = false;
  // The limit of 1000 chunks ends the loop even if the stop never reaches the producer, so that
  // case fails the expectation below instead of hanging.
  for (uint64_t offset = 0; offset < 1000 * 1000 && !refused; offset += 1000) {
    refused = !phase.state.Push(Chunk(offset, 1000), 2);
  }
  EXPECT_TRUE(refused) << "the producer must learn of the stop instead of filling on";
  phase.Finish();
  const Common::Error error = ErrorOf(phase.state.workerError);
  EXPECT_EQ(error.Code(), 207u);
  EXPECT_EQ(Common::ToStdString(error.Text()), "archive_stream_write failed");
  EXPECT_FALSE(error.Cause().IsSuccess()) << "the archive's code is kept as the cause";
  // The chunks at 0, 1000 and 2000 succeed, and the last of them ends at 3000.
  EXPECT_EQ(phase.state.bytesWritten, 3000u) << "only the chunks before the failure count";
  EXPECT_EQ(phase.archive.writes.back().first, 3000u) << "nothing is written after the failure";
}

// Ctrl+C while the producer waits on a full queue and the writer is stuck in the archive: the
// watcher cancels the archive, which frees the writer, and the producer wakes.
TEST(BackupWritePhase, CtrlCOnAFullQueueCancelsTheArchiveAndWakesTheProducer) {
  LoggingDouble::Reset();
  WritePhase phase;
  phase.archive.blockWrites = true;
  phase.Start();
  std::atomic<bool> producerReturned{false};
  std::thread producer([&] {
    for (uint64_t offset = 0;; offset += 1000) {
      if (!phase.state.Push(Chunk(offset, 1000), 2)) break;
    }
    producerReturned = true;
  });
  std::this_thread::sleep_for(100ms);  // the writer holds one chunk, the queue two more
  // The writer is stuck with chunk 0, and 1000 and 2000 fill the queue of two, so the push of 3000
  // is the one waiting.
  EXPECT_FALSE(producerReturned);
  const auto pressed = std::chrono::steady_clock::now();
  g_cancelRequested = true;
  // Joined before Finish on purpose: Push does not look at producerDone, so only the watcher's
  // stop can bring the producer back here.
  producer.join();
  phase.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);  // no hang; room for a stalled thread
  // Exactly one is certain because the writer is blocked inside the archive and cannot notice the
  // flag first; a stop set by Take would make the watcher leave without cancelling.
  EXPECT_EQ(phase.archive.cancels, 1);
  EXPECT_TRUE(phase.state.stopRequested);
  EXPECT_EQ(phase.archive.writes.size(), 1u) << "the writer writes no further chunk";
  bool logged = false;
  for (const auto& call : LoggingDouble::Calls()) {
    logged |= call.channel == "nuv-detail" && call.message == kWriteCancelLine;
  }
  EXPECT_TRUE(logged);
}

// Once the producer is done the watcher has ended, so a late Ctrl+C reaches the writer only
// through its own check of the flag.
TEST(BackupWritePhase, CtrlCAfterTheLastChunkIsNotACancellationOfTheArchive) {
  WritePhase phase;
  phase.Start();
  ASSERT_TRUE(phase.state.Push(Chunk(0, 1000), 2));
  phase.state.FinishProducing();
  // The watcher's next look sees producerDone, however late a loaded machine lets it look.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!phase.watcherLeft && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The flag must not be set earlier: a watcher still in its last 50 ms sleep checks for Ctrl+C on
  // waking, before it looks at producerDone again, and would cancel the archive.
  ASSERT_TRUE(phase.watcherLeft);
  g_cancelRequested = true;
  phase.threads.Join();
  EXPECT_EQ(phase.archive.cancels, 0);
}

TEST(BackupWritePhase, LeavingThePhaseWithoutJoinStopsAndJoinsItsThreads) {
  CancelFlagReset reset;
  WritePhaseState state;
  FakeArchive archive(state, [&] { return state.queue.size(); });
  {
    // The inner scope ends the threads before the checks below, while the state and archive they
    // refer to live on.
    PhaseThreads threads(state);
    threads.StartWatcher([&] { RunWatcher(state, archive, kWriteCancelLine); });
    threads.StartWorker([&] { RunWriter(state, archive); });
    ASSERT_TRUE(state.Push(Chunk(0, 10), 2));
    // An error in the run leaves here with the producer not done.
  }
  EXPECT_TRUE(state.stopRequested);
  // A requested stop is an ordinary end for the writer and leaves no error. Whether the one chunk
  // was written depends on timing, so that is not checked.
  EXPECT_FALSE(state.workerError);
}

TEST(BackupReadPhase, ReadersShareTheWorkAndCloseTheirStreams) {
  const unsigned n = 4;
  ReadPhase phase(n, 1000);
  phase.archive.shortReadAt = 5000;  // a chunk that reads nothing is no error
  phase.Start();
  phase.Produce(250 * 1000 + 300);
  phase.Finish();
  EXPECT_FALSE(phase.state.workerError);
  // The 251 chunks cover 250300 bytes, and the one at 5000 delivers nothing, which leaves 249300.
  EXPECT_EQ(phase.state.bytesRead.load(), 250 * 1000 + 300 - 1000);
  EXPECT_EQ(phase.archive.reads.size(), 251u);
  // Each reader opens its stream before it asks for a chunk, so the count is four however the
  // chunks are shared out.
  EXPECT_EQ(phase.archive.opened, static_cast<int>(n));
  EXPECT_EQ(phase.archive.closed, static_cast<int>(n));
  EXPECT_LE(phase.archive.deepest, 16 * n);
}

TEST(BackupReadPhase, NothingToReadEndsTheReadersAtOnce) {
  ReadPhase phase(2);
  phase.Start();
  const auto start = std::chrono::steady_clock::now();
  phase.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no hang; room for a stalled thread
  EXPECT_EQ(phase.archive.closed, 2);
  EXPECT_EQ(phase.state.bytesRead.load(), 0u);
}

// A failed read used to leave its stream open; the reader now gives it back before it ends.
TEST(BackupReadPhase, FailedReaderClosesItsStream) {
  ReadPhase phase(3, 1000);
  // One read in the middle fails while the others succeed, so the remaining readers have to end
  // through the stop request, not through errors of their own.
  phase.archive.readHook = [](uint64_t offset) { return offset == 7000 ? -5005 : 1000; };
  phase.Start();
  phase.Produce(1000 * 1000);
  phase.Finish();
  const Common::Error error = ErrorOf(phase.state.workerError);
  EXPECT_EQ(error.Code(), 213u);
  EXPECT_EQ(Common::ToStdString(error.Text()), "archive_stream_read_simple failed");
  EXPECT_TRUE(phase.state.stopRequested);
  EXPECT_TRUE(phase.archive.open.empty()) << "every stream, the failed reader's too, is closed";
  EXPECT_LT(phase.archive.reads.size(), 1000u) << "the phase stops instead of reading on";
}

TEST(BackupReadPhase, FirstReaderErrorWins) {
  ReadPhase phase(2, 1000);
  std::atomic<int> failures{0};
  phase.archive.readHook = [&](uint64_t) -> int {
    // The first failing reader throws at once; the second only after the first has stored its
    // error, so the order is known.
    if (failures.fetch_add(1) == 0) throw std::runtime_error("first");
    std::this_thread::sleep_for(50ms);
    throw std::runtime_error("second");
  };
  phase.Start();
  phase.state.Push(ReadChunk{0, 1000}, 32);
  // The result is ignored because the first failure may already have stopped the phase. The second
  // chunk is then never read, and the stored error is "first" either way.
  phase.state.Push(ReadChunk{1000, 1000}, 32);
  phase.Finish();
  ASSERT_TRUE(phase.state.workerError);
  try {
    // Rethrown directly because a plain runtime_error is kept as it was thrown, without being
    // wrapped in a Common::Error.
    std::rethrow_exception(phase.state.workerError);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_TRUE(phase.archive.open.empty());
}

TEST(BackupReadPhase, StreamThatCannotBeOpenedIsError206) {
  ReadPhase phase(2);
  phase.archive.failOpen = true;
  phase.Start();
  phase.Produce(100 * 1024);
  phase.Finish();
  const Common::Error error = ErrorOf(phase.state.workerError);
  EXPECT_EQ(error.Code(), 206u);
  EXPECT_EQ(Common::ToStdString(error.Text()), "Failed to get read stream");
  // Both readers fail before taking a chunk, so the producer, with 100 chunks for a queue of 32,
  // gets away only through their stop request.
  EXPECT_EQ(phase.archive.closed, 0) << "no stream, nothing to close";
}

TEST(BackupReadPhase, CtrlCWhileReadingCancelsWithinTheWatchersPeriod) {
  ReadPhase phase(2, 1000);
  phase.archive.readHook = [](uint64_t) {
    std::this_thread::sleep_for(5ms);
    return 1000;
  };
  phase.Start();
  // At 5 ms per 1000 bytes, two readers would need about three hours for this size, so the
  // producer cannot finish before the cancellation.
  std::thread producer([&] { phase.Produce(UINT32_MAX); });
  std::this_thread::sleep_for(50ms);
  g_cancelRequested = true;
  producer.join();  // returns only once the stop reached it
  phase.Finish();
  // The number of Cancel calls is left open here: a reader's Take may see the flag before the
  // watcher does, and the watcher then leaves without cancelling the archive.
  EXPECT_TRUE(phase.state.stopRequested);
  EXPECT_EQ(phase.archive.closed, 2) << "a cancelled reader still closes its stream";
  // Ten million bytes would take the two readers some 25 seconds, so the limit leaves ample room
  // for a slow machine and still shows that reading stopped.
  EXPECT_LT(phase.state.bytesRead.load(), 10000000u);
}

}  // namespace

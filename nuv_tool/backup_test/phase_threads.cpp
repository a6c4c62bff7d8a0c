/*
 * Moves chunks between a bounded queue and the archive on worker threads, while a watcher polls
 * the Ctrl+C flag. All of them share the phase's control flags: a worker that fails stores its
 * exception and requests a stop, which also releases the producer and the other workers. A normal
 * end needs FinishProducing before Join, because workers go on waiting at an empty queue until one
 * of the flags is set. Byte counts and the stored error are for the run to read after the join.
 */
#include "nuv_tool/backup_test/phase_threads.h"

#include <memory>
#include <stdexcept>

#include "core/common/error.h"
#include "core/common/events.h"
#include "core/common/log_stream.h"
#include "core/resizer/strata3/error_conversion.h"

namespace BackupTest {

namespace {

// The phase's own code and text form the outer error, and the archive's result sits beneath it as
// a suberror, so a write that returns -5005 surfaces as 207 with the archive's code still
// attached.
Common::Error PhaseError(Common::LineTag tag, unsigned code, const char* text, const char* function, int result) {
  Common::Error error(tag, code, text);
  error.AddSuberror(Strata3::ToCommonError(tag, function, result, nullptr, nullptr));
  return error;
}

}  // namespace

void PhaseControl::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
  }
  // The producer waits on notFull without a deadline, so a stop that skipped this wake-up could
  // leave it blocked for good.
  notFull.notify_all();
  notEmpty.notify_all();
}

void PhaseControl::FinishProducing() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    producerDone.store(true, std::memory_order_seq_cst);
  }
  // Chunks still queued are not lost: Take hands them out before it looks at producerDone.
  notEmpty.notify_all();
}

void RunWriter(WritePhaseState& state, PhaseArchive& archive) {
  try {
    while (std::optional<WriteChunk> chunk = state.Take()) {
      const auto size = static_cast<uint32_t>(chunk->data.size());
      const int result = archive.StreamWrite(chunk->offset, chunk->data.data(), size);
      if (result != 0) {
        throw PhaseError(COMMON_LINE_TAG, 207, "archive_stream_write failed", "archive_stream_write", result);
      }
      // This is an end offset, not a sum, which holds because a single writer takes the chunks in
      // queue order. If the chunk at 3000 fails, the value stays at 3000, the end of the one
      // before.
      state.bytesWritten = chunk->offset + size;
    }
  } catch (...) {
    state.workerError = std::current_exception();
    state.RequestStop();
  }
}

void RunReader(unsigned /*number*/, ReadPhaseState& state, PhaseArchive& archive, uint64_t readChunkSize) {
  archive_stream* stream = nullptr;
  try {
    const int opened = archive.GetReadStream(&stream);
    if (opened != 0 || stream == nullptr) {
      // Cleared so that the handler below does not try to close a stream that was never opened.
      stream = nullptr;
      throw PhaseError(COMMON_LINE_TAG, 206, "Failed to get read stream", "archive_item_get_read_stream", opened);
    }
    // One buffer for the reader's whole life.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[readChunkSize]());
    while (std::optional<ReadChunk> chunk = state.Take()) {
      // The producer cuts chunks to the buffer's size; anything larger would overrun it.
      if (chunk->size > readChunkSize) throw std::length_error("read chunk larger than the reader's buffer");
      const int result = archive.ReadSimple(stream, chunk->offset, buffer.get(), chunk->size);
      if (result < 0) {
        throw PhaseError(COMMON_LINE_TAG, 213, "archive_stream_read_simple failed", "archive_stream_read_simple",
                         result);
      }
      // A result smaller than the chunk, even 0, is no error; only the bytes delivered are
      // counted.
      state.bytesRead.fetch_add(static_cast<uint64_t>(result));
    }
    archive_stream* done = stream;
    // Cleared before the call, so that a close that throws is not repeated in the handler.
    stream = nullptr;
    static_cast<void>(archive.CloseStream(done));  // its data is not looked at; nothing to report
  } catch (...) {
    // A failed reader still gives its stream back, so that the stream's cache and its hold on
    // the item end with the reader.
    if (stream != nullptr) {
      try {
        static_cast<void>(archive.CloseStream(stream));
      } catch (...) {
        // The first error is the one that counts.
      }
    }
    {
      std::lock_guard<std::mutex> lock(state.errorMutex);
      if (!state.workerError) state.workerError = std::current_exception();
    }
    state.RequestStop();
  }
}

void RunWatcher(PhaseControl& control, PhaseArchive& archive, const char* cancelLine) {
  while (!control.producerDone && !control.stopRequested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_cancelRequested && !control.stopRequested) {
      OSTRO_LOG_TO(Common::EventLevelInformation, "nuv-detail", cancelLine);
      {
        std::lock_guard<std::mutex> lock(control.mutex);
        control.stopRequested = true;
      }
      // The flag is set before this call, so a worker released by it finds the stop in Take and
      // starts no further chunk. The mutex is already free, so the archive cannot hold up the
      // queue.
      archive.Cancel();
      control.notFull.notify_all();
      control.notEmpty.notify_all();
      return;
    }
  }
}

PhaseThreads::~PhaseThreads() {
  bool running = watcher_.joinable();
  for (const auto& worker : workers_) running |= worker.joinable();
  if (running) {
    control_.RequestStop();
    Join();
  }
}

void PhaseThreads::StartWatcher(std::function<void()> body) { watcher_ = std::thread(std::move(body)); }

void PhaseThreads::StartWorker(std::function<void()> body) { workers_.emplace_back(std::move(body)); }

// Requests no stop itself: without an earlier FinishProducing or RequestStop it would wait
// forever.
void PhaseThreads::Join() {
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace BackupTest

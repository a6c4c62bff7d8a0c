/*
 * Measures how fast one archive item can be written to storage and read back with a given number
 * of connections. RunSingleConnectionTest opens client, directory and archive, hands the archive
 * to RunWriteTest, then reopens it through a second client for RunReadTest. In both phases the
 * calling thread produces chunks into a bounded queue, worker threads empty it and a watcher
 * thread looks out for cancellation. The phases share a state object that also carries the first
 * worker's exception back to the caller. The write phase must have committed before the read phase
 * can find the item.
 */
#include "nuv_tool/backup_test/connection_run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/common/line_tag.h"
#include "core/resizer/strata3/error_conversion.h"
#include "nuv_tool/backup_test/data_generator.h"
#include "nuv_tool/backup_test/phase_threads.h"
#include "nuv_tool/backup_test/storage_helpers.h"
#include "nuv_tool/backup_test/strata3_phase_archive.h"
#include "nuv_tool/log/nuv_line.h"

namespace BackupTest {

namespace {

constexpr const char kItemName[] = "backuptest_data";
// The terminating zero is left out, which gives 15. Writing and querying must use the same name
// and length, or the read phase does not find the item.
constexpr size_t kItemNameLength = sizeof kItemName - 1;
constexpr uint64_t kMiB = 1048576;

// The outer error names the step that failed and the suberror carries the library function and its
// result. A failed commit thus surfaces as code 210, "Failed to commit archive", with
// remote_archive_commit in its cause.
[[noreturn]] void ThrowArchiveFailure(Common::LineTag tag, unsigned code, const char* text, const char* function,
                                      int result, const char* subject = nullptr) {
  Common::Error error(tag, code, text);
  error.AddSuberror(Strata3::ToCommonError(tag, function, result, subject, nullptr));
  throw error;
}

// Fractions are cut off, so 1.9 ms counts as 1 and a phase shorter than a millisecond as 0.
uint64_t ElapsedMs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A chunk of 0 bytes would never move the producer on, and a read chunk travels as 32 bits.
void CheckChunkSizes(const Config& config) {
  constexpr uint64_t kLargest = std::numeric_limits<uint32_t>::max();
  if (config.writeChunkSize == 0 || config.writeChunkSize > kLargest || config.readChunkSize == 0 ||
      config.readChunkSize > kLargest) {
    throw std::invalid_argument("backup test chunk sizes must lie between 1 byte and 4 GiB");
  }
}

// Closes what a phase opened when it is left by an exception before its own closing calls.
class OnFailure {
 public:
  template <class F>
  explicit OnFailure(F&& f) : close_(std::forward<F>(f)) {}
  // Runs during unwinding, so the callable must not throw: an exception leaving a destructor ends
  // the process.
  ~OnFailure() {
    if (armed_) close_();
  }
  // A copy would close the same handles a second time.
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;
  void Disarm() { armed_ = false; }

 private:
  std::function<void()> close_;
  bool armed_ = true;
};

}  // namespace

// Fills the result's write figures only when the whole phase, commit included, went through. Each
// library call that fails before the threads start throws with a code of its own, 203 to 206.
void RunWriteTest(remote_archive* archive, const Config& config, unsigned maxConnections,
                  const ProgressCallback& progress, ConnectionTestResult& result) {
  if (const int rc = remote_archive_set_meta(archive, AR_META_TYPE, "file")) {
    ThrowArchiveFailure(COMMON_LINE_TAG, 203, "Failed to set archive type", "remote_archive_set_meta", rc,
                        "AR_META_TYPE");
  }
  if (const int rc = remote_archive_slice_create(archive, 1)) {
    ThrowArchiveFailure(COMMON_LINE_TAG, 204, "Failed to create backup slice", "remote_archive_slice_create", rc);
  }
  archive_item* item = nullptr;
  if (const int rc = remote_archive_item_add(archive, kItemName, kItemNameLength, 0, &item)) {
    ThrowArchiveFailure(COMMON_LINE_TAG, 205, "Failed to create archive item", "remote_archive_item_add", rc,
                        kItemName);
  }
  archive_stream* stream = nullptr;
  // Made before the stream is opened and capturing it by reference, so one guard covers both
  // stages: while the pointer is null only the item is closed, afterwards the stream first and
  // then its item.
  OnFailure closeOnFailure([&] {
    if (stream != nullptr) static_cast<void>(remote_archive_stream_close(stream));
    static_cast<void>(remote_archive_item_close(item));
  });
  if (const int rc = remote_archive_item_get_write_stream(item, 0, &stream)) {
    // Whatever the failed call left in the pointer must not reach the guard, which would close it
    // as a stream.
    stream = nullptr;
    ThrowArchiveFailure(COMMON_LINE_TAG, 206, "Failed to get write stream", "remote_archive_item_get_write_stream", rc);
  }
  // Bounds the memory held by waiting chunks: with 3 connections the limit is 6 chunks, although a
  // single writer thread takes them.
  const size_t depth = 2 * static_cast<size_t>(maxConnections);
  NUV_DETAIL(Information, "BackupTest: Starting write test, size=" << config.totalSize / kMiB << "MB, chunk="
                                                                   << config.writeChunkSize / 1024 << "KB"
                                                                   << ", queue=" << depth);

  WritePhaseState state;
  Strata3PhaseArchive phaseArchive(archive, stream, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The threads hold references to the state and the phase archive, so they are declared after
    // both and joined before either goes away.
    PhaseThreads threads(state);
    threads.StartWatcher([&] { RunWatcher(state, phaseArchive, kWriteCancelLine); });
    threads.StartWorker([&] { RunWriter(state, phaseArchive); });
    DataGenerator generator(DataGenerator::SeedFromDevice());
    uint64_t offset = 0;
    // Ends when all is produced, when one of the threads asks for a stop, or on Ctrl+C. With
    // 3145733 bytes in chunks of 65536 it makes 48 full chunks and a last one of 5 bytes.
    while (offset < config.totalSize && !state.stopRequested && !g_cancelRequested) {
      const uint64_t length = std::min(config.totalSize - offset, config.writeChunkSize);
      WriteChunk chunk{std::vector<uint8_t>(static_cast<size_t>(length)), offset};
      generator.Fill(chunk.data.data(), chunk.data.size());
      // Waits while the queue is full, which holds the generator to the pace of the writer. A
      // false return means the chunk was not taken, so the offset must not advance.
      if (!state.Push(std::move(chunk), depth)) break;
      offset += length;
      // Reports bytes queued, not yet bytes written, and does so on the calling thread.
      if (progress) progress("write", maxConnections, offset, config.totalSize);
    }
    state.FinishProducing();
    threads.Join();
  }
  // Taken after the join, so the time includes chunks that were still queued when production
  // ended, but not the completion and commit below.
  const auto t1 = std::chrono::steady_clock::now();

  // From here the handles are closed by hand, and an armed guard would close them again.
  closeOnFailure.Disarm();
  static_cast<void>(remote_archive_stream_close(stream));  // the item's completion reports what it left undone
  // After a worker error the remaining steps still run, but their failures are passed over: they
  // would hide the error that came first, which is rethrown once all is closed.
  if (const int rc = remote_archive_item_complete(item); rc != 0 && !state.workerError) {
    static_cast<void>(remote_archive_item_close(item));
    ThrowArchiveFailure(COMMON_LINE_TAG, 208, "Failed to complete archive item", "remote_archive_item_complete", rc);
  }
  static_cast<void>(remote_archive_item_close(item));
  if (const int rc = remote_archive_slice_finish(archive); rc != 0 && !state.workerError) {
    ThrowArchiveFailure(COMMON_LINE_TAG, 209, "Failed to finish backup slice", "remote_archive_slice_finish", rc);
  }
  if (const int rc = remote_archive_commit(archive); rc != 0 && !state.workerError) {
    ThrowArchiveFailure(COMMON_LINE_TAG, 210, "Failed to commit archive", "remote_archive_commit", rc);
  }
  if (state.workerError) std::rethrow_exception(state.workerError);

  // Taken from the writer's count and not from the configured size, since a cancelled run may have
  // written less.
  result.bytesWritten = state.bytesWritten;
  result.writeTimeMs = ElapsedMs(t0, t1);
  result.writeSpeedMbps = ThroughputMbps(result.bytesWritten, result.writeTimeMs);
  NUV_EVENT(Information, "BackupTest: Write completed - " << result.bytesWritten / kMiB << " MB in "
                                                          << result.writeTimeMs << "ms (" << result.writeSpeedMbps
                                                          << " Mbps)");
}

// Reads the item back in chunks that several readers take from one queue. The given size is only a
// fallback for when the archive has no stream information. Errors of the readers are thrown after
// the item is closed, before any read figure is stored.
void RunReadTest(remote_archive* archive, const Config& config, unsigned maxConnections, uint64_t readSize,
                 const ProgressCallback& progress, ConnectionTestResult& result) {
  archive_item* item = nullptr;
  // Only a positive result counts as found, so 0 is an error here, unlike in the calls that return
  // 0 on success.
  if (const int rc = remote_archive_item_query(archive, kItemName, kItemNameLength, AR_ITEM_QUERY_ANY, &item);
      rc <= 0) {
    ThrowArchiveFailure(COMMON_LINE_TAG, 214, "Failed to query archive item for reading", "remote_archive_item_query",
                        rc, kItemName);
  }
  pylon_process* process = archive_get_proc(archive);
  OnFailure closeOnFailure(
      [&] { static_cast<void>(InArchiveCoroutine(process, [&] { return archive_item_close(item); })); });
  if (const ar_stream_info* info = remote_archive_item_get_stream_info(item, 0)) readSize = info->size;
  NUV_DETAIL(Information, "BackupTest: Starting parallel read test, size=" << readSize / kMiB << "MB, chunk="
                                                                           << config.readChunkSize / 1024 << "KB"
                                                                           << ", readers=" << maxConnections);

  ReadPhaseState state;
  Strata3PhaseArchive phaseArchive(archive, nullptr, item);
  const size_t depth = 16 * static_cast<size_t>(maxConnections);
  const auto t0 = std::chrono::steady_clock::now();
  {
    PhaseThreads threads(state);
    threads.StartWatcher([&] { RunWatcher(state, phaseArchive, kReadCancelLine); });
    for (unsigned number = 0; number < maxConnections; ++number) {
      // The number is captured by value because the loop variable changes while earlier readers
      // are already running.
      threads.StartWorker([&, number] { RunReader(number, state, phaseArchive, config.readChunkSize); });
    }
    uint64_t offset = 0;
    while (offset < readSize) {
      if (state.stopRequested || g_cancelRequested) break;
      const uint64_t length = std::min(readSize - offset, config.readChunkSize);
      // The cast loses nothing, as CheckChunkSizes has bounded the chunk size. An item of 3145733
      // bytes read in chunks of 1048576 gives three full requests and one of 5 bytes at offset
      // 3145728.
      if (!state.Push(ReadChunk{offset, static_cast<uint32_t>(length)}, depth)) break;
      offset += length;
      // Reports what the readers have finished so far, which trails the offset already queued, so
      // the last report can stay below the full size.
      if (progress) progress("read", maxConnections, state.bytesRead.load(), readSize);
    }
    state.FinishProducing();
    threads.Join();
  }
  const auto t1 = std::chrono::steady_clock::now();

  closeOnFailure.Disarm();
  static_cast<void>(InArchiveCoroutine(process, [&] { return archive_item_close(item); }));
  if (state.workerError) std::rethrow_exception(state.workerError);

  result.bytesRead = state.bytesRead.load();
  result.readTimeMs = ElapsedMs(t0, t1);
  result.readSpeedMbps = ThroughputMbps(result.bytesRead, result.readTimeMs);
  NUV_EVENT(Information, "BackupTest: Read completed - " << result.bytesRead / kMiB << " MB in " << result.readTimeMs
                                                         << "ms (" << result.readSpeedMbps << " Mbps)");
}

// The result and the storage clients get the count as asked for, while the phases get it raised to
// at least 1. An error is logged here and thrown on, so a returned result is one whose calls
// succeeded.
ConnectionTestResult RunSingleConnectionTest(const CertificateResult& certificate, const DataCenterInfo& /*dataCenter*/,
                                             NuvSession::Session& session, unsigned maxConnections,
                                             const Config& config, ProgressCallback progress) {
  ConnectionTestResult result;
  result.maxConnections = maxConnections;
  NUV_EVENT(Information, "BackupTest: Testing with MaxConnections=" << maxConnections);
  // At least one worker: a read phase with no reader would wait for room in its queue forever.
  const unsigned workers = std::max(1u, maxConnections);
  // Outside the try block and before anything is opened, so a bad size throws without an archive
  // having been created.
  CheckChunkSizes(config);
  try {
    // Declared in the order they are acquired, so that an error releases them in reverse: each
    // archive is closed and freed before its guard deletes it, and a directory is put last.
    std::shared_ptr<Quarry::Client> writeClient =
        CreateStorageClient(certificate.certificatePath, certificate.storageAddress, maxConnections, session);
    ArIoDirGuard writeDir(OpenStorageDirectory(writeClient));
    // Armed before the archive is created, so an error while opening or writing it also leads to
    // its deletion.
    ArchiveCleanupGuard writeCleanup(writeDir.Get(), Common::ToString(kArchiveName));
    ArchiveGuard writeArchive =
        OpenArchive(writeDir.Get(), kArchiveName, AR_IO_MODE_WRITE_CREATE, config.compressionLevel, config.dedup);
    RunWriteTest(writeArchive.Get(), config, workers, progress, result);

    if (config.skipRead) {
      // The archive is closed before it is deleted, and the guard is dismissed last so that it
      // still acts if one of these steps throws. With keepArchive set, dismissing it is what
      // leaves the archive in place.
      writeArchive.Release();
      if (!config.keepArchive) DeleteArchive(writeDir.Get());
      writeCleanup.Dismiss();
    } else {
      writeArchive.Release();
      // The archive must survive for the read phase, and the guard works on the directory handle,
      // so it is dismissed before that handle is released.
      writeCleanup.Dismiss();
      writeDir.Release();

      std::shared_ptr<Quarry::Client> readClient =
          CreateStorageClient(certificate.certificatePath, certificate.storageAddress, maxConnections, session);
      ArIoDirGuard readDir(OpenStorageDirectory(readClient));
      ArchiveCleanupGuard readCleanup(readDir.Get(), Common::ToString(kArchiveName));
      ArchiveGuard readArchive = OpenArchive(readDir.Get(), kArchiveName, AR_IO_MODE_READ, 2, false);
      // The bytes really written serve as the fallback size, not the configured total.
      RunReadTest(readArchive.Get(), config, workers, result.bytesWritten, progress, result);
      readArchive.Release();
      if (!config.keepArchive) DeleteArchive(readDir.Get());
      readCleanup.Dismiss();
    }

    result.totalTimeMs = result.writeTimeMs + result.readTimeMs;
    // A run cut short by Ctrl+C also gets here when its archive calls still succeed; RunBackupTest
    // then checks the flag and reports the test as cancelled.
    result.success = true;
    NUV_EVENT(Information, "BackupTest: MaxConnections=" << maxConnections << " - Write: " << result.writeSpeedMbps
                                                         << " Mbps"
                                                         << ", Read: " << result.readSpeedMbps << " Mbps");
    return result;
  } catch (const Common::Error& error) {
    result.success = false;
    result.errorMessage = error.Text();
    // The guards of the try block have already run by now, so the attempt to delete the archive
    // comes before this line.
    NUV_EVENT(Error, "BackupTest: Test failed for MaxConnections=" << maxConnections << ": " << error);
    throw;
  }
}

}  // namespace BackupTest

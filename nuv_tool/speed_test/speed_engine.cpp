/*
 * Measures how fast a storage account takes and returns data with one temporary file. RunSpeedTest
 * first lets CapacityPhase check the space through a client of its own, then hands over to
 * Measure, which opens a second client and runs RunWriteTest, RunReadTest and the removal in that
 * order. The read depends on the write: it expects the byte count the write returned.
 * SpeedTestStorageDir holds the directory across these steps and removes the file when an
 * exception cuts them short. The phases share g_cancelRequested, set by the interrupt callback and
 * polled by the loops. Failures travel as exceptions, and an interrupt seen between phases comes
 * back as an unsuccessful Result.
 */
#include "nuv_tool/speed_test/speed_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/line_tag.h"
#include "core/file/file.h"
#include "core/file/file_errors.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/storage/storage_client.h"
#include "repl_ui/cleanup.h"

namespace SpeedTest {

// Atomic because the interrupt callback sets it from another thread while the transfer loops poll
// it. RunWriteTest and RunReadTest do not clear it, so a direct caller that finds it still set
// gets loops that move nothing.
std::atomic<bool> g_cancelRequested{false};

namespace {

// A label rather than a setting: it goes to the logs, the progress callback and the measurement,
// and CreateClient merely prints it. A larger number here would not open more connections.
constexpr std::uint32_t kConnections = 1;
constexpr const char* kCancelledText = "Test cancelled by user";

using Clock = std::chrono::steady_clock;

// Marked noreturn, as is FailWithCause, so callers can test for null or an error and then go
// straight on to use the object.
[[noreturn]] void Fail(unsigned int code, const std::string& text) {
  throw Common::Error(COMMON_LINE_TAG, code, text.c_str());
}

// Attaches the lower-level error only if it is one. A null object whose directory noted no error
// then gives an error with its own text alone, not one with a "success" as its cause.
[[noreturn]] void FailWithCause(unsigned int code, const char* text, const Common::Error& cause) {
  Common::Error error(COMMON_LINE_TAG, code, text);
  if (!cause.IsSuccess()) error.AddSuberror(cause);
  throw error;
}

// Cuts off the fraction: 1,999,999 ns gives 1, and anything below 1,000,000 ns gives 0, which Mbps
// must therefore accept. The steady clock does not run backwards, so the cast to unsigned is given
// no negative span.
std::uint64_t ElapsedMs(Clock::time_point start, Clock::time_point end) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         1000000;
}

// The test for an empty callback is needed because calling an empty std::function throws. The
// callback runs inside the timed loops, so a slow one lowers the measured speed.
void Report(const ProgressCallback& progress, const char* operation, std::uint32_t connections, std::uint64_t done,
            std::uint64_t total) {
  if (progress) progress(operation, connections, done, total);
}

// Whole MB of a signed byte count, towards zero, so that a few bytes over the capacity do not
// show as a whole MB missing.
std::int64_t WholeMb(std::int64_t bytes) { return bytes / (std::int64_t{1} << 20); }

// The account's top directory through a client of its own; null when none came back.
std::unique_ptr<Quarry::File::Dir> OpenHome(Quarry::Client& client) {
  return std::unique_ptr<Quarry::File::Dir>(client.OpenHome());
}

// Copies the amounts before it judges them, so an unread capacity leaves zeros with capacityRead
// false. That case returns without a check: a storage that will not tell its size does not stop
// the test.
void CheckSpace(Result& result, const Capacity& capacity, std::uint32_t minFreeSpaceMb) {
  result.capacityRead = capacity.valid;
  // Negative amounts become 0 here because the result fields are unsigned. The comparison below
  // uses the signed original, not these copies.
  result.totalBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(capacity.total, 0));
  result.freeBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(capacity.free, 0));
  result.availableBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(capacity.available, 0));
  if (!capacity.valid) return;
  // Compared as signed values: an account over its capacity reports less than nothing
  // available, which must fail the check rather than wrap round to a huge amount.
  const std::int64_t needed = static_cast<std::int64_t>(minFreeSpaceMb) << 20;
  // With a minimum of 100, needed is 104857600. Exactly that much available passes, one byte less
  // fails, and -1048576 fails with "have -1MB". The minimum is widened to 64 bits before the
  // shift, so even the largest 32-bit value does not overflow.
  if (capacity.available < needed) {
    Fail(kNoSpace, "Insufficient storage space for speed test (need at least " + std::to_string(minFreeSpaceMb) +
                       "MB, have " + std::to_string(WholeMb(capacity.available)) + "MB)");
  }
}

// Its client and directory live only as long as this call, so Measure starts with fresh ones. The
// directory is declared after the client and is thus destroyed first. A failed size query is no
// error here, but a directory that cannot be opened is.
void CapacityPhase(Result& result, const CertificateResult& certificate, const NuvSession::Session& session,
                   const Config& config) {
  const std::shared_ptr<Quarry::Client> client =
      CreateClient(certificate.certificatePath, certificate.storageAddress, kConnections, session);
  std::unique_ptr<Quarry::File::Dir> dir = OpenHome(*client);
  if (!dir) Fail(kOpenFailed, "Failed to open home directory for capacity check");
  CheckSpace(result, CheckCapacity(dir.get()), config.minFreeSpaceMb);
}

// Runs one full round and either returns a complete measurement or throws. Nothing here catches: a
// failing step unwinds through the guard, whose destructor then tries to remove the test file.
ConnectionTestResult Measure(const CertificateResult& certificate, const NuvSession::Session& session,
                             const Config& config, const ProgressCallback& progress) {
  NUV_EVENT(Information, "SpeedTest: Testing with Parallel Connections=" << kConnections);
  // Declared before the guard, so that the guard (and its clean-up) goes first.
  const std::shared_ptr<Quarry::Client> client =
      CreateClient(certificate.certificatePath, certificate.storageAddress, kConnections, session);
  const Common::String fileName = Common::ToString(kTestFileName);
  // The guard owns the directory from here on. A null one is held too, and its destructor then
  // skips the clean-up.
  SpeedTestStorageDir guard(client->OpenHome(), fileName);
  if (guard.Get() == nullptr || guard.Get()->HasError()) {
    Fail(kOpenFailed, "Failed to open home directory for speed test");
  }

  const std::uint64_t writeChunk = config.writeChunk != 0 ? config.writeChunk : kDefaultWriteChunk;
  NUV_DETAIL(Information,
             "SpeedTest: Write chunk size=" << writeChunk / 1024 << "KB (coroutines=" << kConnections << ")");
  ConnectionTestResult measurement;
  measurement.write = RunWriteTest(guard, fileName, config.testSize, writeChunk, progress, kConnections);

  const std::uint64_t readChunk = config.readChunk != 0 ? config.readChunk : kDefaultReadChunk;
  NUV_DETAIL(Information,
             "SpeedTest: Read chunk size=" << (readChunk >> 20) << "MB (coroutines=" << kConnections << ")");
  // Expects what was written, not config.testSize. If an interrupt arrives before the first chunk,
  // write.bytes is 0, the read has nothing to fetch, and RunSpeedTest then reports the run as
  // cancelled.
  measurement.read = RunReadTest(guard, fileName, measurement.write.bytes, readChunk, progress, kConnections);

  // A failed removal shows in the directory's error, so that is read before anything else uses the
  // directory. It is only logged, since both speeds are known by now, and the guard is marked
  // either way so that its destructor makes no second attempt.
  guard.Get()->Remove(fileName.c_str());
  if (!guard.GetError().IsSuccess()) NUV_DETAIL(Information, "SpeedTest: Warning - failed to delete test file");
  guard.MarkCleanedUp();

  measurement.connections = kConnections;
  // Adds the two timed spans only; creating, reopening and removing the file lie outside them.
  measurement.totalMilliseconds = measurement.write.milliseconds + measurement.read.milliseconds;
  measurement.success = true;
  NUV_EVENT(Information, "SpeedTest: MaxConnections=" << kConnections << " - Write: " << measurement.write.mbps
                                                      << " Mbps"
                                                      << ", Read: " << measurement.read.mbps << " Mbps");
  return measurement;
}

}  // namespace

// Works in doubles from the start, so bytes * 8 cannot wrap. 1048576 bytes in 100 ms are 8388608
// bits over 0.1 * 1000000, about 83.9.
double Mbps(std::uint64_t bytes, std::uint64_t milliseconds) {
  if (milliseconds == 0) return 0;
  return static_cast<double>(bytes) * 8 / (static_cast<double>(milliseconds) / 1000 * 1000000);
}

// May run while an exception is unwinding, which is why the work is left to a noexcept method.
SpeedTestStorageDir::~SpeedTestStorageDir() {
  if (!cleanedUp_ && dir_ && !fileName_.empty()) TryCleanup();
}

// Uses dir_ without a test, so a direct caller must know there is a directory. It leaves
// cleanedUp_ as it was.
void SpeedTestStorageDir::TryCleanup() noexcept {
  try {
    NUV_DETAIL(Information, "SpeedTestStorageDir: Attempting cleanup of " << fileName_);
    // Lets the storage settle a write that was cut short before the file is removed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dir_->Remove(fileName_.c_str());
    const Common::Error error = dir_->GetError();
    if (!error.IsSuccess()) {
      NUV_DETAIL(Information, "SpeedTestStorageDir: Cleanup warning - " << error.Text());
    } else {
      NUV_DETAIL(Information, "SpeedTestStorageDir: Cleanup successful");
    }
  } catch (...) {
    // The log line can throw as well, and an exception leaving a noexcept function would end the
    // program.
    try {
      NUV_DETAIL(Information, "SpeedTestStorageDir: Cleanup exception ignored");
    } catch (...) {
      // Not even the log line could be written: nothing more to do on the way out.
    }
  }
}

Common::Error SpeedTestStorageDir::GetError() { return dir_ ? dir_->GetError() : Common::Error(); }

// Turns each certificate problem into kOpenFailed, so the text and the cause tell them apart. A
// malformed port is not converted: the standard exceptions of the address parsing pass through to
// the caller.
std::shared_ptr<Quarry::Client> CreateClient(const Common::String& certificatePath,
                                             const Common::String& storageAddress, std::uint32_t connections,
                                             const NuvSession::Session& session) {
  std::unique_ptr<Network::CertificateObject> certificate;
  Common::Error opened;
  try {
    // Can fail in two ways, by throwing or by returning an error, and each has its own text. The
    // null test further down covers a load that reported success but delivered no certificate.
    opened = NuvStorage::LoadCertificateFile(certificatePath, certificate);
  } catch (const Common::Error& error) {
    FailWithCause(kOpenFailed, "Failed to load certificate", error);
  }
  if (!opened.IsSuccess()) FailWithCause(kOpenFailed, "Failed to open certificate file", opened);
  if (!certificate) Fail(kOpenFailed, "Failed to load certificate");

  // With its port: the host alone would send the client to the default port, where a data
  // center on another port is not. The connection count stays the library's own.
  const NuvStorage::StorageEndpoint endpoint = NuvStorage::SplitStorageAddress(storageAddress);
  NUV_DETAIL(Information, "SpeedTest: Creating client for "
                              << endpoint.Address() << " with MaxConnections=" << connections
                              << ", timeouts=" << session.GetReadWriteTimeoutMs() / 1000 << "s");

  // The tool's default settings (no proxy), with the session's time-outs for both kinds.
  Quarry::Settings settings = NuvStorage::DefaultStorageSettings();
  settings.timeouts.readWriteTimeoutMs = session.GetReadWriteTimeoutMs();
  settings.timeouts.openCloseTimeoutMs = session.GetOpenCloseTimeoutMs();
  std::shared_ptr<Quarry::Client> client =
      Quarry::Client::Make(Quarry::EndpointConfig{endpoint.Address()}, *certificate, settings);
  if (!client) Fail(kOpenFailed, "Failed to create Quarry client");
  return client;
}

Capacity CheckCapacity(Quarry::File::Dir* dir) {
  Capacity capacity;
  if (dir == nullptr) return capacity;
  std::int64_t total = 0, free = 0, available = 0;
  // Returns nothing, so the three amounts count only once the directory's error has been looked
  // at. Until then capacity keeps its default, invalid state, which is also what a null directory
  // yields.
  dir->GetDriveSize(total, free, available);
  const Common::Error error = dir->GetError();
  if (!error.IsSuccess()) {
    NUV_DETAIL(Information, "SpeedTest: Capacity check warning - " << error.Text());
    return capacity;
  }
  capacity = {total, free, available, true};
  NUV_EVENT(Information, "SpeedTest: Storage capacity - Total: "
                             << (total / (std::int64_t{1} << 30)) << " GB, Free: " << (free / (std::int64_t{1} << 30))
                             << " GB, Available: " << (available / (std::int64_t{1} << 30)) << " GB");
  return capacity;
}

TransferResult RunWriteTest(SpeedTestStorageDir& dir, const Common::String& fileName, std::uint64_t totalBytes,
                            std::uint64_t chunkBytes, const ProgressCallback& progress, std::uint32_t connections) {
  // No bigger than the file: a small test needs no full chunk of memory.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(chunkBytes, totalBytes)));
  // A repeating 0 to 255 pattern. Each write starts again at the front of the buffer, even after a
  // short one, which is fine because RunReadTest counts bytes and does not compare them.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i % 256);

  Quarry::File::Dir* directory = dir.Get();
  std::unique_ptr<rio_file> file(directory->Create(fileName.c_str(), false, nullptr));
  // Creation can fail with no object, where the directory holds the reason, or with an object that
  // carries its own error.
  if (!file) FailWithCause(kCreateFailed, "Cannot create test file", directory->GetError());
  if (file->HasError()) FailWithCause(kCreateFailed, "Cannot create test file", file->GetError());

  TransferResult result;
  const Clock::time_point start = Clock::now();
  while (!g_cancelRequested.load() && result.bytes < totalBytes) {
    // The last chunk shrinks to what is left: 600 KiB in 256 KiB chunks goes out as 256, 256 and
    // 88. A chunkBytes of 0 would leave the buffer empty and end in the "accepted no bytes" error,
    // so Measure replaces 0 beforehand.
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), totalBytes - result.bytes));
    std::size_t written = 0;
    file->Write(buffer.data(), size, written);
    if (file->HasError()) FailWithCause(kWriteFailed, "Write operation failed", file->GetError());
    // A storage that takes nothing without saying why would keep this loop going for ever.
    if (written == 0) {
      FailWithCause(kWriteFailed, "Write operation failed",
                    Common::Error(COMMON_LINE_TAG, FileErrors::kDiskFull, "The storage accepted no bytes"));
    }
    result.bytes += written;
    Report(progress, "write", connections, result.bytes, totalBytes);
    // Throws rather than leaving the loop, so that no flush or read follows. The code is the one
    // of a failed write; only the text marks it as a cancellation.
    if (g_cancelRequested.load()) {
      NUV_EVENT(Information, "SpeedTest: Write cancelled by user");
      Fail(kWriteFailed, kCancelledText);
    }
  }
  // Flushed before the clock stops, so bytes still held back count towards the write time and
  // their errors surface here. The file is closed after the end time and before Measure reopens
  // it.
  file->Flush();
  if (file->HasError()) FailWithCause(kFlushFailed, "Flush operation failed", file->GetError());
  const Clock::time_point end = Clock::now();
  file.reset();

  result.milliseconds = ElapsedMs(start, end);
  result.mbps = Mbps(result.bytes, result.milliseconds);
  NUV_DETAIL(Information, "SpeedTest: Write completed - " << (result.bytes >> 20) << " MB in " << result.milliseconds
                                                          << "ms (" << result.mbps << " Mbps)");
  return result;
}

TransferResult RunReadTest(SpeedTestStorageDir& dir, const Common::String& fileName, std::uint64_t expectedBytes,
                           std::uint64_t chunkBytes, const ProgressCallback& progress, std::uint32_t connections) {
  Quarry::File::Dir* directory = dir.Get();
  std::unique_ptr<ri_file> file(directory->OpenI(fileName.c_str(), false));
  if (!file) FailWithCause(kOpenReadFailed, "Cannot open test file for reading", directory->GetError());
  if (file->HasError()) FailWithCause(kOpenReadFailed, "Cannot open test file for reading", file->GetError());

  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(chunkBytes, expectedBytes)));
  TransferResult result;
  const Clock::time_point start = Clock::now();
  for (std::uint64_t iteration = 0; !g_cancelRequested.load() && result.bytes < expectedBytes; ++iteration) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expectedBytes - result.bytes));
    std::size_t got = 0;
    const Clock::time_point chunkStart = Clock::now();
    file->Read(buffer.data(), size, got);
    const double seconds = std::chrono::duration<double>(Clock::now() - chunkStart).count();
    // A read quicker than the clock's step shows no speed rather than an infinite one.
    const double chunkMbps = seconds > 0 ? static_cast<double>(size) * 8 / (seconds * 1000000) : 0;
    NUV_DETAIL(Information, "SpeedTest: Read iteration " << iteration << ": size=" << (size >> 20) << "MB"
                                                         << ", duration=" << seconds << "s"
                                                         << ", speed=" << chunkMbps << " Mbps"
                                                         << " (MaxConnections=" << connections << ")");
    // Looked at before the byte count, so a real error is not taken for the end of the file. End
    // of file itself passes, because the same read may still have delivered bytes that must be
    // counted.
    if (file->HasError()) {
      const Common::Error error = file->GetError();
      if (error.Code() != kFileEofCode) FailWithCause(kReadFailed, "Read operation failed", error);
    }
    // Without this a file shorter than expected would keep the loop asking for ever. The shortfall
    // is reported after the loop.
    if (got == 0) break;
    result.bytes += got;
    Report(progress, "read", connections, result.bytes, expectedBytes);
    if (g_cancelRequested.load()) {
      NUV_EVENT(Information, "SpeedTest: Read cancelled by user");
      Fail(kReadFailed, kCancelledText);
    }
  }
  const Clock::time_point end = Clock::now();
  file.reset();
  if (result.bytes < expectedBytes) {
    Fail(kIncompleteRead, "Incomplete read: expected " + std::to_string(expectedBytes >> 20) + "MB, got " +
                              std::to_string(result.bytes >> 20) + "MB");
  }

  result.milliseconds = ElapsedMs(start, end);
  result.mbps = Mbps(result.bytes, result.milliseconds);
  NUV_DETAIL(Information, "SpeedTest: Read completed - " << (result.bytes >> 20) << " MB in " << result.milliseconds
                                                         << "ms (" << result.mbps << " Mbps)");
  return result;
}

Result RunSpeedTest(const CertificateResult& certificate, const DataCenterInfo& dataCenter,
                    const NuvSession::Session& session, const Config& config, const ProgressCallback& progress) {
  // Cleared before the callback is installed; the other way round, an interrupt arriving in
  // between would be wiped out.
  g_cancelRequested.store(false);
  // Runs on the console layer's callback thread, never in signal context, so it may log.
  const ReplUi::Cleanup::SignalCallbackGuard interrupt([](int) {
    g_cancelRequested.store(true);
    NUV_EVENT(Information, "SpeedTest: Ctrl+C received, cancelling...");
    return true;
  });

  Result result;
  result.testSize = config.testSize;
  NUV_EVENT(Information, "SpeedTest: Starting storage speed test for: " << dataCenter.name << " (test size: "
                                                                        << (config.testSize >> 20) << " MB)");
  NUV_DETAIL(Information, "SpeedTest: Checking storage capacity...");
  // Stands outside the try block, so a lack of space or a failed open reaches the caller without a
  // "Test failed" log line.
  CapacityPhase(result, certificate, session, config);

  if (g_cancelRequested.load()) {
    NUV_EVENT(Information, "SpeedTest: Cancelled by user before testing MaxConnections=" << kConnections);
    result.errorText = Common::ToString(kCancelledText);
    return result;
  }

  // Logs and rethrows the same exception, with code and causes intact. A cancellation thrown
  // inside a transfer loop takes this way too.
  try {
    result.measurements.push_back(Measure(certificate, session, config, progress));
  } catch (const Common::Error& error) {
    NUV_EVENT(Error, "SpeedTest: Test failed for MaxConnections=" << kConnections << ": " << error.Text());
    throw;
  } catch (const std::exception& error) {
    NUV_EVENT(Error, "SpeedTest: Test failed for MaxConnections=" << kConnections << ": " << error.what());
    throw;
  }

  // Catches an interrupt that came too late for the loops. The finished measurement stays in the
  // result, although success remains false.
  if (g_cancelRequested.load()) {
    NUV_EVENT(Information, "SpeedTest: Cancelled by user after testing MaxConnections=" << kConnections);
    result.errorText = Common::ToString(kCancelledText);
  } else {
    result.success = true;
    NUV_EVENT(Information, "SpeedTest: Storage speed test completed");
  }
  return result;
}

}  // namespace SpeedTest

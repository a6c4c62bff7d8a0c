// The buffered append file under its write coroutines, which run on the runtime's threads
// while the writer's thread comes and goes: run under ThreadSanitizer. Also holds the memory
// bounds, read from the process's resident size.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/error_text.h"
#include "core/network/quarry/append_file.h"
#include "core/network/quarry/dir.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/testing/append_support.h"

namespace {

using QuarryTesting::OpenForAppend;
using QuarryTesting::StorageAccount;
using testpeers::storage::Options;
using testpeers::storage::Rule;

constexpr size_t MiB = 1u << 20;

// Sanitizers keep shadow memory beside every byte the program touches: the resident size then
// says nothing about the program's own bounds, which are checked through its counters alone.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeans = false;
#else
constexpr bool kResidentSizeMeans = true;
#endif
constexpr uint64_t kTotal = 64 * MiB;

// Created as callers create them: through the account's top directory, unshared, so that the
// file carries the directory's time-outs and the storage's exclusive lock.
std::unique_ptr<rio_file> CreateBuffered(StorageAccount& account, const std::string& path,
                                         Quarry::OpsTimeouts timeouts) {
  Quarry::File::Dir home(QuarryTesting::U16("/"), account.client, account.storage.server->Address(), timeouts);
  std::unique_ptr<rio_file> out(home.Create(QuarryTesting::U16(path).c_str(), false, nullptr));
  EXPECT_NE(out, nullptr) << Common::ToStdString(home.StoredError());
  EXPECT_NE(dynamic_cast<Quarry::File::BufferedAppendFile*>(out.get()), nullptr);
  return out;
}

// Writes the stream in 1 MiB requests; calls `after` once the given amount is written.
template <class F>
long long WriteStream(rio_file& file, uint64_t total, uint64_t at, F&& after) {
  std::string chunk(MiB, '\0');
  long long peak = 0;
  for (uint64_t done = 0; done < total; done += chunk.size()) {
    if (done == at) after();
    QuarryTesting::StreamBytes(done, reinterpret_cast<unsigned char*>(chunk.data()), chunk.size());
    file.Write(chunk.data(), chunk.size());
    peak = std::max(peak, QuarryTesting::ResidentBytes());
    if (file.HasError()) break;
  }
  return peak;
}

struct RollbackCase {
  const char* name;
  int writeDelayMs;     // past the time-out below
  int rollbackDelayMs;  // a late rollback lets the delayed write land first
};

TEST(BufferedAppendConcurrency, RollbackAfterATimedOutWriteKeepsTheDataIntact) {
  // The time-out is well above what an ordinary write takes on a loaded machine under the
  // sanitizers: every write that outlasts it is redone after a rollback, and with a shorter
  // one the redone writes time out in their turn.
  constexpr uint32_t kTimeOutMs = 2000;
  const RollbackCase cases[] = {
      {"write applied after the rollback (refused as stale)", 3000, 0},
      {"write applied before the rollback", 2500, 3000},
  };
  for (const RollbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    StorageAccount account;
    auto file = CreateBuffered(account, "/r.bin", {kTimeOutMs, 5000});
    WriteStream(*file, kTotal, 20 * MiB, [&] {
      account.storage.server->Script("pwrite", Rule{std::chrono::milliseconds(c.writeDelayMs), 0, false, 1});
      if (c.rollbackDelayMs > 0)
        account.storage.server->Script("rollback", Rule{std::chrono::milliseconds(c.rollbackDelayMs), 0, false, 1});
    });
    file->Flush();
    ASSERT_FALSE(file->HasError()) << Common::ToStdString(file->StoredError());
    EXPECT_GE(account.storage.server->Stats("rollback").count, 1u);
    uint64_t size = 0;
    EXPECT_EQ(QuarryTesting::FileSha(account.Local("/r.bin"), &size), QuarryTesting::StreamSha(kTotal));
    EXPECT_EQ(size, kTotal);
  }
}

TEST(BufferedAppendConcurrency, KeptDataStaysWithinItsBoundWhileTheServerIsSlow) {
  StorageAccount account;
  account.storage.server->SetLatency(std::chrono::milliseconds(5));
  auto file = CreateBuffered(account, "/m.bin", {10000, 10000});
  auto* buffered = dynamic_cast<Quarry::File::BufferedAppendFile*>(file.get());
  const long long base = QuarryTesting::ResidentBytes();
  int64_t maxKept = 0;
  std::string chunk(MiB, '\0');
  long long peak = 0;
  for (uint64_t done = 0; done < kTotal; done += MiB) {
    QuarryTesting::StreamBytes(done, reinterpret_cast<unsigned char*>(chunk.data()), MiB);
    file->Write(chunk.data(), MiB);
    maxKept = std::max(maxKept, buffered->KeptBytes());
    peak = std::max(peak, QuarryTesting::ResidentBytes());
  }
  file->Flush();
  ASSERT_FALSE(file->HasError());
  // 32 MiB of not yet durable data, plus one request, plus the buffer being filled.
  EXPECT_LE(maxKept, static_cast<int64_t>(32 * MiB + MiB + 2 * 256 * 1024 + 4096));
  // The process may grow by the kept buffers and little else (threads, TLS state).
  if (kResidentSizeMeans) {
    EXPECT_LT(peak - base, static_cast<long long>(32 * MiB + MiB + 16 * MiB));
  }
  EXPECT_EQ(QuarryTesting::FileSha(account.Local("/m.bin")), QuarryTesting::StreamSha(kTotal));
}

TEST(BufferedAppendConcurrency, ReadAheadHoldsAtMostFourMebibytes) {
  StorageAccount account;
  {
    auto file = CreateBuffered(account, "/big.bin", {10000, 10000});
    WriteStream(*file, kTotal, kTotal, [] {});
    file->Flush();
    ASSERT_FALSE(file->HasError());
  }
  quarry_file* handle = OpenForAppend(account, "/big.bin", QUARRY_O_RDONLY);
  Quarry::File::ReadonlyFile file(handle, {10000, 10000});
  Quarry::IoctlAdvise advise;
  advise.length = static_cast<int64_t>(kTotal);
  file.IOCTL(advise.head);
  const long long base = QuarryTesting::ResidentBytes();
  long long peak = 0;
  size_t maxCache = 0;
  QuarryTesting::Sha256 sha;
  std::string chunk(64 * 1024, '\0');
  size_t done = 0;
  do {
    file.Read(chunk.data(), chunk.size(), done);
    sha.Add(chunk.data(), done);
    if (file.Cache()) maxCache = std::max(maxCache, file.Cache()->data.capacity());
    peak = std::max(peak, QuarryTesting::ResidentBytes());
  } while (done > 0 && !file.HasError());
  EXPECT_FALSE(file.HasError());
  EXPECT_EQ(sha.Hex(), QuarryTesting::StreamSha(kTotal));
  EXPECT_LE(maxCache, 4 * MiB);
  if (kResidentSizeMeans) {
    EXPECT_LT(peak - base, static_cast<long long>(4 * MiB + 8 * MiB));
  }
  // Sixteen pieces, and the read at the end that finds nothing (outside the window: direct).
  EXPECT_EQ(account.storage.server->Stats("pread").count, kTotal / (4 * MiB) + 1);
}

}  // namespace

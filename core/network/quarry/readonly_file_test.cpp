/*
 * Drives ReadonlyFile against a test storage server and judges it by the bytes returned and by the
 * server's count of preads. The fixture stores a file, opens it through the library and wraps the
 * handle. The tests go from plain reads through the read-ahead window to split positional reads,
 * then to stored errors and time-outs. Scripted server rules supply the failures and delays.
 */
#include "core/network/quarry/readonly_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "core/file/file_errors.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/testing/quarry_test_support.h"

namespace {

using QuarryTesting::U8;
using testpeers::storage::InCoroutine;
using testpeers::storage::Rule;

constexpr size_t MiB = 1u << 20;

// The same seed gives the same bytes, so a test can build the expected content again; as the bytes
// vary, a piece put at the wrong offset shows up.
std::string Pattern(size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

struct ReadFixture : ::testing::Test {
  QuarryTesting::StorageAccount account;

  // The returned object owns the handle and closes it. The time-outs are in milliseconds,
  // read/write first and open/close second.
  std::unique_ptr<Quarry::File::ReadonlyFile> Open(const std::string& path,
                                                   Quarry::OpsTimeouts timeouts = {5000, 5000}) {
    quarry_file* file = nullptr;
    int rc = InCoroutine(account.storage.proc,
                         [&] { return quarry_file_open(account.client, &file, path.c_str(), QUARRY_O_RDONLY); });
    EXPECT_EQ(rc, 0);
    if (rc != 0) return nullptr;
    return std::make_unique<Quarry::File::ReadonlyFile>(file, timeouts);
  }
  // Cache hits show up as reads that leave this count unchanged.
  uint64_t Preads() const { return account.storage.server->Stats("pread").count; }
};

TEST_F(ReadFixture, WithoutAdviceEveryReadIsOneStorageRead) {
  const std::string data = Pattern(300000);
  account.PutFile("/f", data);
  auto file = Open("/f");
  std::string got(data.size(), '\0');
  size_t offset = 0, done = 0;
  // Four reads return 65536 bytes each, 262144 in all, and the fifth the last 37856.
  for (int i = 0; i < 5; ++i) {
    file->Read(got.data() + offset, 65536, done);
    offset += done;
  }
  EXPECT_EQ(Preads(), 5u);
  EXPECT_EQ(offset, data.size());
  EXPECT_EQ(got, data);
  file->Read(got.data(), 10, done);  // at the end: no bytes, no error
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->HasError());
}

TEST_F(ReadFixture, ReadAheadFetchesTheAnnouncedRangeInFourMebibytePieces) {
  const std::string data = Pattern(10 * MiB);
  account.PutFile("/big", data);
  auto file = Open("/big");
  Quarry::IoctlAdvise advise;
  advise.offset = 0;
  advise.length = 10 * MiB;
  file->IOCTL(advise.head);
  ASSERT_FALSE(file->HasError());

  std::string got;
  std::string chunk(64 * 1024, '\0');
  size_t done = 0;
  // This 64 KiB read already makes the cache fetch 4 MiB.
  file->Read(chunk.data(), chunk.size(), done);
  got.append(chunk, 0, done);
  EXPECT_EQ(Preads(), 1u);
  // With the first read these make 64 reads of 64 KiB, which use up the 4 MiB to the last byte.
  for (int i = 0; i < 63; ++i) {
    file->Read(chunk.data(), chunk.size(), done);
    got.append(chunk, 0, done);
  }
  EXPECT_EQ(Preads(), 1u);  // all from the cache
  file->Read(chunk.data(), chunk.size(), done);
  got.append(chunk, 0, done);
  EXPECT_EQ(Preads(), 2u);  // refilled at 4 MiB
  while (got.size() < 8 * MiB) {
    file->Read(chunk.data(), chunk.size(), done);
    got.append(chunk, 0, done);
  }
  // The read at 8 MiB needs the third fill, for which only 2 MiB of the window are left.
  file->Read(chunk.data(), chunk.size(), done);
  got.append(chunk, 0, done);
  EXPECT_EQ(Preads(), 3u);
  ASSERT_NE(file->Cache(), nullptr);
  EXPECT_EQ(file->Cache()->data.size(), 2 * MiB);  // the window's last 2 MiB only
  while (done > 0) {
    file->Read(chunk.data(), chunk.size(), done);
    got.append(chunk, 0, done);
  }
  EXPECT_EQ(got, data);
  // Equal to the file's size, so no byte was fetched twice and none beyond the end.
  EXPECT_EQ(account.storage.server->Stats("pread").bytesOut, 10 * MiB);
}

TEST_F(ReadFixture, LargeOrDistantReadsBypassTheCache) {
  const std::string data = Pattern(24 * MiB);
  account.PutFile("/big", data);
  auto file = Open("/big");
  Quarry::IoctlAdvise advise;
  // The offset keeps its default of 0, so the window covers the first 10 MiB.
  advise.length = 10 * MiB;
  file->IOCTL(advise.head);
  std::string got(5 * MiB, '\0');
  size_t done = 0;
  // 5 MiB is more than one fill can hold, so the bytes go directly to the caller and nothing is
  // cached.
  file->Read(got.data(), got.size(), done);
  EXPECT_EQ(done, 5 * MiB);
  EXPECT_EQ(got, data.substr(0, 5 * MiB));
  ASSERT_NE(file->Cache(), nullptr);  // kept
  EXPECT_TRUE(file->Cache()->data.empty());
  // 20 MiB lies past the window's end at 10 MiB, but the seek alone drops nothing; the read after
  // it does.
  EXPECT_EQ(file->Seek(20 * MiB), static_cast<int64_t>(20 * MiB));
  file->Read(got.data(), 1000, done);
  EXPECT_EQ(file->Cache(), nullptr);  // outside the window: gone
  EXPECT_EQ(got.substr(0, 1000), data.substr(20 * MiB, 1000));
}

TEST_F(ReadFixture, AdviceOutsideItsFormChangesNothing) {
  account.PutFile("/f", "abc");
  auto file = Open("/f");
  // Each case breaks one condition: the advice value, a negative offset, a zero length and a
  // negative length.
  struct Case {
    int64_t offset, length;
    int32_t advice;
  } cases[] = {{0, 100, 2}, {-1, 100, 1}, {0, 0, 1}, {0, -4, 1}};
  for (const Case& c : cases) {
    Quarry::IoctlAdvise advise;
    advise.offset = c.offset;
    advise.length = c.length;
    advise.advice = c.advice;
    file->IOCTL(advise.head);
    EXPECT_EQ(file->Cache(), nullptr);
    EXPECT_FALSE(file->HasError());
  }
  Quarry::IoctlAdvise first;
  first.offset = 100;
  first.length = 50;
  file->IOCTL(first.head);
  Quarry::IoctlAdvise inside;  // inside the window: stretched to its new end
  // 150 is exactly the end of the window, 100 + 50, and still extends it; the new length is 150 +
  // 100 - 100 = 150.
  inside.offset = 150;
  inside.length = 100;
  file->IOCTL(inside.head);
  ASSERT_NE(file->Cache(), nullptr);
  EXPECT_EQ(file->Cache()->start, 100);
  EXPECT_EQ(file->Cache()->window, 150);
  Quarry::IoctlAdvise outside;
  // The window now ends at 250, so 251 leaves a gap of one byte and starts a new window.
  outside.offset = 251;
  outside.length = 10;
  file->IOCTL(outside.head);
  EXPECT_EQ(file->Cache()->start, 251);
  EXPECT_EQ(file->Cache()->window, 10);
}

TEST_F(ReadFixture, LargePositionalReadsRunInPiecesAndStopAtTheFirstGap) {
  const std::string data = Pattern(5 * MiB);
  account.PutFile("/f", data);
  auto file = Open("/f");
  std::string got(9 * MiB, '\0');
  size_t done = 0;
  // The request is larger than the file on purpose: the piece at 4 MiB comes back short and the
  // one at 8 MiB empty.
  Common::Error e = file->ReadAt(got.data(), 0, got.size(), done);
  EXPECT_TRUE(e.IsSuccess());
  EXPECT_EQ(Preads(), 3u);   // 4, 4 and 1 MiB
  EXPECT_EQ(done, 5 * MiB);  // the file ends inside the second piece
  EXPECT_EQ(got.substr(0, done), data);

  account.PutFile("/g", Pattern(12 * MiB, 2));
  auto g = Open("/g");
  // One pread is refused, and the order in which the pieces reach the server isn't fixed.
  account.storage.server->Script("pread", Rule{std::chrono::milliseconds(0), PYLON_EIO, false, 1});
  e = g->ReadAt(got.data(), 0, got.size(), done);
  EXPECT_EQ(e.Code(), 0x29B0000u + PYLON_EIO);
  EXPECT_STREQ(e.GetAString("function"), "quarry_file_pread");
  // Whichever piece the server refused, done counts the bytes before it and no further.
  EXPECT_EQ(done % (4 * MiB), 0u);
  // The pieces start at 0, 4 and 8 MiB, so those are the only values done can have here.
  EXPECT_LT(done, 9 * MiB);
  EXPECT_EQ(got.substr(0, done), Pattern(12 * MiB, 2).substr(0, done));
  EXPECT_FALSE(g->HasError());  // returned, not stored
}

TEST_F(ReadFixture, PiecesInFlightAreCapped) {
  account.PutFile("/huge", Pattern(64 * MiB, 3));
  // The connection limit equals the cap on pieces in flight, so a ninth piece at once would have
  // to wait for a connection.
  InCoroutine(account.storage.proc, [&] { return quarry_client_set_max_connections(account.client, 8); });
  auto file = Open("/huge");
  std::string got(64 * MiB, '\0');
  size_t done = 0;
  ASSERT_TRUE(file->ReadAt(got.data(), 0, got.size(), done).IsSuccess());
  EXPECT_EQ(done, 64 * MiB);
  // 64 MiB in pieces of 4 MiB.
  EXPECT_EQ(Preads(), 16u);
  quarry_stats stats{};
  InCoroutine(account.storage.proc, [&] { return quarry_client_get_stats(account.client, &stats, sizeof stats); });
  // Sixteen pieces at once would queue half of them for a connection.
  EXPECT_EQ(stats.pool_waits, 0u);
  EXPECT_LE(stats.connects, 8u);
}

TEST_F(ReadFixture, PositionSizeAndErrorsFollowTheStoredErrorRule) {
  account.PutFile("/f", std::string(100, 'x'));
  auto file = Open("/f");
  EXPECT_EQ(file->SeekEnd(0), 100);
  // A negative position is accepted and kept, which is why the relative seek from it lands on 5.
  EXPECT_EQ(file->Seek(-5), -5);
  EXPECT_EQ(file->SeekRel(10), 5);
  file->LockShared(0, 1, false);
  EXPECT_EQ(file->StoredError().Code(), FileErrors::kUnsupported);
  EXPECT_EQ(file->Seek(0), -1);  // a stored error stops everything but ReadAt
  // A value other than zero, to show that a refused Read still resets it.
  size_t done = 7;
  char buf[4];
  file->Read(buf, sizeof buf, done);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(file->ReadAt(buf, 0, sizeof buf, done).IsSuccess());
  EXPECT_EQ(done, 4u);
  (void)file->GetError();

  Quarry::IoctlLock lock;
  lock.command = 2;
  file->IOCTL(lock.head);
  // GetError also clears the stored error; if it stayed, the next request would be skipped and the
  // check after it would fail.
  EXPECT_EQ(file->GetError().Code(), FileErrors::kInvalidUsage);
  lock.command = 1;
  file->IOCTL(lock.head);
  EXPECT_FALSE(file->HasError());
  Quarry::IoctlPread pread;
  file->IOCTL(pread.head);
  // The class has two bases, so the expected pointer is converted to the same base before the
  // comparison.
  EXPECT_EQ(pread.file, static_cast<pread_file*>(file.get()));

  account.storage.server->Script("size", Rule{std::chrono::milliseconds(0), PYLON_EIO, false, 1});
  // The failure comes from the size query inside SeekEnd, so the stored error names that call.
  EXPECT_EQ(file->SeekEnd(0), -1);
  Common::Error e = file->GetError();
  EXPECT_STREQ(e.GetAString("function"), "quarry_file_get_size");
  EXPECT_EQ(U8(e.GetWString("path")), "/f");
}

TEST_F(ReadFixture, ReadsAreBoundedByTheReadWriteTimeOut) {
  account.PutFile("/f", "abc");
  // Only the read/write limit is short, so the elapsed time shows which of the two was applied.
  auto file = Open("/f", {200, 5000});
  // The answer is delayed by 10 s, longer than either time-out.
  account.storage.server->Script("pread", Rule{std::chrono::milliseconds(10000), 0, false, 1});
  char buf[3];
  size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  file->Read(buf, sizeof buf, done);
  EXPECT_EQ(file->StoredError().Code(), 0x29B0000u + PYLON_ETIMEDOUT);
  // The 200 ms time-out, not the 5 s one; room for a thread stalled by a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

}  // namespace

/*
 * Runs the plain and the buffered append file against a test storage server that sits beside the
 * tests. The feature bits given to the account decide which class CreateAppendFile returns; the
 * tests then write, flush, seek and read through that object and compare the outcome with the
 * content and the call counts on the server's side. Failures and delays are scripted on the server
 * before the write they should hit. Short writes are made on the client's side instead, by a
 * subclass that replaces StoragePwrite.
 */
#include "core/network/quarry/append_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/error_text.h"
#include "core/file/file_errors.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/testing/append_support.h"

namespace {

using QuarryTesting::OpenForAppend;
using QuarryTesting::StorageAccount;
using QuarryTesting::StreamText;
using testpeers::storage::Options;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Bit 0 is the one that matters here: Features(0) leads to the plain class, Features(1) to the
// buffered one.
Options Features(uint32_t bits) {
  Options o;
  o.features = bits;
  return o;
}

// The default flags start from an empty file. A test that needs its earlier content passes
// QUARRY_O_WRONLY alone, and one that needs a write to time out passes a short time-out.
std::unique_ptr<rio_file> Create(StorageAccount& account, const std::string& path,
                                 int flags = QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC,
                                 Quarry::OpsTimeouts timeouts = {5000, 5000}) {
  quarry_file* file = OpenForAppend(account, path, flags);
  EXPECT_NE(file, nullptr);
  return std::unique_ptr<rio_file>(Quarry::File::CreateAppendFile(file, timeouts));
}

TEST(PlainAppendFile, WritesAtTheEndWhateverThePosition) {
  StorageAccount account(Features(0));
  account.PutFile("/f", std::string(100, 'a'));
  auto file = Create(account, "/f", QUARRY_O_WRONLY);
  ASSERT_EQ(dynamic_cast<Quarry::File::BufferedAppendFile*>(file.get()), nullptr);
  // SeekRel(0) moves nothing and gives the position, so this shows that a file opened with 100
  // bytes starts at its end.
  EXPECT_EQ(file->Seek(file->SeekRel(0)), 100);
  file->Write("0123456789", 10);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->Size(), 110);
  // The position was at the end before the write, so it moves along: 100 + 10.
  EXPECT_EQ(file->SeekRel(0), 110);
  file->Seek(0);
  file->Write("xyz", 3);
  EXPECT_EQ(file->SeekRel(0), 0);  // not at the end: the position stays
  file->Flush();
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(account.storage.server->Stats("sync").count, 1u);
  EXPECT_EQ(account.Content("/f"), std::string(100, 'a') + "0123456789xyz");
  char head[4] = {};
  // The position is still 0, so this reads the oldest bytes; the fourth byte of the array stays
  // zero and ends the string.
  file->Read(head, 3);
  EXPECT_STREQ(head, "aaa");
}

TEST(PlainAppendFile, LocksAndUnsupportedRequests) {
  StorageAccount account(Features(0));
  auto file = Create(account, "/f");
  file->Truncate(0);
  EXPECT_EQ(file->GetError().Code(), FileErrors::kUnsupported);
  // A waiting lock is refused on the client, while the same call without waiting goes to the
  // storage.
  file->LockExclusive(0, 1, true);
  EXPECT_EQ(file->GetError().Code(), FileErrors::kUnsupported);
  file->LockExclusive(5, 5, false);
  EXPECT_FALSE(file->HasError());
  Quarry::IoctlLock lock;
  for (uint32_t command : {2u, 3u, 1u}) {
    lock.command = command;
    file->IOCTL(lock.head);
    EXPECT_FALSE(file->HasError()) << command;
  }
  lock.command = 4;
  file->IOCTL(lock.head);
  EXPECT_EQ(file->GetError().Code(), FileErrors::kInvalidUsage);
  // One LockExclusive and the three accepted commands reached the server; the waiting lock and
  // command 4 did not.
  EXPECT_EQ(account.storage.server->Stats("lock").count, 4u);

  file->Write(std::string(1000, 'z').data(), 1000);
  file->Flush();  // holes go only into durable data
  quarry_hole holes[2] = {{0, 100}, {200, 100}};
  Quarry::IoctlPunchHoles many;
  many.count = 2;
  many.holes = holes;
  file->IOCTL(many.head);
  Quarry::IoctlPunchHole one;
  one.hole = {500, 10};
  file->IOCTL(one.head);
  EXPECT_FALSE(file->HasError()) << Common::ToStdString(file->StoredError());
  // Two requests, not three holes: the holes of one request travel in a single call.
  EXPECT_EQ(account.storage.server->Stats("punch").count, 2u);
}

TEST(PlainAppendFile, FailedWriteIsStoredWithTheCall) {
  StorageAccount account(Features(0));
  auto file = Create(account, "/f");
  account.storage.server->Script("pwrite", {std::chrono::milliseconds(0), PYLON_EIO, false, 1});
  // Starts at a value the call cannot leave by chance, so the 0 below proves that the failed write
  // set it.
  size_t written = 9;
  file->Write("abc", 3, written);
  EXPECT_EQ(written, 0u);
  Common::Error e = file->GetError();
  EXPECT_STREQ(e.GetAString("function"), "quarry_file_pwrite");
  EXPECT_EQ(QuarryTesting::U8(e.GetWString("path")), "/f");
}

// Write, flush and read back through both classes: the server's feature bit picks the class.
TEST(AppendFiles, WriteFlushReadRoundTripsWithEitherFeatureBit) {
  for (uint32_t bits : {0u, 1u}) {
    SCOPED_TRACE(bits);
    StorageAccount account(Features(bits));
    auto file = Create(account, "/round");
    EXPECT_EQ(dynamic_cast<Quarry::File::BufferedAppendFile*>(file.get()) != nullptr, bits == 1);
    const std::string data = StreamText(0, 5 * MiB + 123);
    // Pieces of 100 KiB do not divide a 256 KiB buffer, so writes cross buffer borders: the third
    // covers 200 to 300 KiB. The last piece is cut to the remaining 20 KiB and 123 bytes.
    for (size_t at = 0; at < data.size(); at += 100 * KiB)
      file->Write(data.data() + at, std::min(100 * KiB, data.size() - at));
    file->Flush();
    ASSERT_FALSE(file->HasError()) << Common::ToStdString(file->StoredError());
    EXPECT_EQ(account.Content("/round"), data);
    EXPECT_EQ(file->Size(), static_cast<int64_t>(data.size()));
    // Writing left the position at the end, where a read would find nothing.
    file->Seek(0);
    std::string back(data.size(), '\0');
    file->Read(back.data(), back.size());
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(back, data);
  }
}

TEST(BufferedAppendFile, FullBuffersGoOutAndFlushMakesTheRestDurable) {
  StorageAccount account(Features(1));
  auto file = Create(account, "/b");
  auto* buffered = dynamic_cast<Quarry::File::BufferedAppendFile*>(file.get());
  ASSERT_NE(buffered, nullptr);
  // One full buffer of 256 KiB, which is sent at once, and 44 KiB that wait in the tail.
  const std::string data = StreamText(0, 300 * KiB);
  file->Write(data.data(), data.size());
  EXPECT_EQ(buffered->AppendPosition(), 307200);
  // A sent buffer stays in memory until its bytes are durable, since a rollback may need it again.
  // The upper bound leaves room for the bookkeeping fields beside each buffer's data.
  EXPECT_GE(buffered->KeptBytes(), static_cast<int64_t>(2 * 256 * KiB));  // written and tail
  EXPECT_LT(buffered->KeptBytes(), static_cast<int64_t>(3 * 256 * KiB));
  file->Flush();
  ASSERT_FALSE(file->HasError());
  const auto pwrite = account.storage.server->Stats("pwrite");
  EXPECT_EQ(pwrite.count, 2u);
  EXPECT_GE(pwrite.bytesIn, 307200u);
  // 300 KiB is far below the 16 MiB after which the file asks for durability by itself, so the
  // only sync is the one from Flush.
  EXPECT_EQ(account.storage.server->Stats("sync").count, 1u);
  EXPECT_EQ(buffered->Confirmed(), 307200);
  EXPECT_LT(buffered->KeptBytes(), static_cast<int64_t>(256 * KiB + 4096));  // the empty tail
  EXPECT_EQ(account.Content("/b"), data);
}

TEST(BufferedAppendFile, ReadsSpanStoredAndBufferedData) {
  StorageAccount account(Features(1));
  auto file = Create(account, "/b");
  auto* buffered = dynamic_cast<Quarry::File::BufferedAppendFile*>(file.get());
  const std::string data = StreamText(0, 1 * MiB + 300 * KiB);
  file->Write(data.data(), 1 * MiB);
  file->Flush();
  file->Write(data.data() + 1 * MiB, 300 * KiB);  // not durable yet: kept in buffers
  ASSERT_FALSE(file->HasError());
  std::string got(2000, '\0');
  size_t done = 0;
  // The first 1000 bytes are durable and come from the storage, the other 1000 from the kept
  // buffers.
  ASSERT_TRUE(buffered->ReadAt(got.data(), 1 * MiB - 1000, got.size(), done).IsSuccess());
  EXPECT_EQ(done, got.size());
  EXPECT_EQ(got, data.substr(1 * MiB - 1000, 2000));
  // Past the written end: shortened; at or after it: nothing.
  got.assign(400 * KiB, '\0');
  // Starts 100 KiB into the 300 KiB tail and asks for 400 KiB, so 200 KiB are left to return.
  ASSERT_TRUE(buffered->ReadAt(got.data(), 1 * MiB + 100 * KiB, got.size(), done).IsSuccess());
  EXPECT_EQ(done, 200 * KiB);
  EXPECT_EQ(got.substr(0, done), data.substr(1 * MiB + 100 * KiB));
  // Reading exactly at the end is a success with no bytes, not an error.
  ASSERT_TRUE(buffered->ReadAt(got.data(), static_cast<int64_t>(data.size()), 10, done).IsSuccess());
  EXPECT_EQ(done, 0u);
  file->Seek(0);
  std::string all(data.size(), '\0');
  file->Read(all.data(), all.size());
  EXPECT_EQ(all, data);
}

TEST(BufferedAppendFile, DeletingWithoutFlushDropsUnwrittenData) {
  StorageAccount account(Features(1));
  auto file = Create(account, "/b");
  // Sixteen bytes do not fill a buffer, so no background write starts before the file is deleted.
  file->Write("only in the tail", 16);
  file.reset();
  EXPECT_EQ(account.Content("/b"), "");
}

// Short answers of the storage: the rest is sent again from where the write stopped, and a
// write that takes nothing becomes the file's error instead of a silent gap.
class ShortWrites : public Quarry::File::BufferedAppendFile {
 public:
  // Built directly by the tests, as CreateAppendFile would return the base class. Mode 0 shortens
  // one write, mode 1 makes one take nothing.
  ShortWrites(quarry_file* file, int mode) : BufferedAppendFile(file, {5000, 5000}), mode_(mode) {}
  // Counts short and refused writes too. The write coroutines raise it, so the test reads it after
  // Flush.
  int calls = 0;

 protected:
  int StoragePwrite(int64_t offset, const void* data, uint32_t length) override {
    ++calls;
    // The server gets only this part and its shorter count goes back to the caller: of 262144
    // bytes, 87381 are stored and 174763 remain to be sent.
    if (mode_ == 0 && calls == 1) length /= 3;  // the first write stops a third of the way
    if (mode_ == 1 && calls == 2) return 0;     // the second takes nothing
    return BufferedAppendFile::StoragePwrite(offset, data, length);
  }

 private:
  int mode_;
};

TEST(BufferedAppendFile, AShortBackgroundWriteIsResentFromWhereItStopped) {
  StorageAccount account(Features(1));
  quarry_file* handle = OpenForAppend(account, "/s", QUARRY_O_WRONLY | QUARRY_O_CREAT);
  ShortWrites file(handle, 0);
  const std::string data = StreamText(0, 600 * KiB);
  file.Write(data.data(), data.size());
  file.Flush();
  ASSERT_FALSE(file.HasError());
  EXPECT_EQ(file.calls, 4);  // two full buffers, one of them in two parts, and the tail
  EXPECT_EQ(account.Content("/s"), data);
}

TEST(BufferedAppendFile, AWriteThatTakesNothingIsTheFilesError) {
  StorageAccount account(Features(1));
  quarry_file* handle = OpenForAppend(account, "/s", QUARRY_O_WRONLY | QUARRY_O_CREAT);
  ShortWrites file(handle, 1);
  // Exactly two full buffers, so a second storage write is certain to happen.
  const std::string data = StreamText(0, 512 * KiB);
  file.Write(data.data(), data.size());
  file.Flush();
  Common::Error e = file.GetError();
  EXPECT_EQ(e.Code(), FileErrors::kDiskFull);
  // It stays: the next write accepts nothing and reports it again.
  size_t written = 5;
  file.Write("x", 1, written);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(file.GetError().Code(), FileErrors::kDiskFull);
}

TEST(BufferedAppendFile, BackgroundFailuresReachTheNextWriteOrFlush) {
  StorageAccount account(Features(1));
  auto file = Create(account, "/b");
  account.storage.server->Script("pwrite", {std::chrono::milliseconds(0), PYLON_EACCES, false, 1});
  // One full buffer: its write fails in the background.
  const std::string data = StreamText(0, 256 * KiB);
  size_t written = 0;
  file->Write(data.data(), data.size(), written);
  EXPECT_EQ(written, data.size());  // accepted before the failure was known
  file->Flush();
  Common::Error e = file->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kAccessDenied);
  // The outer error carries the translated code; the failed storage call is kept as its cause.
  EXPECT_STREQ(e.Cause().GetAString("function"), "quarry_file_pwrite");
  // Taking the error with GetError does not heal the file: the failed background write is reported
  // by each later flush.
  file->Flush();
  EXPECT_EQ(file->GetError().Code(), FileErrors::kAccessDenied);
}

TEST(BufferedAppendFile, ARefusedRollbackFailsTheFileForGood) {
  StorageAccount account(Features(1));
  auto file = Create(account, "/b", QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC, {300, 5000});
  const std::string data = StreamText(0, 256 * KiB);
  // The write is answered after 1500 ms but may take only 300, so it times out and the file needs
  // a rollback before it can send the buffer again.
  account.storage.server->Script("pwrite", {std::chrono::milliseconds(1500), 0, false, 1});
  account.storage.server->Script("rollback", {std::chrono::milliseconds(0), PYLON_EIO, false, 1});
  file->Write(data.data(), data.size());
  EXPECT_FALSE(file->HasError());  // the time-out is not the caller's error
  file->Flush();
  Common::Error e = file->GetError();
  // The reported error is that of the refused rollback, with the storage's error number added to a
  // fixed base, and not the time-out that led to it.
  EXPECT_EQ(e.Code(), 0x29B0000u + PYLON_EIO);
  EXPECT_STREQ(e.GetAString("function"), "quarry_file_confirm_rollback");
  file->Flush();
  EXPECT_EQ(file->GetError().Code(), 0x29B0000u + PYLON_EIO);
  // Starts at 1 so that the 0 below shows that the failed file accepted nothing.
  size_t written = 1;
  file->Write("x", 1, written);
  EXPECT_EQ(written, 0u);
}

}  // namespace

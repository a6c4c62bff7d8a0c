/*
 * Checks what the file layer does without a real file: the default methods of the interfaces, the
 * error table and the_identifier. ScriptedFile supplies the primitive operations over a string, so
 * the exact Read and Write, Size and the lock defaults run the library's own code. Tests take
 * errors with GetError between steps, since one left pending would change what the next call
 * records.
 */
#include "core/file/file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/file/dir.h"
#include "core/file/file_errors.h"
#include "core/file/testing/test_support.h"

namespace {

// A scripted random-access file: delivers `limit` bytes at most per call, records seeks.
class ScriptedFile : public rio_file {
 public:
  using rio_file::Read;
  using rio_file::Write;

  std::string data;
  // The largest size_t, so unless a test lowers it the minimum in Write is the requested size and
  // the write is complete.
  size_t write_limit = static_cast<size_t>(-1);
  int64_t position = 0;

  void Read(void* buffer, size_t size, size_t& read) override {
    read = 0;
    // At or past the end the count stays 0 with no error; the early return also keeps the
    // subtraction below from wrapping around.
    if (position >= static_cast<int64_t>(data.size())) return;
    read = std::min(size, data.size() - static_cast<size_t>(position));
    std::memcpy(buffer, data.data() + position, read);
    position += static_cast<int64_t>(read);
  }
  // Reports a count but stores nothing and leaves the position alone.
  void Write(const void*, size_t size, size_t& written) override { written = std::min(size, write_limit); }
  int64_t Seek(int64_t p) override { return position = p; }
  int64_t SeekRel(int64_t d) override { return position += d; }
  int64_t SeekEnd(int64_t o) override { return position = static_cast<int64_t>(data.size()) + o; }
  void Truncate(int64_t) override {}
  void Fail(unsigned code) { m_error = FileErrors::Make(COMMON_LINE_TAG, code); }
};

TEST(FileInterfaces, ExactReadRecordsEndOfFileOnlyWhenNothingIsPending) {
  ScriptedFile f;
  f.data = "abc";
  char buffer[8];
  f.Read(buffer, 2);
  EXPECT_TRUE(f.GetError().IsSuccess());
  // One byte of the three is left, so asking for 4 gives a short count, which the exact Read turns
  // into kEof.
  f.Read(buffer, 4);
  EXPECT_EQ(f.GetError().Code(), FileErrors::kEof);

  f.Seek(0);
  f.Fail(FileErrors::kSeek);
  f.Read(buffer, 4);
  EXPECT_EQ(f.GetError().Code(), FileErrors::kSeek) << "a pending error stays";
}

TEST(FileInterfaces, ExactWriteTurnsAShortCountIntoDiskFull) {
  ScriptedFile f;
  f.write_limit = 3;
  f.Write("abcdef", 6);
  Common::Error e = f.GetError();
  EXPECT_EQ(e.Code(), FileErrors::kDiskFull);
  EXPECT_EQ(FileTest::Narrow(e.Text().c_str()), "The disk is full.");
  f.Write("abc", 3);
  EXPECT_TRUE(f.GetError().IsSuccess());
}

TEST(FileInterfaces, DefaultSizeLeavesThePositionWhereItWas) {
  ScriptedFile f;
  f.data = "0123456789";
  f.Seek(4);
  // Size gets 4 from SeekRel(0) and 10 from SeekEnd(0), then seeks back to 4.
  EXPECT_EQ(f.Size(), 10);
  EXPECT_EQ(f.position, 4);
  EXPECT_EQ(f.Rewind(), 0);
}

TEST(FileInterfaces, LockDefaultsRecordUnsupportedOnceAndKeepTheFirstError) {
  ScriptedFile f;
  f.LockShared(0, 1, false);
  // StoredError looks without clearing, so the error is still pending for the next two calls;
  // equal Data() pointers afterwards show that it was not rebuilt.
  Common::Error first = f.StoredError();
  EXPECT_EQ(first.Code(), FileErrors::kUnsupported);
  f.LockExclusive(0, 1, false);
  f.Unlock(0, 1);
  EXPECT_EQ(f.StoredError().Data(), first.Data()) << "the first error is kept, nothing added";
  EXPECT_EQ(f.GetError().Code(), FileErrors::kUnsupported);
  EXPECT_TRUE(f.GetError().IsSuccess()) << "GetError leaves success behind";
}

TEST(FileInterfaces, FileIoctlKeepsAPendingErrorUnknownCodeOtherwiseUnsupported) {
  ScriptedFile f;
  ioctl_argument request{IoctlCode("ZZZZ")};
  f.IOCTL(request);
  EXPECT_EQ(f.GetError().Code(), FileErrors::kUnsupported);
  f.Fail(FileErrors::kRead);
  f.IOCTL(request);
  EXPECT_EQ(f.GetError().Code(), FileErrors::kRead);
}

TEST(FileInterfaces, RequestCodesReadInMemoryOrder) {
  EXPECT_EQ(IoctlCode("GUFL"), 0x4C465547u);
  ioctl_argument request{IoctlCode("SMUF")};
  // Holds on a little-endian machine, where the low byte of the 64-bit code, 'S', comes first in
  // memory.
  EXPECT_EQ(std::memcmp(&request.code, "SMUF", 4), 0);
}

TEST(FileErrorTable, CodesCarryTheirTexts) {
  struct Row {
    unsigned code;
    const char* text;
  } rows[] = {
      {FileErrors::kRead, "Error occurred while reading the file."},
      {FileErrors::kEof, "The end of the file has been reached."},
      {FileErrors::kLock, "Failed to lock the file."},
      {FileErrors::kAlreadyExists, "The file (folder) already exists."},
      {FileErrors::kInvalidPassword, "The password for the backup is incorrect."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FileTest::Narrow(FileErrors::TextOf(row.code)), row.text) << std::hex << row.code;
  }
  EXPECT_EQ(FileErrors::EntryOf(0x40012), nullptr);
}

TEST(TheIdentifier, ClonesShareTheRecordAndOutliveTheOriginal) {
  // The length 5 takes in the terminator, which the EXPECT_STREQ on the copied bytes relies on.
  auto* original = new the_identifier(FileTest::W(u"name"), "name", 5);
  file_identifier* clone = original->Clone();
  auto* typed = dynamic_cast<the_identifier*>(clone);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Native(), original->Native()) << "one shared record";
  delete original;
  EXPECT_STREQ(typed->Native(), "name");
  EXPECT_EQ(FileTest::Narrow(typed->Name()), "name");
  delete clone;
}

TEST(TheIdentifier, EmptyIdentifiersShareOneRecordWithoutNativeName) {
  the_identifier a(nullptr, nullptr, 0);
  // Length 0 means no native name even with a non-null pointer, so b shares the record of a.
  the_identifier b(FileTest::W(u""), "ignored", 0);
  EXPECT_EQ(a.Name(), b.Name());
  EXPECT_EQ(a.Native(), nullptr);
  the_identifier c(FileTest::W(u""), "x", 2);
  EXPECT_NE(c.Native(), nullptr) << "native bytes make a record of their own";
}

}  // namespace

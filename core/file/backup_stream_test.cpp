// The storage-neutral chunks of one entry, and their restore into a local folder.
#include "core/file/backup_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "core/file/backup_test_support.h"
#include "core/file/file_errors.h"
#include "core/file/testing/test_support.h"
#include "core/file/unix/posix_dir.h"

namespace {

using BackupTest::I64;
using BackupTest::Kind;
using BackupTest::RecordingWriter;
using BackupTest::ScriptedReader;
using BackupTest::StreamHeader;
using BackupTest::U16;
using BackupTest::U32;
using FileTest::W;

// Stands in for the user's side of a backup or restore: it records what it is told and gives
// scripted answers. With the defaults it practically never cancels and ignores security errors, so
// a test sets only the field it is about.
class Callback : public backup_callback {
 public:
  void Progress(uint64_t bytes) override { progress.push_back(bytes); }
  // The countdown happens before the comparison, so cancel_after = 3 answers false, false, true.
  // It is true on one call only: later calls go below zero and answer false again. The default of
  // -1 starts below zero and moves away from it.
  bool IsCanceled() override { return --cancel_after == 0; }
  int AskSecurityError(const Common::Error& error, const unsigned short* path) override {
    // The error and path are turned into strings during the call, so the test can compare them
    // after the restore has ended.
    asked = FileTest::Codes(error);
    asked_path = FileTest::Narrow(path);
    return answer;
  }
  std::vector<uint64_t> progress;
  int cancel_after = -1;
  // 2 ignores a security error, so a test that does not care about ownership is not failed by one.
  int answer = 2;
  std::string asked;
  std::string asked_path;
};

// Each test gets a fresh folder with a posix_dir opened on it, so backups read real entries and
// restores create them.
class BackupStream : public ::testing::Test {
 protected:
  void SetUp() override { dir = std::make_unique<posix_dir>(folder.Path()); }

  Common::Error Backup(const char16_t* name, uint32_t options = 0, backup_callback* cb = nullptr) {
    backup_file_params params;
    params.writer = &writer;
    params.callback = cb;
    params.options = options;
    // A null name backs up the directory itself, which CommonBackupFile takes as a null
    // identifier.
    if (name == nullptr) return BackupHelpers::CommonBackupFile(dir.get(), nullptr, params);
    // The iterator and the identifier are both owned here. The identifier must outlive the backup
    // call, which gets only the raw pointer.
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator(W(name)));
    EXPECT_NE(it, nullptr);
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    return BackupHelpers::CommonBackupFile(dir.get(), id.get(), params);
  }

  // Plays the chunks into a new entry called `name`. The processor is destroyed on return, after
  // the result has been built, so its removal of a failed entry is already done when a test looks
  // at the folder.
  Common::Error Restore(std::vector<std::pair<char, std::string>> chunks, const char16_t* name, uint8_t options = 0,
                        backup_callback* cb = nullptr) {
    ScriptedReader reader(std::move(chunks));
    restore_file_params params;
    params.reader = &reader;
    params.callback = cb;
    params.options = options;
    RestoreHelpers::CommonRestoreChunkProcessor processor(dir.get(), W(name));
    return processor.DoRestore(params);
  }

  bool Exists(const std::string& name) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return ::lstat((folder / name).c_str(), &st) == 0;
  }

  FileTest::TempFolder folder;
  std::unique_ptr<posix_dir> dir;
  // Collects chunks over all backups of one test; a test that compares the types of a second
  // backup must clear `chunks` first.
  RecordingWriter writer;
};

// An empty file still gets a data chunk, but no buffer is written into it. That keeps it apart
// from a backup made with kNoData, which has no data chunk at all.
TEST_F(BackupStream, EmptyFileGivesAttributesDataTimesAndKind) {
  std::ofstream(folder / "empty");
  ::chmod((folder / "empty").c_str(), 0640);
  ASSERT_TRUE(Backup(u"empty").IsSuccess());
  EXPECT_EQ(writer.Types(), "1,4,5,6");
  EXPECT_EQ(writer.Find(4)->buffers.size(), 0u);
  EXPECT_EQ(writer.Find(1)->bytes, U32(0));
  EXPECT_EQ(writer.Find(5)->bytes.size(), 16u);
  // The record is five 32-bit fields, 20 bytes, and its first field is that size. The mode holds
  // the file type bits as well as the permissions, hence 0100640 rather than 0640.
  EXPECT_EQ(writer.Find(6)->bytes, Kind(20, 0, ::getuid(), ::getgid(), 0100640));
}

TEST_F(BackupStream, OptionsAndDirectories) {
  std::ofstream(folder / "f") << "x";
  ::mkdir((folder / "d").c_str(), 0755);
  struct Case {
    const char16_t* name;
    uint32_t options;
    const char* types;
  } cases[] = {{u"f", backup_file_params::kDataOnly, "4"},
               {u"f", backup_file_params::kNoData, "1,5,6"},
               {u"d", 0, "1,6"},
               {nullptr, 0, "1,6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types);
    // Without this the types of the earlier cases would stay in front of the current ones.
    writer.chunks.clear();
    ASSERT_TRUE(Backup(c.name, c.options).IsSuccess());
    EXPECT_EQ(writer.Types(), c.types);
  }
  // The writer still holds the last case, the directory itself. Its attributes are 0x10, the
  // directory bit, and the second field of its kind record is 128, the value for a directory.
  EXPECT_EQ(writer.Find(1)->bytes, U32(0x10));
  EXPECT_EQ(writer.Find(6)->bytes.substr(4, 4), U32(128));
}

TEST_F(BackupStream, SymbolicLinkRecordCarriesItsTarget) {
  ASSERT_EQ(::symlink("abcde", (folder / "link").c_str()), 0);
  ASSERT_TRUE(Backup(u"link").IsSuccess());
  EXPECT_EQ(writer.Types(), "1,5,6");
  const std::string& record = writer.Find(6)->bytes;
  // 20 bytes of head, 2 for the link length, 5 * 2 for the target and 2 for the closing zero make
  // 34. The length field counts the five units without that zero.
  ASSERT_EQ(record.size(), 34u);
  EXPECT_EQ(record.substr(0, 8), U32(34) + U32(5));
  EXPECT_EQ(record.substr(20), U16(5) + U16('a') + U16('b') + U16('c') + U16('d') + U16('e') + U16(0));
}

TEST_F(BackupStream, DataGoesInBlocksWithProgressAndCanBeCanceled) {
  std::string data(40000, 'd');
  std::ofstream(folder / "f") << data;
  Callback cb;
  ASSERT_TRUE(Backup(u"f", backup_file_params::kDataOnly, &cb).IsSuccess());
  // 40000 bytes are two full blocks of 16384 and a rest of 7232. The progress values below are
  // running totals, not block sizes.
  EXPECT_EQ(writer.Find(4)->buffers, (std::vector<uint32_t>{16384, 16384, 7232}));
  EXPECT_EQ(writer.Find(4)->bytes, data);
  EXPECT_EQ(cb.progress, (std::vector<uint64_t>{16384, 32768, 40000}));

  Callback cancel;
  // The first two questions are answered with no, the third cancels. The cancellation 4000F comes
  // back as the cause behind the entry's own error 40019.
  cancel.cancel_after = 3;
  Common::Error error = Backup(u"f", 0, &cancel);
  EXPECT_EQ(FileTest::Codes(error), "40019,4000F");
  EXPECT_EQ(FileTest::Narrow(error.GetWString("name")), "f");
  EXPECT_EQ(FileTest::Narrow(error.GetWString("path")), folder.Path() + "/");
  EXPECT_STREQ(error.GetFieldList(), "path,name,$module");

  // Zero makes the very next WriteBuffer fail. The chunks of the earlier backups are still in the
  // writer, so only the error codes are compared here.
  writer.fail_writes = 0;
  EXPECT_EQ(FileTest::Codes(Backup(u"f")), "40019,40004");
}

TEST_F(BackupStream, RestoreOfAFileWithTimesAndMode) {
  // Milliseconds since 1970: divided by 1000 this gives the 1600000000 seconds expected below.
  const int64_t when = 1600000000123LL;
  // The owner and group are those of the running process, so setting them needs no special rights.
  ASSERT_TRUE(
      Restore(
          {{1, U32(0x20)}, {4, "content"}, {5, I64(when) + I64(0)}, {6, Kind(20, 0, ::getuid(), ::getgid(), 0100604)}},
          u"r")
          .IsSuccess());
  struct stat st {};
  ASSERT_EQ(::stat((folder / "r").c_str(), &st), 0);
  // The mask drops the file type bits of 0100604 and leaves the permissions 0604.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_size, 7);

  // Option 2 leaves the times alone.
  ASSERT_TRUE(Restore({{4, "x"}, {5, I64(when) + I64(0)}}, u"s", restore_file_params::kNoTimes).IsSuccess());
  ASSERT_EQ(::stat((folder / "s").c_str(), &st), 0);
  // The file keeps the time at which it was written, which is later than this bound, while the
  // time in the stream lies before it.
  EXPECT_GT(st.st_mtim.tv_sec, 1700000000);
}

TEST_F(BackupStream, RestoreKinds) {
  // A stream without chunks still creates the entry, as an empty regular file.
  ASSERT_TRUE(Restore({}, u"nothing").IsSuccess());
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "nothing").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);

  std::string target = U16('t') + U16('g') + U16(0);
  // The record is 20 + 2 + 3 * 2 = 28 bytes: the head, the length 2, then two units and a zero
  // that the length does not count.
  ASSERT_TRUE(Restore({{6, Kind(28, 5, ::getuid(), ::getgid(), 0777) + U16(2) + target}}, u"ln").IsSuccess());
  // readlink adds no terminator, so the zeroed buffer supplies it for the string comparison.
  char buffer[16] = {};
  ASSERT_EQ(::readlink((folder / "ln").c_str(), buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "tg");

  ASSERT_TRUE(Restore({{6, Kind(20, 3, ::getuid(), ::getgid(), 0600)}}, u"fifo").IsSuccess());
  ASSERT_EQ(::lstat((folder / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A folder, also when it exists; data after it has no place and is ignored.
  ::mkdir((folder / "d").c_str(), 0700);
  ASSERT_TRUE(
      Restore({{1, U32(0x10)}, {4, "ignored"}, {6, Kind(20, 128, ::getuid(), ::getgid(), 040750)}}, u"d").IsSuccess());
  ASSERT_EQ(::lstat((folder / "d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Cases with data in front first create the file and then fail, so they show that it is removed
// again. In the sparse case 100 bytes are written and the next block asks for offset 50, which
// would go backwards. The cut header has 7 of its 20 bytes.
TEST_F(BackupStream, DamagedStreamsFailAndLeaveNoHalfMadeEntry) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, std::string>> chunks;
    const char* codes;
  } cases[] = {
      {"device record without its numbers", {{6, Kind(20, 2, 0, 0, 0600)}}, "4000D"},
      {"link record without a target", {{6, Kind(24, 5, 0, 0, 0777) + U16(0) + U16(0)}}, "4000D"},
      {"cut times after data", {{4, "data"}, {5, "abc"}}, "40002"},
      {"cut attributes", {{1, "ab"}}, "40002"},
      {"kind record beyond the cap", {{6, Kind(0x7FFFFFFF, 0, 0, 0, 0644)}}, "4000D"},
      {"kind record longer than its chunk", {{4, "d"}, {6, Kind(200, 0, 0, 0, 0644)}}, "40002"},
      {"foreign content first", {{3, "?"}}, "4000E"},
      {"sparse block behind the data",
       {{2, StreamHeader(1, 100) + std::string(100, 'a') + StreamHeader(9, 8 + 10) + I64(50) + std::string(10, 'b')}},
       "4000D"},
      {"cut stream header", {{2, StreamHeader(1, 1) + "a" + std::string(7, '\0')}}, "40002"},
      {"sparse block too small", {{2, StreamHeader(9, 4) + "abcd"}}, "4000D"},
      {"negative data length", {{2, StreamHeader(1, -5)}}, "4000D"},
  };
  // The cases share the name "t", so an entry left by one would also disturb the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileTest::Codes(Restore(c.chunks, u"t")), c.codes);
    EXPECT_FALSE(Exists("t"));
  }
}

// Only an entry of another kind is half-made: a folder the failed restore made stays.
TEST_F(BackupStream, FailedRestoreKeepsTheFolderItMade) {
  // Attribute 0x10 makes a folder first; the kind record then asks for a regular file, and an
  // entry can be made as one kind only.
  EXPECT_EQ(FileTest::Codes(Restore({{1, U32(0x10)}, {6, Kind(20, 0, 0, 0, 0644)}}, u"t")), "4000D");
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "t").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(BackupStream, WindowsStreamsRestoreWithHoles) {
  const std::string a(100, 'a');
  const std::string b(100, 'b');
  // The stream of id 4 has a 4-byte name and 3 bytes of data, and both must be skipped to find the
  // next header. A sparse block's size includes its 8-byte offset, so 8 + 100 carries 100 bytes,
  // and the last block, with an offset alone, only sets the end of the file at 10000.
  const std::string streams = StreamHeader(1, 100) + a + StreamHeader(4, 3, 4) + "nameabc" +  // another kind: skipped
                              StreamHeader(9, 8 + 100) + I64(4096) + b + StreamHeader(9, 8) + I64(10000);
  Callback cb;
  ASSERT_TRUE(Restore({{2, streams}}, u"sparse", 0, &cb).IsSuccess());
  std::ifstream in(folder / "sparse", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(content.size(), 10000u);
  EXPECT_EQ(content.substr(0, 100), a);
  // The hole runs from 100 to 4096, which is 3996 zero bytes; the second one runs from 4196 to the
  // end.
  EXPECT_EQ(content.substr(100, 3996), std::string(3996, '\0'));
  EXPECT_EQ(content.substr(4096, 100), b);
  EXPECT_EQ(content.substr(4196), std::string(10000 - 4196, '\0'));
  // Progress starts again for each stream and leaves out the offset bytes. The skipped stream and
  // the block without data report nothing.
  EXPECT_EQ(cb.progress, (std::vector<uint64_t>{100, 100}));
}

TEST_F(BackupStream, RestoreReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  std::ofstream(folder / "victim") << "keep";
  ASSERT_EQ(::symlink((folder / "victim").c_str(), (folder / "t").c_str()), 0);
  ASSERT_TRUE(Restore({{4, "new"}}, u"t").IsSuccess());
  struct stat st {};
  // lstat shows the entry itself; stat would report a regular file even if the link were still
  // there.
  ASSERT_EQ(::lstat((folder / "t").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream victim(folder / "victim");
  std::string kept;
  victim >> kept;
  EXPECT_EQ(kept, "keep");
}

// Only the leading code is compared, since the causes behind it are not what this test is about.
TEST_F(BackupStream, FailedCreationLeavesWhatWasThere) {
  std::ofstream(folder / "taken") << "keep";
  // A FIFO cannot be made over an existing file: the restore fails, and the file stays.
  EXPECT_EQ(FileTest::Codes(Restore({{6, Kind(20, 3, 0, 0, 0600)}}, u"taken")).substr(0, 5), "40013");
  std::ifstream in(folder / "taken");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST_F(BackupStream, CancelAndSecurityQuestions) {
  Callback cancel;
  // The second question cancels the restore, and no file may remain.
  cancel.cancel_after = 2;
  EXPECT_EQ(FileTest::Codes(Restore({{4, "a"}, {4, "b"}}, u"c", 0, &cancel)), "4000F");
  EXPECT_FALSE(Exists("c"));

  // A folder where giving a file away is refused, whoever runs the test.
  class RefusingDir final : public posix_dir {
   public:
    using posix_dir::posix_dir;
    // Failures are stored in the object, not thrown or returned, so the override only sets
    // m_error.
    void SetUnixOwner(const unsigned short*, uint32_t, uint32_t) override {
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kAccessDenied);
    }
  };
  RefusingDir refusing(folder.Path());
  for (int answer : {0, 1, 2}) {
    SCOPED_TRACE(answer);
    Callback cb;
    cb.answer = answer;
    // The data chunk comes first, so the file already exists when setting the owner is refused.
    ScriptedReader reader({{4, "a"}, {6, Kind(20, 0, 0, 0, 0600)}});
    restore_file_params params;
    params.reader = &reader;
    params.callback = &cb;
    Common::Error error;
    {
      // The inner block destroys the processor before Exists is asked, because its destructor
      // removes the failed entry.
      RestoreHelpers::CommonRestoreChunkProcessor processor(&refusing, W(u"owned"));
      error = processor.DoRestore(params);
    }
    // The callback sees the refusal 40014 wrapped in 40023, while a restore that is not told to
    // ignore it returns 40014 alone.
    EXPECT_EQ(cb.asked, "40023,40014");
    EXPECT_EQ(cb.asked_path, folder.Path() + "/owned");
    EXPECT_EQ(FileTest::Codes(error), answer == 2 ? "" : "40014");
    // Only an ignored error keeps the file; a kept error fails the restore, which removes it.
    EXPECT_EQ(Exists("owned"), answer == 2);
    ::unlink((folder / "owned").c_str());
  }
}

}  // namespace

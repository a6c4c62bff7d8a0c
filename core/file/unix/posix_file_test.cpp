/*
 * Exercises local files on a real file system: whole-file and range locks, creation, reading and
 * writing, and the special requests. Each fixture test starts with a temporary folder holding a
 * ten-byte file, opened through a directory object that also keeps the error of a failed open.
 * Lock conflicts are tried between two opens of this process and against forked children, which
 * report their result as an exit status. Where an outcome depends on the file system or on
 * privileges, the test skips or first asks the system what to expect.
 */
#include "core/file/unix/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/ioctl_requests.h"
#include "core/file/testing/test_support.h"
#include "core/file/unix/bsd_flags.h"
#include "core/file/unix/posix_dir.h"

namespace {

using FileTest::Codes;
using FileTest::W;

// The sizes and positions expected in the tests rest on the ten digits written to "data" before
// each of them.
class PosixFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = std::make_unique<posix_dir>(tmp_.Path());
    Write("data", "0123456789");
  }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(tmp_ / name, std::ios::binary) << content;
  }
  off_t SizeOf(const std::string& name) {
    struct stat st {};
    return ::stat((tmp_ / name).c_str(), &st) == 0 ? st.st_size : -1;
  }
  // Follows the chain of causes, starting below the error itself, to the first platform error and
  // returns its number; -1 when there is none.
  static int PlatformCause(const Common::Error& e) {
    for (Common::Error c = e.Cause(); !c.IsSuccess(); c = c.Cause()) {
      if (c.Code() == Common::kPlatformErrorCode) return static_cast<int>(c.GetNumber("code"));
    }
    return -1;
  }
  FileTest::TempFolder tmp_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(PosixFileTest, TwoLockedOpensOfOneFileConflict) {
  struct Case {
    const char* name;
    bool first_writes;
    bool second_writes;
    bool conflict;
  } cases[] = {
      {"reader, reader", false, false, false},
      {"reader, writer", false, true, true},
      {"writer, reader", true, false, true},
      {"writer, writer", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches are cast to the common base, as the conditional needs one type and the openers
    // return different ones.
    std::unique_ptr<file_object> first(c.first_writes ? static_cast<file_object*>(dir_->OpenIO(W(u"data"), false))
                                                      : static_cast<file_object*>(dir_->OpenI(W(u"data"), false)));
    ASSERT_TRUE(first);
    std::unique_ptr<file_object> second(c.second_writes ? static_cast<file_object*>(dir_->OpenO(W(u"data"), false))
                                                        : static_cast<file_object*>(dir_->OpenI(W(u"data"), false)));
    // A failed open yields no file to ask, so its error is fetched from the directory.
    Common::Error e = dir_->GetError();
    if (c.conflict) {
      EXPECT_FALSE(second);
      EXPECT_EQ(e.Code(), FileErrors::kLock);
      // EAGAIN has no translation of its own, so the lock code stays on top and the number appears
      // only in the cause.
      EXPECT_EQ(PlatformCause(e), EAGAIN);
    } else {
      EXPECT_TRUE(second);
      EXPECT_TRUE(e.IsSuccess());
    }
  }
  // A shared open takes no whole-file lock and so never conflicts.
  std::unique_ptr<rio_file> locked(dir_->OpenIO(W(u"data"), false));
  std::unique_ptr<rio_file> shared(dir_->OpenIO(W(u"data"), true));
  EXPECT_TRUE(shared);
}

// The file may be emptied only once its lock is held. If opening itself truncated, the refused
// call would already have destroyed the ten bytes that the reader is using.
TEST_F(PosixFileTest, CreateOnALockedFileFailsWithoutTruncating) {
  std::unique_ptr<ri_file> reader(dir_->OpenI(W(u"data"), false));
  ASSERT_TRUE(reader);
  std::unique_ptr<rio_file> created(dir_->Create(W(u"data"), false, nullptr));
  EXPECT_FALSE(created);
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kLock);
  EXPECT_EQ(SizeOf("data"), 10);

  // Closing the reader frees its lock, so the same call now succeeds and empties the file.
  reader.reset();
  created.reset(dir_->Create(W(u"data"), false, nullptr));
  ASSERT_TRUE(created);
  EXPECT_EQ(SizeOf("data"), 0) << "truncated once the lock is held";
}

TEST_F(PosixFileTest, CreateMakesANewFileWithTheDefaultOrGivenMode) {
  // With a zero mask the mode bits reach the file unaltered. The mask belongs to the whole
  // process, so it is put back before the assertions, which could leave the test early.
  mode_t old_mask = ::umask(0);
  std::unique_ptr<rio_file> a(dir_->Create(W(u"new"), false, nullptr));
  file_access_internals access{0, 0600};
  std::unique_ptr<rio_file> b(dir_->Create(W(u"private"), false, &access));
  ::umask(old_mask);
  ASSERT_TRUE(a && b);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((tmp_ / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The descriptor must not be inherited by a program started later, where it would keep the file
  // and its lock alive.
  EXPECT_TRUE(::fcntl(dynamic_cast<posix_file*>(a.get())->Descriptor(), F_GETFD) & FD_CLOEXEC);
}

// Classic record locks belong to the process, so two opens in it would not conflict; this holds
// the locks to belonging to the open. Bytes 0 to 3 and 2 to 5 overlap at 2 and 3, while 0 to 3 and
// 4 to 7 only touch.
TEST_F(PosixFileTest, RangeLocksOfTwoSharedOpensOfOneProcessConflict) {
  struct Case {
    const char* name;
    bool first_exclusive;
    int64_t first_offset, first_length;
    bool second_exclusive;
    int64_t second_offset, second_length;
    bool conflict;
  } cases[] = {
      {"exclusive overlap", true, 0, 4, true, 2, 4, true},
      {"exclusive against shared", true, 0, 4, false, 3, 1, true},
      {"shared against shared", false, 0, 10, false, 0, 10, false},
      {"disjoint", true, 0, 4, true, 4, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<rio_file> a(dir_->OpenIO(W(u"data"), true));
    std::unique_ptr<rio_file> b(dir_->OpenIO(W(u"data"), true));
    ASSERT_TRUE(a && b);
    if (c.first_exclusive) {
      a->LockExclusive(c.first_offset, c.first_length, false);
    } else {
      a->LockShared(c.first_offset, c.first_length, false);
    }
    ASSERT_TRUE(a->GetError().IsSuccess());
    if (c.second_exclusive) {
      b->LockExclusive(c.second_offset, c.second_length, false);
    } else {
      b->LockShared(c.second_offset, c.second_length, false);
    }
    // GetError also clears the stored error. Without that the second attempt below would return at
    // once, since a range lock does nothing while an error is pending.
    Common::Error e = b->GetError();
    if (c.conflict) {
      EXPECT_EQ(e.Code(), FileErrors::kLock);
      EXPECT_EQ(FileTest::Narrow(e.Text().c_str()), "Failed to lock the file.");
      EXPECT_EQ(PlatformCause(e), EAGAIN);
      a->Unlock(c.first_offset, c.first_length);
      ASSERT_TRUE(a->GetError().IsSuccess());
      // Asks for an exclusive lock even in the row that first wanted a shared one, as only that
      // proves the range is entirely free.
      b->LockExclusive(c.second_offset, c.second_length, false);
      EXPECT_TRUE(b->GetError().IsSuccess()) << "free after the holder unlocks";
    } else {
      EXPECT_TRUE(e.IsSuccess());
    }
  }
}

TEST_F(PosixFileTest, RangeLockOnAWholeFileLockedOpenIsANoOp) {
  std::unique_ptr<rio_file> locked(dir_->OpenIO(W(u"data"), false));
  ASSERT_TRUE(locked);
  // Taken for real, a shared range would turn that part of the whole-file lock shared and an
  // unlock would free it; neither happens, so another open still finds the range held.
  locked->LockShared(0, 10, false);
  EXPECT_TRUE(locked->GetError().IsSuccess());
  std::unique_ptr<rio_file> other(dir_->OpenIO(W(u"data"), true));
  other->LockShared(0, 10, false);
  // The refusal is taken out of the file here, so the next request really reaches the system.
  EXPECT_EQ(other->GetError().Code(), FileErrors::kLock);
  locked->Unlock(0, 10);
  EXPECT_TRUE(locked->GetError().IsSuccess());
  other->LockShared(0, 10, false);
  EXPECT_EQ(other->GetError().Code(), FileErrors::kLock);
  // Only closing releases the whole-file lock; the Unlock above had no effect on it.
  locked.reset();
  other->LockShared(0, 10, false);
  EXPECT_TRUE(other->GetError().IsSuccess()) << "closing the locked open frees the file";
}

// Whole-file locks (taken at a non-shared open) and byte-range locks (of shared opens) come from
// one lock table: each sees the other, also when the other holder is another process.
TEST_F(PosixFileTest, WholeFileAndRangeLocksSeeEachOtherAcrossProcesses) {
  // One list says what the parent holds, the other what the child then tries; ranges on both sides
  // are the first four bytes.
  enum Holder { kReaderOpen, kWriterOpen, kSharedRange, kExclusiveRange };
  enum Asked { kLockShared, kLockExclusive, kOpenReader, kOpenWriter };
  struct Case {
    const char* name;
    Holder held_by_parent;
    Asked asked_by_child;
    bool granted;
  } cases[] = {
      {"reader open, shared range", kReaderOpen, kLockShared, true},
      {"reader open, exclusive range", kReaderOpen, kLockExclusive, false},
      {"writer open, shared range", kWriterOpen, kLockShared, false},
      {"writer open, exclusive range", kWriterOpen, kLockExclusive, false},
      {"shared range, reader open", kSharedRange, kOpenReader, true},
      {"shared range, writer open", kSharedRange, kOpenWriter, false},
      {"exclusive range, reader open", kExclusiveRange, kOpenReader, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<file_object> held;
    switch (c.held_by_parent) {
      case kReaderOpen:
        held.reset(dir_->OpenI(W(u"data"), false));
        break;
      case kWriterOpen:
        held.reset(dir_->OpenIO(W(u"data"), false));
        break;
      case kSharedRange:
      case kExclusiveRange: {
        rio_file* f = dir_->OpenIO(W(u"data"), true);
        ASSERT_TRUE(f);
        if (c.held_by_parent == kSharedRange) {
          f->LockShared(0, 4, false);
        } else {
          f->LockExclusive(0, 4, false);
        }
        ASSERT_TRUE(f->GetError().IsSuccess());
        held.reset(f);
        break;
      }
    }
    ASSERT_TRUE(held);
    // The child answers 0 when granted, 1 when refused as a lock conflict, 2 otherwise.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens the file anew. A descriptor inherited over fork shares the parent's open,
      // and with it the lock, so it could not show a conflict.
      posix_dir dir(tmp_.Path());
      // Stays 2 when the shared open itself fails, which keeps that apart from a refused lock.
      int answer = 2;
      if (c.asked_by_child == kLockShared || c.asked_by_child == kLockExclusive) {
        std::unique_ptr<rio_file> f(dir.OpenIO(W(u"data"), true));
        if (f) {
          if (c.asked_by_child == kLockShared) {
            f->LockShared(0, 4, false);
          } else {
            f->LockExclusive(0, 4, false);
          }
          const Common::Error e = f->GetError();
          answer = e.IsSuccess() ? 0 : e.Code() == FileErrors::kLock ? 1 : 2;
        }
      } else {
        std::unique_ptr<file_object> f(c.asked_by_child == kOpenReader
                                           ? static_cast<file_object*>(dir.OpenI(W(u"data"), false))
                                           : static_cast<file_object*>(dir.OpenIO(W(u"data"), false)));
        const Common::Error e = dir.GetError();
        answer = f ? 0 : e.Code() == FileErrors::kLock ? 1 : 2;
      }
      ::_exit(answer);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that crashed has no exit status to read, so this is checked before the answer is
    // used.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.granted ? 0 : 1);
  }
}

// Other programs lock whole files with flock(2) (the logging library's files among them): a
// whole-file lock of a non-shared open and such a lock of another process exclude each other in
// both directions, shared with shared allowed.
TEST_F(PosixFileTest, WholeFileLocksAndFlockOfAnotherProcessExcludeEachOther) {
  const std::string path = tmp_ / "data";
  struct Case {
    const char* name;
    bool flock_first;  // the other process holds its flock before the open, or asks after it
    bool flock_exclusive;
    bool open_writes;
    bool granted;
  } cases[] = {
      {"reader open, then shared flock", false, false, false, true},
      {"reader open, then exclusive flock", false, true, false, false},
      {"writer open, then shared flock", false, false, true, false},
      {"writer open, then exclusive flock", false, true, true, false},
      {"shared flock, then reader open", true, false, false, true},
      {"shared flock, then writer open", true, false, true, false},
      {"exclusive flock, then reader open", true, true, false, false},
      {"exclusive flock, then writer open", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int operation = c.flock_exclusive ? LOCK_EX : LOCK_SH;
    auto open_locked = [&]() -> std::unique_ptr<file_object> {
      return std::unique_ptr<file_object>(c.open_writes ? static_cast<file_object*>(dir_->OpenIO(W(u"data"), false))
                                                        : static_cast<file_object*>(dir_->OpenI(W(u"data"), false)));
    };
    // One pipe lets the child say that it has tried its lock, the other lets the parent keep the
    // child waiting until its own open has been tried.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::unique_ptr<file_object> held;
    if (!c.flock_first) {
      held = open_locked();
      ASSERT_TRUE(held) << Codes(dir_->GetError());
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Answers 0 when its flock is granted, 1 when refused as held, 2 otherwise; one that
      // holds its lock first says so and keeps it until the parent lets go.
      ::close(ready[0]);
      ::close(release[1]);
      // An flock belongs to the open that took it, so the child needs an open of its own.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(2);
      // Without waiting, a held lock is refused at once with EWOULDBLOCK, which becomes answer 1.
      const int rc = ::flock(fd, operation | LOCK_NB);
      const int answer = rc == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2;
      if (c.flock_first) {
        // Only the arrival of a byte matters: the parent polls for it and does not read its value.
        if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
        char byte;
        // The read ends when no write end is left. The child closed its own copy above, since
        // otherwise it would wait for itself for ever.
        static_cast<void>(::read(release[0], &byte, 1));  // ends when the parent closes its end
      }
      ::_exit(answer);
    }
    ::close(ready[1]);
    ::close(release[0]);
    bool granted = false;
    if (c.flock_first) {
      // The limit of ten seconds keeps a child that got stuck from hanging the whole run.
      pollfd wait{ready[0], POLLIN, 0};
      ASSERT_EQ(::poll(&wait, 1, 10000), 1) << "the other process never took its lock";
      // Lives only within this block, so the lock, if granted, is gone before the child is
      // released.
      std::unique_ptr<file_object> opened = open_locked();
      granted = opened != nullptr;
      if (!granted) {
        EXPECT_EQ(dir_->GetError().Code(), FileErrors::kLock);
      }
    }
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The verdict comes from different sides: when the flock came first, the parent's open decides
    // and the child must merely have got its lock; otherwise the child's exit status decides.
    if (c.flock_first) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the flock itself";
    } else {
      // Answer 2 would otherwise count as a refusal and make the rows that expect one pass for the
      // wrong reason.
      EXPECT_NE(WEXITSTATUS(status), 2);
      granted = WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(granted, c.granted);
  }
}

// Follows one position through the whole sequence: reading from 8 ends at 10, seeking to -3 from
// the end gives 7, and four bytes written there end at 11, which also becomes the size.
TEST_F(PosixFileTest, ReadWriteSeekAndTruncate) {
  std::unique_ptr<rio_file> f(dir_->OpenIO(W(u"data"), false));
  ASSERT_TRUE(f);
  char buffer[16] = {};
  size_t n = 0;
  f->Seek(8);
  f->Read(buffer, sizeof buffer, n);
  EXPECT_EQ(n, 2u);
  f->Read(buffer, sizeof buffer, n);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(f->GetError().IsSuccess()) << "the end of the file is no error";
  // The form without a count demands all its bytes, so the end of the file, no error above, is one
  // here.
  f->Read(buffer, 1);
  EXPECT_EQ(f->GetError().Code(), FileErrors::kEof);

  EXPECT_EQ(f->SeekEnd(-3), 7);
  f->Write("xyz!", 4);
  EXPECT_EQ(f->Size(), 11);
  EXPECT_EQ(f->SeekRel(0), 11) << "Size leaves the position";
  f->Truncate(5);
  // The position now lies beyond the end of the five-byte file, which is allowed.
  EXPECT_EQ(f->SeekRel(0), 11) << "Truncate leaves the position";
  EXPECT_EQ(SizeOf("data"), 5);
  f->Flush();
  EXPECT_TRUE(f->GetError().IsSuccess());

  // A negative target is refused by the system; the returned 0 alone would look like the start of
  // the file.
  EXPECT_EQ(f->Seek(-1), 0);
  Common::Error e = f->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kSeek);
}

// After a failed operation the following ones must leave the file alone and keep the first error
// for the caller.
TEST_F(PosixFileTest, PendingErrorStopsReadsAndWrites) {
  std::unique_ptr<rio_file> f(dir_->OpenIO(W(u"data"), true));
  f->Seek(-1);
  // StoredError looks at the error without clearing it, so it is still pending for the steps
  // below.
  ASSERT_TRUE(f->StoredError().Code() == FileErrors::kSeek);
  // This seek succeeds, but success does not remove the older error.
  f->Seek(0);
  char buffer[4];
  // Starts at a value that is neither 0 nor the size asked for, to show that the count is reset
  // even when nothing is read.
  size_t n = 9;
  f->Read(buffer, 4, n);
  EXPECT_EQ(n, 0u);
  f->Write("ab", 2, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f->GetError().Code(), FileErrors::kSeek);
  EXPECT_EQ(SizeOf("data"), 10);
}

TEST_F(PosixFileTest, FullDiskIsAShortWriteThatExactWriteReports) {
  std::unique_ptr<posix_dir> dev(new posix_dir("/dev"));
  // Writes to the device /dev/full fail with ENOSPC, which gives a full disk without filling one.
  // The shared open asks for no lock on it.
  std::unique_ptr<ro_file> full(dev->OpenO(W(u"full"), true));
  ASSERT_TRUE(full) << Codes(dev->GetError());
  size_t written = 7;
  full->Write("abc", 3, written);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(full->StoredError().IsSuccess()) << "ENOSPC records nothing itself";
  // The form without a count sees 0 of 3 bytes written and turns the shortfall into the disk-full
  // error.
  full->Write("abc", 3);
  EXPECT_EQ(full->GetError().Code(), FileErrors::kDiskFull);
}

// Times before 1970 must round down, since the fraction of a second cannot be negative: -1500 ms
// is -2 s plus 500000000 ns. The access time, one second later at -500 ms, has -1 as its seconds.
TEST_F(PosixFileTest, TimesRequestSetsTimesAlsoBefore1970) {
  std::unique_ptr<rio_file> f(dir_->OpenIO(W(u"data"), true));
  struct Case {
    int64_t ms;
    time_t seconds;
    long nanoseconds;
  } cases[] = {{1700000000123, 1700000000, 123000000}, {-1500, -2, 500000000}};
  for (const auto& c : cases) {
    ioctl_file_times request;
    request.modification = c.ms;
    // The two times differ, so exchanging them by mistake would be noticed.
    request.access = c.ms + 1000;
    f->IOCTL(request.head);
    ASSERT_TRUE(f->GetError().IsSuccess()) << c.ms;
    struct stat st {};
    ASSERT_EQ(::stat((tmp_ / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds);
    EXPECT_EQ(st.st_atim.tv_sec, c.seconds + 1);
  }
}

TEST_F(PosixFileTest, AppendModeSendsEveryWriteToTheEnd) {
  std::unique_ptr<rio_file> f(dir_->OpenIO(W(u"data"), true));
  ioctl_argument request{IoctlCode("SAMI")};
  f->IOCTL(request);
  ASSERT_TRUE(f->GetError().IsSuccess());
  // The position is moved to the start on purpose: in append mode the write must ignore it and
  // land after the digits.
  f->Seek(0);
  f->Write("!", 1);
  std::ifstream in(tmp_ / "data");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "0123456789!");
}

// Frees the first half of a file of one mebibyte; its length must stay while its count of
// allocated blocks drops.
TEST_F(PosixFileTest, DeallocatingARangeFreesItsBlocksAndKeepsTheSize) {
  Write("big", std::string(1 << 20, 'x'));
  std::unique_ptr<rio_file> f(dir_->OpenIO(W(u"big"), true));
  struct stat before {};
  ASSERT_EQ(::stat((tmp_ / "big").c_str(), &before), 0);
  ioctl_deallocate request;
  request.offset = 0;
  request.length = 1 << 19;
  f->IOCTL(request.head);
  Common::Error e = f->GetError();
  // A failed deallocation is reported with the write code whatever its number, so that code is
  // taken as lack of support.
  if (e.Code() == FileErrors::kWrite) GTEST_SKIP() << "the file system cannot punch holes";
  ASSERT_TRUE(e.IsSuccess()) << Codes(e);
  struct stat after {};
  ASSERT_EQ(::stat((tmp_ / "big").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_LT(after.st_blocks, before.st_blocks);
}

TEST_F(PosixFileTest, FlagsRequestsMapBsdFlagsAndRefuseFlagsWithoutLinuxMeaning) {
  std::unique_ptr<rio_file> f(dir_->OpenIO(W(u"data"), true));
  Common::Error set = SetMacFlags(f.get(), FileUnix::kBsdNoDump);
  // Not every file system keeps such flags, and then there is nothing to test.
  if (set.Code() == FileErrors::kUnsupported) GTEST_SKIP() << "no inode flags on this file system";
  EXPECT_TRUE(set.IsSuccess()) << Codes(set);
  ioctl_file_flags get{{IoctlCode("GMUF")}, 0};
  f->IOCTL(get.head);
  ASSERT_TRUE(f->GetError().IsSuccess());
  EXPECT_EQ(get.flags & FileUnix::kBsdNoDump, FileUnix::kBsdNoDump);
  EXPECT_TRUE(SetMacFlags(f.get(), 0).IsSuccess());

  Common::Error hidden = SetMacFlags(f.get(), 0x8000);  // UF_HIDDEN: nothing like it on Linux
  EXPECT_EQ(hidden.Code(), FileErrors::kUnsupported);

  // The starting value shows that a refused query sets the result to 0 rather than leaving it.
  uint32_t ext2 = 99;
  EXPECT_EQ(GetExt2Flags(dir_.get(), W(u"data"), ext2).Code(), FileErrors::kUnsupported);
  EXPECT_EQ(ext2, 0u);
}

TEST(BsdFlags, MappingTable) {
  uint32_t linux_flags = 0;
  // Linux has a single immutable flag, 0x10, so the user form is stored as that and comes back as
  // the system form; 0x40 is the no-dump flag.
  ASSERT_TRUE(FileUnix::LinuxFlagsFromBsd(FileUnix::kBsdUserImmutable | FileUnix::kBsdNoDump, 0x80000 /* extents */,
                                          linux_flags));
  EXPECT_EQ(linux_flags, 0x80000u | 0x10u | 0x40u) << "bits BSD cannot name are kept";
  EXPECT_EQ(FileUnix::BsdFlagsFromLinux(linux_flags), FileUnix::kBsdSystemImmutable | FileUnix::kBsdNoDump);
  // The starting bits are immutable, append-only and no-dump; asking for no BSD flags must remove
  // all three.
  ASSERT_TRUE(FileUnix::LinuxFlagsFromBsd(0, 0x10 | 0x20 | 0x40, linux_flags));
  EXPECT_EQ(linux_flags, 0u) << "clearing clears every mapped flag";
  EXPECT_FALSE(FileUnix::LinuxFlagsFromBsd(0x8000, 0, linux_flags));
}

// The physical byte offset of the block holding `offset`, from the extent map (which, unlike
// the block map, needs no privilege); -1 in a hole.
int64_t PhysicalOffset(int fd, int64_t offset) {
  // The map ends in an array of extents without a size of its own, so the buffer adds room for
  // one. Zeroing it also clears the reserved fields.
  alignas(fiemap) unsigned char room[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(room);
  map->fm_start = static_cast<uint64_t>(offset);
  map->fm_length = 1;
  // Has the file written out first, as data not yet written may have no place on the device.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  // A failed query gives -2, apart from the -1 of a hole; the caller then leaves out the
  // comparison of sectors.
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -2;
  if (map->fm_mapped_extents == 0) return -1;
  const fiemap_extent& e = map->fm_extents[0];
  // An extent that starts after the wanted byte means that the byte itself lies in a hole.
  if (static_cast<uint64_t>(offset) < e.fe_logical) return -1;
  // Extents can span many blocks, so the distance into the extent is added: with logical start 0
  // and physical start 40960, offset 8192 lies at 49152.
  return static_cast<int64_t>(e.fe_physical + (static_cast<uint64_t>(offset) - e.fe_logical));
}

TEST_F(PosixFileTest, UnknownRequestsAndSectorRequest) {
  std::unique_ptr<rio_file> f(dir_->OpenIO(W(u"data"), true));
  // The local file does not handle this code, so it falls through to the base class, which has to
  // refuse it.
  ioctl_argument unknown{IoctlCode("GUFL")};
  f->IOCTL(unknown);
  EXPECT_EQ(f->GetError().Code(), FileErrors::kUnsupported);

  ioctl_passthrough pass;
  int block_size = 0;
  pass.request = 2;  // FIGETBSZ
  pass.argument = &block_size;
  f->IOCTL(pass.head);
  EXPECT_TRUE(f->GetError().IsSuccess());
  EXPECT_EQ(pass.result, 0);
  // The sector arithmetic below divides by the sectors in a block, which would be 0 for smaller
  // blocks.
  ASSERT_GE(block_size, 512);

  // Data in blocks 0 and 2, a hole in block 1.
  const int fd = dynamic_cast<posix_file*>(f.get())->Descriptor();
  const std::string block(static_cast<size_t>(block_size), 'x');
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), block_size);
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 2 * block_size), block_size);
  // Forces the blocks to be allocated, so that the block map has real places to report.
  ASSERT_EQ(::fsync(fd), 0);
  const int64_t spb = block_size / 512;

  // What the block map answers here decides the expected outcome; its refusal must arrive as
  // the file's error with the platform cause.
  int probe = 0;
  // This request needs a privilege and support from the file system, so a refusal is a valid
  // outcome and its number is kept for comparison.
  const bool mapped = ::ioctl(fd, FIBMAP, &probe) == 0;
  const int refusal = mapped ? 0 : errno;
  const struct {
    const char* name;
    int64_t position;
    bool hole;
  } cases[] = {
      {"start of the first block", 0, false},
      {"third sector of the third block", 2 * block_size + 1024 + 7, false},
      {"inside the hole", block_size + 512, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f->Seek(c.position);
    ioctl_sector sector;
    // A value other than 0, so the check below proves that the request wrote the field.
    sector.flag = 9;
    f->IOCTL(sector.head);
    const Common::Error e = f->GetError();
    if (!mapped) {
      // A missing privilege is translated to access denied; other refusals are expected to keep
      // the code for unsupported.
      EXPECT_EQ(e.Code(), refusal == EPERM || refusal == EACCES ? FileErrors::kAccessDenied : FileErrors::kUnsupported);
      EXPECT_EQ(PlatformCause(e), refusal);
      continue;
    }
    ASSERT_TRUE(e.IsSuccess()) << Codes(e);
    // With blocks of 4096 bytes, position 9223 is in sector 18, which is sector 2 of its block, so
    // 6 sectors are left.
    const int64_t rest = (c.position / 512) % spb;
    EXPECT_EQ(sector.sector_count, spb - rest);
    EXPECT_EQ(sector.flag, 0);
    // Rounded down to the start of the block, 9223 to 8192, because the sectors within the block
    // are added separately.
    const int64_t physical = PhysicalOffset(fd, c.position - c.position % block_size);
    if (c.hole) {
      EXPECT_EQ(sector.first_sector, -1);
    } else if (physical >= 0) {
      EXPECT_EQ(sector.first_sector, physical / 512 + rest);
    }
  }
}

}  // namespace

/*
 * Runs the locking open, the range locks and the UTF-16 helpers against real files and checks
 * descriptors, errno and file size. The fixture gives each of its tests a fresh ten-byte file.
 * Conflicts are provoked inside one process by opening the same path twice, which works because
 * these locks belong to the open file description and not to the process. Where a conflict is
 * expected the request does not wait, so it shows as EAGAIN and not as a hang; one test waits on
 * purpose, in a second thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "standin/trellis/trellis.h"

namespace {

class TrellisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/trellis_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/f";
    int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Ten bytes, so the truncation test can tell an untouched file (10) from a cut one (0).
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
  }
  // The file goes first: rmdir removes only an empty folder.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Asks by path, so no descriptor of the test is involved. A failed stat is recorded as a test
  // failure and gives 0.
  off_t SizeOf() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_size;
  }
  std::string dir_, path_;
};

// The open with the flags in `first` is kept while the one in `second` is tried. The loop adds
// O_NONBLOCK to both.
struct LockCase {
  const char* name;
  int first;
  int second;
  bool conflict;
};

// The access modes matter as much as the lock bits: a shared lock needs a readable descriptor, an
// exclusive one a writable descriptor, so O_WRONLY is enough for the latter. The last row passes
// because the locks are advisory: an open that asks for no lock is not held up by one.
TEST_F(TrellisTest, WholeFileLocksOfTwoOpensConflictAsTheirKindsSay) {
  const LockCase cases[] = {
      {"shared, shared", O_RDONLY | TRELLIS_O_SHLOCK, O_RDONLY | TRELLIS_O_SHLOCK, false},
      {"shared, exclusive", O_RDONLY | TRELLIS_O_SHLOCK, O_RDWR | TRELLIS_O_EXLOCK, true},
      {"exclusive, shared", O_RDWR | TRELLIS_O_EXLOCK, O_RDONLY | TRELLIS_O_SHLOCK, true},
      {"exclusive, exclusive", O_WRONLY | TRELLIS_O_EXLOCK, O_WRONLY | TRELLIS_O_EXLOCK, true},
      {"exclusive, no lock", O_RDWR | TRELLIS_O_EXLOCK, O_RDONLY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int a = LinuxExOpen(path_.c_str(), c.first | O_NONBLOCK, 0);
    ASSERT_GE(a, 0);
    // Cleared so that the EAGAIN checked below can only come from the second open.
    errno = 0;
    int b = LinuxExOpen(path_.c_str(), c.second | O_NONBLOCK, 0);
    if (c.conflict) {
      EXPECT_EQ(b, -1);
      EXPECT_EQ(errno, EAGAIN);
    } else {
      EXPECT_GE(b, 0);
      LinuxExClose(b);
    }
    // Must happen before the next row, whose opens would otherwise run into this lock.
    LinuxExClose(a);
  }
}

// The second open succeeds only if both parts of the first lock went with its descriptor.
// O_NONBLOCK turns a leftover lock into a failure instead of an endless wait.
TEST_F(TrellisTest, LockIsReleasedByClose) {
  int a = LinuxExOpen(path_.c_str(), O_RDWR | TRELLIS_O_EXLOCK | O_NONBLOCK, 0);
  ASSERT_GE(a, 0);
  EXPECT_EQ(LinuxExClose(a), 0);
  int b = LinuxExOpen(path_.c_str(), O_RDWR | TRELLIS_O_EXLOCK | O_NONBLOCK, 0);
  EXPECT_GE(b, 0);
  LinuxExClose(b);
}

TEST_F(TrellisTest, TruncatingOpenCutsOnlyOnceTheLockIsHeld) {
  int reader = LinuxExOpen(path_.c_str(), O_RDONLY | TRELLIS_O_SHLOCK | O_NONBLOCK, 0);
  ASSERT_GE(reader, 0);
  // The lock is refused before LinuxExOpen reaches its ftruncate, so the size stays 10.
  int writer = LinuxExOpen(path_.c_str(), O_RDWR | O_TRUNC | TRELLIS_O_EXLOCK | O_NONBLOCK, 0);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(SizeOf(), 10) << "a refused opener must not truncate";
  LinuxExClose(reader);

  // The same flags with the reader gone: the lock is granted and the file then goes from 10 bytes
  // to 0.
  writer = LinuxExOpen(path_.c_str(), O_RDWR | O_TRUNC | TRELLIS_O_EXLOCK | O_NONBLOCK, 0);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(SizeOf(), 0);
  LinuxExClose(writer);
}

// The system's open fails before any lock is asked for, so its errno comes through unchanged.
TEST_F(TrellisTest, MissingFileReportsTheSystemError) {
  errno = 0;
  EXPECT_EQ(LinuxExOpen((dir_ + "/none").c_str(), O_RDONLY | TRELLIS_O_SHLOCK, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(TrellisTest, DescriptorIsCloseOnExec) {
  int fd = LinuxExOpen(path_.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // The caller passed no O_CLOEXEC; LinuxExOpen adds it to every open.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  LinuxExClose(fd);
}

// The braces zero the remaining fields, among them l_pid, which must be 0 for
// open-file-description locks. A length of 0 reaches to the end of the file, however far it grows.
struct flock Range(short type, off_t start, off_t len) {
  struct flock r {};
  r.l_type = type;
  r.l_whence = SEEK_SET;
  r.l_start = start;
  r.l_len = len;
  return r;
}

struct RangeCase {
  const char* name;
  short first_type;
  off_t first_start, first_len;
  short second_type;
  off_t second_start, second_len;
  bool conflict;
};

// A range is a start and a length: 0, 5 covers bytes 0 to 4, so it meets 4, 2 at byte 4 but leaves
// 5, 5 alone. The last row locks from byte 3 without an end and so blocks byte 1000, far past the
// ten bytes in the file.
TEST_F(TrellisTest, RangeLocksOfTwoDescriptorsOfOneProcessConflict) {
  const RangeCase cases[] = {
      {"exclusive overlap", F_WRLCK, 0, 5, F_WRLCK, 4, 2, true},
      {"exclusive against shared", F_WRLCK, 0, 5, F_RDLCK, 0, 1, true},
      {"shared against shared", F_RDLCK, 0, 5, F_RDLCK, 0, 5, false},
      {"adjacent ranges", F_WRLCK, 0, 5, F_WRLCK, 5, 5, false},
      {"to end of file", F_WRLCK, 3, 0, F_WRLCK, 1000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int a = LinuxExOpen(path_.c_str(), O_RDWR, 0);
    int b = LinuxExOpen(path_.c_str(), O_RDWR, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto first = Range(c.first_type, c.first_start, c.first_len);
    ASSERT_EQ(LinuxExRangeLock(a, TRELLIS_RANGE_OFD, &first), 0);
    auto second = Range(c.second_type, c.second_start, c.second_len);
    errno = 0;
    int rc = LinuxExRangeLock(b, TRELLIS_RANGE_OFD, &second);
    if (c.conflict) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EAGAIN);
    } else {
      EXPECT_EQ(rc, 0);
    }
    // Start 0 with length 0 covers the whole file, so it clears whatever range the row had locked.
    auto unlock = Range(F_UNLCK, 0, 0);
    EXPECT_EQ(LinuxExRangeLock(a, TRELLIS_RANGE_OFD, &unlock), 0);
    second = Range(c.second_type, c.second_start, c.second_len);
    // In rows without a conflict `b` holds this lock already; asking again is granted, since a
    // description does not conflict with itself.
    EXPECT_EQ(LinuxExRangeLock(b, TRELLIS_RANGE_OFD, &second), 0) << "unlock must free the range";
    LinuxExClose(a);
    LinuxExClose(b);
  }
}

TEST_F(TrellisTest, WaitingRangeLockIsGrantedWhenTheHolderUnlocks) {
  int a = LinuxExOpen(path_.c_str(), O_RDWR, 0);
  int b = LinuxExOpen(path_.c_str(), O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto held = Range(F_WRLCK, 0, 10);
  ASSERT_EQ(LinuxExRangeLock(a, TRELLIS_RANGE_OFD, &held), 0);
  std::atomic<bool> granted{false};
  // The test holds under any scheduling: a waiter that starts early blocks on bytes 2 and 3, one
  // that starts after the unlock gets them at once.
  std::thread waiter([&] {
    auto want = Range(F_WRLCK, 2, 2);
    EXPECT_EQ(LinuxExRangeLock(b, TRELLIS_RANGE_OFD | TRELLIS_RANGE_WAIT, &want), 0);
    granted = true;
  });
  // The waiter cannot have the lock while `a` holds it; releasing lets it through.
  EXPECT_FALSE(granted.load());
  auto unlock = Range(F_UNLCK, 0, 0);
  ASSERT_EQ(LinuxExRangeLock(a, TRELLIS_RANGE_OFD, &unlock), 0);
  // Joining first guarantees that the store to `granted` has happened before the last check.
  waiter.join();
  EXPECT_TRUE(granted.load());
  LinuxExClose(a);
  LinuxExClose(b);
}

TEST(TrellisText, Utf16Helpers) {
  const uint16_t abc[] = {'a', 'b', 'c', 0};
  const uint16_t abd[] = {'a', 'b', 'd', 0};
  const uint16_t ab[] = {'a', 'b', 0};
  EXPECT_EQ(TrellisU16Length(abc), 3u);
  EXPECT_EQ(TrellisU16Length(nullptr), 0u);
  // The first differing units decide: 'c' - 'd' is -1. Against the shorter text below, 'c' meets
  // the terminator and the result is 99.
  EXPECT_LT(TrellisU16Compare(abc, abd), 0);
  EXPECT_GT(TrellisU16Compare(abc, ab), 0);
  EXPECT_EQ(TrellisU16Compare(abc, abc), 0);
  EXPECT_LT(TrellisU16Compare(nullptr, ab), 0);
  EXPECT_EQ(TrellisU16Compare(nullptr, nullptr), 0);
  // A unit above 0x7FFF must not turn negative in the comparison.
  const uint16_t high[] = {0xFFFF, 0};
  // 0xFFFF - 'a' is 65535 - 97 = 65438; read as a signed 16-bit value the unit would be -1 and
  // sort first.
  EXPECT_GT(TrellisU16Compare(high, abc), 0);

  // Filled with nines so that a terminator left unwritten would show. Capacity 3 takes 'a', 'b'
  // and the zero and drops 'c'; capacity 1 has room for the zero alone, which overwrites the 'a'.
  uint16_t out[3] = {9, 9, 9};
  EXPECT_EQ(TrellisU16CopyBounded(out, 3, abc), 2u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(TrellisU16CopyBounded(out, 1, abc), 0u);
  EXPECT_EQ(out[0], 0);
}

}  // namespace

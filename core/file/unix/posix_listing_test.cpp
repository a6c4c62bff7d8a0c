/*
 * Checks the listing cursors against real files in a temporary folder, and against "/" and "/dev"
 * of the running system. Most expectations compare a cursor's answer with a direct lstat or with
 * known file contents. Two accessors matter throughout: StoredError looks at a cursor's error and
 * leaves it pending, while GetError takes it, after which the cursor can move again. The last test
 * covers the clock and time zone functions and restores the TZ variable it changes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/testing/test_support.h"
#include "core/file/unix/posix_dir.h"

namespace {

using FileTest::Codes;
using FileTest::Narrow;
using FileTest::W;

class PosixListingTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so tests share no files and no directory errors.
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = std::make_unique<posix_dir>(tmp_.Path());
  }
  // Calling it again for the same name replaces the content, which the tests use to change a file
  // under a live cursor. The chmod sets the exact mode, whatever the umask took away at creation.
  void Make(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::ofstream(tmp_ / name, std::ios::binary) << content;
    ::chmod((tmp_ / name).c_str(), mode);
  }
  FileTest::TempFolder tmp_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(PosixListingTest, EmptyFolderGivesACursorAtTheEnd) {
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  // GetError clears the error as it returns it, so the result is kept to check both the code and
  // its cause.
  Common::Error e = it->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kEof);
  EXPECT_EQ(e.Cause().GetNumber("code"), 0u) << "a normal end carries error number 0";
}

// Covers several file types, a dot file, a file with a hole and a pair of hard links in one walk.
// Since "plain" and "second-name" are the same inode, both should report 2 links.
TEST_F(PosixListingTest, EveryEntryAnswersWhatStatSays) {
  Make("plain", "12345", 0644);
  Make(".hidden", "", 0600);
  Make("sparse", "");
  ::truncate((tmp_ / "sparse").c_str(), 1 << 24);
  ::mkdir((tmp_ / "folder").c_str(), 0750);
  ::symlink("../relative/target", (tmp_ / "link").c_str());
  ::mkfifo((tmp_ / "fifo").c_str(), 0640);
  ::link((tmp_ / "plain").c_str(), (tmp_ / "second-name").c_str());

  std::map<std::string, file_type> seen;
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_TRUE(it);
  // StoredError is used because the loop must only look: taking the error would let the walk go on
  // past the end.
  for (; it->StoredError().IsSuccess(); it->Next()) {
    std::string name = Narrow(it->FileName());
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::lstat((tmp_ / name).c_str(), &st), 0);
    EXPECT_EQ(it->Size(), st.st_size);
    EXPECT_EQ(it->SizeOnDisk(), static_cast<int64_t>(st.st_blocks) * 512);
    EXPECT_EQ(it->UnixPermissions(), static_cast<uint32_t>(st.st_mode));
    EXPECT_EQ(it->OwnerID(), st.st_uid);
    EXPECT_EQ(it->GroupID(), st.st_gid);
    EXPECT_EQ(it->HardLinkCount(), st.st_nlink);
    EXPECT_EQ(it->InodeId(), st.st_ino);
    EXPECT_EQ(it->ModificationTime(), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    EXPECT_EQ(it->AccessTime(), static_cast<int64_t>(st.st_atim.tv_sec) * 1000 + st.st_atim.tv_nsec / 1000000);
    EXPECT_EQ(it->IsHidden(), name[0] == '.');
    // Collecting into a map makes the final comparison independent of the order readdir gives, and
    // shows both missing and extra names.
    seen[name] = it->FileType();
    EXPECT_TRUE(it->StoredError().IsSuccess()) << Codes(it->StoredError());
  }
  EXPECT_EQ(it->GetError().Code(), FileErrors::kEof);
  std::map<std::string, file_type> expected = {
      {"plain", FT_REGULAR}, {".hidden", FT_REGULAR}, {"sparse", FT_REGULAR},      {"folder", FT_DIRECTORY},
      {"link", FT_SYMLINK},  {"fifo", FT_FIFO},       {"second-name", FT_REGULAR},
  };
  EXPECT_EQ(seen, expected) << "'.' and '..' never appear; hidden entries do";
}

TEST_F(PosixListingTest, PermissionsIncludeTheTypeBitsAndSparseFilesTheirAllocation) {
  Make("plain", "x", 0644);
  Make("sparse", "");
  ::truncate((tmp_ / "sparse").c_str(), 1 << 24);
  std::unique_ptr<i_dir::iterator> plain(dir_->GetIterator(W(u"plain")));
  ASSERT_TRUE(plain);
  // 0x8000 is the regular file type and 0x1A4 is octal 0644.
  EXPECT_EQ(plain->UnixPermissions(), 0x81A4u);
  std::unique_ptr<i_dir::iterator> sparse(dir_->GetIterator(W(u"sparse")));
  EXPECT_EQ(sparse->Size(), 1 << 24);
  // Extending an empty file with truncate leaves a hole, so 16777216 bytes of size need far fewer
  // allocated. This relies on the temporary folder's file system supporting holes.
  EXPECT_LT(sparse->SizeOnDisk(), 1 << 24);
}

// The target does not exist, which must not matter: neither the status read nor readlink follows
// the link.
TEST_F(PosixListingTest, LinkTargetIsTheUnresolvedText) {
  Make("plain", "x");
  ::symlink("../relative/target", (tmp_ / "link").c_str());
  std::unique_ptr<i_dir::iterator> link(dir_->GetIterator(W(u"link")));
  ASSERT_TRUE(link);
  ASSERT_NE(link->SymbolicLinkTarget(), nullptr);
  EXPECT_EQ(Narrow(link->SymbolicLinkTarget()), "../relative/target");
  std::unique_ptr<i_dir::iterator> plain(dir_->GetIterator(W(u"plain")));
  EXPECT_EQ(plain->SymbolicLinkTarget(), nullptr);
}

TEST_F(PosixListingTest, EntryRemovedAfterNextAnswersDefaultsUntilTheErrorIsTaken) {
  Make("only", "abc");
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_TRUE(it->StoredError().IsSuccess());
  // The cursor already holds the name but has read no status, so the Size call below is the first
  // to notice that the file is gone.
  ASSERT_EQ(::unlink((tmp_ / "only").c_str()), 0);
  EXPECT_EQ(it->Size(), 0);
  EXPECT_EQ(it->OwnerID(), 0xFFFFFFFFu);
  EXPECT_EQ(it->HardLinkCount(), 1u);
  it->Next();  // does nothing while the error is pending
  // Taking the error is what frees the cursor: the Next after it advances and finds the end.
  Common::Error e = it->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kNotFound);
  EXPECT_EQ(std::string(e.GetAString("path")), tmp_ / "only");
  it->Next();
  EXPECT_EQ(it->GetError().Code(), FileErrors::kEof);
}

// A step's answers come from one status read made in that step: a change before the first
// question shows, a change between two questions of the same step does not mix into them, and
// the next step reads again.
TEST_F(PosixListingTest, EachStepReadsTheStatusOnceWhenFirstAsked) {
  Make("a", "1");
  Make("b", "22");
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_TRUE(it->StoredError().IsSuccess());
  // readdir promises no order, so the test asks which file came first and calls the other one
  // second.
  const std::string first = Narrow(it->FileName());
  const std::string second = first == "a" ? "b" : "a";
  Make(first, "grown before the first question");
  const int64_t size = it->Size();
  EXPECT_EQ(size, 31) << "read in this step, not when Next reached the entry";
  // This text is 29 bytes long and the mode is 0600, so a second status read would show in both
  // checks below.
  Make(first, "changed between two questions", 0600);
  EXPECT_EQ(it->UnixPermissions() & 07777, 0644u) << "both answers from the same read";
  EXPECT_EQ(it->Size(), size);
  Make(second, "grown before the step", 0640);
  it->Next();
  ASSERT_EQ(Narrow(it->FileName()), second);
  // "grown before the step" has 21 bytes; the 2 bytes first written to the file are never seen.
  EXPECT_EQ(it->Size(), 21);
  EXPECT_EQ(it->UnixPermissions() & 07777, 0640u);
}

TEST_F(PosixListingTest, OneEntryCursors) {
  Make("present", "abc");
  // For a single name, a failed status read gives no cursor at all, and the error is found on the
  // directory.
  EXPECT_FALSE(std::unique_ptr<i_dir::iterator>(dir_->GetIterator(W(u"missing"))));
  Common::Error e = dir_->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kNotFound);
  EXPECT_EQ(std::string(e.GetAString("path")), tmp_ / "missing");

  std::unique_ptr<i_dir::iterator> one(dir_->GetIterator(W(u"present")));
  ASSERT_TRUE(one);
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  EXPECT_EQ(Narrow(one->FileName()), "present");
  EXPECT_EQ(one->Size(), 3);
  // A one-entry cursor has nothing to advance to, so Next reports an error but keeps the entry.
  // That is why its identifier can still be requested below.
  one->Next();
  EXPECT_EQ(one->GetError().Code(), FileErrors::kUnsupported);

  std::unique_ptr<file_identifier> id(one->GetIdentifier());
  ASSERT_TRUE(id);
  std::unique_ptr<i_dir::iterator> by_id(dir_->GetIterator(id.get()));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Size(), 3);
  std::unique_ptr<ri_file> opened(dir_->OpenI(id.get(), true));
  EXPECT_TRUE(opened);
  std::unique_ptr<ri_file> from_cursor(dir_->OpenI(by_id.get(), true));
  EXPECT_TRUE(from_cursor);

  // The cast picks the overload, since a bare nullptr would fit the name version equally well.
  EXPECT_FALSE(std::unique_ptr<i_dir::iterator>(dir_->GetIterator(static_cast<file_identifier*>(nullptr))));
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kOpen);

  std::unique_ptr<i_dir::iterator> self(dir_->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->FileType(), FT_DIRECTORY);
  // Constructing a directory for a missing path is allowed here; the failure shows when its cursor
  // is requested.
  posix_dir missing(tmp_ / "missing");
  EXPECT_FALSE(std::unique_ptr<i_dir::iterator>(missing.GetSelfIterator()));
  EXPECT_EQ(missing.GetError().Code(), FileErrors::kNotFound);
}

TEST(PosixListingOfRoot, MountPointsUnderTheRootAreOtherDevices) {
  posix_dir root("/");
  std::map<std::string, file_type> types;
  std::unique_ptr<i_dir::iterator> it(root.GetIterator());
  ASSERT_TRUE(it);
  for (; it->StoredError().IsSuccess(); it->Next()) {
    types[Narrow(it->FileName())] = it->FileType();
  }
  // Expects a system where these three are separate mounts, as is usual on Linux. A name missing
  // from the listing would get a default map value.
  for (const char* name : {"proc", "sys", "dev"}) {
    EXPECT_EQ(types[name], FT_MOUNT_POINT) << name;
  }
  struct stat root_st {
  }, etc_st{};
  ASSERT_EQ(::stat("/", &root_st), 0);
  ASSERT_EQ(::stat("/etc", &etc_st), 0);
  // /etc can itself be a mount, for example in a container, so a plain folder is expected only
  // when its device equals that of "/".
  if (root_st.st_dev == etc_st.st_dev) {
    EXPECT_EQ(types["etc"], FT_DIRECTORY);
  }

  std::unique_ptr<i_dir::iterator> proc(root.GetIterator(W(u"proc")));
  ASSERT_TRUE(proc);
  // The one-entry cursor compares no devices, so it answers from the mode alone, unlike the folder
  // walk above.
  EXPECT_EQ(proc->FileType(), FT_DIRECTORY) << "asked by name, a mount point is a folder";
}

TEST(PosixListingOfDevices, DeviceNumbersAreMajorAndMinor) {
  posix_dir dev("/dev");
  std::unique_ptr<i_dir::iterator> null_device(dev.GetIterator(W(u"null")));
  ASSERT_TRUE(null_device);
  EXPECT_EQ(null_device->FileType(), FT_CHAR_DEVICE);
  // On Linux the null device is character device 1:3, which makes it a fixed reference for both
  // halves of the number.
  EXPECT_EQ(null_device->DeviceMajor(), 1u);
  EXPECT_EQ(null_device->DeviceMinor(), 3u);
}

TEST(PosixTime, CurrentTimeAndBiasOfTheZone) {
  int64_t now = CurrentTime();
  // time() gives whole seconds, so the two clocks may differ by almost 1000 ms even when read
  // together; 2000 leaves room for delay.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(::time(nullptr)) * 1000, 2000);
  struct Case {
    const char* zone;
    // The bias is what must be added to local time to reach UTC, so zones west of Greenwich are
    // positive: 5 hours are 5 * 3600000 = 18000000. TZ strings use the same sign, hence "-2" for a
    // zone two hours ahead.
    int64_t bias;
  } cases[] = {{"UTC", 0}, {"EST5", 18000000}, {"<+02>-2", -7200000}};
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved_value = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(TimeZoneBias(), c.bias) << c.zone;
  }
  // A variable that was unset must be removed again, as an empty TZ is not the same as none.
  if (saved != nullptr) {
    ::setenv("TZ", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace

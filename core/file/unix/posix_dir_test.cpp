/*
 * Checks posix_dir against the real system, comparing its answers with direct system calls and
 * with what df and findmnt print. The tests of names use invented paths that need not exist; most
 * others work in a temporary folder that the fixture fills with one file and one subfolder. A
 * derived fixture replaces the mount table and statfs to imitate file systems the machine may not
 * have. A test usually makes one call, then reads the error the directory holds. Some tests change
 * state of the whole process, such as the umask or the working folder.
 */
#include "core/file/unix/posix_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/common/environment.h"
#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/ioctl_requests.h"
#include "core/file/testing/test_support.h"
#include "core/file/unix/file_system.h"

namespace {

using FileTest::Codes;
using FileTest::Narrow;
using FileTest::W;

// Returns what the command printed, without trailing newlines and spaces. The exit status is
// ignored, so a tool that is not installed looks like one that printed nothing.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// gtest builds a new fixture object for each test, so "file" and "sub" are there at the start even
// when another test renamed or removed them.
class PosixDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body.
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = std::make_unique<posix_dir>(tmp_.Path());
    std::ofstream(tmp_ / "file") << "content";
    ::mkdir((tmp_ / "sub").c_str(), 0755);
  }
  FileTest::TempFolder tmp_;
  std::unique_ptr<posix_dir> dir_;
};

// Opening a folder resolves the name as text, so none of these folders has to exist. Empty and "."
// components drop out, an absolute name replaces the base, and ".." stops at the root: four steps
// up from "/a/b" still give "/".
TEST(PosixDirNames, NameResolutionAndFullPath) {
  struct Case {
    const char* base;
    const char16_t* name;
    const char* expected;
  } cases[] = {
      {"/a/b", u"c", "/a/b/c"},      {"/a/b", u"c/./d//e", "/a/b/c/d/e"},
      {"/a/b", u"../c", "/a/c"},     {"/a/b", u"../../../..", "/"},
      {"/a/b", u"/etc/x", "/etc/x"}, {"/", u"c", "/c"},
      {"/a/b", u".", "/a/b"},        {"/a/b", u"", "/a/b"},
  };
  for (const auto& c : cases) {
    posix_dir base(c.base);
    std::unique_ptr<posix_dir> opened(base.OpenDir(W(c.name)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Path(), c.expected) << c.base << " + " << Narrow(W(c.name));
  }
  // Path has no trailing slash but FullPath adds one, except for the root, which would otherwise
  // become "//".
  EXPECT_EQ(Narrow(posix_dir("/Users/x").FullPath()), "/Users/x/");
  EXPECT_EQ(Narrow(posix_dir("/").FullPath()), "/");
}

// The result is 0 for the same folder, 1 when the other lies below this one and 2 for anything
// else, including an ancestor. "/a/bc" begins with the text "/a/b" but is a sibling, so it must
// give 2.
TEST(PosixDirNames, CompareDirStopsAtPathBoundaries) {
  struct Case {
    const char* mine;
    const char* other;
    int expected;
  } cases[] = {
      {"/a/b", "/a/b/c", 1}, {"/a/b", "/a/bc", 2},  {"/a/b", "/a/b", 0},
      {"/", "/x/y", 1},      {"/a/b/c", "/a/b", 2}, {"/a/b", "/", 2},
  };
  for (const auto& c : cases) {
    posix_dir mine(c.mine), other(c.other);
    EXPECT_EQ(mine.CompareDir(&other), c.expected) << c.mine << " vs " << c.other;
  }
  posix_dir d("/a");
  // No directory at all counts as unrelated.
  EXPECT_EQ(d.CompareDir(nullptr), 2);
  EXPECT_EQ(d.CompareDir(&d), 0);
}

// The path is passed by reference: the call opens the folder part and moves the caller's pointer
// on to the last component.
TEST(PosixDirNames, OpenDirOfFileSplitsAtTheLastSeparator) {
  posix_dir base("/top");
  const unsigned short* path = W(u"a/b/c.txt");
  std::unique_ptr<posix_dir> holder(base.OpenDirOfFile(path));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->Path(), "/top/a/b");
  EXPECT_EQ(Narrow(path), "c.txt");

  const unsigned short* plain = W(u"c.txt");
  const unsigned short* before = plain;
  holder.reset(base.OpenDirOfFile(plain));
  EXPECT_EQ(holder->Path(), "/top");
  // Comparing the pointers, not the text, shows that a name without a separator is left exactly
  // where it was.
  EXPECT_EQ(plain, before);
}

TEST(PosixDirNames, IdentifiersCompareByNativeName) {
  posix_dir d("/");
  // The size counts the terminating zero, hence 2 for a one-letter name. The identifier without a
  // name sorts before the named ones and equals itself.
  the_identifier a(W(u"a"), "a", 2), b(W(u"b"), "b", 2), none(nullptr, nullptr, 0);
  EXPECT_LT(d.CompareIDs(&a, &b), 0);
  EXPECT_EQ(d.CompareIDs(&a, &a), 0);
  EXPECT_LT(d.CompareIDs(&none, &a), 0);
  EXPECT_EQ(d.CompareIDs(&none, &none), 0);
}

TEST_F(PosixDirTest, OpenErrorsAndCreateWrapping) {
  std::unique_ptr<ro_file> missing(dir_->OpenO(W(u"nope"), false));
  EXPECT_FALSE(missing);
  Common::Error e = dir_->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kNotFound);
  EXPECT_EQ(std::string(e.GetAString("path")), tmp_ / "nope");
  EXPECT_FALSE(Exists(tmp_ / "nope")) << "OpenO never creates";

  // Codes lists the chain from the outer error to its cause. A missing parent gives two codes,
  // while the folder in the way below gives three, because there the open error is wrapped once
  // more.
  std::unique_ptr<rio_file> in_missing_folder(dir_->Create(W(u"no/such/file"), false, nullptr));
  EXPECT_FALSE(in_missing_folder);
  EXPECT_EQ(Codes(dir_->GetError()), "40011,FFF1") << "not wrapped";

  std::unique_ptr<rio_file> on_folder(dir_->Create(W(u"sub"), false, nullptr));
  EXPECT_FALSE(on_folder);
  EXPECT_EQ(Codes(dir_->GetError()), "4000A,40007,FFF1") << "an open error becomes a create error";
}

TEST_F(PosixDirTest, AbsoluteNamesAndPendingErrorsOfNameOperations) {
  // The base folder does not exist, so the relative name fails and leaves an error pending for the
  // second half of the test.
  posix_dir elsewhere("/nonexistent-root-folder");
  std::unique_ptr<ri_file> f(elsewhere.OpenI(W(u"x"), true));
  EXPECT_FALSE(f);
  // StoredError is used because it leaves the error in place; the last check has to see whether
  // the next operation clears it.
  ASSERT_FALSE(elsewhere.StoredError().IsSuccess());
  std::string absolute = tmp_ / "file";
  Common::String name = ConvertFileNameFromAscii(absolute.c_str());
  f.reset(elsewhere.OpenI(name.c_str(), true));
  ASSERT_TRUE(f) << "an absolute name replaces the directory's path";
  EXPECT_TRUE(elsewhere.StoredError().IsSuccess()) << "the name operation cleared the old error";
}

// The steps build on each other: "file" becomes "renamed", which then is the target of both links,
// so their order matters.
TEST_F(PosixDirTest, EntryOperationsReportTheirPaths) {
  dir_->CreateDir(W(u"sub"), nullptr);
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kAlreadyExists);

  dir_->Rename(W(u"missing"), W(u"other"));
  Common::Error e = dir_->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kNotFound);
  // An operation on two names reports both paths, the old name as path1 and the new one as path2.
  EXPECT_EQ(std::string(e.GetAString("path1")), tmp_ / "missing");
  EXPECT_EQ(std::string(e.GetAString("path2")), tmp_ / "other");

  dir_->Rename(W(u"file"), W(u"renamed"));
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  // The new name comes first and the existing file second.
  dir_->CreateHardLink(W(u"hard"), W(u"renamed"));
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  dir_->CreateSymLink(W(u"soft"), W(u"renamed"), FT_REGULAR, nullptr);
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  // readlink writes no terminator. The zeroed buffer and the size less one guarantee that the text
  // ends.
  char target[64] = {};
  ASSERT_GT(::readlink((tmp_ / "soft").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "renamed") << "the link holds the text, unresolved";

  dir_->SetUnixPermissions(W(u"renamed"), 0600);
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "renamed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dir_->Remove(W(u"hard"));
  dir_->Remove(W(u"soft"));
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  // Removing the name again must fail, which also proves that the first removal took effect.
  dir_->Remove(W(u"hard"));
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kNotFound);
  dir_->RemoveDir(W(u"sub"));
  EXPECT_TRUE(dir_->GetError().IsSuccess());
  EXPECT_FALSE(Exists(tmp_ / "sub"));
}

TEST_F(PosixDirTest, DeviceNodesFifoAndSocket) {
  // A FIFO or a socket has no device numbers, so both are passed as zero.
  dir_->CreateDeviceNode(W(u"fifo"), FT_FIFO, 0640, 0, 0);
  ASSERT_TRUE(dir_->GetError().IsSuccess());
  struct stat st {};
  ASSERT_EQ(::lstat((tmp_ / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  dir_->CreateDeviceNode(W(u"sock"), FT_SOCKET, 0600, 0, 0);
  ASSERT_TRUE(dir_->GetError().IsSuccess());
  ASSERT_EQ(::lstat((tmp_ / "sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A symbolic link needs a target, which this call cannot carry, so the kind is refused with a
  // create error.
  dir_->CreateDeviceNode(W(u"link"), FT_SYMLINK, 0600, 0, 0);
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kCreate);
}

TEST_F(PosixDirTest, SocketNodeWithAPathLongerThanTheAddressIsRefused) {
  // A folder whose path alone fills the socket address: the node's path would be cut.
  std::string deep = tmp_.Path();
  std::string relative;
  // Each round adds a level of 21 characters until the folder path has at least 120, more than the
  // 108 bytes of a Linux socket address. The relative name grows in step, without a leading slash.
  while (deep.size() < 120) {
    deep += "/dddddddddddddddddddd";
    relative += relative.empty() ? "dddddddddddddddddddd" : "/dddddddddddddddddddd";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  Common::String name = ConvertFileNameFromAscii((relative + "/socket-node").c_str());
  dir_->CreateDeviceNode(name.c_str(), FT_SOCKET, 0600, 0, 0);
  Common::Error e = dir_->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kCreate);
  EXPECT_EQ(std::string(e.GetAString("path")), deep + "/socket-node");
  EXPECT_FALSE(Exists(deep + "/socket-node"));
  // Nothing was made under a cut name either.
  std::string cut = (deep + "/socket-node").substr(0, 107);
  // 107 characters are the most that fit into the address before its terminator, so this is the
  // name a silently shortened path would have had.
  EXPECT_FALSE(Exists(cut));
}

TEST_F(PosixDirTest, SpecialFolders) {
  std::unique_ptr<posix_dir> temp(dir_->OpenSpecialDir(FT_SPECIAL_TEMP));
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->Path(), "/tmp");
  ::setenv("HOME", "relative/home", 1);
  // A relative HOME gives no absolute path to build a directory from, so the open fails.
  EXPECT_FALSE(std::unique_ptr<posix_dir>(dir_->OpenSpecialDir(FT_SPECIAL_HOME)));
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kOpen);
  ::setenv("HOME", "/home/someone/", 1);
  std::unique_ptr<posix_dir> home(dir_->OpenSpecialDir(FT_SPECIAL_HOME_2));
  ASSERT_TRUE(home);
  // The trailing slash of HOME is dropped, as the constructor asks for a normalised path.
  EXPECT_EQ(home->Path(), "/home/someone");
  // An ordinary folder is no special kind, which is told apart from a failed open by its own error
  // code.
  EXPECT_FALSE(std::unique_ptr<posix_dir>(dir_->OpenSpecialDir(FT_DIRECTORY)));
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kUnsupported);
}

TEST_F(PosixDirTest, DriveSizeMatchesDfAndFailsForAMissingFolder) {
  posix_dir root("/");
  int64_t total = 0, free = 0, available = 0;
  root.GetDriveSize(total, free, available);
  ASSERT_TRUE(root.GetError().IsSuccess());
  // With -B1 df prints bytes, and tail drops the heading. Just the total is compared exactly,
  // since free space may change between the two calls.
  std::string df = RunCommand("df -B1 --output=size / | tail -1");
  EXPECT_EQ(std::to_string(total), df);
  // Free space can include blocks reserved for the superuser, which are left out of what is
  // available.
  EXPECT_GE(free, available);

  posix_dir missing(tmp_ / "missing");
  missing.GetDriveSize(total, free, available);
  Common::Error e = missing.GetError();
  EXPECT_EQ(e.Code(), FileErrors::kNotFound);
  EXPECT_EQ(std::string(e.GetAString("path")), tmp_ / "missing");
  // The three values still held the root's sizes before this call, so a sum of zero shows that a
  // failure resets them.
  EXPECT_EQ(total + free + available, 0);
}

// Mirrors how the request returns a type: upper case and at most 15 characters, so that longer
// names from findmnt still compare equal.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text.substr(0, 15);
}

TEST_F(PosixDirTest, FileSystemTypeMatchesFindmnt) {
  posix_dir root("/");
  ioctl_fs_type request;
  // The request is passed by its head, and IOCTL casts that back to the whole struct, so the head
  // must stay the first member.
  root.IOCTL(request.head);
  ASSERT_TRUE(root.GetError().IsSuccess()) << Codes(root.GetError());
  // findmnt answers only where the mount table lists the path (not in a chroot).
  const std::string expected = RunCommand("findmnt -no FSTYPE / 2>/dev/null");
  if (!expected.empty()) {
    EXPECT_EQ(Narrow(request.name), Upper(expected));
  }
  EXPECT_NE(Narrow(request.name), "");

  posix_dir proc("/proc");
  proc.IOCTL(request.head);
  EXPECT_EQ(Narrow(request.name), "PROC");
}

// Seams that stand for a chroot: a mount table that does not list the path, and a file system
// whose statfs type is given.
class FileSystemSeams : public PosixDirTest {
 protected:
  // The written table lists a single mount at /elsewhere, so looking up the temporary folder finds
  // no entry and the type must come from statfs.
  void SetUp() override {
    PosixDirTest::SetUp();
    std::ofstream(tmp_ / "mountinfo") << "22 1 0:5 / /elsewhere rw,relatime - tmpfs tmpfs rw\n";
    // The path is kept in a member so that the pointer handed over stays valid until TearDown
    // takes it back.
    mountinfo_ = tmp_ / "mountinfo";
    FileUnix::Testing::SetMountInfoPath(mountinfo_.c_str());
  }
  // Both replacements are held outside the fixture and would otherwise reach later tests. A null
  // pointer brings the real source back.
  void TearDown() override {
    FileUnix::Testing::SetMountInfoPath(nullptr);
    FileUnix::Testing::SetStatfs(nullptr);
  }
  static int Vfat(const char*, struct statfs* out) {
    *out = {};
    out->f_type = 0x4D44;
    return 0;
  }
  static int Unknown(const char*, struct statfs* out) {
    *out = {};
    // A type number that has no name in the table, so the request has nothing to report.
    out->f_type = 0x12345678;
    return 0;
  }
  std::string mountinfo_;
};

TEST_F(FileSystemSeams, TypeFallsBackToStatfsWithoutAMountTableEntry) {
  struct statfs fs {};
  ASSERT_EQ(::statfs(tmp_.Path().c_str(), &fs), 0);
  // The expected result depends on the machine: if its file system has no known name, the request
  // must fail instead of returning an empty one.
  const std::string known = FileUnix::FileSystemTypeName(static_cast<unsigned long>(fs.f_type));
  ioctl_fs_type request;
  dir_->IOCTL(request.head);
  if (known.empty()) {
    EXPECT_EQ(dir_->GetError().Code(), FileErrors::kUnsupported);
  } else {
    ASSERT_TRUE(dir_->GetError().IsSuccess()) << Codes(dir_->GetError());
    EXPECT_EQ(Narrow(request.name), Upper(known));
    FileUnix::Testing::SetMountInfoPath(nullptr);
    const std::string findmnt = RunCommand("findmnt -no FSTYPE --target '" + tmp_.Path() + "' 2>/dev/null");
    // The real table names ext2 and ext3 by their own names; statfs cannot.
    if (!findmnt.empty() && findmnt != "ext2" && findmnt != "ext3") {
      EXPECT_EQ(Narrow(request.name), Upper(findmnt));
    }
  }

  // The table was switched to the real one for the comparison with findmnt. It has to be replaced
  // again, or its entry would answer before statfs is asked.
  FileUnix::Testing::SetMountInfoPath(mountinfo_.c_str());
  FileUnix::Testing::SetStatfs(Vfat);
  dir_->IOCTL(request.head);
  ASSERT_TRUE(dir_->GetError().IsSuccess());
  EXPECT_EQ(Narrow(request.name), "VFAT");

  FileUnix::Testing::SetStatfs(Unknown);
  dir_->IOCTL(request.head);
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kUnsupported);
}

// EPERM from link(2) is either the file system (no hard links: vfat answers so) or a refusal
// (here: a hard link to a folder). The file system is asked which.
TEST_F(FileSystemSeams, LinkRefusedByTheFileSystemIsNotSupported) {
  // Linux refuses a hard link to a folder with EPERM on any file system, which gives the error
  // without special rights or a special disk.
  dir_->CreateHardLink(W(u"hard"), W(u"sub"));
  Common::Error e = dir_->GetError();
  EXPECT_EQ(Codes(e), "40014,FFF1") << "a file system with hard links refused it";
  // The system's own error number is kept in the cause.
  EXPECT_EQ(e.Cause().GetNumber("code"), static_cast<unsigned long long>(EPERM));

  FileUnix::Testing::SetStatfs(Vfat);
  dir_->CreateHardLink(W(u"hard"), W(u"sub"));
  e = dir_->GetError();
  // The same refusal now reads as a missing feature, because the file system claims to be vfat:
  // one code and no cause.
  EXPECT_EQ(Codes(e), "4000E");
  EXPECT_EQ(Narrow(e.Text().c_str()), "Hard links are not supported by the file system.");
  EXPECT_EQ(std::string(e.GetAString("path1")), tmp_ / "hard");
  EXPECT_EQ(std::string(e.GetAString("path2")), tmp_ / "sub");

  // A folder marked immutable refuses a new symbolic link with EPERM too.
  FileUnix::Testing::SetStatfs(nullptr);
  int fd = ::open((tmp_ / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // Reads the flags first and adds one bit, so the others survive. Setting it needs a file system
  // with inode flags and the privilege to change them; otherwise this part is left out.
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (immutable) {
    std::unique_ptr<posix_dir> sub(new posix_dir(tmp_ / "sub"));
    sub->CreateSymLink(W(u"soft"), W(u"x"), FT_REGULAR, nullptr);
    const std::string refused = Codes(sub->GetError());
    FileUnix::Testing::SetStatfs(Vfat);
    sub->CreateSymLink(W(u"soft"), W(u"x"), FT_REGULAR, nullptr);
    e = sub->GetError();
    // The flag comes off before the results are checked, since an immutable folder could not be
    // deleted with the rest of the temporary folder.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    EXPECT_EQ(refused, "40014,FFF1");
    EXPECT_EQ(Codes(e), "4000E");
    EXPECT_EQ(Narrow(e.Text().c_str()), "Symbolic links are not supported by the file system.");
  }
  ::close(fd);
}

// The search climbs from "not/yet" over "not" to the temporary folder, the first one that exists.
TEST_F(PosixDirTest, DeviceOfAPathComesFromItsNearestExistingAncestor) {
  posix_dir deep(tmp_ / "not/yet");
  ioctl_device_of_path request;
  deep.IOCTL(request.head);
  ASSERT_TRUE(deep.GetError().IsSuccess());
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.Path().c_str(), &st), 0);
  dev_t expected = st.st_dev;
  // With major 0 the request may report the device of the mount source instead, so there is no
  // fixed number to compare.
  if (::major(expected) != 0) {
    EXPECT_EQ(request.major, ::major(expected));
    EXPECT_EQ(request.minor, ::minor(expected));
  }
  EXPECT_EQ(Narrow(request.path), tmp_ / "not/yet/");
}

TEST_F(PosixDirTest, TimesRequestRefusesLinksAndSetsFiles) {
  ASSERT_EQ(::symlink("file", (tmp_ / "link").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat((tmp_ / "file").c_str(), &before), 0);
  ioctl_named_times request;
  request.name = W(u"link");
  // Times are in milliseconds: 1000 becomes second 1, a value the freshly written file cannot have
  // by chance.
  request.modification = 1000;
  request.access = 1000;
  dir_->IOCTL(request.head);
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kUnsupported);
  struct stat after {};
  ASSERT_EQ(::stat((tmp_ / "file").c_str(), &after), 0);
  // Following the link would have set the file's time to second 1.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the target is untouched";

  request.name = W(u"file");
  dir_->IOCTL(request.head);
  ASSERT_TRUE(dir_->GetError().IsSuccess());
  ASSERT_EQ(::stat((tmp_ / "file").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1);
}

TEST_F(PosixDirTest, NamedFlagsRequests) {
  Common::Error set = SetMacFlags(dir_.get(), W(u"file"), 0x1);
  // Not every file system keeps such flags, so an unsupported answer skips the test instead of
  // failing it.
  if (set.Code() == FileErrors::kUnsupported) GTEST_SKIP() << "no inode flags on this file system";
  EXPECT_TRUE(set.IsSuccess()) << Codes(set);
  uint32_t flags = 0;
  EXPECT_TRUE(GetMacFlags(dir_.get(), W(u"file"), flags).IsSuccess());
  // Just the bit that was set is compared, as the file system may report others of its own.
  EXPECT_EQ(flags & 0x1, 0x1u);
  EXPECT_TRUE(SetMacFlags(dir_.get(), W(u"file"), 0).IsSuccess());
  Common::Error e = GetMacFlags(dir_.get(), W(u"missing"), flags);
  EXPECT_EQ(e.Code(), FileErrors::kNotFound);
}

TEST_F(PosixDirTest, DirectoryDefaultsAndUnknownRequests) {
  // Leaves an error pending, so that the unknown request has something to replace. No file is
  // opened, so the dropped result leaks nothing.
  dir_->OpenI(W(u"missing"), true);
  ASSERT_FALSE(dir_->StoredError().IsSuccess());
  ioctl_argument unknown{IoctlCode("ZZZZ")};
  dir_->IOCTL(unknown);
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kUnsupported) << "replaces the pending error";

  unsigned short label[4] = {'x', 'x', 0, 0};
  // A capacity of zero leaves no room even for a terminator, so the buffer must stay untouched.
  dir_->GetVolumeLabel(label, 0);
  EXPECT_EQ(label[0], 'x');
  EXPECT_EQ(dir_->GetError().Code(), FileErrors::kUnsupported);

  // A non-null start value that is never dereferenced; it shows that the call itself writes null
  // when there is no identifier to resolve.
  file_identifier* resolved = reinterpret_cast<file_identifier*>(1);
  std::unique_ptr<i_dir> same(dir_->ResolveSymLinks(nullptr, 0, &resolved));
  ASSERT_TRUE(same);
  EXPECT_EQ(resolved, nullptr);
  EXPECT_EQ(dir_->CompareDir(same.get()), 0);
  EXPECT_EQ(dir_->DriveType(), kDriveTypePosix);
  EXPECT_EQ(dir_->PathSeparator(), '/');
  EXPECT_FALSE(dir_->IsPathSeparator('\\'));
}

TEST_F(PosixDirTest, CreateDirRecursiveMakesEveryMissingParent) {
  // The directory object can be opened before its folder exists. Of the three levels only "a" is
  // made here, which leaves two to create.
  std::unique_ptr<posix_dir> deep(dir_->OpenDir(W(u"a/b/c")));
  ::mkdir((tmp_ / "a").c_str(), 0755);
  EXPECT_TRUE(CreateDirRecursive(deep.get(), nullptr).IsSuccess());
  struct stat st {};
  EXPECT_EQ(::stat((tmp_ / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Failed attempts on the way are part of the work and must not stay behind as a pending error.
  EXPECT_TRUE(deep->StoredError().IsSuccess());

  // An existing folder is left alone.
  EXPECT_TRUE(CreateDirRecursive(deep.get(), nullptr).IsSuccess());

  // Below a file nothing can be made; the error comes back and nothing stays behind.
  std::unique_ptr<posix_dir> under_file(dir_->OpenDir(W(u"file/x/y")));
  Common::Error e = CreateDirRecursive(under_file.get(), nullptr);
  EXPECT_FALSE(e.IsSuccess());
  // The failure is handed back as the result and not left in the object as well.
  EXPECT_TRUE(under_file->StoredError().IsSuccess());
}

// Counts the creations asked of this one object; the folders it opens are plain.
class CountingDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  // Reset by nothing, so a test needs a new object for each count.
  int creations = 0;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override {
    ++creations;
    posix_dir::CreateDir(name, access);
  }
};

TEST_F(PosixDirTest, CreateDirRecursiveAsksNothingOfAnExistingFolderAndPassesTheMode) {
  CountingDir existing(tmp_ / "sub");
  EXPECT_TRUE(CreateDirRecursive(&existing, nullptr).IsSuccess());
  EXPECT_EQ(existing.creations, 0);

  CountingDir fresh(tmp_ / "sub/x/y");
  file_access_internals access{0, 0700};
  // The umask would take bits out of the mode. It belongs to the whole process and is put back
  // right after the call.
  mode_t old_mask = ::umask(0);
  Common::Error e = CreateDirRecursive(&fresh, &access);
  ::umask(old_mask);
  EXPECT_TRUE(e.IsSuccess()) << Codes(e);
  EXPECT_EQ(fresh.creations, 2) << "once before climbing, once after its parent was made";
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "sub/x").c_str(), &st), 0);
  // The parent was made through another object, so this shows that the requested mode is passed on
  // while climbing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PosixDirTest, ResolveSymLinksReturnsTheSameFolderAndACloneOfTheIdentifier) {
  the_identifier id(W(u"file"), "file", 5);
  file_identifier* resolved = nullptr;
  std::unique_ptr<i_dir> same(dir_->ResolveSymLinks(&id, 0, &resolved));
  // The clone belongs to the caller, who has to delete it.
  std::unique_ptr<file_identifier> owned(resolved);
  ASSERT_TRUE(same);
  ASSERT_TRUE(owned);
  EXPECT_EQ(dir_->CompareIDs(owned.get(), &id), 0);
  EXPECT_EQ(dir_->CompareDir(same.get()), 0);
}

TEST(OpenOSFiles, WorkingFolderThatCannotBeReadGivesADirectoryHoldingAnError) {
  FileTest::TempFolder tmp;
  std::string gone = tmp / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  char saved[4096];
  // The old folder has to be noted now, since getcwd fails once the current one is removed.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Linux lets a process remove its own working folder; from then on getcwd reports ENOENT.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  std::unique_ptr<rio_dir> files(OpenOSFiles());
  // The failure does not show as a null result. The caller gets an object and has to ask it for
  // the error.
  ASSERT_TRUE(files);
  Common::Error e = files->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kOpen);
  EXPECT_EQ(e.Cause().GetNumber("code"), static_cast<unsigned>(ENOENT));
  std::unique_ptr<rio_file> created(files->Create(W(u"stray-file-of-a-test"), true, nullptr));
  EXPECT_FALSE(created) << "a relative name never lands in '/'";
  EXPECT_FALSE(Exists("/stray-file-of-a-test"));
  EXPECT_FALSE(files->GetError().IsSuccess());

  // Back to the old folder, both for the second half and for the tests that run afterwards in this
  // process.
  ASSERT_EQ(::chdir(saved), 0);
  std::unique_ptr<rio_dir> again(OpenOSFiles());
  EXPECT_TRUE(again->GetError().IsSuccess());
  const std::string folder = saved;
  EXPECT_EQ(Narrow(again->FullPath()), folder == "/" ? folder : folder + "/");
}

}  // namespace

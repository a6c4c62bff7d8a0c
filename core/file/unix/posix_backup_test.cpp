// Backup and restore of local entries through the directory's "BKUP" and "RSTR" requests, in the
// framing of the tests, with extended attributes, POSIX ACLs and file flags.
#include "core/file/unix/posix_backup.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/file/backup_framing.h"
#include "core/file/backup_test_support.h"
#include "core/file/memory_file.h"
#include "core/file/testing/test_support.h"
#include "core/file/unix/posix_dir.h"

namespace {

using BackupTest::I64;
using BackupTest::RecordingWriter;
using BackupTest::ScriptedReader;
using BackupTest::U32;
using FileTest::W;

// Serves as the group number too when AsUnprivileged gives up root.
constexpr uid_t kNobody = 65534;

// Reads all attributes of an entry, without following a link, into a map that tests can compare as
// a whole. Names and values have 4096 bytes each, so a test that checks a value must keep it
// within that.
std::map<std::string, std::string> Attributes(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  // A failed listing gives -1, so the loop does not run and the map is empty.
  for (ssize_t at = 0; at < n;) {
    std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    char value[4096];
    ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out[name] = std::string(value, v < 0 ? 0 : static_cast<size_t>(v));
  }
  return out;
}

// A POSIX ACL in the kernel's attribute form: owner rw, user 4242 r, group r, mask r, other -.
std::string AccessAcl() {
  // Lays out one entry in 8 bytes, low byte first: tag, permissions, id. For user 4242 (0x1092)
  // the id bytes are 92 10 00 00. The permissions are at most 7, so their high byte can stay zero.
  auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::string e(8, '\0');
    e[0] = static_cast<char>(tag);
    e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm);
    e[4] = static_cast<char>(id);
    e[5] = static_cast<char>(id >> 8);
    e[6] = static_cast<char>(id >> 16);
    e[7] = static_cast<char>(id >> 24);
    return e;
  };
  // Entries that name no particular user or group carry this id.
  const uint32_t undefined = 0xFFFFFFFFu;
  // A leading word and five entries make 4 + 5 * 8 = 44 bytes. The order of the entries matters,
  // since the tests compare this with what the kernel hands back, byte for byte.
  return U32(2) + entry(0x01, 6, undefined) + entry(0x02, 4, 4242) + entry(0x04, 4, undefined) +
         entry(0x10, 4, undefined) + entry(0x20, 0, undefined);
}

// Permissions, owner, group and modification time as one text, so that a single comparison covers
// them. The time is cut to whole seconds, and "missing" lets the tests check that a failed restore
// left no entry.
std::string Stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[64];
  std::snprintf(text, sizeof text, "%o %u %u %ld", st.st_mode & 07777, st.st_uid, st.st_gid,
                static_cast<long>(st.st_mtim.tv_sec));
  return text;
}

int InodeFlags(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  int flags = -1;
  if (fd >= 0) {
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    ::close(fd);
  }
  return flags;
}

// Gives each test an empty source and target folder with a directory object on each. Requests go
// in through IOCTL and their outcome is fetched with GetError.
class PosixBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((folder / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder / "dst").c_str(), 0755), 0);
    src = std::make_unique<posix_dir>(folder / "src");
    dst = std::make_unique<posix_dir>(folder / "dst");
  }

  // Backs up the named entry of src with `writer`.
  Common::Error Backup(backup_chunk_writer& writer, const char16_t* name) {
    std::unique_ptr<i_dir::iterator> it(src->GetIterator(W(name)));
    EXPECT_NE(it, nullptr);
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ioctl_backup request;
    request.params.writer = &writer;
    // The request only borrows the identifier, so `id` must live until IOCTL has returned.
    request.id = id.get();
    src->IOCTL(request.head);
    return src->GetError();
  }

  // Some tests restore repeatedly through the same `dst`, with failures before successes, so each
  // request has to replace the error of the one before.
  Common::Error Restore(restore_chunk_reader& reader, const char16_t* name) {
    ioctl_restore request;
    request.params.reader = &reader;
    request.name = W(name);
    dst->IOCTL(request.head);
    return dst->GetError();
  }

  // Declared before the two directory objects, so it is destroyed after them and the folders exist
  // as long as the objects do.
  FileTest::TempFolder folder;
  std::unique_ptr<posix_dir> src;
  std::unique_ptr<posix_dir> dst;
};

// The requests as other code lays them out by hand: the code, the parameters record itself in
// three 8-byte slots, then the identifier or name pointer at offset 32.
TEST_F(PosixBackup, RequestsCarryTheirParametersRecordInside) {
  std::ofstream(folder / "src/laid") << "bytes";
  std::unique_ptr<i_dir::iterator> it(src->GetIterator(W(u"laid")));
  ASSERT_NE(it, nullptr);
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  RecordingWriter writer;
  // Five slots of 8 bytes, aligned so that the bytes can be passed as a request. The pointers are
  // copied as 8 bytes, which fits 64-bit systems only.
  alignas(8) unsigned char backup[40] = {};
  const uint32_t bkup = IoctlCode("BKUP");
  backup_chunk_writer* writer_pointer = &writer;
  const file_identifier* id_pointer = id.get();
  std::memcpy(backup, &bkup, 4);
  std::memcpy(backup + 8, &writer_pointer, 8);  // writer; callback (16) and options (24) stay 0
  std::memcpy(backup + 32, &id_pointer, 8);
  src->IOCTL(*reinterpret_cast<ioctl_argument*>(backup));
  ASSERT_TRUE(src->GetError().IsSuccess()) << FileTest::Codes(src->GetError());
  ASSERT_FALSE(writer.chunks.empty());

  ScriptedReader reader({{4, "laid out"}});
  restore_chunk_reader* reader_pointer = &reader;
  const unsigned short* name = W(u"restored");
  alignas(8) unsigned char restore[40] = {};
  const uint32_t rstr = IoctlCode("RSTR");
  std::memcpy(restore, &rstr, 4);
  std::memcpy(restore + 8, &reader_pointer, 8);
  // The options are a single byte at the start of the third parameter slot, offset 24; the rest of
  // that slot stays zero.
  const uint8_t no_times = restore_file_params::kNoTimes;
  std::memcpy(restore + 24, &no_times, 1);
  std::memcpy(restore + 32, &name, 8);
  dst->IOCTL(*reinterpret_cast<ioctl_argument*>(restore));
  ASSERT_TRUE(dst->GetError().IsSuccess()) << FileTest::Codes(dst->GetError());
  std::ifstream in(folder / "dst/restored");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "laid out");
}

TEST_F(PosixBackup, RoundTripKeepsDataMetadataAttributesAclAndFlags) {
  const std::string from = folder / "src/f";
  {
    std::ofstream out(from, std::ios::binary);
    // The lines add up to 108,890 bytes, so the data is well beyond a trivial size.
    for (int i = 0; i < 5000; ++i) out << "line " << i << " of the file\n";
  }
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // Root can show that the owner travels; others can only keep their own.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(from.c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(::setxattr(from.c_str(), "user.comment", "hello", 5, 0), 0);
  // An attribute with an empty value must come back as present and empty; dropping it would make
  // the two maps differ.
  ASSERT_EQ(::setxattr(from.c_str(), "user.empty", "", 0, 0), 0);
  const std::string acl = AccessAcl();
  // Setting the ACL also sets the mode: owner rw, mask r and other none give 0640 again, which is
  // why the expected mode is unchanged.
  ASSERT_EQ(::setxattr(from.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  int fd = ::open(from.c_str(), O_RDONLY);
  int flags = 0;
  // Not each file system has inode flags. The flag is checked at the end only if both reading and
  // setting it worked here.
  bool have_flags = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_NODUMP_FL;
  have_flags = have_flags && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  // Access and modification time differ, so a restore that mixed them up would show. They are set
  // after the data is written, since a write would move the modification time.
  struct timespec times[2] = {{1500000000, 0}, {1600000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  std::unique_ptr<Common::MemoryFile> stream(CreateMemoryFile());
  BackupFraming::ChunkWriter writer(stream.get());
  ASSERT_TRUE(Backup(writer, u"f").IsSuccess());
  // Writer and reader share one memory stream, so it has to go back to the start before the
  // restore.
  stream->Seek(0);
  BackupFraming::ChunkReader reader(stream.get());
  ASSERT_TRUE(Restore(reader, u"f").IsSuccess());

  const std::string to = folder / "dst/f";
  std::string output;
  EXPECT_EQ(std::system(("cmp -s '" + from + "' '" + to + "'").c_str()), 0);
  EXPECT_EQ(Stat(to), Stat(from));
  if (::getuid() == 0) {
    EXPECT_EQ(Stat(to), "640 1234 5678 1600000000");
  }
  // The maps include the POSIX ACL, which is an attribute like the others here; the next check
  // names it so that a failure is easier to read.
  EXPECT_EQ(Attributes(to), Attributes(from));
  EXPECT_EQ(Attributes(to)["system.posix_acl_access"], acl);
  if (have_flags) {
    EXPECT_EQ(InodeFlags(to) & FS_NODUMP_FL, FS_NODUMP_FL);
  }
}

TEST_F(PosixBackup, ChunksOfAFileALinkAndAResourceFork) {
  std::ofstream(folder / "src/plain") << "p";
  RecordingWriter plain;
  ASSERT_TRUE(Backup(plain, u"plain").IsSuccess());
  // No flags chunk is expected for a plain file without flags, whereas the attribute chunk is
  // there even when it has nothing to hold.
  EXPECT_EQ(plain.Types(), "1,4,5,6,7");
  EXPECT_TRUE(plain.Find(7)->buffers.empty()) << "an empty attribute chunk";

  const std::string fork(1000, 'r');
  ASSERT_EQ(::setxattr((folder / "src/plain").c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size(), 0), 0);
  RecordingWriter forked;
  ASSERT_TRUE(Backup(forked, u"plain").IsSuccess());
  // The head travels alone: 10 bytes, the 22 letters of the name and its zero make 33. The 1000
  // bytes of the fork follow in a second buffer.
  EXPECT_EQ(forked.Find(7)->buffers, (std::vector<uint32_t>{33, 1000}));
  EXPECT_EQ(forked.Find(7)->bytes.substr(0, 10), BackupTest::U16(23) + I64(1000));

  ASSERT_EQ(::symlink("plain", (folder / "src/link").c_str()), 0);
  RecordingWriter link;
  ASSERT_TRUE(Backup(link, u"link").IsSuccess());
  // A link has no data chunk (4). Its chunk 6 takes 2 bytes for each of the 5 letters of "plain"
  // on top of a fixed 24, so 34 bytes.
  EXPECT_EQ(link.Types(), "1,5,6,7");
  EXPECT_EQ(link.Find(6)->bytes.size(), 24u + 2 * 5);
}

TEST_F(PosixBackup, AttributeNamesMapToAndFromTheStream) {
  struct Case {
    const char* linux_name;
    const char* stream_name;
    const char* restored_name;
  } cases[] = {{"user.comment", "comment", "user.comment"},
               {"user.com.apple.ResourceFork", "com.apple.ResourceFork", "user.com.apple.ResourceFork"},
               {"user.trusted.x", "user.trusted.x", "user.trusted.x"},
               {"user.user.test", "user.user.test", "user.user.test"},
               {"user.security.capability", "user.security.capability", "user.security.capability"},
               {"user.system.x", "user.system.x", "user.system.x"},
               {"security.selinux", "security.selinux", "user.security.selinux"},
               {"trusted.x", "trusted.x", "user.trusted.x"},
               {"system.posix_acl_access", "system.posix_acl_access", "system.posix_acl_access"}};
  // For the security and trusted rows the restored name differs from the first one on purpose:
  // those two namespaces do not survive the trip.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linux_name);
    EXPECT_EQ(PosixXattrNames::ToStream(c.linux_name), c.stream_name);
    EXPECT_EQ(PosixXattrNames::FromStream(c.stream_name), c.restored_name);
  }
}

// Runs `work` as a user without privileges: in this process when it is one, otherwise in a
// child that gives up root first. The child's answer comes back through a pipe.
std::string AsUnprivileged(const std::function<std::string()>& work) {
  // The work reports by its returned text alone, because a failed expectation inside the child
  // would not be counted in the parent's test result.
  if (::geteuid() != 0) return work();
  int answer[2];
  if (::pipe(answer) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(answer[0]);
    std::string result = "could not give up root";
    // Groups and group number go first: once the user number is given up, the process may no
    // longer change them.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) result = work();
    // _exit leaves without running destructors or exit handlers, so the child cannot remove the
    // temporary folder that the parent still uses.
    if (::write(answer[1], result.data(), result.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string result;
  char buffer[512];
  // Reads until the child closes its end, which works only because the parent closed its own copy
  // of the writing end before. Reading comes ahead of waitpid, since a child with more text than
  // the pipe holds would otherwise wait for a reader while the parent waits for it.
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) result.append(buffer, got);
  ::close(answer[0]);
  int status = 0;
  // An answer from a child that crashed or could not write is not trusted, even if some text
  // arrived.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

// The names as "name=value" lines, in order.
std::string Dump(const std::map<std::string, std::string>& attributes) {
  std::string out;
  // The map is sorted by name, so equal sets of attributes give equal texts whatever order the
  // system listed them in.
  for (const auto& [name, value] : attributes) out += name + "=" + value + "\n";
  return out;
}

// Every user attribute comes back under "user." whole, whatever its own name looks like, for
// root and for an ordinary user alike.
TEST_F(PosixBackup, UserAttributesRoundTripInTheirOwnNamespace) {
  const char* const names[] = {"user.plain",    "user.trusted.x",           "user.user.test",
                               "user.system.x", "user.security.capability", "user.security.selinux"};
  // The other user must pass through the temporary folder (0711) and create files in both
  // subfolders (0777). chmod is used because the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((folder / "src").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((folder / "dst").c_str(), 0777), 0);
  auto round_trip = [&](const std::string& entry) -> std::string {
    const std::string from = folder / ("src/" + entry);
    std::ofstream(from) << "data";
    for (const char* name : names) {
      // Each attribute has its own name as value, so an attribute that lands under another name is
      // easy to recognise in the dump.
      if (::setxattr(from.c_str(), name, name, std::strlen(name), 0) != 0) return std::string("cannot set ") + name;
    }
    std::unique_ptr<Common::MemoryFile> stream(CreateMemoryFile());
    BackupFraming::ChunkWriter writer(stream.get());
    // Widened letter by letter, which is right only for the ASCII names used here.
    const std::u16string name(entry.begin(), entry.end());
    Common::Error e = Backup(writer, name.c_str());
    if (!e.IsSuccess()) return "backup " + FileTest::Codes(e);
    stream->Seek(0);
    BackupFraming::ChunkReader reader(stream.get());
    e = Restore(reader, name.c_str());
    if (!e.IsSuccess()) return "restore " + FileTest::Codes(e);
    return Dump(Attributes(folder / ("dst/" + entry)));
  };
  std::map<std::string, std::string> wanted;
  for (const char* name : names) wanted[name] = name;
  const std::string expected = Dump(wanted);
  if (::geteuid() == 0) {
    // The two runs use different entry names, so the ordinary user does not meet files that root
    // has left behind.
    EXPECT_EQ(round_trip("as-root"), expected) << "as root";
  }
  EXPECT_EQ(AsUnprivileged([&] { return round_trip("as-user"); }), expected) << "as a user";
}

// Builds a record by hand in the layout the restore expects, independently of the code under test.
// "color" = "blue" gives 2 + 8 + 5 + 1 + 4 = 20 bytes.
std::string Record(const std::string& name, const std::string& value) {
  return BackupTest::U16(static_cast<uint32_t>(name.size() + 1)) + I64(static_cast<int64_t>(value.size())) + name +
         std::string(1, '\0') + value;
}

TEST_F(PosixBackup, RestoredAttributesAndDamagedRecords) {
  ScriptedReader good({{4, "d"},
                       {7, Record("color", "blue") + Record("com.apple.ResourceFork", "fork") +
                               Record("com.apple.system.Security", "opaque")}});
  ASSERT_TRUE(Restore(good, u"a").IsSuccess());
  auto attributes = Attributes(folder / "dst/a");
  EXPECT_EQ(attributes["user.color"], "blue");
  EXPECT_EQ(attributes["user.com.apple.ResourceFork"], "fork");
  // The extended ACL record is read and dropped: it neither fails the restore nor turns up as an
  // ordinary attribute.
  EXPECT_EQ(attributes.count("user.com.apple.system.Security"), 0u);

  struct Case {
    const char* name;
    std::string chunk7;
    const char* codes;
  } cases[] = {
      {"head cut after 4 bytes", Record("x", "1") + "\x02\x00\x05\x00", "4001A,40002"},
      {"value beyond the cap", BackupTest::U16(2) + I64(1LL << 40) + "x" + std::string(1, '\0'), "4001A,4000D"},
      {"value cut", BackupTest::U16(2) + I64(10) + "x" + std::string(1, '\0') + "abc", "4001A,40002"},
      {"fork length beyond any stream", BackupTest::U16(23) + I64(-1) + "com.apple.ResourceFork" + std::string(1, '\0'),
       "4001A,4000D"},
  };
  // The second code tells the kinds of damage apart: 40002 when the stream runs out during a read,
  // 4000D when a length is refused before anything of that size is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader({{4, "data"}, {7, c.chunk7}});
    EXPECT_EQ(FileTest::Codes(Restore(reader, u"t")), c.codes);
    // The data chunk came before the damage, so this shows that the file already begun is taken
    // away again. It also lets the next case use the same name.
    EXPECT_EQ(Stat(folder / "dst/t"), "missing");
  }

  // Attributes of a folder are skipped.
  ScriptedReader folder_chunks({{1, U32(0x10)}, {7, "garbage"}});
  // "garbage" would fail if it were read as records, so success shows that it was not.
  EXPECT_TRUE(Restore(folder_chunks, u"d").IsSuccess());
}

// A resource fork has its own bound: one the system could never hold as an attribute is a
// failed write of the fork, not a damaged stream, and nothing half-made is left behind.
TEST_F(PosixBackup, ResourceForkTooLargeForTheSystemIsAWriteFailure) {
  const struct {
    const char* name;
    std::string chunk7;
  } cases[] = {
      {"fork of 100 KiB", Record("com.apple.ResourceFork", std::string(100 * 1024, 'r'))},
      {"fork announced as 1 TiB", BackupTest::U16(23) + I64(1LL << 40) + "com.apple.ResourceFork" +
                                      std::string(1, '\0') + std::string(80 * 1024, 'r')},
  };
  // The second case announces 1 TiB but supplies only 81,920 bytes. The bound must be reached
  // within those, or the stream would run dry and a read failure would be reported instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader({{4, "data"}, {7, c.chunk7}});
    const Common::Error e = Restore(reader, u"forked");
    // Refused by the stream's bound (E2BIG, kept as 0x40003), or earlier by a file system whose
    // attribute values must fit one block (ENOSPC, 0x40004).
    const std::string codes = FileTest::Codes(e);
    EXPECT_TRUE(codes == "4001A,40003,FFF1" || codes == "4001A,40004,FFF1") << codes;
    // The chain has three levels: the failed restore, the failed write of the fork, and the
    // system's error with its number.
    const auto cause = e.Cause().Cause().GetNumber("code");
    EXPECT_TRUE(cause == E2BIG || cause == ENOSPC) << cause;
    // The second path of the write error carries the attribute's name, which tells a failed fork
    // from a failed write of the file's data.
    EXPECT_STREQ(e.Cause().GetAString("path2"), "com.apple.ResourceFork");
    EXPECT_EQ(Stat(folder / "dst/forked"), "missing");
  }
  // A fork within what the file system holds arrives whole.
  const std::string fork(3000, 'f');
  // 3000 bytes fit into a block of 4096 and also into the value buffer of Attributes, which reads
  // the fork back.
  ScriptedReader reader({{4, "data"}, {7, Record("com.apple.ResourceFork", fork)}});
  ASSERT_TRUE(Restore(reader, u"small").IsSuccess());
  EXPECT_EQ(Attributes(folder / "dst/small")["user.com.apple.ResourceFork"].size(), fork.size());
}

// A stream names attributes of the privileged namespaces: root's restore never writes them
// there (a file capability would be granted by whoever wrote the stream), and an ordinary user's
// is not refused: all of them arrive under "user.", with every other attribute.
TEST_F(PosixBackup, PrivilegedNamespacesOfAStreamGoUnderUser) {
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((folder / "dst").c_str(), 0777), 0);
  // A valid file capability (version 2, CAP_NET_BIND_SERVICE permitted and effective).
  const std::string capability = U32(0x02000001) + U32(1u << 10) + U32(0) + U32(0) + U32(0);
  // Returns text for success and failure alike, because it may run in the child, where only the
  // text gets back to the test.
  auto restore = [&](const char16_t* entry) -> std::string {
    ScriptedReader reader({{4, "data"},
                           {7, Record("trusted.backup", "t") + Record("security.label", "s") +
                                   Record("security.capability", capability) + Record("kept", "k")}});
    const Common::Error e = Restore(reader, entry);
    if (!e.IsSuccess()) {
      // Adds the name of the refused attribute to the codes, so that a failure shows which record
      // was to blame.
      const char* what = e.Cause().GetAString("path2");
      return FileTest::Codes(e) + " " + (what != nullptr ? what : "");
    }
    const std::u16string name(entry);
    return Dump(Attributes(folder / ("dst/" + std::string(name.begin(), name.end()))));
  };
  // The capability has to be valid: if root's restore did write it to the security namespace, the
  // kernel would accept it and the dump would show the wrong name.
  const std::string expected = Dump({{"user.kept", "k"},
                                     {"user.security.capability", capability},
                                     {"user.security.label", "s"},
                                     {"user.trusted.backup", "t"}});
  if (::geteuid() == 0) {
    EXPECT_EQ(restore(u"root"), expected) << "as root";
  }
  EXPECT_EQ(AsUnprivileged([&] { return restore(u"user"); }), expected) << "as a user";
}

TEST_F(PosixBackup, TextAclIsAppliedAndABadOneIgnored) {
  // The same ACL as AccessAcl in text form, so the check below can compare the kernel's binary
  // form. The text has no terminating zero; its length alone marks the end.
  const std::string text = "user::rw-,user:4242:r--,group::r--,mask::r--,other::---";
  ScriptedReader good({{4, "d"}, {9, U32(0x8000) + U32(static_cast<uint32_t>(text.size())) + text}});
  ASSERT_TRUE(Restore(good, u"acl").IsSuccess());
  EXPECT_EQ(Attributes(folder / "dst/acl")["system.posix_acl_access"], AccessAcl());

  // Five letters that do not parse as an ACL: the file is restored without one, and no error is
  // reported.
  ScriptedReader bad({{4, "d"}, {9, U32(0x8000) + U32(5) + "bogus"}});
  EXPECT_TRUE(Restore(bad, u"bad").IsSuccess());
  // Announces a text of 2,147,483,647 bytes with nothing behind it. The expected code is that of a
  // refused length, not of a short read.
  ScriptedReader huge({{4, "d"}, {9, U32(0x8000) + U32(0x7FFFFFFF)}});
  EXPECT_EQ(FileTest::Codes(Restore(huge, u"huge")), "4001A,4000D");
  EXPECT_EQ(Stat(folder / "dst/huge"), "missing");
}

TEST_F(PosixBackup, FolderWithFlagsGetsChunkTen) {
  ASSERT_EQ(::mkdir((folder / "src/d").c_str(), 0755), 0);
  int fd = ::open((folder / "src/d").c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  // Both reading and setting must work; otherwise the test is skipped, since the chunk it looks
  // for could not exist.
  bool supported = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_NODUMP_FL;
  supported = supported && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  if (!supported) GTEST_SKIP() << "no inode flags here";
  RecordingWriter writer;
  ASSERT_TRUE(Backup(writer, u"d").IsSuccess());
  EXPECT_EQ(writer.Types(), "1,6,7,10");
  // The chunk holds the BSD value of the no-dump flag, 1, and not the Linux bit FS_NODUMP_FL
  // (0x40) that was set on the folder.
  EXPECT_EQ(writer.Find(10)->bytes, U32(1));
}

}  // namespace

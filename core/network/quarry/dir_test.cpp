/*
 * Drives Quarry::File::Dir against a test storage server: listing, opening, renaming and removing
 * files, drive sizes, path joining, control requests and time-outs. A test fills a StorageAccount,
 * opens a Dir on an absolute path with OpenAt, makes a call and then reads the outcome from the
 * directory's last error, since a failed open or listing itself answers only null. Errors are
 * chains, with the code callers act on in front and the storage's own error at the end; Codes and
 * BlockOf take them apart. The server can be scripted to fail or delay an operation, and its
 * request counts show whether a call reached it at all.
 */
#include "core/network/quarry/dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/cancel.h"
#include "core/common/error_text.h"
#include "core/file/file_errors.h"
#include "core/network/quarry/append_file.h"
#include "core/network/quarry/dir_iterators.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/readonly_file.h"
#include "core/network/quarry/testing/append_support.h"
#include "standin/strata3/strata3.h"

namespace {

using Quarry::File::Dir;
using QuarryTesting::StorageAccount;
using QuarryTesting::U16;
using QuarryTesting::U8;
using testpeers::storage::InCoroutine;
using testpeers::storage::Rule;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;
// Base of the codes in the last block of a chain: the storage's error number is added to it, as in
// kDetailModule + PYLON_ENOENT.
constexpr unsigned kDetailModule = 0x29B0000;

// The time-outs are in milliseconds, the read/write one first and the open/close one second. The
// path is absolute and ends in a slash.
std::unique_ptr<Dir> OpenAt(StorageAccount& account, const std::string& path,
                            Quarry::OpsTimeouts timeouts = {5000, 5000}) {
  return std::make_unique<Dir>(U16(path), account.client, account.storage.server->Address(), timeouts);
}

// Follows the causes until the success value that ends a chain, so a success gives an empty list
// and the outermost code comes first.
std::vector<unsigned> Codes(const Common::Error& error) {
  std::vector<unsigned> out;
  for (Common::Error at = error; !at.IsSuccess(); at = at.Cause()) out.push_back(at.Code());
  return out;
}

// The block of the chain that carries the code (success when none does).
Common::Error BlockOf(const Common::Error& error, unsigned code) {
  for (Common::Error at = error; !at.IsSuccess(); at = at.Cause())
    if (at.Code() == code) return at;
  // A default error is a success, whose fields then fail the caller's comparisons instead of
  // stopping the test.
  return Common::Error();
}

// Reads the whole file from its start, wherever the position was. A failure comes back as its text
// in angle brackets, so a comparison with the expected content fails and shows the reason.
std::string ReadAll(ri_file& file) {
  std::string out(file.Size(), '\0');
  file.Seek(0);
  file.Read(out.data(), out.size());
  return file.HasError() ? "<" + Common::ToStdString(file.StoredError()) + ">" : out;
}

// Sums the counts over all operations. Tests take it before and after a call; equal values mean
// that nothing was sent.
uint64_t Requests(StorageAccount& account) {
  uint64_t total = 0;
  for (const auto& [op, stats] : account.storage.server->AllStats()) total += stats.count;
  return total;
}

// The framework builds a new fixture for each test, so no files, scripted rules or counts carry
// over from one test to the next.
struct StorageDir : ::testing::Test {
  StorageAccount account;
};

// ---- listing

TEST_F(StorageDir, ListsEntriesAndEndsAnEmptyDirectoryAtOnce) {
  account.MakeDir("/empty");
  account.MakeDir("/d/sub");
  account.PutFile("/d/x", "abc");
  auto home = OpenAt(account, "/");

  std::unique_ptr<rio_dir> empty(home->OpenDir(U16("empty").c_str()));
  ASSERT_NE(empty, nullptr);
  std::unique_ptr<i_dir::iterator> none(empty->GetIterator());
  ASSERT_NE(none, nullptr);
  // An empty directory is not a failure: the caller gets an iterator already at kEof and the
  // directory's own error stays clear. Null is kept for listings that failed.
  EXPECT_NE(dynamic_cast<Quarry::File::EmptyIterator*>(none.get()), nullptr);
  EXPECT_EQ(none->StoredError().Code(), FileErrors::kEof);
  EXPECT_FALSE(empty->HasError());

  // The root lists the account's top entries in name order.
  std::unique_ptr<i_dir::iterator> top(home->GetIterator());
  ASSERT_NE(top, nullptr);
  std::vector<std::string> names;
  // The loop stops on whatever error comes first, so the check after it is what tells a complete
  // listing from one broken off.
  for (; !top->HasError(); top->Next()) names.push_back(U8(top->FileName()));
  EXPECT_EQ(top->StoredError().Code(), FileErrors::kEof);
  EXPECT_EQ(names, (std::vector<std::string>{"d", "empty"}));

  std::unique_ptr<rio_dir> d(home->OpenDir(U16("d").c_str()));
  std::unique_ptr<i_dir::iterator> it(d->GetIterator());
  ASSERT_NE(it, nullptr);
  ASSERT_FALSE(it->HasError());
  EXPECT_EQ(U8(it->FileName()), "sub");
  EXPECT_EQ(it->FileType(), FT_DIRECTORY);
  Quarry::IoctlIsFile isFile;
  it->IOCTL(isFile.head);
  EXPECT_EQ(isFile.isFile, 0);
  // An entry of the listing names a subdirectory and a file from any directory of the storage.
  std::unique_ptr<rio_dir> sub(home->OpenDir(it.get()));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(U8(sub->FullPath()), "/d/sub/");

  it->Next();
  ASSERT_FALSE(it->HasError());
  EXPECT_EQ(U8(it->FileName()), "x");
  EXPECT_EQ(it->Size(), 3);
  it->IOCTL(isFile.head);
  EXPECT_EQ(isFile.isFile, 1);
  // The file opens through "/d/sub/" although it lies in "/d/": an entry stands for its full path
  // and is not joined to the directory that opens it.
  std::unique_ptr<ri_file> byEntry(sub->OpenI(it.get(), true));
  ASSERT_NE(byEntry, nullptr);
  EXPECT_EQ(ReadAll(*byEntry), "abc");
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  std::unique_ptr<ri_file> byId(home->OpenI(id.get(), true));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(ReadAll(*byId), "abc");

  it->Next();
  EXPECT_EQ(it->StoredError().Code(), FileErrors::kEof);
  // Past its end a listing names nothing.
  EXPECT_EQ(d->OpenI(it.get(), true), nullptr);
  EXPECT_EQ(d->GetError().Code(), FileErrors::kInvalidUsage);
  // The cast picks the overload that takes an identifier, as a bare null would fit several.
  EXPECT_EQ(d->OpenIO(static_cast<const file_identifier*>(nullptr), true), nullptr);
  EXPECT_EQ(d->GetError().Code(), FileErrors::kInvalidUsage);
}

TEST_F(StorageDir, DescribesOneNamedEntry) {
  account.PutFile("/d/x", "12345", 1700000000123456789LL);
  auto d = OpenAt(account, "/d/");
  std::unique_ptr<i_dir::iterator> one(d->GetIterator(U16("x").c_str()));
  ASSERT_NE(one, nullptr);
  EXPECT_FALSE(d->HasError());
  auto* single = dynamic_cast<Quarry::File::SingleFileIterator*>(one.get());
  ASSERT_NE(single, nullptr);
  // The entry's path is the directory's path joined with the name: "/d/" and "x" give "/d/x".
  EXPECT_EQ(U8(single->FullPath().c_str()), "/d/x");
  EXPECT_EQ(U8(one->FileName()), "x");
  EXPECT_EQ(one->Size(), 5);
  EXPECT_EQ(one->ModificationTime(), 1700000000123LL);
  Quarry::IoctlIsFile isFile;
  one->IOCTL(isFile.head);
  EXPECT_EQ(isFile.isFile, 1);
  // Opening for output keeps the content and writes at its end, so "12345" followed by "67"
  // becomes "1234567".
  std::unique_ptr<ro_file> out(d->OpenO(one.get(), true));
  ASSERT_NE(out, nullptr);
  out->Write("67", 2);
  out->Flush();
  EXPECT_FALSE(out->HasError());
  EXPECT_EQ(account.Content("/d/x"), "1234567");
  one->Next();
  EXPECT_EQ(one->StoredError().Code(), FileErrors::kEof);
}

// ---- error chains

struct ChainCase {
  const char* name;
  // Makes the failing call and takes the error it recorded.
  std::function<Common::Error(StorageAccount&, Dir&)> act;
  std::vector<unsigned> codes;  // the chain, first block first
  // When set, the text is looked for in the block just before the storage error, which also
  // carries the server's address.
  const char* detailText;       // of the endpoint's detail block; null without one
  const char* function;         // of the storage error
  const char* path;             // its subject
};

// A code that callers can act on comes first when the tables have one, as kNotFound for
// PYLON_ENOENT. Without one the chain starts at the endpoint's detail block. Removing and
// renaming, and the archive request, add no detail block, so their chains have two codes.
TEST_F(StorageDir, StorageErrorsKeepAFileLayerCodeFirstWithTheEndpointBehindIt) {
  account.PutFile("/locked", "x");
  const ChainCase cases[] = {
      {"listing a missing directory",
       [](StorageAccount& a, Dir&) {
         // The directory object can be made for a path that does not exist, and only the listing
         // finds out. The storage is asked for "/missing", without the closing slash.
         auto missing = OpenAt(a, "/missing/");
         EXPECT_EQ(missing->GetIterator(), nullptr);
         return missing->GetError();
       },
       {FileErrors::kNotFound, 0x030003E8, kDetailModule + PYLON_ENOENT},
       "Failed to read directory.",
       "quarry_dirlist_start",
       "/missing"},
      {"a listing failure the tables do not know",
       [](StorageAccount& a, Dir& home) {
         // PYLON_ETIMEDOUT has no file-layer code, so this chain has two blocks where the missing
         // directory above has three.
         a.storage.server->Script("list", Rule{std::chrono::milliseconds(0), PYLON_ETIMEDOUT, false, 1});
         EXPECT_EQ(home.GetIterator(), nullptr);
         return home.GetError();
       },
       {0x030003E8, kDetailModule + PYLON_ETIMEDOUT},
       "Failed to read directory.",
       "quarry_dirlist_start",
       "/"},
      {"opening a missing file",
       [](StorageAccount&, Dir& home) {
         EXPECT_EQ(home.OpenI(U16("nofile").c_str(), false), nullptr);
         return home.GetError();
       },
       {FileErrors::kNotFound, 0x030003EB, kDetailModule + PYLON_ENOENT},
       "Failed to open file.",
       "quarry_file_open",
       "/nofile"},
      {"a refused lock",
       [](StorageAccount& a, Dir& home) {
         // The holder keeps its lock until the lambda returns, which is what makes the second open
         // fail.
         std::unique_ptr<rio_file> holder(home.OpenIO(U16("locked").c_str(), false));
         EXPECT_NE(holder, nullptr);
         // Counted after the holder is open, so the one further close can only be that of the
         // refused file.
         const uint64_t closed = a.storage.server->Stats("close").count;
         EXPECT_EQ(home.OpenIO(U16("locked").c_str(), false), nullptr);
         Common::Error e = home.GetError();
         EXPECT_EQ(a.storage.server->Stats("close").count, closed + 1) << "the refused file is closed";
         return e;
       },
       {FileErrors::kLock, 0x03002714, kDetailModule + PYLON_ELOCKED},
       "File is locked.",
       "quarry_file_change_lock_level",
       "/locked"},
      {"describing a missing entry",
       [](StorageAccount&, Dir& home) {
         EXPECT_EQ(home.GetIterator(U16("nothing").c_str()), nullptr);
         return home.GetError();
       },
       {FileErrors::kNotFound, 0x030003ED, kDetailModule + PYLON_ENOENT},
       "Failed to get file information.",
       "quarry_file_get_info_path",
       "/nothing"},
      {"asking for the space",
       [](StorageAccount& a, Dir& home) {
         a.storage.server->Script("space", Rule{std::chrono::milliseconds(0), PYLON_EIO, false, 1});
         // Three sevens add up to 21, and a failed query must leave them as they were.
         int64_t total = 7, free = 7, available = 7;
         home.GetDriveSize(total, free, available);
         EXPECT_EQ(total + free + available, 21) << "outputs untouched";
         return home.GetError();
       },
       {0x030003E9, kDetailModule + PYLON_EIO},
       "Failed to retrieve the drive size.",
       "quarry_get_space_usage",
       ""},
      {"removing a missing file",
       [](StorageAccount& a, Dir&) {
         auto d = OpenAt(a, "/d/");
         d->Remove(U16("a").c_str());
         return d->GetError();
       },
       {FileErrors::kNotFound, kDetailModule + PYLON_ENOENT},
       nullptr,
       "quarry_file_delete",
       "/d/a"},
      {"renaming a missing file",
       [](StorageAccount& a, Dir&) {
         auto d = OpenAt(a, "/d/");
         // A rename has two paths, so the subject of its error names both, joined by an arrow.
         d->Rename(U16("a").c_str(), U16("b").c_str());
         return d->GetError();
       },
       {FileErrors::kNotFound, kDetailModule + PYLON_ENOENT},
       nullptr,
       "quarry_file_rename",
       "'/d/a' -> '/d/b'"},
      {"an archive directory on a path the storage refuses",
       [](StorageAccount& a, Dir&) {
         // The double slash makes the path one the storage does not accept. Archive codes are
         // negative, so the expected code is negated and cut to its low 16 bits before the module
         // base is added.
         auto bad = OpenAt(a, "/a//b/");
         Quarry::IoctlArchiveDir request;
         // An arbitrary marker that is only compared and never followed as a pointer.
         request.handle = reinterpret_cast<ar_io_dir*>(0x1234);
         bad->IOCTL(request.head);
         EXPECT_EQ(request.handle, reinterpret_cast<ar_io_dir*>(0x1234)) << "output untouched";
         return bad->GetError();
       },
       {FileErrors::kInvalidUsage, kDetailModule + (-AR_E_INVALID & 0xFFFF)},
       nullptr,
       "ar_io_open_quarry_dir_cl",
       "/a//b"},
  };
  // One directory serves the cases that work at the root, one after the other, so an error left by
  // one case must not show up in the chain of the next.
  auto home = OpenAt(account, "/");
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error e = c.act(account, *home);
    EXPECT_EQ(Codes(e), c.codes) << Common::ToStdString(e);
    if (c.detailText != nullptr) {
      // The detail block is the last but one: index 1 in a chain of three codes, index 0 in a
      // chain of two.
      const Common::Error detail = BlockOf(e, c.codes[c.codes.size() - 2]);
      EXPECT_STREQ(detail.GetAString("drnAddress"), account.storage.server->Address().c_str());
      EXPECT_EQ(U8(detail.Text().c_str()), c.detailText);
    }
    const Common::Error storage = BlockOf(e, c.codes.back());
    EXPECT_STREQ(storage.GetAString("function"), c.function);
    EXPECT_EQ(U8(storage.GetWString("path")), c.path);
  }
}

// ---- drive sizes

struct SpaceCase {
  // What the server reports, unsigned and in 64 bits; the three signed values below are what the
  // directory must make of it.
  uint64_t capacity, used;
  int64_t total, free, available;  // unused when unsupported
  bool unsupported;
};

TEST_F(StorageDir, DriveSizesCapBothValuesAndShowAnAccountOverItsCapacity) {
  constexpr int64_t kMax = INT64_MAX;
  constexpr uint64_t kTop = UINT64_MAX;
  // Both inputs are first capped at INT64_MAX. The total is the larger of the two, available is
  // capacity minus use and may be negative, and free is the same difference but not below 0. So
  // 1000 with 1500 used gives 1500, 0 and -500. The two highest values of used mean unknown, while
  // UINT64_MAX - 2 is still an amount.
  const SpaceCase cases[] = {
      {1000, 300, 1000, 700, 700, false},
      {1000, 1000, 1000, 0, 0, false},
      {1000, 1500, 1500, 0, -500, false},                   // over its capacity
      {kTop, 10, kMax, kMax - 10, kMax - 10, false},        // capacity capped
      {100, (1ull << 63) + 5, kMax, 0, 100 - kMax, false},  // used capped
      {kTop, kTop - 2, kMax, 0, 0, false},                  // both capped
      {1000, kTop - 1, 0, 0, 0, true},                      // the storage does not know
      {1000, kTop, 0, 0, 0, true},
  };
  auto home = OpenAt(account, "/");
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.used));
    account.storage.server->SetSpace(std::make_pair(c.capacity, c.used));
    // -7 is the result of no row, so finding it again after an unsupported answer shows that the
    // outputs were not written.
    int64_t total = -7, free = -7, available = -7;
    home->GetDriveSize(total, free, available);
    if (c.unsupported) {
      EXPECT_EQ(home->GetError().Code(), FileErrors::kUnsupported);
      EXPECT_EQ(total, -7);
      EXPECT_EQ(free, -7);
      EXPECT_EQ(available, -7);
      continue;
    }
    EXPECT_FALSE(home->HasError()) << Common::ToStdString(home->StoredError());
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(free, c.free);
    EXPECT_EQ(available, c.available);
  }
}

// ---- subdirectories and paths

TEST_F(StorageDir, SubdirectoriesJoinNamesWithoutAskingTheStorage) {
  struct JoinCase {
    const char* base;
    std::string name;
    const char* path;  // null: refused
  };
  // Names are resolved as text: "." and empty components vanish, ".." drops the component before
  // it but stops at the root, and a leading slash replaces the base. So "/x/y/" with "../z" gives
  // "/x/z/". Every accepted path ends in one slash.
  const JoinCase cases[] = {
      {"/", "..", "/"},
      {"/", ".", "/"},
      {"/", "a", "/a/"},
      {"/x/", "a/./b", "/x/a/b/"},
      {"/x/", "a//b/", "/x/a/b/"},
      {"/x/", "/y", "/y/"},
      {"/x/y/", "../z", "/x/z/"},
      {"/x/", std::string(300, 'n'), nullptr},  // a name longer than the storage takes
  };
  // None of these directories exist in the account. Joining must still succeed, and the count must
  // not move.
  const uint64_t before = Requests(account);
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.name.substr(0, 20));
    auto base = OpenAt(account, c.base);
    std::unique_ptr<rio_dir> dir(base->OpenDir(U16(c.name).c_str()));
    if (c.path == nullptr) {
      EXPECT_EQ(dir, nullptr);
      EXPECT_EQ(base->GetError().Code(), FileErrors::kOpen);
      continue;
    }
    ASSERT_NE(dir, nullptr);
    EXPECT_FALSE(base->HasError());
    EXPECT_EQ(U8(dir->FullPath()), c.path);
    EXPECT_NE(dynamic_cast<Dir*>(dir.get()), nullptr);
  }
  EXPECT_EQ(Requests(account), before);

  // The directory of a file: the pointer moves to the last component only when one was split off.
  auto x = OpenAt(account, "/x/");
  const Common::String plain = U16("name");
  // OpenDirOfFile takes this pointer by reference and may move it forward within the same string,
  // so the string has to outlive it.
  const unsigned short* at = plain.c_str();
  std::unique_ptr<rio_dir> same(x->OpenDirOfFile(at));
  ASSERT_NE(same, nullptr);
  // Even when the name has no directory part the caller gets a new object, which it owns, and not
  // the directory it asked.
  EXPECT_NE(same.get(), x.get());
  EXPECT_EQ(U8(same->FullPath()), "/x/");
  EXPECT_EQ(at, plain.c_str());
  const Common::String nested = U16("a/b/name");
  at = nested.c_str();
  std::unique_ptr<rio_dir> holder(x->OpenDirOfFile(at));
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(U8(holder->FullPath()), "/x/a/b/");
  EXPECT_EQ(U8(at), "name");
  const Common::String refused = U16(std::string(300, 'n') + "/name");
  // A directory part that is refused leaves the pointer at the start of the name, so the caller
  // still holds the whole of it.
  at = refused.c_str();
  EXPECT_EQ(x->OpenDirOfFile(at), nullptr);
  EXPECT_EQ(at, refused.c_str());
  EXPECT_EQ(x->GetError().Code(), FileErrors::kOpen);
  std::unique_ptr<rio_dir> again(x->OpenRIODir());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(U8(again->FullPath()), "/x/");
}

TEST_F(StorageDir, ComparesDirectoriesAndIdentifiersByTheirPaths) {
  struct DirCase {
    const char* mine;
    const char* other;
    int result;
  };
  // 0 means the same directory, 1 that the other lies below mine, and 2 anything else, including a
  // parent. "/ab/" is not below "/a/" although both begin with "/a": the closing slash is part of
  // the comparison.
  const DirCase dirs[] = {
      {"/a/", "/a/", 0}, {"/a/", "/a/b/", 1}, {"/a/", "/ab/", 2}, {"/a/", "/", 2},
      {"/", "/a/", 1},   {"/a/b/", "/a/", 2}, {"/a/", "/b/", 2},
  };
  for (const DirCase& c : dirs) {
    SCOPED_TRACE(std::string(c.mine) + " vs " + c.other);
    auto mine = OpenAt(account, c.mine);
    auto other = OpenAt(account, c.other);
    // An unknown request is a simple way to leave an error behind before the comparison.
    ioctl_argument unknown{IoctlCode("ABCD")};
    mine->IOCTL(unknown);
    ASSERT_TRUE(mine->HasError());
    EXPECT_EQ(mine->CompareDir(other.get()), c.result);
    EXPECT_FALSE(mine->HasError()) << "the last error is reset first";
  }

  struct IdCase {
    const char* a;
    const char* b;
    int result;
  };
  // Only the order counts, so a path sorts before the paths below it. Case is not folded: "/B"
  // comes before "/a" because 'B' is 0x42 and 'a' is 0x61.
  const IdCase ids[] = {
      {"/a", "/a/b", -1}, {"/a/b", "/a", 1}, {"/a/b", "/a/b", 0}, {"/a", "/b", -1}, {"/B", "/a", -1},
  };
  auto home = OpenAt(account, "/");
  for (const IdCase& c : ids) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Quarry::File::Identifier a(U16(c.a));
    Quarry::File::Identifier b(U16(c.b));
    EXPECT_EQ(home->CompareIDs(&a, &b), c.result);
  }
  // Units compare unsigned: one above the surrogates sorts after every ASCII letter.
  Common::String high = U16("/");
  // As a signed 16-bit number 0xFF00 would be -256 and sort before 'z', which would turn both
  // results below around.
  high.push_back(0xFF00);
  Quarry::File::Identifier wide(high);
  Quarry::File::Identifier ascii(U16("/z"));
  EXPECT_EQ(home->CompareIDs(&wide, &ascii), 1);
  EXPECT_EQ(home->CompareIDs(&ascii, &wide), -1);
}

TEST(StorageDirDeathTest, ANullSubdirectoryNameIsTheCallersBug) {
  // This style starts the test program anew for the dying statement instead of only forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StorageAccount account;
  auto home = OpenAt(account, "/");
  EXPECT_DEATH((void)home->OpenDir(static_cast<const unsigned short*>(nullptr)), "OpenDir without a name");
}

TEST_F(StorageDir, FixedAnswersAndUnsupportedChanges) {
  auto d = OpenAt(account, "/d/");
  EXPECT_EQ(d->DriveType(), kDriveTypeStorage);
  EXPECT_EQ(U8(d->FullPath()), "/d/");
  EXPECT_EQ(d->PathSeparator(), '/');
  EXPECT_TRUE(d->IsPathSeparator('/'));
  EXPECT_FALSE(d->IsPathSeparator('\\'));

  // The closures below keep a reference to this identifier, so it has to live until the loop has
  // called them.
  Quarry::File::Identifier id(U16("/d/x"));
  const std::vector<std::pair<const char*, std::function<void()>>> unsupported = {
      {"CreateDir", [&] { d->CreateDir(U16("n").c_str(), nullptr); }},
      {"RemoveDir", [&] { d->RemoveDir(U16("n").c_str()); }},
      {"GetIterator by identifier", [&] { EXPECT_EQ(d->GetIterator(&id), nullptr); }},
      {"GetSelfIterator", [&] { EXPECT_EQ(d->GetSelfIterator(), nullptr); }},
      {"OpenSpecialDir", [&] { EXPECT_EQ(d->OpenSpecialDir(FT_SPECIAL_HOME), nullptr); }},
      {"CreateSymLink", [&] { d->CreateSymLink(U16("l").c_str(), U16("x").c_str(), FT_REGULAR, nullptr); }},
  };
  for (const auto& [name, call] : unsupported) {
    SCOPED_TRACE(name);
    call();
    EXPECT_EQ(d->GetError().Code(), FileErrors::kUnsupported);
  }
  // The separator queries leave the last error alone.
  d->CreateDir(U16("n").c_str(), nullptr);
  (void)d->IsPathSeparator('/');
  (void)d->PathSeparator();
  EXPECT_EQ(d->StoredError().Code(), FileErrors::kUnsupported);
}

// ---- files

TEST_F(StorageDir, OpensFilesInTheirModesLockingThemUnlessShared) {
  account.PutFile("/f", "old content");
  // Two different values, so that files given the time-outs in the wrong order would be noticed.
  auto home = OpenAt(account, "/", {1234, 5678});
  // Asks the server anew at each use. The count only grows, so each check below states the locks
  // taken since the test began.
  auto locks = [&] { return account.storage.server->Stats("lock").count; };

  std::unique_ptr<ri_file> reader(home->OpenI(U16("f").c_str(), false));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(locks(), 0u) << "reading takes no lock";
  auto* readonly = dynamic_cast<Quarry::File::ReadonlyFile*>(reader.get());
  ASSERT_NE(readonly, nullptr);
  // The object opened for reading cannot be cast to the read/write interface, so a caller cannot
  // write through it.
  EXPECT_EQ(dynamic_cast<rio_file*>(reader.get()), nullptr);
  EXPECT_EQ(readonly->Timeouts().readWriteTimeoutMs, 1234u);
  EXPECT_EQ(readonly->Timeouts().openCloseTimeoutMs, 5678u);
  EXPECT_EQ(ReadAll(*reader), "old content");
  reader.reset();

  std::unique_ptr<rio_file> shared(home->OpenIO(U16("f").c_str(), true));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(locks(), 0u);
  EXPECT_EQ(ReadAll(*shared), "old content") << "opening for appending keeps the content";
  shared.reset();
  std::unique_ptr<rio_file> exclusive(home->OpenIO(U16("f").c_str(), false));
  ASSERT_NE(exclusive, nullptr);
  EXPECT_EQ(locks(), 1u);
  EXPECT_EQ(dynamic_cast<Quarry::File::ReadonlyFile*>(exclusive.get())->Timeouts().readWriteTimeoutMs, 1234u);
  // The exclusive file must be gone before Create asks for the same lock, or that would be refused
  // as long as this one is held.
  exclusive.reset();

  std::unique_ptr<rio_file> created(home->Create(U16("f").c_str(), false, nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(locks(), 2u);
  EXPECT_EQ(created->Size(), 0) << "creating truncates";
  created.reset();
  // The directory "/new" was not made beforehand; creating the file is enough. It is opened
  // shared, so the lock count stays at 2.
  std::unique_ptr<rio_file> fresh(home->Create(U16("new/g").c_str(), true, nullptr));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(locks(), 2u);
  EXPECT_EQ(account.Content("/new/g"), "");
  // CreateO and OpenDirO of the read/write directory reach the same operations.
  std::unique_ptr<o_file> viaCreateO(home->CreateO(U16("h").c_str(), true, nullptr));
  EXPECT_NE(viaCreateO, nullptr);

  EXPECT_EQ(home->OpenIO(U16("absent").c_str(), true), nullptr);
  EXPECT_EQ(home->GetError().Code(), FileErrors::kNotFound);
  // A null name is refused before the storage is asked.
  const uint64_t before = Requests(account);
  EXPECT_EQ(home->OpenI(static_cast<const unsigned short*>(nullptr), true), nullptr);
  EXPECT_EQ(home->GetError().Code(), FileErrors::kInvalidUsage);
  EXPECT_EQ(home->Create(nullptr, true, nullptr), nullptr);
  EXPECT_EQ(home->GetError().Code(), FileErrors::kInvalidUsage);
  EXPECT_EQ(Requests(account), before);
}

// Write, flush and read back through files the directory opens: the server's feature bit picks
// the buffered or the plain append file.
TEST(StorageDirFiles, WriteFlushReadRoundTripsWithEitherFeatureBit) {
  // A fresh account for each value, because the feature bits are part of the options the server is
  // started with.
  for (uint32_t bits : {0u, 1u}) {
    SCOPED_TRACE(bits);
    testpeers::storage::Options options;
    options.features = bits;
    StorageAccount account(options);
    auto home = OpenAt(account, "/");
    std::unique_ptr<rio_dir> d(home->OpenDir(U16("data").c_str()));
    std::unique_ptr<rio_file> file(d->Create(U16("round.bin").c_str(), false, nullptr));
    ASSERT_NE(file, nullptr) << Common::ToStdString(d->StoredError());
    // With bit 0 set the directory must hand out the buffered file, and without it a file of
    // another type. The content checks that follow are the same for both.
    EXPECT_EQ(dynamic_cast<Quarry::File::BufferedAppendFile*>(file.get()) != nullptr, bits == 1);
    const std::string data = QuarryTesting::StreamText(0, 5 * MiB + 123);
    // 5 MiB + 123 bytes is no multiple of the step: 51 writes of 102400 bytes are followed by one
    // of 20603, which the minimum cuts to size.
    for (size_t at = 0; at < data.size(); at += 100 * KiB)
      file->Write(data.data() + at, std::min(100 * KiB, data.size() - at));
    file->Flush();
    ASSERT_FALSE(file->HasError()) << Common::ToStdString(file->StoredError());
    EXPECT_EQ(ReadAll(*file), data);
    // The file was created without sharing, so it is closed here to give up its lock before the
    // exclusive open further down.
    file.reset();
    EXPECT_EQ(account.Content("/data/round.bin"), data);

    // Appending to the existing file through the directory, then reading all of it.
    std::unique_ptr<rio_file> more(d->OpenIO(U16("round.bin").c_str(), false));
    ASSERT_NE(more, nullptr);
    more->Write("tail", 4);
    more->Flush();
    ASSERT_FALSE(more->HasError()) << Common::ToStdString(more->StoredError());
    more.reset();
    std::unique_ptr<ri_file> reader(d->OpenI(U16("round.bin").c_str(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ReadAll(*reader), data + "tail");
  }
}

TEST_F(StorageDir, RemovesAndRenamesFilesAndReplacesItsLastError) {
  account.PutFile("/d/a", "content");
  auto d = OpenAt(account, "/d/");
  // The new name is resolved against the directory like any other, so "../e/b" from "/d/" becomes
  // "/e/b", and the file moves to a directory not made beforehand.
  d->Rename(U16("a").c_str(), U16("../e/b").c_str());
  EXPECT_FALSE(d->HasError()) << Common::ToStdString(d->StoredError());
  EXPECT_EQ(account.Content("/e/b"), "content");
  EXPECT_FALSE(std::filesystem::exists(account.Local("/d/a")));

  // The rename took the file away, so the same name is now missing.
  d->Remove(U16("a").c_str());
  EXPECT_EQ(d->StoredError().Code(), FileErrors::kNotFound);
  // The next operation starts afresh and replaces the error with its own outcome.
  d->Remove(U16("/e/b").c_str());
  EXPECT_FALSE(d->HasError()) << Common::ToStdString(d->StoredError());
  EXPECT_FALSE(std::filesystem::exists(account.Local("/e/b")));

  // Without a name the path would be the directory's own: refused before the storage is asked.
  const uint64_t before = Requests(account);
  d->Remove(nullptr);
  EXPECT_EQ(d->GetError().Code(), FileErrors::kInvalidUsage);
  d->Rename(U16("a").c_str(), nullptr);
  EXPECT_EQ(d->GetError().Code(), FileErrors::kInvalidUsage);
  d->Rename(nullptr, U16("a").c_str());
  EXPECT_EQ(d->GetError().Code(), FileErrors::kInvalidUsage);
  EXPECT_EQ(Requests(account), before);
}

// ---- control requests

TEST_F(StorageDir, ControlRequestsClearTheErrorAndOpenArchiveDirectories) {
  auto d = OpenAt(account, "/arch/", {5000, 300});
  d->CreateDir(U16("x").c_str(), nullptr);
  ASSERT_TRUE(d->HasError());
  Quarry::IoctlClearError clear;
  d->IOCTL(clear.head);
  EXPECT_FALSE(d->HasError());

  // A directory knows none of these: an unknown code, one with bit 40 set, which a comparison in
  // 32 bits would overlook, and "ISFI", which only the iterators answer.
  for (uint64_t code :
       {uint64_t{IoctlCode("ABCD")}, uint64_t{IoctlCode("EDFL")} | (uint64_t{1} << 40), uint64_t{IoctlCode("ISFI")}}) {
    ioctl_argument other{code};
    d->IOCTL(other);
    EXPECT_EQ(d->GetError().Code(), FileErrors::kUnsupported) << std::hex << code;
  }

  Quarry::IoctlArchiveDir request;
  d->IOCTL(request.head);
  ASSERT_FALSE(d->HasError()) << Common::ToStdString(d->StoredError());
  ASSERT_NE(request.handle, nullptr);
  // The handle is the caller's: it outlives the directory and carries its time-outs.
  d.reset();
  pylon_process* proc = account.storage.proc;
  remote_archive* archive = remote_archive_alloc(proc);
  ar_error error{};
  // The archive name is relative to the directory behind the handle, so the file appears as
  // "/arch/a.hbkx".
  ASSERT_EQ(remote_archive_open(archive, request.handle, "a.hbkx", AR_IO_MODE_WRITE_CREATE, &error), 0);
  ASSERT_EQ(remote_archive_close(archive, &error), 0);
  remote_archive_free(archive);
  EXPECT_TRUE(std::filesystem::exists(account.Local("/arch/a.hbkx")));

  // Opening within the open/close time-out (300 ms), not the read/write one (5 s); the bound
  // leaves room for a thread stalled by a loaded machine.
  account.storage.server->Script("open", Rule{std::chrono::milliseconds(10000), 0, false, 1});
  archive = remote_archive_alloc(proc);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(remote_archive_open(archive, request.handle, "a.hbkx", AR_IO_MODE_READ, nullptr), AR_E_NET_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  remote_archive_free(archive);
  // Gives the handle back after its last use, from within a coroutine like the other calls on the
  // storage.
  InCoroutine(proc, [&] { remote_dir_put(request.handle); });
}

// ---- time-outs and lifetimes

TEST_F(StorageDir, EveryStorageCallIsBoundedByTheOpenCloseTimeOut) {
  account.PutFile("/f", "x");
  // The first member is both the trace text and the operation the server is told to delay, so it
  // has to be the server's own name for the request that the call makes.
  const std::vector<std::pair<const char*, std::function<void(Dir&)>>> calls = {
      {"list", [](Dir& d) { EXPECT_EQ(d.GetIterator(), nullptr); }},
      {"stat", [](Dir& d) { EXPECT_EQ(d.GetIterator(U16("f").c_str()), nullptr); }},
      {"open", [](Dir& d) { EXPECT_EQ(d.OpenI(U16("f").c_str(), true), nullptr); }},
      {"lock",
       [&](Dir& d) {
         // Here the open itself succeeds and only the lock hangs. The file is then open without an
         // owner, so the directory must close it before it answers null.
         const uint64_t closed = account.storage.server->Stats("close").count;
         EXPECT_EQ(d.OpenIO(U16("f").c_str(), false), nullptr);
         EXPECT_EQ(account.storage.server->Stats("close").count, closed + 1) << "closed after the time-out";
       }},
      {"delete", [](Dir& d) { d.Remove(U16("f").c_str()); }},
      {"rename", [](Dir& d) { d.Rename(U16("f").c_str(), U16("g").c_str()); }},
      {"space",
       [](Dir& d) {
         int64_t total = 0, free = 0, available = 0;
         d.GetDriveSize(total, free, available);
       }},
  };
  // The read/write time-out is a full minute. A call bounded by that one would sit out the
  // server's 10 s delay and miss the 4 s limit.
  auto home = OpenAt(account, "/", {60000, 200});
  for (const auto& [op, call] : calls) {
    SCOPED_TRACE(op);
    account.storage.server->Script(op, Rule{std::chrono::milliseconds(10000), 0, false, 1});
    const auto start = std::chrono::steady_clock::now();
    call(*home);
    // The 200 ms time-out, with room for a thread stalled by a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    const Common::Error e = home->GetError();
    // Searched for anywhere in the chain, because its depth differs: a listing puts a detail block
    // in front of the storage error and a removal does not.
    EXPECT_TRUE(FileErrors::ChainHolds(e, kDetailModule + PYLON_ETIMEDOUT)) << Common::ToStdString(e);
  }
  // The delayed delete and rename were given up on, and the file is still there under its old
  // name.
  EXPECT_EQ(account.Content("/f"), "x");
}

// The process's cancel, requested from another thread while the storage holds the listing,
// ends the call at once as cancelled, well before its time-out; once it is cleared the next
// listing goes through.
TEST_F(StorageDir, TheProcessCancelEndsACallInFlight) {
  account.PutFile("/f", "x");
  auto home = OpenAt(account, "/", {60000, 60000});
  account.storage.server->Script("list", Rule{std::chrono::seconds(30), 0, false, 1});
  // The cancel belongs to the whole process, so a request left over from elsewhere would end the
  // call before the storage is asked.
  Common::Cancel::Clear();
  std::thread requester([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Common::Cancel::Request();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(home->GetIterator(), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the cancel is cleared, otherwise a late request could still arrive and end the
  // next listing.
  requester.join();
  Common::Cancel::Clear();
  // The request comes after 300 ms. A call that ended much sooner was not ended by it, and one
  // that took 3 s or more was not ended at once; the server alone would hold it for 30 s.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  const Common::Error e = home->GetError();
  EXPECT_TRUE(FileErrors::ChainHolds(e, kDetailModule + PYLON_ECANCELED)) << Common::ToStdString(e);

  std::unique_ptr<i_dir::iterator> listing(home->GetIterator());
  ASSERT_NE(listing, nullptr) << Common::ToStdString(home->GetError());
}

TEST_F(StorageDir, FilesAndIteratorsOutliveTheirDirectory) {
  account.PutFile("/d/a", "1");
  account.PutFile("/d/b", "22");
  auto d = OpenAt(account, "/d/");
  std::unique_ptr<i_dir::iterator> it(d->GetIterator());
  std::unique_ptr<ri_file> file(d->OpenI(U16("b").c_str(), true));
  // ".." from "/d/" is the root, which is why its listing further down starts with "d".
  std::unique_ptr<rio_dir> sub(d->OpenDir(U16("..").c_str()));
  ASSERT_NE(it, nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(sub, nullptr);
  // From here on the iterator, the file and the subdirectory have to work without the object that
  // made them. The iterator stands on "a", so one step leads to "b".
  d.reset();
  it->Next();
  EXPECT_EQ(U8(it->FileName()), "b");
  EXPECT_EQ(ReadAll(*file), "22");
  std::unique_ptr<i_dir::iterator> top(sub->GetIterator());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(U8(top->FileName()), "d");
}

}  // namespace

/*
 * Walks directory listings and single entries of a test storage account through the quarry
 * iterators and checks what their accessors answer. List starts a cursor with quarry_dirlist_start
 * inside a coroutine and passes it to an Iterator already standing on its first entry, so the
 * tests read before they step. Next then moves on until it records an error, which is kEof at the
 * end of the listing. EmptyIterator and SingleFileIterator need no server here: the first starts
 * at kEof, the second describes the attributes it was built from until its first step.
 */
#include "core/network/quarry/dir_iterators.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/file/file_errors.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/testing/quarry_test_support.h"

namespace {

using QuarryTesting::U16;
using QuarryTesting::U8;
using testpeers::storage::InCoroutine;

struct IteratorFixture : ::testing::Test {
  QuarryTesting::StorageAccount account;

  // A listing of the path as the directory starts it: null for an empty directory.
  std::unique_ptr<Quarry::File::Iterator> List(const std::string& path, const std::string& dirPath) {
    quarry_dirlist_iter* cursor = nullptr;
    // The client call runs as a coroutine of the storage's process. A result of 1 means the cursor
    // stands on an entry, 0 that there is none, and a negative one that the start failed.
    int rc = InCoroutine(account.storage.proc,
                         [&] { return quarry_dirlist_start(account.client, path.c_str(), 1, &cursor); });
    EXPECT_GE(rc, 0);
    // No iterator takes the cursor on this path, so it is released here, again inside a coroutine.
    if (rc <= 0) {
      InCoroutine(account.storage.proc, [&] { quarry_dirlist_release(cursor); });
      return nullptr;
    }
    // The directory path is given with its closing slash because entry names are appended to it:
    // "/d/" and "b.bin" give "/d/b.bin". The last argument bounds a step in milliseconds.
    return std::make_unique<Quarry::File::Iterator>(account.client, cursor, U16(dirPath), 5000);
  }
};

TEST_F(IteratorFixture, WalksEntriesWithTheirAttributesToTheEnd) {
  // The time is in nanoseconds, while ModificationTime answers in milliseconds: the last six
  // digits are cut off, leaving 1700000000123.
  account.PutFile("/d/b.bin", "12345", 1700000000123456789LL);
  account.MakeDir("/d/a");
  auto it = List("/d", "/d/");
  ASSERT_NE(it, nullptr);
  ASSERT_FALSE(it->HasError());

  // The listing comes in name order from the server: "a" then "b.bin".
  EXPECT_EQ(U8(it->FileName()), "a");
  EXPECT_EQ(it->FileType(), FT_DIRECTORY);
  Quarry::IoctlIsFile isFile;
  it->IOCTL(isFile.head);
  EXPECT_EQ(isFile.isFile, 0);

  it->Next();
  ASSERT_FALSE(it->HasError());
  EXPECT_EQ(U8(it->FileName()), "b.bin");
  EXPECT_EQ(it->FileType(), FT_REGULAR);
  EXPECT_EQ(it->Size(), 5);
  EXPECT_GE(it->SizeOnDisk(), 0);
  EXPECT_EQ(it->ModificationTime(), 1700000000123LL);
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(U8(static_cast<Quarry::File::Identifier*>(id.get())->Path().c_str()), "/d/b.bin");
  // The caller owns both the identifier and its clone, so each is held by its own pointer.
  std::unique_ptr<file_identifier> copy(id->Clone());
  EXPECT_EQ(static_cast<Quarry::File::Identifier*>(copy.get())->Path(),
            static_cast<Quarry::File::Identifier*>(id.get())->Path());

  it->Next();
  EXPECT_EQ(it->StoredError().Code(), FileErrors::kEof);
  // At the end the accessors answer nothing and keep the error; further steps do nothing.
  EXPECT_EQ(it->FileName(), nullptr);
  EXPECT_EQ(it->Size(), 0);
  EXPECT_EQ(it->GetIdentifier(), nullptr);
  it->Next();
  EXPECT_EQ(it->StoredError().Code(), FileErrors::kEof);
  // "ISFI" still answers from the last entry and clears the error.
  isFile.isFile = 7;
  it->IOCTL(isFile.head);
  EXPECT_EQ(isFile.isFile, 1);
  EXPECT_FALSE(it->HasError());
  EXPECT_EQ(U8(it->FileName()), "b.bin");

  ioctl_argument other{IoctlCode("ABCD")};
  it->IOCTL(other);
  EXPECT_EQ(it->StoredError().Code(), FileErrors::kUnsupported);
  ioctl_argument high{IoctlCode("ISFI") | (1ull << 40)};  // the code is compared in 64 bits
  it->IOCTL(high);
  EXPECT_EQ(it->StoredError().Code(), FileErrors::kUnsupported);
}

TEST_F(IteratorFixture, AFailedStepIsRecordedWithTheDirectoryPath) {
  // The server sends 256 entries a page, so the step past them asks it again.
  for (int i = 0; i < 257; ++i) account.PutFile("/many/f" + std::to_string(1000 + i), "x");
  auto it = List("/many", "/many/");
  ASSERT_NE(it, nullptr);
  // The start already stands on entry 0, so 255 steps reach entry 255, the last one of the first
  // page.
  for (int i = 0; i < 255; ++i) it->Next();
  ASSERT_FALSE(it->HasError());
  // Scripted only now, so that the failure meets the request for the second page and not the one
  // that started the listing.
  account.storage.server->Script("list", {std::chrono::milliseconds(0), PYLON_ENET, false, 1});
  it->Next();
  Common::Error e = it->GetError();
  EXPECT_EQ(e.Code(), FileErrors::kNetwork);
  EXPECT_STREQ(e.Cause().GetAString("function"), "quarry_dirlist_next");
  EXPECT_EQ(U8(e.Cause().GetWString("path")), "/many/");
}

TEST_F(IteratorFixture, StepsAreBoundedByTheTimeOut) {
  for (int i = 0; i < 257; ++i) account.PutFile("/slow/f" + std::to_string(1000 + i), "x");
  quarry_dirlist_iter* cursor = nullptr;
  ASSERT_EQ(
      InCoroutine(account.storage.proc, [&] { return quarry_dirlist_start(account.client, "/slow", 1, &cursor); }), 1);
  // Built directly rather than through List, whose 5000 ms would be longer than the limit checked
  // below.
  Quarry::File::Iterator it(account.client, cursor, U16("/slow/"), 200);
  for (int i = 0; i < 255; ++i) it.Next();
  account.storage.server->Script("list", {std::chrono::milliseconds(10000), 0, false, 1});
  const auto start = std::chrono::steady_clock::now();
  it.Next();
  // An error number without a file-layer code is kept as the module base plus that number.
  EXPECT_EQ(it.StoredError().Code(), 0x29B0000u + PYLON_ETIMEDOUT);  // no table row for it
  // The 200 ms time-out, with room for a thread stalled by a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST(EmptyIterator, IsAtItsEndFromTheStart) {
  Quarry::File::EmptyIterator it;
  EXPECT_EQ(it.StoredError().Code(), FileErrors::kEof);
  it.Next();
  EXPECT_EQ(it.StoredError().Code(), FileErrors::kEof);
  EXPECT_EQ(it.ModificationTime(), 0);
}

TEST(SingleFileIterator, DescribesOneEntryUntilItsFirstStep) {
  quarry_attr attributes{};
  attributes.kind = 7;  // anything but 1 is a file
  attributes.flags = 1;
  attributes.size = 42;
  attributes.size_on_disk = 4096;
  attributes.mtime_ns = 1700000000123456789ull;
  // The name is the last component of the path, so "/a/b" gives "b".
  Quarry::File::SingleFileIterator it(attributes, U16("/a/b"));
  EXPECT_EQ(U8(it.FileName()), "b");
  EXPECT_EQ(it.FileType(), FT_REGULAR);
  EXPECT_EQ(it.Size(), 42);
  EXPECT_EQ(it.SizeOnDisk(), 4096);
  EXPECT_EQ(it.ModificationTime(), 1700000000123LL);
  std::unique_ptr<file_identifier> id(it.GetIdentifier());
  EXPECT_EQ(U8(static_cast<Quarry::File::Identifier*>(id.get())->Path().c_str()), "/a/b");
  it.Next();
  EXPECT_EQ(it.StoredError().Code(), FileErrors::kEof);
  EXPECT_EQ(it.FileName(), nullptr);
  Quarry::IoctlIsFile isFile;
  // The request answers from the stored attributes even after the end, and clears the kEof left by
  // the step.
  it.IOCTL(isFile.head);
  EXPECT_EQ(isFile.isFile, 1);
  EXPECT_FALSE(it.HasError());

  attributes.kind = 1;
  Quarry::File::SingleFileIterator dir(attributes, U16("/top"));
  EXPECT_EQ(dir.FileType(), FT_DIRECTORY);
}

}  // namespace

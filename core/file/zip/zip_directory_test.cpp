// The write-only ZIP directory end to end, read back by unzip, zipinfo and Python's zipfile
// (the suite runs with TZ=UTC).
#include "core/file/zip/zip_directory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "core/file/file_utils.h"
#include "core/file/memory_file.h"
#include "core/file/testing/test_support.h"
#include "core/file/unix/posix_dir.h"
#include "core/file/zip/zip_test_support.h"

namespace {

using ZipTest::Inflate;

using FileZ::CreateZipDirectory;
using FileZ::ZippedODirectory;
using ZipTest::CaptureOutput;
using ZipTest::U16;
using ZipTest::U32;

// The three times differ by one second each, creation before and access after modification, so a
// byte comparison shows when two of them are swapped in the central header. Attributes 0x20 differ
// from the 0x10 that folders get.
ZippedODirectory::MetaData Meta(const char16_t* name, int64_t mtime = 1700000000000LL) {
  ZippedODirectory::MetaData meta;
  meta.name = FileTest::W(name);
  meta.modification_time = mtime;
  meta.creation_time = mtime - 1000;
  meta.access_time = mtime + 1000;
  meta.attributes = 0x20;
  return meta;
}

// Adds a whole file and closes it before returning, which frees the archive's single open-file
// slot for the next call. A failed ASSERT leaves this helper but not the test that called it, so
// callers still check the root's error after its Flush.
void AddFile(ZippedODirectory& dir, const char16_t* name, const std::string& data) {
  std::unique_ptr<o_file> file(dir.Create(Meta(name)));
  ASSERT_NE(file, nullptr);
  file->Write(data.data(), data.size());
  ASSERT_FALSE(file->HasError());
  file->Flush();
  ASSERT_FALSE(file->HasError());
}

TEST(ZipDirectory, OneStoredEntryGoldenBytes) {
  // The output is declared before the root and so destroyed after it, as the archive borrows it.
  // Level 0 makes the entry stored, which lets "hello" stand readable between its header and
  // descriptor.
  CaptureOutput out;
  std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 0, "NUV Report", nullptr));
  ASSERT_NE(root, nullptr);
  AddFile(*root, u"/a.txt", "hello");
  root->Flush();
  ASSERT_FALSE(root->HasError());
  // Local header, "hello", descriptor, central header with the time and Unicode-path blocks,
  // end record with the comment. 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(ZipTest::Hex(out.bytes),
            "504b03040a0008000000aab16e5700000000000000000000000005000000612e747874"
            "68656c6c6f"
            "504b070886a610360500000005000000"
            "504b01020a000a0008000000aab16e5786a61036050000000500000005003200000000000000"
            "2000000000000000612e747874"
            "0a00200000000000010018000000"
            "6dc64717da01809605c74717da018069d4c54717da01"
            "75700a0001baf7ebc1612e747874"
            "504b0506000000000100010065000000380000000a004e5556205265706f7274");
}

TEST(ZipDirectory, DeflatedEntryAndFolders) {
  CaptureOutput out;
  std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 7, "c", nullptr));
  ASSERT_NE(root, nullptr);
  // The folder object stays alive past the root's Flush. That is allowed: folders do not count as
  // open entries, because CreateDir writes the header and the empty descriptor at once.
  std::unique_ptr<ZippedODirectory> logs(root->CreateDir(Meta(u"/logs")));
  ASSERT_NE(logs, nullptr);
  const std::string text(10000, 'x');
  AddFile(*logs, u"/a.log", text);
  root->Flush();
  ASSERT_FALSE(root->HasError());
  const std::string& b = out.bytes;
  // The folder: name with its separator, stored, no data, a 16-byte descriptor.
  EXPECT_EQ(U16(b, 8), 0u);
  // The name follows the 30 fixed header bytes. The descriptor then starts at 30 + 5 = 35, with no
  // data between.
  EXPECT_EQ(b.substr(30, 5), "logs/");
  EXPECT_EQ(U32(b, 35), 0x08074B50u);
  EXPECT_EQ(U32(b, 39), 0u);
  // The file: deflated with its descriptor after the data.
  const size_t file = 35 + 16;
  // Offset 8 of a local header holds the method, and 8 there means deflate. The name below it
  // shows that the folder's "logs/" was put in front and the leading slash of "/a.log" dropped.
  EXPECT_EQ(U16(b, file + 8), 8u);
  EXPECT_EQ(b.substr(file + 30, 10), "logs/a.log");
  // Data begins after 30 header bytes and the ten-byte name "logs/a.log".
  const size_t data = file + 40;
  // The local header carries zero sizes, so the end of the data is found by searching for the
  // descriptor's signature. The distance to it must then equal the compressed size the descriptor
  // states.
  const size_t descriptor = b.find("PK\x07\x08", data);
  ASSERT_NE(descriptor, std::string::npos);
  EXPECT_EQ(Inflate(b.substr(data, descriptor - data), text.size()), text);
  EXPECT_EQ(U32(b, descriptor + 4), crc32(0, reinterpret_cast<const Bytef*>(text.data()), 10000));
  EXPECT_EQ(U32(b, descriptor + 8), descriptor - data);
  EXPECT_EQ(U32(b, descriptor + 12), 10000u);
  // Central headers: the folder stored with attributes 0x10, the file deflated.
  const size_t central = descriptor + 16;
  // Central headers have two version fields where local ones have one, so the method sits at
  // offset 10 instead of 8.
  EXPECT_EQ(U16(b, central + 10), 0u);
  EXPECT_EQ(U32(b, central + 38), 0x10u);
  // Skips the folder's central header: 46 fixed bytes, the name "logs/" of 5, then extra blocks of
  // 45 plus the same 5 bytes in UTF-8, 101 in all.
  const size_t second = central + 46 + 5 + 45 + 5;
  EXPECT_EQ(U16(b, second + 10), 8u);
  EXPECT_EQ(U32(b, second + 38), 0x20u);
  // The stored offset must point at the file's local header, at 51, right after the folder's
  // header and descriptor.
  EXPECT_EQ(U32(b, second + 42), file);
}

TEST(ZipDirectory, EntryWithoutWritesHoldsAnEmptyDeflateStream) {
  CaptureOutput out;
  std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 7, "", nullptr));
  std::unique_ptr<o_file> file(root->Create(Meta(u"empty")));
  // Flush without a Write still finishes the deflate stream, which gives the entry two data bytes
  // and not zero. A reader told that the method is deflate needs that stream even for an empty
  // file.
  file->Flush();
  file.reset();
  root->Flush();
  const std::string& b = out.bytes;
  const size_t descriptor = b.find("PK\x07\x08");
  ASSERT_EQ(descriptor, 35u + 2u) << "the finish block of an empty raw deflate stream";
  EXPECT_EQ(U32(b, descriptor + 4), 0u);
  // Compressed size 2 beside uncompressed size 0, with CRC 0 as the checksum of no bytes.
  EXPECT_EQ(U32(b, descriptor + 8), 2u);
  EXPECT_EQ(U32(b, descriptor + 12), 0u);
}

TEST(ZipDirectory, OneOpenFileAtATime) {
  CaptureOutput out;
  std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 7, "", nullptr));
  std::unique_ptr<o_file> first(root->Create(Meta(u"one")));
  ASSERT_NE(first, nullptr);
  first->Write("abc", 3);
  // The second Create answers null without setting an error, unlike CreateDir below, so callers
  // have to test the pointer.
  EXPECT_EQ(root->Create(Meta(u"two")), nullptr);
  EXPECT_FALSE(root->HasError());
  // A folder now would put its records inside the file's data.
  EXPECT_EQ(root->CreateDir(Meta(u"folder")), nullptr);
  EXPECT_EQ(root->GetError().Code(), 0x4001Fu);
  // The refused calls wrote nothing, so the open file continues where it stopped and its data
  // reads back as one piece.
  first->Write("def", 3);
  // The file has to end before the root's Flush, which would otherwise refuse. A successful Flush
  // also replaces the error that CreateDir left in the root.
  first->Flush();
  first.reset();
  root->Flush();
  ASSERT_FALSE(root->HasError());
  FileTest::TempFolder dir;
  ZipTest::Save(dir / "a.zip", out.bytes);
  std::string listing;
  ASSERT_EQ(ZipTest::Run("unzip -Z1 '" + dir / "a.zip" + "'", &listing), 0) << listing;
  EXPECT_EQ(listing, "one\n");
  ASSERT_EQ(ZipTest::Run(ZipTest::kUnzip + " -p '" + dir / "a.zip" + "' one", &listing), 0);
  EXPECT_EQ(listing, "abcdef");
}

TEST(ZipDirectory, CompletedArchiveTakesNothingMore) {
  CaptureOutput out;
  std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 7, "", nullptr));
  AddFile(*root, u"a", "data");
  root->Flush();
  ASSERT_FALSE(root->HasError());
  // A copy taken after completion; the calls below must leave the output byte for byte the same.
  const std::string complete = out.bytes;
  EXPECT_EQ(root->Create(Meta(u"late")), nullptr);
  EXPECT_EQ(root->GetError().Code(), 0x4001Fu);
  EXPECT_EQ(root->CreateDir(Meta(u"late")), nullptr);
  // The second Flush returns at the completed check, before it reaches the formatter or the
  // already closed compressor.
  root->Flush();
  EXPECT_EQ(out.bytes, complete) << "no second central directory";
}

// The root's Flush ends the compressor's workers; an entry still open then could only be ended
// by waiting for them. The Flush refuses, the file's deletion returns at once, and the archive
// is completed by a second Flush with the entry in it.
TEST(ZipDirectory, RootFlushRefusesAnOpenEntryAndLaterDeletionReturnsAtOnce) {
  // Covers both ways to end an entry: by its destructor, when the flag is false, and by an
  // explicit Flush before deletion.
  for (bool flush_file : {false, true}) {
    SCOPED_TRACE(flush_file);
    CaptureOutput out;
    std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 7, "", nullptr));
    std::unique_ptr<o_file> file(root->Create(Meta(u"open.txt")));
    ASSERT_NE(file, nullptr);
    file->Write("kept", 4);
    // The clock starts before the refused Flush, so a wait in that call, in the file's ending or
    // in the second Flush would count.
    const auto start = std::chrono::steady_clock::now();
    root->Flush();
    EXPECT_EQ(root->GetError().Code(), 0x4001Fu);
    if (flush_file) {
      file->Flush();
      EXPECT_FALSE(file->HasError());
    }
    file.reset();
    // This Flush can succeed because the refused one returned before marking the archive completed
    // or closing the compressor.
    root->Flush();
    // No wait for the ended workers; room for a thread stalled by a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(root->HasError());
    FileTest::TempFolder dir;
    ZipTest::Save(dir / "a.zip", out.bytes);
    std::string text;
    ASSERT_EQ(ZipTest::Run(ZipTest::kUnzip + " -p '" + dir / "a.zip" + "' open.txt", &text), 0);
    EXPECT_EQ(text, "kept");
  }
}

TEST(ZipDirectory, UnknownCodePageIsReported) {
  CaptureOutput out;
  Common::Error error;
  // The converter's constructor throws for an unknown name, and CreateZipDirectory turns that into
  // a null root and the error argument. The code is the one for "not found".
  EXPECT_EQ(CreateZipDirectory(&out, 7, "", "no-such-code-page-xyz", error), nullptr);
  EXPECT_EQ(error.Code(), 0x40011u);
}

TEST(ZipDirectory, CompressedSizesAccountForEveryDataByte) {
  CaptureOutput out;
  std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 3, "", nullptr));
  // Three entries of different kinds: highly repetitive, short and empty. A size that included an
  // earlier entry's bytes would show up from the second one on.
  AddFile(*root, u"a", std::string(5000, 'a'));
  AddFile(*root, u"b", "some text");
  std::unique_ptr<o_file> empty(root->Create(Meta(u"c")));
  empty->Flush();
  empty.reset();
  root->Flush();
  ASSERT_FALSE(root->HasError());
  // Each entry's header, data of its compressed size and descriptor, back to back, end exactly
  // where the central directory begins.
  const std::string& b = out.bytes;
  // The end record is 22 bytes and the archive's comment is empty, so it starts exactly that far
  // from the end. A comment would move it.
  const size_t end = b.size() - 22;
  const size_t central = U32(b, end + 16);
  size_t expected_local = 0;
  // Steps from one central header to the next by the 46 fixed bytes plus the name and extra
  // lengths it states.
  for (size_t h = central; h < end; h += 46 + U16(b, h + 28) + U16(b, h + 30)) {
    EXPECT_EQ(U32(b, h + 42), expected_local);
    // The next local header lies 30 bytes, the name, the compressed data and a 16-byte descriptor
    // further on. This works while no entry needs ZIP64, since local headers then have no extra
    // block and descriptors keep their short form.
    expected_local += 30 + U16(b, h + 28) + U32(b, h + 20) + 16;
  }
  EXPECT_EQ(expected_local, central);
  FileTest::TempFolder dir;
  ZipTest::Save(dir / "a.zip", b);
  std::string output;
  EXPECT_EQ(ZipTest::Run(ZipTest::kPythonRead + " '" + dir / "a.zip" + "' b", &output), 0) << output;
  EXPECT_EQ(output, "some text");
}

TEST(ZipDirectory, OutputFailureReachesTheArchiveAndStopsWriting) {
  struct Case {
    const char* name;
    // A positive value is used as the output's limit directly. The negative ones are markers, as
    // those limits are worked out later: -2 after the header is written, -3 once the file is
    // complete.
    int64_t fail_after;
  } cases[] = {{"in the data", 2000}, {"in the descriptor", -2}, {"in the central directory", -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureOutput out;
    std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(&out, 1, "", nullptr));
    const std::string data(100000, 'q');  // level 1: stored deflate blocks, barely smaller
    std::unique_ptr<o_file> file(root->Create(Meta(u"f")));
    // Counts the 30-byte header, the one-letter name and the 100000 data bytes, then adds 20 so
    // that the limit falls past the raw data.
    if (c.fail_after == -2) out.fail_after = 31 + 100000 + 20;
    if (c.fail_after > 0) out.fail_after = c.fail_after;
    // Once a Write has reported the failure, later ones return at the file's own error check and
    // pass nothing to the compressor.
    for (int i = 0; i < 10; ++i) file->Write(data.data(), 10000);
    file->Flush();
    // Taken before the file is deleted, as its error cannot be asked for afterwards.
    Common::Error file_error = file->GetError();
    if (c.fail_after == -3) {
      EXPECT_TRUE(file_error.IsSuccess());
      // With the file finished, the output ends where the central directory will start. Ten more
      // bytes are too few for its first header, so the failure falls there.
      out.fail_after = static_cast<int64_t>(out.bytes.size()) + 10;
    } else {
      EXPECT_EQ(file_error.Code(), 0x40004u);
    }
    file.reset();
    const size_t before = out.bytes.size();
    // After an earlier failure this skips the central directory and end record, reports the stored
    // error and still closes the compressor. In the third case the failure happens inside this
    // call.
    root->Flush();
    EXPECT_EQ(root->GetError().Code(), 0x40004u);
    EXPECT_LE(out.bytes.size(), before + 10) << "nothing after the failure";
    // One failure in total means that no further write was tried after the first.
    EXPECT_EQ(out.failures, 1);
  }
}

// The report archive: a folder of log files at level 7 with its comment.
TEST(ZipDirectory, LogFolderArchiveReadsBackWithUnzipAndPython) {
  FileTest::TempFolder dir;
  const std::string logs = dir / "logs";
  std::filesystem::create_directories(logs + "/old");
  // Each line has at least 53 characters, so even the smallest file exceeds 159,000 bytes and
  // takes several 65,536-byte copies. The files grow with i, which gives the entries different
  // sizes.
  for (int i = 0; i < 3; ++i) {
    std::ofstream f(logs + "/service" + std::to_string(i) + ".log");
    for (int line = 0; line < 3000 * (i + 1); ++line) {
      f << "2026-12-21 04:00:" << line % 60 << " [info] worker " << line % 7 << " handled request " << line << "\n";
    }
  }
  // The name is "été.log" in UTF-8. It exercises the conversion to the DOS code page and the
  // Unicode-path block, inside a nested folder.
  std::ofstream(logs + "/old/\xc3\xa9t\xc3\xa9.log") << "summer\n";
  // An empty file, whose entry gets no data but must come back as a file of size zero.
  std::ofstream(logs + "/empty.log");

  std::unique_ptr<rio_dir> os(OpenOSFiles());
  std::unique_ptr<Common::MemoryFile> out(CreateMemoryFile());
  std::unique_ptr<ZippedODirectory> root(CreateZipDirectory(out.get(), 7, "NUV Report", nullptr));
  ASSERT_NE(root, nullptr);
  // Walks the folder as the tool does: folders first, each file copied in 65,536-byte pieces.
  std::function<void(ZippedODirectory&, const std::string&)> add = [&](ZippedODirectory& zdir,
                                                                       const std::string& path) {
    for (const auto& item : std::filesystem::directory_iterator(path)) {
      std::string name = item.path().filename().string();
      ZippedODirectory::MetaData meta;
      meta.name = Common::ToString("/" + name);
      // Creation and access times stay 0, which marks them as absent, and the attributes stay 0
      // too.
      meta.modification_time = 1766289600000LL;
      if (item.is_directory()) {
        // The folder object holds the path prefix for everything below it, so it has to live until
        // the recursive call returns.
        std::unique_ptr<ZippedODirectory> sub(zdir.CreateDir(meta));
        ASSERT_NE(sub, nullptr);
        add(*sub, item.path().string());
        continue;
      }
      std::unique_ptr<o_file> file(zdir.Create(meta));
      ASSERT_NE(file, nullptr);
      Common::String native = Common::ToString(item.path().string());
      std::unique_ptr<ri_file> in(os->OpenI(native.c_str(), true));
      ASSERT_NE(in, nullptr);
      int64_t copied = 0;
      ASSERT_TRUE(SimpleCopyFile(in.get(), file.get(), copied, 65536).IsSuccess());
      // Flushed explicitly so that a failure shows on the file itself. Left to the destructor, the
      // result would go to a handle the test cannot see.
      file->Flush();
      ASSERT_FALSE(file->HasError());
    }
  };
  add(*root, logs);
  root->Flush();
  ASSERT_FALSE(root->HasError());
  const std::string zip = dir / "report.zip";
  // Read after the root's Flush, when the central directory and end record are in the memory file.
  ZipTest::Save(zip, std::string(static_cast<const char*>(out->GetData()), static_cast<size_t>(out->Size())));

  std::string output;
  EXPECT_EQ(ZipTest::Run(ZipTest::kUnzip + " -t '" + zip + "'", &output), 0) << output;
  EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
  ASSERT_EQ(ZipTest::Run("zipinfo -v '" + zip + "'", &output), 0) << output;
  EXPECT_NE(output.find("NUV Report"), std::string::npos);
  // Checks that an independent reader recognises both extra blocks, the one with the Windows times
  // and the one with the UTF-8 name.
  EXPECT_NE(output.find("ID 0x000a (PKWARE Win32)"), std::string::npos) << output;
  EXPECT_NE(output.find("ID 0x7075 (UTF8 path name)"), std::string::npos) << output;
  // The names carry no UTF-8 flag, so Python is told to decode them as cp850. testzip reads each
  // member and compares its CRC, giving None when all match. Folder names are sorted because
  // directory iteration has no fixed order.
  const std::string script =
      "import zipfile,sys,os\n"
      "z=zipfile.ZipFile(sys.argv[1], metadata_encoding='cp850')\n"
      "assert z.testzip() is None\n"
      "dirs=sorted(i.filename for i in z.infolist() if i.is_dir())\n"
      "assert dirs==['old/'], dirs\n"
      "assert z.comment==b'NUV Report'\n"
      "z.extractall(sys.argv[2])\n"
      "print(sorted(os.listdir(sys.argv[2])))\n";
  ZipTest::Save(dir / "check.py", script);
  ASSERT_EQ(ZipTest::Run("python3 '" + dir / "check.py" + "' '" + zip + "' '" + dir / "out" + "'", &output), 0)
      << output;
  // diff exits with 0 only when both trees hold the same names and contents, which also covers the
  // accented name and the empty file.
  EXPECT_EQ(ZipTest::Run("diff -r '" + logs + "' '" + dir / "out" + "'", &output), 0) << output;
}

}  // namespace

/*
 * Checks the memory file at its edges (gaps, short reads, negative positions, pending errors,
 * truncation), then uses memory files as the ends of SimpleCopyFile and checks file name
 * conversion in both directions. The file tests build their input with NewFile, which rewinds it,
 * and compare bytes through Content, which neither uses nor moves the position. Counts are often
 * preset to a value the call must replace, so a call that leaves its result unset fails the test.
 */
#include "core/file/memory_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/file/file_errors.h"
#include "core/file/file_utils.h"

namespace {

std::unique_ptr<Common::MemoryFile> NewFile(const std::string& content = "") {
  std::unique_ptr<Common::MemoryFile> f(CreateMemoryFile());
  size_t written = 0;
  if (!content.empty()) f->Write(content.data(), content.size(), written);
  // The write leaves the position after the content; without this, a read or a copy would start at
  // the end and find nothing.
  f->Seek(0);
  return f;
}

std::string Content(Common::MemoryFile& f) {
  const char* data = static_cast<const char*>(f.GetData());
  // The length is passed on because the content may hold zero bytes, and an empty file gives a
  // null address.
  return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(f.Size()));
}

TEST(MemoryFile, WriteBeyondTheEndFillsTheGapWithZeros) {
  auto f = NewFile();
  EXPECT_EQ(f->GetData(), nullptr);
  f->Seek(100);
  size_t written = 0;
  f->Write("0123456789", 10, written);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(f->Size(), 110);
  EXPECT_EQ(Content(*f), std::string(100, '\0') + "0123456789");
}

TEST(MemoryFile, OverwriteAndExtendInOneWrite) {
  auto f = NewFile("abcdef");
  // From position 4 of 6 bytes, X and Y replace e and f, Z is appended, and the position ends at
  // 7.
  f->Seek(4);
  size_t written = 0;
  f->Write("XYZ", 3, written);
  EXPECT_EQ(Content(*f), "abcdXYZ");
  // A relative seek by 0 reports the position without moving it.
  EXPECT_EQ(f->SeekRel(0), 7);
}

TEST(MemoryFile, ReadsTable) {
  struct Case {
    const char* name;
    int64_t position;
    size_t size;
    size_t expected;
  } cases[] = {
      {"inside", 1, 3, 3},         {"cut at the end", 4, 10, 2},    {"at the end", 6, 4, 0},
      {"beyond the end", 9, 4, 0}, {"negative position", -5, 4, 0}, {"zero size", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NewFile("abcdef");
    f->Seek(c.position);
    char buffer[16];
    // No case expects 99, so a count that Read did not set is noticed.
    size_t read = 99;
    f->Read(buffer, c.size, read);
    EXPECT_EQ(read, c.expected);
    EXPECT_TRUE(f->GetError().IsSuccess());
  }
}

TEST(MemoryFile, NegativePositionWritesNothingWithoutError) {
  auto f = NewFile("abc");
  EXPECT_EQ(f->Seek(-5), -5);
  size_t written = 7;
  f->Write("x", 1, written);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(f->GetError().IsSuccess());
  EXPECT_EQ(Content(*f), "abc");
}

TEST(MemoryFile, PendingErrorStopsReadWriteAndTruncate) {
  auto f = NewFile("abc");
  f->LockShared(0, 1, false);  // unsupported: leaves an error pending
  char buffer[4];
  size_t n = 9;
  f->Read(buffer, 3, n);
  EXPECT_EQ(n, 0u);
  f->Write("zz", 2, n);
  EXPECT_EQ(n, 0u);
  f->Truncate(0);
  EXPECT_EQ(f->Size(), 3);
  // The error is asked for only after the read, the write and the truncation, so it is pending
  // during all three.
  EXPECT_EQ(f->GetError().Code(), FileErrors::kUnsupported);
}

TEST(MemoryFile, TruncateCutsOrExtendsAndKeepsThePosition) {
  auto f = NewFile("abcdef");
  f->Seek(5);
  f->Truncate(2);
  EXPECT_EQ(Content(*f), "ab");
  // Position 5 is now past the end at 2, and the truncation has not pulled it back.
  EXPECT_EQ(f->SeekRel(0), 5);
  f->Truncate(4);
  // The explicit length keeps the two zero bytes, which would otherwise end the literal.
  EXPECT_EQ(Content(*f), std::string("ab\0\0", 4));
  f->Truncate(-1);
  EXPECT_EQ(f->GetError().Code(), FileErrors::kWrite) << "negative sizes are above the limit";
  f->Truncate(Common::kMemoryFileLimit + 1);
  EXPECT_EQ(f->GetError().Code(), FileErrors::kWrite);
  EXPECT_EQ(f->Size(), 4);
}

// --- SimpleCopyFile ----------------------------------------------------------------------------

class FailingInput : public i_file {
 public:
  using i_file::Read;
  int calls = 0;
  void Read(void* buffer, size_t size, size_t& read) override {
    read = 0;
    // The first call fills the whole request and later ones fail with a count of 0, so a copy
    // breaks after exactly one full chunk.
    if (++calls == 1) {
      std::memset(buffer, 'a', size);
      read = size;
      return;
    }
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kRead);
  }
};

TEST(SimpleCopyFile, CopiesInChunksFromTheCurrentPosition) {
  auto in = NewFile("0123456789");
  in->Seek(3);
  auto out = NewFile();
  int64_t copied = -1;
  // Seven bytes remain from position 3; as 7 is not a multiple of the chunk size 4, the last chunk
  // is a short one.
  EXPECT_TRUE(SimpleCopyFile(in.get(), out.get(), copied, 4).IsSuccess());
  EXPECT_EQ(copied, 7);
  EXPECT_EQ(Content(*out), "3456789");
}

TEST(SimpleCopyFile, EmptyInputCopiesNothing) {
  auto in = NewFile();
  auto out = NewFile();
  int64_t copied = -1;
  EXPECT_TRUE(SimpleCopyFile(in.get(), out.get(), copied, 65536).IsSuccess());
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(out->Size(), 0);
}

TEST(SimpleCopyFile, ReadErrorIsReturnedAndTakenFromTheInput) {
  FailingInput in;
  auto out = NewFile();
  int64_t copied = 0;
  Common::Error e = SimpleCopyFile(&in, out.get(), copied, 8);
  EXPECT_EQ(e.Code(), FileErrors::kRead);
  EXPECT_EQ(copied, 8) << "the chunk read before the failure was written";
  EXPECT_TRUE(in.StoredError().IsSuccess());
}

TEST(SimpleCopyFile, NullEndsAreRefusedInputFirst) {
  int64_t copied = 5;
  // With both ends null the read error shows that the input is checked first; the preset 5 shows
  // that the count is reset even on refusal.
  EXPECT_EQ(SimpleCopyFile(nullptr, nullptr, copied, 8).Code(), FileErrors::kRead);
  EXPECT_EQ(copied, 0);
  auto in = NewFile("x");
  EXPECT_EQ(SimpleCopyFile(in.get(), nullptr, copied, 8).Code(), FileErrors::kWrite);
}

TEST(FileNames, Utf8RoundTripAndReplacementOfBadBytes) {
  const unsigned short name[] = {'a', 0xE9, 0xD83D, 0xDE00, 0};
  std::string narrow = ConvertFileNameToAscii(name);
  // 0xE9 becomes the two bytes C3 A9, and the surrogate pair D83D DE00 is one character, U+1F600,
  // in four bytes.
  EXPECT_EQ(narrow, "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ConvertFileNameFromAscii(narrow.c_str()), Common::String(name));
  // The byte FF cannot occur in UTF-8, so it turns into one replacement unit after the 'a'.
  Common::String bad = ConvertFileNameFromAscii("a\xFF");
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[1], 0xFFFD);
  EXPECT_TRUE(ConvertFileNameToAscii(nullptr).empty());
}

}  // namespace

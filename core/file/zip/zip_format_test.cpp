// Records of the ZIP archive, byte for byte (the suite runs with TZ=UTC).
#include "core/file/zip/zip_format.h"

#include <gtest/gtest.h>

#include "core/file/testing/test_support.h"
#include "core/file/zip/zip_test_support.h"

namespace {

using FileZ::LowLevel::DosDateTime;
using FileZ::LowLevel::ZipFormatter;
using FileZ::LowLevel::ZippedItemData;
using ZipTest::CaptureOutput;
using ZipTest::U16;
using ZipTest::U32;
using ZipTest::U64;

// Fields not set here keep their defaults: zero CRC and sizes, and not a folder. An mtime of 0 is
// valid input; DosDateTime turns it into 1980-01-01.
ZippedItemData Entry(const char16_t* name, int64_t mtime = 0) {
  ZippedItemData e;
  e.name = FileTest::W(name);
  e.modification_time = mtime;
  return e;
}

TEST(ZipFormat, EmptyArchiveIsTheEndRecordAndComment) {
  CaptureOutput out;
  ZipFormatter f(7, nullptr);
  ASSERT_TRUE(f.WriteCentralDirectory(&out).IsSuccess());
  ASSERT_TRUE(f.WriteZipTail(&out, "NUV Report").IsSuccess());
  // With no entries the central directory adds no bytes, so the 22-byte end record stands alone
  // before the comment. Its last two bytes, 0a00, are the comment length 10 in little-endian
  // order.
  EXPECT_EQ(ZipTest::Hex(out.bytes), "504b0506000000000000000000000000000000000a00" + ZipTest::Hex("NUV Report"));
}

TEST(ZipFormat, DosDateTimeTable) {
  // 2024-02-29 13:45:59 UTC; 1970-01-01; 2200-01-01; 1979-12-31 23:59:59.
  struct Case {
    const char* name;
    int64_t ms;
    // The date is year since 1980 << 25, month << 21 and day << 16; the time is hour << 11, minute
    // << 5 and seconds / 2. The year 2024 gives 44, and second 59 gives 29, which reads back as
    // 58.
    uint32_t expected;
  } cases[] = {
      {"second 59 rounds down to 58", 1709214359000LL,
       (44u << 25 | 2u << 21 | 29u << 16) | (13u << 11 | 45u << 5 | 29u)},
      {"no time is 1980-01-01", 0, 1u << 21 | 1u << 16},
      {"before 1980 clamps up", 315532799000LL, 1u << 21 | 1u << 16},
      {"after 2107 clamps down", 7258118400000LL, 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u},
      {"1980-01-01 00:00:00 exactly", 315532800000LL, 1u << 21 | 1u << 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DosDateTime(c.ms), c.expected);
  }
}

TEST(ZipFormat, NameOutsideTheCodePageIsEscapedAndTravelsExactlyAsUtf8) {
  CaptureOutput out;
  ZipFormatter f(0, nullptr);
  ZippedItemData e = Entry(u"\u65e5\u00e9.txt");
  ASSERT_TRUE(f.WriteLocalHeader(&out, e).IsSuccess());
  ASSERT_TRUE(f.WriteLocalDataDescriptor(&out, 0, 0, 0).IsSuccess());
  // No entry data is written, so the central directory starts right behind the descriptor and the
  // output size at this point is its position.
  const size_t central = out.bytes.size();
  ASSERT_TRUE(f.WriteCentralDirectory(&out).IsSuccess());
  const std::string escaped = "%U65E5\x82.txt";  // é is 0x82 in code page 850
  // Flag 0x0008 announces a data descriptor. The UTF-8 flag 0x0800 must stay clear, because the
  // name in the header is in code page 850.
  EXPECT_EQ(U16(out.bytes, 6), 0x0008u);
  EXPECT_EQ(out.bytes.substr(30, U16(out.bytes, 26)), escaped);
  const std::string& b = out.bytes;
  EXPECT_EQ(U16(b, central + 8), 0x0008u);
  EXPECT_EQ(b.substr(central + 46, U16(b, central + 28)), escaped);
  const std::string utf8 = "\xe6\x97\xa5\xc3\xa9.txt";
  // The extra data is 36 bytes of other fields, a 4-byte block header, a version byte, a 4-byte
  // CRC and the UTF-8 name: 36 + 4 + 1 + 4 = 45, or 54 with this 9-byte name.
  EXPECT_EQ(U16(b, central + 30), 45u + utf8.size());
  const size_t unicode = central + 46 + escaped.size() + 36;
  EXPECT_EQ(U16(b, unicode), 0x7075u);
  EXPECT_EQ(U16(b, unicode + 2), 5u + utf8.size());
  EXPECT_EQ(static_cast<uint8_t>(b[unicode + 4]), 1u);
  EXPECT_EQ(b.substr(unicode + 9), utf8);
}

TEST(ZipFormat, Utf8CodePageSetsTheLanguageFlagInBothHeaders) {
  CaptureOutput out;
  ZipFormatter f(7, "UTF-8");
  ZippedItemData e = Entry(u"\u65e5.txt");
  ASSERT_TRUE(f.WriteLocalHeader(&out, e).IsSuccess());
  ASSERT_TRUE(f.WriteLocalDataDescriptor(&out, 0, 2, 0).IsSuccess());
  const size_t central = out.bytes.size();
  ASSERT_TRUE(f.WriteCentralDirectory(&out).IsSuccess());
  // 0x0808 combines the descriptor flag 0x0008 with 0x0800, which marks the name as UTF-8. Both
  // headers must agree on it.
  EXPECT_EQ(U16(out.bytes, 6), 0x0808u);
  EXPECT_EQ(U16(out.bytes, central + 8), 0x0808u);
  EXPECT_EQ(out.bytes.substr(30, 7), "\xe6\x97\xa5.txt");
}

TEST(ZipFormat, HeaderPastFourGiBUsesZip64Everywhere) {
  CaptureOutput out;
  ZipFormatter f(7, nullptr);
  ZippedItemData first = Entry(u"big");
  ASSERT_TRUE(f.WriteLocalHeader(&out, first).IsSuccess());
  // The formatter counts the entry data it is told about; none of it needs to exist here.
  const int64_t big = 5LL << 30;
  ASSERT_TRUE(f.WriteLocalDataDescriptor(&out, 0x11223344, big, big + 7).IsSuccess());
  // 30 fixed bytes of the local header plus the 3 bytes of the name.
  const size_t first_descriptor = 33;
  // A descriptor holds a 4-byte signature, a 4-byte CRC and two sizes: 16 bytes in the 32-bit
  // form, 24 in the 64-bit form.
  EXPECT_EQ(out.bytes.size() - first_descriptor, 24u) << "sizes beyond 32 bits";
  EXPECT_EQ(U64(out.bytes, first_descriptor + 8), static_cast<uint64_t>(big));

  const size_t second = out.bytes.size();
  ZippedItemData e = Entry(u"after");
  ASSERT_TRUE(f.WriteLocalHeader(&out, e).IsSuccess());
  const std::string& b = out.bytes;
  EXPECT_EQ(U16(b, second + 4), 45u);
  EXPECT_EQ(U32(b, second + 18), 0xFFFFFFFFu);
  // The ZIP64 block takes 4 + 28 bytes: two 8-byte sizes, an 8-byte offset and a 4-byte disk
  // number. Its values are still zero here, because the sizes only arrive with the descriptor.
  EXPECT_EQ(U16(b, second + 28), 32u);
  EXPECT_EQ(U16(b, second + 35), 1u);
  EXPECT_EQ(U16(b, second + 37), 28u);
  EXPECT_EQ(b.substr(second + 39, 28), std::string(28, '\0'));
  ASSERT_TRUE(f.WriteLocalDataDescriptor(&out, 5, 3, 1).IsSuccess());
  // Sizes 3 and 1 would fit the 32-bit form, but the local header already carries a ZIP64 block,
  // so the descriptor has to use 8-byte sizes as well. The 67 bytes skipped are 30 + 5 + 32.
  EXPECT_EQ(out.bytes.size() - (second + 67), 24u) << "descriptor of an entry past 4 GiB";

  const size_t central = out.bytes.size();
  ASSERT_TRUE(f.WriteCentralDirectory(&out).IsSuccess());
  // Second central header: after the first (46 + 3 + 32 + 45 + 3).
  const size_t h = central + 46 + 3 + 32 + 45 + 3;
  EXPECT_EQ(U32(b, h), 0x02014B50u);
  EXPECT_EQ(U32(b, h + 42), 0xFFFFFFFFu);
  EXPECT_EQ(U16(b, h + 34), 0xFFFFu);
  const size_t z = h + 46 + 5;
  EXPECT_EQ(U16(b, z), 1u);
  EXPECT_EQ(U64(b, z + 4), 1u);
  EXPECT_EQ(U64(b, z + 12), 3u);
  // The expected offset is the header's place in the captured bytes plus the 5 GiB that were
  // reported but not written.
  EXPECT_EQ(U64(b, z + 20), static_cast<uint64_t>(second) + big);
  EXPECT_EQ(U32(b, z + 28), 0u);
  ASSERT_TRUE(f.WriteZipTail(&out, "").IsSuccess());
  // Counted back from the end: 22 bytes of end record, 20 of ZIP64 locator and 56 of ZIP64 end
  // record.
  EXPECT_EQ(U32(b, b.size() - 22 - 20 - 56), 0x06064B50u) << "central directory past 4 GiB";
}

TEST(ZipFormat, IncompressibleDataNearFourGiBIsNotCutTo32Bits) {
  CaptureOutput out;
  ZipFormatter f(7, nullptr);
  ZippedItemData e = Entry(u"noise");
  ASSERT_TRUE(f.WriteLocalHeader(&out, e).IsSuccess());
  // The uncompressed size still fits 32 bits and the compressed one does not, so the choice of
  // form must look at both. Cut to 32 bits, 0x100000100 would become 0x100.
  const int64_t uncompressed = 0xFFFFFF00LL;
  const int64_t compressed = 0x100000100LL;
  ASSERT_TRUE(f.WriteLocalDataDescriptor(&out, 1, compressed, uncompressed).IsSuccess());
  EXPECT_EQ(out.bytes.size(), 35u + 24u);
  EXPECT_EQ(U64(out.bytes, 35 + 8), static_cast<uint64_t>(compressed));
  const size_t central = out.bytes.size();
  ASSERT_TRUE(f.WriteCentralDirectory(&out).IsSuccess());
  EXPECT_EQ(U32(out.bytes, central + 20), 0xFFFFFFFFu);
  // The central extra data starts after 46 + 5 bytes; 4 bytes of block header and the 8-byte
  // uncompressed size come before the compressed size.
  EXPECT_EQ(U64(out.bytes, central + 46 + 5 + 4 + 8), static_cast<uint64_t>(compressed));
}

TEST(ZipFormat, OutputFailureIsReturnedAndTakenFromTheOutput) {
  // The whole header would take 30 + 4 = 34 bytes, so each of these limits stops it before the
  // end. CaptureOutput refuses a write that would cross the limit as a whole.
  for (int64_t fail_after : {0, 10, 31}) {
    SCOPED_TRACE(fail_after);
    CaptureOutput out;
    out.fail_after = fail_after;
    ZipFormatter f(7, nullptr);
    ZippedItemData e = Entry(u"name");
    Common::Error error = f.WriteLocalHeader(&out, e);
    EXPECT_EQ(error.Code(), 0x40004u);
    EXPECT_FALSE(out.HasError());
    EXPECT_TRUE(f.Entries().empty());
    // The offset must count only bytes the output accepted, however the header was split into
    // writes.
    EXPECT_EQ(f.RunningOffset(), out.bytes.size());
  }
}

TEST(ZipFormat, UnknownCodePageThrowsNotFound) {
  try {
    // The converter is set up in the constructor, so the error is thrown here, before there is any
    // output.
    ZipFormatter f(7, "no-such-code-page-xyz");
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x40011u);
  }
}

// 65,536 empty entries: the count no longer fits the end record.
TEST(ZipFormat, SixtyFiveThousandEntriesMakeARealZip64Archive) {
  CaptureOutput out;
  out.bytes.reserve(16 << 20);
  ZipFormatter f(0, nullptr);
  char16_t name[16];
  for (int i = 0; i < 65536; ++i) {
    std::string n = "e" + std::to_string(i);
    // Widens the ASCII name and, at k == n.size(), writes the terminator. The longest name,
    // "e65535", uses 7 of the 16 units.
    for (size_t k = 0; k <= n.size(); ++k) name[k] = k < n.size() ? n[k] : 0;
    ZippedItemData e = Entry(name, 1700000000000LL);
    ASSERT_TRUE(f.WriteLocalHeader(&out, e).IsSuccess());
    ASSERT_TRUE(f.WriteLocalDataDescriptor(&out, 0, 0, 0).IsSuccess());
  }
  ASSERT_TRUE(f.WriteCentralDirectory(&out).IsSuccess());
  const size_t central_end = out.bytes.size();
  ASSERT_TRUE(f.WriteZipTail(&out, "c").IsSuccess());
  const std::string& b = out.bytes;
  ASSERT_EQ(b.size(), central_end + 56 + 20 + 22 + 1);
  const size_t r = central_end;
  EXPECT_EQ(U32(b, r), 0x06064B50u);
  // The record's own length field leaves out the signature and itself: 56 - 12 = 44.
  EXPECT_EQ(U64(b, r + 4), 44u);
  EXPECT_EQ(U64(b, r + 24), 65536u);
  EXPECT_EQ(U64(b, r + 32), 65536u);
  const uint64_t central_size = U64(b, r + 40);
  const uint64_t central_offset = U64(b, r + 48);
  EXPECT_EQ(central_offset + central_size, central_end);
  EXPECT_EQ(U32(b, r + 56), 0x07064B50u);
  // The locator starts at r + 56, and 8 bytes into it stands the position of the ZIP64 end record,
  // which is r.
  EXPECT_EQ(U64(b, r + 64), r);
  EXPECT_EQ(U32(b, r + 72), 1u);
  // Every count, size and offset of the plain end record is filled with ones, even the disk
  // numbers that would fit, which sends readers to the ZIP64 record. Only the comment length, 1,
  // stays real.
  EXPECT_EQ(ZipTest::Hex(b.substr(r + 76)), "504b0506ffffffffffffffffffffffffffffffff0100" + ZipTest::Hex("c"));

  FileTest::TempFolder dir;
  const std::string path = dir / "many.zip";
  ZipTest::Save(path, b);
  std::string output;
  // The bytes are also checked by independent readers, so a layout mistake shared by the writer
  // and the offsets above would still show.
  EXPECT_EQ(ZipTest::Run(ZipTest::kUnzip + " -tqq '" + path + "'", &output), 0) << output;
  EXPECT_EQ(ZipTest::Run("zipinfo -1 '" + path + "' | wc -l", &output), 0);
  EXPECT_EQ(output, "65536\n");
  EXPECT_EQ(ZipTest::Run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                         "assert len(z.infolist())==65536; assert z.testzip() is None; "
                         "assert z.infolist()[-1].filename=='e65535'\" '" +
                             path + "'",
                         &output),
            0)
      << output;
}

}  // namespace

/*
 * Checks the exact stored bytes of each width besides the round trip, so an encoder and decoder
 * wrong in the same way still fail.
 */
#include "core/common/byte_order.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The bytes are little-endian whatever the host, and neither side needs aligned memory.
TEST(ByteOrder, FixedWidthsRoundTripAsLittleEndianAtAnyAlignment) {
  unsigned char buffer[1 + 8] = {};
  Common::EncodeFixed16(buffer + 1, 0x0102);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 2), "\x02\x01");
  EXPECT_EQ(Common::DecodeFixed16(buffer + 1), 0x0102u);

  Common::EncodeFixed32(buffer + 1, 0x01020304u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 4), "\x04\x03\x02\x01");
  EXPECT_EQ(Common::DecodeFixed32(buffer + 1), 0x01020304u);

  Common::EncodeFixed64(buffer + 1, 0x0102030405060708ull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(Common::DecodeFixed64(buffer + 1), 0x0102030405060708ull);

  // Each byte has its top bit set, so sign extension while widening would show; the 16-bit read
  // takes just FF FE and gives 0xFEFF.
  const unsigned char high[8] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  EXPECT_EQ(Common::DecodeFixed16(high), 0xFEFFu);
  EXPECT_EQ(Common::DecodeFixed32(high), 0xFCFDFEFFu) << "high bytes stay unsigned";
  EXPECT_EQ(Common::DecodeFixed64(high), 0xF8F9FAFBFCFDFEFFull);

  std::string out = "x";
  Common::PutFixed16(out, 0xABCD);
  Common::PutFixed32(out, 7);
  Common::PutFixed64(out, 1ull << 40);
  // The length 15 is 1 + 2 + 4 + 8; without it the expected string would end at the first zero
  // byte.
  EXPECT_EQ(out, std::string("x\xCD\xAB\x07\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00", 15));
}

}  // namespace

/*
 * Checks the GUID text layout, the version and variant digits of random GUIDs, the refusal of
 * names, and that Randomize fills a buffer.
 */
#include "core/common/guid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "core/common/random.h"

namespace {

TEST(Guid, TextOfAFixedGuid) {
  const Common::GuidTemplate<Common::LittleEndian> guid = {
      0x0123ABCD, 0x00EF, 0x4A01, {0x8B, 0x02, 0xFE, 0x10, 0x20, 0x30, 0x40, 0x5F}};
  EXPECT_EQ(Common::Guid2Text(guid), "0123ABCD-00EF-4A01-8B02-FE102030405F");
}

TEST(Guid, FreshGuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Common::GuidTemplate<Common::LittleEndian> guid;
    ASSERT_TRUE(Common::CreateGuid(guid, nullptr));
    const std::string text = Common::Guid2Text(guid);
    ASSERT_EQ(text.size(), 36u);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[k], '-');
    for (char c : text) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(text[14], '4');
    // The variant bits 10 leave 8, 9, A or B as the first digit of the fourth group.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  // A repeat among 200 GUIDs with 122 random bits each is practically impossible.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Guid, ANameIsRefused) {
  Common::GuidTemplate<Common::LittleEndian> guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_FALSE(Common::CreateGuid(guid, "name"));
  EXPECT_EQ(guid.Data1, 1u);
}

TEST(Randomize, FillsTheBuffer) {
  for (bool strong : {false, true}) {
    unsigned char buffer[64] = {};
    ASSERT_TRUE(Randomize(buffer, sizeof buffer, strong));
    int zeros = 0;
    for (unsigned char b : buffer) zeros += b == 0;
    // 64 random bytes hold 0.25 zeros on average; the limit of 16 leaves a wide margin and still
    // catches a quarter left unfilled.
    EXPECT_LT(zeros, 16);
  }
}

}  // namespace

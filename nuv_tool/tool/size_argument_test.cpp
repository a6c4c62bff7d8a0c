// The speedtest command's size argument.
#include "nuv_tool/tool/size_argument.h"

#include <gtest/gtest.h>

namespace {

TEST(SpeedTestSize, UnitsAndNumbersAsTyped) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  // "1e3K" shows that exponents are read before the unit applies: 1000 * 1024. "0.5" truncates to
  // 0, and "16EB" has no known unit, so strtod stops after 16 and the rest is ignored.
  for (const Case& c : {Case{"128M", 134217728}, Case{"128mb", 134217728}, Case{"1.5G", 1610612736}, Case{"2KB", 2048},
                        Case{"100", 100}, Case{"1e3K", 1024000}, Case{"1gb", 1073741824}, Case{" 32M", 33554432},
                        Case{"0.5", 0}, Case{"16EB", 16}}) {
    std::string failure;
    const std::optional<std::uint64_t> bytes = NuvCommands::ParseSizeArgument(c.text, failure);
    ASSERT_TRUE(bytes.has_value()) << c.text << ": " << failure;
    EXPECT_EQ(*bytes, c.bytes) << c.text;
  }
}

// Negative, infinite, undefined and too large products are refused rather than wrapped round.
TEST(SpeedTestSize, RefusesWhatIsNoByteCount) {
  // "" and "M" leave no digits to read, "1e400" overflows in strtod, and "1e30G" becomes too large
  // through its unit.
  for (const char* text :
       {"", "M", "abc", "-5M", "-1", "inf", "-inf", "nan", "1e30G", "18446744073709551616", "1e400"}) {
    std::string failure;
    EXPECT_FALSE(NuvCommands::ParseSizeArgument(text, failure).has_value()) << text;
    EXPECT_FALSE(failure.empty()) << text;
  }
  std::string failure;
  // This is 2^64 - 2048, the largest double below 2^64.
  EXPECT_EQ(NuvCommands::ParseSizeArgument("18446744073709549568", failure), 18446744073709549568ull);
}

}  // namespace

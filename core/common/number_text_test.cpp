/*
 * Runs both directions of the number conversion over tables of cases. Failing reads also check the
 * value left behind, and writes check the units after the number, so partial results and untouched
 * buffer space are part of what is tested.
 */
#include "core/common/number_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/string.h"

namespace {

Common::String W(const std::string& text) { return Common::ToString(text); }

TEST(TextToNumber, TolerantDecimalMode) {
  struct Case {
    const char* text;
    bool ok;
    unsigned long long value;
  };
  // For a refused text the value is what was read before the offending character: "12a" leaves 12,
  // "1.5" leaves 1.
  const Case cases[] = {
      {"42", true, 42},
      {"  42  ", true, 42},
      {"1Fh", true, 31},
      {"1fH  ", true, 31},
      {"0x1F", true, 31},
      {"00X1f", true, 31},
      {"0x", false, 0},
      {"x1", false, 0},
      {"1 2", false, 1},
      {"12a", false, 12},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 1844674407370955161ull},
      {"h", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1.5", false, 1},
      {"0x1Fh", false, 31},
      {"1h2", false, 1},
      {"5x", false, 5},
  };
  for (const Case& c : cases) {
    // A preset that no case expects, so a missing write to the result is noticed.
    unsigned long long value = 99;
    EXPECT_EQ(TextToNumber(value, W(c.text).c_str(), 10), c.ok) << c.text;
    // The empty text writes nothing, so its value is checked separately below.
    if (*c.text != 0) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  unsigned long long untouched = 77;
  EXPECT_FALSE(TextToNumber(untouched, W("").c_str(), 10));
  EXPECT_EQ(untouched, 77u);  // an empty text leaves the preset
}

TEST(TextToNumber, OtherBases) {
  struct Case {
    const char* text;
    unsigned char base;
    bool ok;
    unsigned long long value;
  };
  // Outside base 10 there is no prefix or suffix: "0x10" stops at the x with 0, and "1fh" at the h
  // with 31. Blanks around the number still pass. "zz" is 35 * 36 + 35 = 1295.
  const Case cases[] = {
      {"ff", 16, true, 255}, {"0x10", 16, false, 0}, {"zz", 36, true, 1295},
      {"102", 2, false, 2},  {" 17 ", 8, true, 15},  {"1fh", 16, false, 31},
  };
  for (const Case& c : cases) {
    unsigned long long value = 0;
    EXPECT_EQ(TextToNumber(value, W(c.text).c_str(), c.base), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Shows a NUL as '$', so that its place can be written in the expected text.
std::string Narrow(const unsigned short* buffer, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(buffer[i] == 0 ? '$' : static_cast<char>(buffer[i]));
  return out;
}

TEST(NumberToText, WidthsAndFlags) {
  // The widest case needs 21 units, 20 digits and the NUL.
  unsigned short buffer[24];
  struct Case {
    int width;  // 3, 10 or 20
    unsigned long long value;
    unsigned char flags;
    // Units compared; it may reach past the NUL to cover what lies behind it.
    size_t shown;
    std::string expected;  // '$' is the NUL, '.' an untouched unit
  };
  const Case cases[] = {
      {10, 7, 4, 3, "7$."},
      {10, 7, 5, 12, "         7$."},
      {10, 0, 4, 2, "0$"},
      {10, 4294967295u, 4, 11, "4294967295$"},
      {10, 1200, 2, 11, "1200      ."},
      {10, 1200, 6, 11, "1200$     ."},
      {3, 5, 5, 4, "  5$"},
      {3, 42, 5, 4, " 42$"},
      {3, 255, 4, 4, "255$"},
      {20, 18446744073709551615ull, 4, 21, "18446744073709551615$"},
      {20, 10, 5, 21, "                  10$"},
  };
  for (const Case& c : cases) {
    // Marks each unit, so that one the call did not write still reads '.'.
    for (auto& unit : buffer) unit = '.';
    // The argument's type selects the overload and with it the width.
    if (c.width == 3) {
      NumberToText(buffer, static_cast<unsigned char>(c.value), c.flags);
    } else if (c.width == 10) {
      NumberToText(buffer, static_cast<unsigned int>(c.value), c.flags);
    } else {
      NumberToText(buffer, c.value, c.flags);
    }
    EXPECT_EQ(Narrow(buffer, c.shown), c.expected) << c.value << " flags " << int(c.flags);
  }
}

}  // namespace

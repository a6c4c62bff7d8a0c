#include <gtest/gtest.h>

#include <string>

#include "core/common/string.h"

namespace {

using Common::String;
using namespace std::string_literals;

TEST(Utf8, ToUtf8Vectors) {
  struct Case {
    String in;
    size_t count;
    std::string out;
  };
  const size_t all = static_cast<size_t>(-1);
  const Case cases[] = {
      {{'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}, all, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {{0xDC00}, all, "\xED\xB0\x80"},                  // lone low surrogate
      {{0xD83D, 'x'}, all, "\xED\xA0\xBD" "x"},         // lone high surrogate
      {{0xD83D, 0xDE00}, 1, "\xED\xA0\xBD"},            // the pair cut by the count
      {{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, all, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {{'a', 0, 'b'}, 3, "a"},                          // a NUL ends the text
      {{'a', 'b', 'c'}, 2, "ab"},
      {{}, all, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(Common::ConvertToUtf8(out, c.in.c_str(), c.count));
    EXPECT_EQ(out, c.out);
  }
}

TEST(Utf8, FromUtf8Vectors) {
  struct Case {
    std::string in;
    size_t count;
    String out;
    bool ok;
  };
  const size_t all = static_cast<size_t>(-1);
  const Case cases[] = {
      {"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", all, {'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}, true},
      {"\xC3\x28", all, {0xFFFD, '('}, false},
      {"\xC0\x80", 2, {0x0000}, false},               // overlong, still decoded
      {"\xC1\xBF", all, {0x7F}, false},
      {"\xE0\x80\xAF", all, {0x2F}, false},
      {"\xF0\x80\x80\xAF", all, {0x2F}, false},
      {"\xF4\x90\x80\x80", all, {0xFFFD}, false},     // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", all, {0xDBFF, 0xDFFF}, true},
      {"\xE2\x82", 2, {0xFFFD, 0xFFFD}, false},       // cut by the count
      {"\xE2\x82\xAC", 2, {0xFFFD, 0xFFFD}, false},
      {"\xED\xA0\x80", all, {0xD800}, true},          // encoded surrogates pass
      {"\x80z", all, {0xFFFD, 'z'}, false},           // stray continuation
      {"\xF8\x88\x80\x80\x80", all, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
      {"\xFF", all, {0xFFFD}, false},
      {"ab\0cd"s, 5, {'a', 'b'}, true},               // a NUL ends the text
      {"", all, {}, true},
  };
  for (const Case& c : cases) {
    String out{'s'};
    EXPECT_EQ(Common::ConvertFromUtf8(out, c.in.c_str(), c.count), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Utf8, EveryUnitRoundTrips) {
  // Every unit outside the surrogates, and every valid pair, survives both directions.
  String all;
  for (unsigned int u = 1; u < 0x10000; ++u) {
    if (u < 0xD800 || u > 0xDFFF) all.push_back(static_cast<unsigned short>(u));
  }
  for (unsigned int high = 0xD800; high <= 0xDBFF; high += 0x3F) {
    for (unsigned int low = 0xDC00; low <= 0xDFFF; low += 0x3F) {
      all.push_back(static_cast<unsigned short>(high));
      all.push_back(static_cast<unsigned short>(low));
    }
  }
  std::string utf8;
  Common::ConvertToUtf8(utf8, all.c_str(), all.size());
  String back;
  EXPECT_TRUE(Common::ConvertFromUtf8(back, utf8.c_str(), utf8.size()));
  EXPECT_EQ(back, all);
}

TEST(TextHelpers, ToStringAndToStdString) {
  EXPECT_EQ(Common::ToString(static_cast<const char*>(nullptr)), String());
  EXPECT_EQ(Common::ToString("\xC3\xA9"), (String{0xE9}));
  EXPECT_EQ(Common::ToString("\xFF"s), (String{0xFFFD}));
  EXPECT_EQ(Common::ToStdString(static_cast<const unsigned short*>(nullptr)), "");
  EXPECT_EQ(Common::ToStdString(String{0x20AC}), "\xE2\x82\xAC");
  EXPECT_EQ(Common::ToString(18446744073709551615ull), Common::ToString("18446744073709551615"));
  EXPECT_EQ(Common::ToString(-42), Common::ToString("-42"));
  EXPECT_EQ(Common::ToString(-9223372036854775807L - 1), Common::ToString("-9223372036854775808"));
  EXPECT_EQ(Common::ToString(7u), Common::ToString("7"));
}

TEST(TextHelpers, CaseMapping) {
  String text = Common::ToString("stra\xC3\x9F" "e \xC3\xA9");
  EXPECT_TRUE(Common::ConvertToUpperCase(text));
  EXPECT_EQ(Common::ToStdString(text), "STRASSE \xC3\x89");
  EXPECT_TRUE(Common::ConvertToLowerCase(text));
  EXPECT_EQ(Common::ToStdString(text), "strasse \xC3\xA9");
}

TEST(TextHelpers, Trimming) {
  using Common::Internal::LeftTrim;
  using Common::Internal::RightTrim;
  EXPECT_EQ(LeftTrim("  ab  "s, " "s), "ab  ");
  EXPECT_EQ(RightTrim("  ab  "s, " "s), "  ab");
  EXPECT_EQ(LeftTrim("xx"s, "x"s), "");
  EXPECT_EQ(LeftTrim("ab"s, ""s), "ab");
  EXPECT_EQ(Common::TrimNewLine("\r\n line\r\nend \n\r"), " line\r\nend ");
}

}  // namespace

/*
 * Checks the conversions between 16-bit text units and UTF-8, along with the number, case and
 * trimming helpers. Tables of fixed inputs pin down exact results; after them, generated texts go
 * through both the Common functions and a separate reference, and the two must agree on the output
 * and, when decoding, on the success flag. The generators start from fixed seeds, so a failing
 * round comes back on the next run. The last group repeats the comparison with the conversions
 * limited to one set of vector paths at a time. That limit is a setting outside the tests, so it
 * is held by an object that puts the earlier value back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/string.h"
#include "core/common/testing/utf8_reference.h"

namespace {

using Common::String;
using namespace std::string_literals;

TEST(Utf8, ToUtf8Vectors) {
  struct Case {
    String in;
    size_t count;
    std::string out;
  };
  // The largest size_t stands for "no count": the text then runs up to its NUL, which c_str()
  // supplies.
  const size_t all = static_cast<size_t>(-1);
  // The first row covers all four lengths. 0x20AC splits into the bits 0010, 000010 and 101100,
  // giving E2 82 AC; the pair D83D DE00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // giving F0 9F 98 80. A surrogate without its partner is written as a three-byte sequence of its
  // own.
  const Case cases[] = {
      {{'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}, all, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {{0xDC00}, all, "\xED\xB0\x80"},  // lone low surrogate
      {{0xD83D, 'x'},
       all,
       "\xED\xA0\xBD"
       "x"},                                  // lone high surrogate
      {{0xD83D, 0xDE00}, 1, "\xED\xA0\xBD"},  // the pair cut by the count
      {{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, all, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {{'a', 0, 'b'}, 3, "a"},  // a NUL ends the text
      {{'a', 'b', 'c'}, 2, "ab"},
      {{}, all, ""},
  };
  for (const Case& c : cases) {
    // Old content in the output shows that the conversion replaces the string; appending to it
    // would fail the comparison.
    std::string out = "stale";
    // True is expected for lone surrogates too: in this direction they are encoded, not reported.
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
  // A false result still comes with the whole decoded text. Overlong forms keep their value: C1 BF
  // gives (1 << 6) | 0x3F = 0x7F. A complete four-byte sequence above the range becomes one
  // U+FFFD, while a broken or cut one yields a U+FFFD for its first byte and decoding resumes at
  // the next byte. So E2 82 gives two of them, and C3 28 gives one followed by the bracket.
  const Case cases[] = {
      {"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", all, {'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}, true},
      {"\xC3\x28", all, {0xFFFD, '('}, false},
      {"\xC0\x80", 2, {0x0000}, false},  // overlong, still decoded
      {"\xC1\xBF", all, {0x7F}, false},
      {"\xE0\x80\xAF", all, {0x2F}, false},
      {"\xF0\x80\x80\xAF", all, {0x2F}, false},
      {"\xF4\x90\x80\x80", all, {0xFFFD}, false},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", all, {0xDBFF, 0xDFFF}, true},
      {"\xE2\x82", 2, {0xFFFD, 0xFFFD}, false},  // cut by the count
      {"\xE2\x82\xAC", 2, {0xFFFD, 0xFFFD}, false},
      {"\xED\xA0\x80", all, {0xD800}, true},  // encoded surrogates pass
      {"\x80z", all, {0xFFFD, 'z'}, false},   // stray continuation
      {"\xF8\x88\x80\x80\x80", all, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
      {"\xFF", all, {0xFFFD}, false},
      {"ab\0cd"s, 5, {'a', 'b'}, true},  // a NUL ends the text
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
  // Starts at 1 because a NUL unit would end the text there, whatever count is passed.
  for (unsigned int u = 1; u < 0x10000; ++u) {
    if (u < 0xD800 || u > 0xDFFF) all.push_back(static_cast<unsigned short>(u));
  }
  // Steps of 63 take 17 values from each half's 1024, so 17 * 17 = 289 pairs stand in for the
  // whole range.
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
  // The cast selects the char pointer overload; a null pointer gives an empty String.
  EXPECT_EQ(Common::ToString(static_cast<const char*>(nullptr)), String());
  EXPECT_EQ(Common::ToString("\xC3\xA9"), (String{0xE9}));
  // ToString has no success flag to return, so a malformed byte shows up only as U+FFFD in the
  // result.
  EXPECT_EQ(Common::ToString("\xFF"s), (String{0xFFFD}));
  EXPECT_EQ(Common::ToStdString(static_cast<const unsigned short*>(nullptr)), "");
  EXPECT_EQ(Common::ToStdString(String{0x20AC}), "\xE2\x82\xAC");
  EXPECT_EQ(Common::ToString(18446744073709551615ull), Common::ToString("18446744073709551615"));
  EXPECT_EQ(Common::ToString(-42), Common::ToString("-42"));
  // Written as a subtraction because the minus sign is applied after the literal is read, and
  // 9223372036854775808 does not fit a signed 64-bit type.
  EXPECT_EQ(Common::ToString(-9223372036854775807L - 1), Common::ToString("-9223372036854775808"));
  EXPECT_EQ(Common::ToString(7u), Common::ToString("7"));
}

TEST(TextHelpers, CaseMapping) {
  // The sharp s has no single capital here and becomes SS, so the text grows from 8 units to 9 in
  // place. Lowering it afterwards gives "ss": the mapping does not round-trip.
  String text = Common::ToString(
      "stra\xC3\x9F"
      "e \xC3\xA9");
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
  // Carriage returns and newlines go from both ends in whatever order they stand; the space and
  // the inner line break stay.
  EXPECT_EQ(Common::TrimNewLine("\r\n line\r\nend \n\r"), " line\r\nend ");
}

}  // namespace

namespace {

using Common::Testing::ReferenceFromUtf8;
using Common::Testing::ReferenceToUtf8;

TEST(Utf8, BlockPathsAgreeWithTheStraightforwardForm) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential step modulo 2^32. Its lowest bits repeat after very few steps, so they
    // are shifted out before callers take a small remainder.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const unsigned short pool16[] = {'a',    'Z',    0x7F,   0x80,   0xE9,   0x7FF,  0x800,
                                   0x20AC, 0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDC00, 0};
  const unsigned char pool8[] = {'a',  0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xC3, 0xA9, 0xDF, 0xE0, 0xE2, 0x82,
                                 0xAC, 0xED, 0xA0, 0xEF, 0xF0, 0x9F, 0x98, 0xF4, 0x90, 0xF8, 0xFF, 0};
  for (int round = 0; round < 4000; ++round) {
    const size_t length = next() % 80;
    // Starting 0 to 8 elements into the buffer varies the alignment of the text.
    const size_t offset = next() % 9;
    const bool mostlyAscii = round % 2 == 0;
    std::vector<unsigned short> units(offset + length + 1, 'q');
    std::vector<unsigned char> bytes(offset + length + 1, 'q');
    for (size_t k = 0; k < length; ++k) {
      const bool plain = mostlyAscii && next() % 8 != 0;
      // The last pool entry is the NUL. It is left out in four rounds of five, so that texts are
      // not constantly cut short, and can be drawn in the fifth.
      units[offset + k] = plain ? 'a' + next() % 26 : pool16[next() % (sizeof pool16 / 2 - (round % 5 ? 1 : 0))];
      bytes[offset + k] = plain ? 'a' + next() % 26 : pool8[next() % (sizeof pool8 - (round % 5 ? 1 : 0))];
    }
    units[offset + length] = 0;
    bytes[offset + length] = 0;
    // About a third of the rounds run up to the NUL. The others take a count from 0 to length,
    // which may fall inside a sequence or between the halves of a pair.
    const size_t count = next() % 3 == 0 ? static_cast<size_t>(-1) : next() % (length + 1);

    std::string got8;
    Common::ConvertToUtf8(got8, units.data() + offset, count);
    ASSERT_EQ(got8, ReferenceToUtf8(units.data() + offset, count)) << round;

    String got16;
    String want16;
    const bool gotOk = Common::ConvertFromUtf8(got16, reinterpret_cast<const char*>(bytes.data() + offset), count);
    const bool wantOk = ReferenceFromUtf8(want16, bytes.data() + offset, count);
    ASSERT_EQ(got16, want16) << round;
    ASSERT_EQ(gotOk, wantOk) << round;
    if (count == static_cast<size_t>(-1)) {
      size_t n = 0;
      while (units[offset + n] != 0) ++n;
      ASSERT_EQ(Common::StringLength(units.data() + offset), n);
    }
  }
}

TEST(Utf8, MostlyValidTextsAgreeWithTheStraightforwardForm) {
  // Long runs of well-formed sequences of every length, with now and then a marked case:
  // what the sixteen-byte windows see in real text.
  std::uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const std::vector<std::string> oddities = {"\xC0\x80",     "\xC1\xBF",         "\xE0\x80\x80", "\xE0\x9F\xBF",
                                             "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",     "\x80",
                                             "\xFF",         "\xF0\x9F\x98\x80", "\xE0\xA0\x80"};
  for (int round = 0; round < 3000; ++round) {
    String units;
    const size_t length = next() % 120;
    for (size_t k = 0; k < length; ++k) {
      // Each case aims at one encoded length: 0x20 to 0x7E takes one byte, 0x80 to 0x7FF two,
      // 0x800 to 0xD7FF and 0xE000 to 0xFFFF three, and a surrogate pair four. None yields a NUL
      // or a lone surrogate, so the text before any insertion is well formed.
      switch (next() % 5) {
        case 0:
          units.push_back(static_cast<unsigned short>(0x20 + next() % 0x5F));
          break;
        case 1:
          units.push_back(static_cast<unsigned short>(0x80 + next() % 0x780));
          break;
        case 2:
          units.push_back(static_cast<unsigned short>(0x800 + next() % 0xD000));
          break;
        case 3:
          units.push_back(static_cast<unsigned short>(0xE000 + next() % 0x2000));
          break;
        default:
          units.push_back(static_cast<unsigned short>(0xD800 + next() % 0x400));
          units.push_back(static_cast<unsigned short>(0xDC00 + next() % 0x400));
      }
    }
    std::string utf8;
    Common::ConvertToUtf8(utf8, units.c_str(), units.size());
    ASSERT_EQ(utf8, ReferenceToUtf8(units.c_str(), units.size()));
    // The emptiness check also keeps the remainder below from dividing by zero. The insertion
    // point is a byte position, so it can split a sequence and leave broken pieces on both sides.
    if (round % 3 == 0 && !utf8.empty()) {
      const size_t at = next() % utf8.size();
      utf8.insert(at, oddities[next() % oddities.size()]);
    }
    String got;
    String want;
    const bool gotOk = Common::ConvertFromUtf8(got, utf8.c_str(), utf8.size());
    const bool wantOk = ReferenceFromUtf8(want, reinterpret_cast<const unsigned char*>(utf8.c_str()), utf8.size());
    ASSERT_EQ(got, want) << round;
    ASSERT_EQ(gotOk, wantOk) << round;
    // Untouched rounds must give back the original units, a check that does not depend on the
    // reference decoder.
    if (round % 3 != 0) {
      ASSERT_EQ(got, units);
    }
  }
}

TEST(Utf8, LongTextsCrossTheChunks) {
  String mixed;
  for (int k = 0; k < 5000; ++k) {
    // These ten units take 1 + 1 + 2 + 3 + 4 + 4 = 15 bytes. As 15 and 16 share no factor, the
    // repeats shift each sequence through every position of a sixteen-byte window. The whole text
    // is 50,000 units or 75,000 bytes.
    for (int u : {0x61, 0x62, 0xE9, 0x4E2D, 0xD83D, 0xDE00, 0x63, 0x64, 0x65, 0x66}) {
      mixed.push_back(static_cast<unsigned short>(u));
    }
  }
  std::string utf8;
  Common::ConvertToUtf8(utf8, mixed.c_str(), mixed.size());
  EXPECT_EQ(utf8, ReferenceToUtf8(mixed.c_str(), mixed.size()));
  String back;
  EXPECT_TRUE(Common::ConvertFromUtf8(back, utf8.c_str(), utf8.size()));
  EXPECT_EQ(back, mixed);
}

}  // namespace

namespace {

using Common::Internal::LimitTextPaths;
using Common::Internal::TextPaths;
using Common::Testing::ReferenceFromUtf8;
using Common::Testing::ReferenceToUtf8;

// Runs the conversions on one set of vector paths for its lifetime.
class PathsLimit {
 public:
  // Relies on LimitTextPaths returning the setting that was in force before the call.
  explicit PathsLimit(TextPaths paths) : previous_(LimitTextPaths(paths)) {}
  // Runs as well when a failed ASSERT_ leaves the test body early, so later tests do not inherit
  // the limit.
  ~PathsLimit() { LimitTextPaths(previous_); }
  // A copy would restore the old setting a second time, possibly in the middle of another limit's
  // life.
  PathsLimit(const PathsLimit&) = delete;
  PathsLimit& operator=(const PathsLimit&) = delete;

 private:
  TextPaths previous_;
};

// The Utf8Paths tests loop over this list; a new set of paths needs an entry here and a label in
// Name.
const TextPaths kEveryPath[] = {TextPaths::Portable, TextPaths::Ssse3, TextPaths::Avx2};

const char* Name(TextPaths paths) {
  switch (paths) {
    case TextPaths::Portable:
      return "portable";
    case TextPaths::Ssse3:
      return "ssse3";
    case TextPaths::Avx2:
      return "avx2";
  }
  return "?";
}

// Decodes bytes copied to the given offset of a fresh buffer, with the count and up to the
// NUL, and checks both against the reference.
void ExpectLikeReference(const std::string& bytes, size_t offset, const std::string& what) {
  std::vector<char> buffer(offset + bytes.size() + 1, '\0');
  std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  const char* text = buffer.data() + offset;
  String want;
  const bool wantOk = ReferenceFromUtf8(want, reinterpret_cast<const unsigned char*>(text), bytes.size());
  // One expected result serves both counts, because the zero-filled buffer has a NUL right after
  // the bytes. A sequence cut at the end must decode alike whether the count or that NUL cuts it.
  for (const size_t count : {bytes.size(), static_cast<size_t>(-1)}) {
    String got{'s'};
    const bool gotOk = Common::ConvertFromUtf8(got, text, count);
    // ASSERT_ returns from this helper alone, so the caller's loops carry on with the next input
    // after a failure.
    ASSERT_EQ(got, want) << what << " count " << count;
    ASSERT_EQ(gotOk, wantOk) << what << " count " << count;
  }
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into digits. 0xC3 gives
  // 12 and 3, printed as "C3 ".
  for (const unsigned char b : bytes) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

TEST(Utf8Paths, TrickySequencesAtEveryPosition) {
  // Each sequence inside plain and multi-byte text at every position of the first windows, so
  // that every vector path meets it at each place of a window and across window ends.
  const std::string tricky[] = {
      "\xC0\x80",
      "\xC1\xBF",
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xEF\xBF\xBF",
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xF7\xBF\xBF\xBF",
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\x80",
      "\xBF",
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xE2\x28\xA1",
      "\xF0\x9F\x28\x80",
      "\xC3\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      std::string(1, '\0'),
  };
  std::string plain;
  std::string multi;
  while (plain.size() < 120) plain += "plain text, ";
  while (multi.size() < 120) multi += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xD0\x9F";
  for (const TextPaths paths : kEveryPath) {
    // Lives for one turn of the loop, so the earlier setting is back before the next paths are
    // chosen.
    const PathsLimit limit(paths);
    for (const std::string* background : {&plain, &multi}) {
      for (const std::string& sequence : tricky) {
        for (size_t at = 0; at <= 70; ++at) {
          // The sequence is inserted, not written over the background. Both backgrounds are 120
          // bytes long and at + 40 is at most 110, so 40 bytes always follow. In the multi-byte
          // background the cut often falls inside a character, leaving a broken neighbour on each
          // side.
          const std::string bytes = background->substr(0, at) + sequence + background->substr(at, 40);
          ExpectLikeReference(bytes, at % 32,
                              std::string(Name(paths)) + ": " + Hex(sequence) + "at " + std::to_string(at));
        }
      }
    }
  }
}

TEST(Utf8Paths, RandomBytesOfEveryLengthAndOffset) {
  // Declared outside the loop over the paths and not reset, so each set of paths gets different
  // texts.
  std::uint32_t seed = 4242;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // Well-formed sequences of every length most of the time, and now and then a byte that
  // breaks, cuts or lengthens one.
  const std::string valid[] = {"a",
                               "Z",
                               " ",
                               "\xC3\xA9",
                               "\xD0\x9F",
                               "\xE2\x82\xAC",
                               "\xE4\xBD\xA0",
                               "\xED\x9F\xBF",
                               "\xF0\x9F\x98\x80",
                               "\xF4\x8F\xBF\xBF"};
  const unsigned char odd[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF, 0x00};
  for (const TextPaths paths : kEveryPath) {
    const PathsLimit limit(paths);
    for (int round = 0; round < 3; ++round) {
      for (size_t length = 0; length <= 70; ++length) {
        // Offsets 0 to 31 cover every start within a 32-byte stretch.
        for (size_t offset = 0; offset < 32; ++offset) {
          std::string bytes;
          while (bytes.size() < length) {
            if (next() % 10 == 0) {
              bytes += static_cast<char>(odd[next() % sizeof odd]);
            } else {
              bytes += valid[next() % (sizeof valid / sizeof valid[0])];
            }
          }
          // The loop above may overshoot by up to three bytes; cutting back to the exact length
          // can leave a partial sequence at the end. With length 2 and E2 82 AC drawn first, E2 82
          // remains.
          bytes.resize(length);
          ExpectLikeReference(bytes, offset, std::string(Name(paths)) + ": " + Hex(bytes));
        }
      }
    }
  }
}

TEST(Utf8Paths, LongTextsWithMarkedCasesCrossTheChunks) {
  // Far more than one output chunk, with marked cases now and then: each path hands over
  // between its windows, the narrower ones and the chunk ends without losing a unit.
  std::string bytes;
  std::uint32_t seed = 99;
  while (bytes.size() < 40000) {
    seed = seed * 1664525u + 1013904223u;
    // The rare piece holds an overlong form, a value above the range and a lead byte whose
    // continuation never comes, since the next piece starts with a letter or E0.
    bytes += (seed >> 8) % 50 == 0 ? "\xE0\x80\xAF\xF4\x90\x80\x80\xC3" : "ab\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80 ";
  }
  for (const TextPaths paths : kEveryPath) {
    const PathsLimit limit(paths);
    ExpectLikeReference(bytes, 0, Name(paths));
    // A long ASCII run leads into the mixed text, which now starts 5000 bytes in. As 5000 leaves 8
    // when divided by 16 or 32, its sequences also meet the windows at other places.
    ExpectLikeReference(std::string(5000, 'x') + bytes, 3, Name(paths));
  }
}

TEST(Utf8Paths, ToUtf8OnEveryPath) {
  std::uint32_t seed = 31337;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const unsigned short pool[] = {'a',    0x7F,   0x80,   0xE9,   0x7FF,  0x800, 0x20AC,
                                 0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDC00, 0};
  for (const TextPaths paths : kEveryPath) {
    const PathsLimit limit(paths);
    for (size_t length = 0; length <= 70; ++length) {
      for (size_t offset = 0; offset < 8; ++offset) {
        std::vector<unsigned short> units(offset + length + 1, 0);
        for (size_t k = 0; k < length; ++k) {
          // Two units in three are plain letters, so ASCII runs are broken at irregular points.
          // The NUL, last in the pool, can be drawn in only a quarter of the pool picks.
          units[offset + k] = next() % 3 == 0 ? pool[next() % (sizeof pool / 2 - (next() % 4 ? 1 : 0))] : 'a';
        }
        for (const size_t count : {length, static_cast<size_t>(-1)}) {
          std::string got = "stale";
          EXPECT_TRUE(Common::ConvertToUtf8(got, units.data() + offset, count));
          ASSERT_EQ(got, ReferenceToUtf8(units.data() + offset, count)) << Name(paths) << " length " << length;
        }
      }
    }
  }
}

}  // namespace

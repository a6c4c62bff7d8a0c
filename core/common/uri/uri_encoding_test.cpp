/*
 * Checks the encoder, the decoder, the query splitter and the small helpers with tables of inputs
 * and expected results. The decoder is tried in its narrow and UTF-16 forms, since they differ at
 * zero bytes and at bytes that are not UTF-8. Error tests look at the code, text, named field,
 * throwing function and cause, so changing a message or a function name breaks them too.
 */
#include "core/common/uri/uri_encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/common/uri/uri_errors.h"

namespace {

using Common::String;

// Builds the UTF-16 inputs from narrow literals; N goes the other way so that results compare with
// plain strings.
String U(const std::string& utf8) { return Common::ToString(utf8); }
std::string N(const String& text) { return Common::ToStdString(text); }

struct EncodeCase {
  std::string text;
  unsigned int flags;
  std::string encoded;
};

// The flags are sums of UriAllowed bits: 7 is slash, question and colon; 56 is ampersand, equals
// and plus; 199 is 1 + 2 + 4 + 64 + 128, which includes the percent sign and so leaves "100%"
// unchanged. The row with 0x1FF shows bytes that no flag lets through.
TEST(EncodeSymbols, FlagSetsChooseWhatStays) {
  const EncodeCase cases[] = {
      {"a b/c?d", 0, "a%20b%2fc%3fd"},
      {"a b/c?d", 7, "a%20b/c?d"},
      {"x&y=z+w;v@u", 56, "x&y=z+w%3bv%40u"},
      {"x&y=z+w;v@u", 256 | 64, "x%26y%3dz%2bw;v@u"},
      {"100%", 199, "100%"},
      {"100%", 0, "100%25"},
      {"C:\\d", 5, "C:\\d"},
      {"C:\\d", 0, "C%3a%5cd"},
      {"!$'()*,-._|~AZaz09", 0, "!$'()*,-._|~AZaz09"},
      {std::string("\x01\x7f\x80\xff\"#<>[]^`{}", 14), 0x1FF, "%01%7f%80%ff%22%23%3c%3e%5b%5d%5e%60%7b%7d"},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(Common::EncodeSymbols(c.text, c.flags), c.encoded) << c.text << " " << c.flags;
  }
  // Non-ASCII text is escaped as its UTF-8 bytes whatever the flags.
  for (unsigned int flags : {0u, 1u, 5u, 7u, 56u, 199u, 0x1FFu}) {
    EXPECT_EQ(N(Common::EncodeSymbols(String{0xE9}, flags)), "%c3%a9");
  }
  // The UTF-16 form stops at the first 0 unit.
  EXPECT_EQ(N(Common::EncodeSymbols(String{'a', 0, 'b'}, 0)), "a");
}

// The narrow form keeps a decoded zero byte, so the expected value needs its explicit length of 3.
// In "%41%" the first escape is decoded and the last sign has nothing after it, so it stays.
TEST(DecodeSymbols, Narrow) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Fb%2fc", "a/b/c"},
      {"50%", "50%"},
      {"5%4", "5%4"},
      {"%41%", "A%"},
      {"a%00b", std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(Common::DecodeSymbols(text), decoded) << text;
}

TEST(DecodeSymbols, BadEscapeThrowsWithItsCause) {
  try {
    // Four bytes, so the sign at index 0 has two followers and is read as an escape; the first 'z'
    // already fails.
    Common::DecodeSymbols(std::string("%zz1"));
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x260006u);
    EXPECT_EQ(N(e.Text()), "Failed to parse URL-encoded string.");
    EXPECT_STREQ(e.GetAString("string"), "%zz1");
    EXPECT_STREQ(e.GetFieldList(), "string,$module");
    EXPECT_STREQ(e.Tag().function, "DecodeSymbols");
    const Common::Error cause = e.Cause();
    EXPECT_EQ(cause.Code(), 0x260005u);
    EXPECT_EQ(N(cause.Text()), "Incorrect symbol after the percent sign (%) in URI.");
    EXPECT_EQ(N(cause.GetWString("symbol")), "z");
    EXPECT_STREQ(cause.GetFieldList(), "symbol,$module");
    EXPECT_STREQ(cause.Tag().function, "StringToHexDigit");
  }
}

// "a%00b" decodes to three bytes, but the UTF-16 result stops before the zero. "%ff" is a valid
// escape whose byte is not UTF-8, so the error comes from the conversion and not from the digit
// check.
TEST(DecodeSymbols, Utf16FormChecksUtf8AndStopsAtZero) {
  EXPECT_EQ(N(Common::DecodeSymbols(U("a%00b"))), "a");
  EXPECT_EQ(N(Common::DecodeSymbols(U("%C3%A9"))), "\xC3\xA9");
  try {
    Common::DecodeSymbols(U("%ff"));
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x260003u);
    EXPECT_EQ(N(e.Text()), "Cannot convert the string while parsing URI.");
    EXPECT_STREQ(e.GetAString("string"), "\xff");
    EXPECT_STREQ(e.Tag().function, "ToString");
  }
}

TEST(DecodeSymbols, ErrorsSurviveCopying) {
  // A copied head (AddSuberror on a shared value) must keep its field.
  try {
    Common::DecodeSymbols(std::string("x%g0"));
  } catch (const Common::Error& e) {
    // With a second value held beside it, adding a cause to copy must leave shared with its own
    // cause, 0x260005.
    Common::Error shared = e;
    Common::Error copy = e;
    copy.AddSuberror(Common::Error(COMMON_LINE_TAG, 0x10001));
    EXPECT_STREQ(copy.GetAString("string"), "x%g0");
    EXPECT_EQ(N(copy.Text()), "Failed to parse URL-encoded string.");
    EXPECT_EQ(shared.Cause().Code(), 0x260005u);
  }
}

using Query = std::map<String, String>;

// Passes keys and values through U, so the expected maps compare directly with the parsed ones.
Query Q(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Query q;
  for (const auto& [k, v] : pairs) q.emplace(U(k), U(v));
  return q;
}

// In the long row "=x" is dropped for its empty name, "flag" gets an empty value, and "m==n"
// splits at the first '=' only. The row with "%41" shows that names stay escaped and that a plus
// sign is not turned into a space.
TEST(ParseUriQuery, SplitsDecodesAndKeepsTheFirstValue) {
  struct Case {
    const char* query;
    unsigned int flags;
    Query expected;
  };
  const Case cases[] = {
      {"b=2&a=1&a=3", 0, Q({{"a", "1"}, {"b", "2"}})},
      {"A=1", 0, Q({{"A", "1"}})},
      {"A=1", 1, Q({{"a", "1"}})},
      {"k=v%20w&=x&flag&m==n", 0, Q({{"flag", ""}, {"k", "v w"}, {"m", "=n"}})},
      {"&&a=1&", 0, Q({{"a", "1"}})},
      {"a+b=c+d&%41=1", 0, Q({{"%41", "1"}, {"a+b", "c+d"}})},
      {"", 0, Q({})},
  };
  for (const Case& c : cases) {
    // The stale entry must be gone afterwards, even for an empty query.
    Query result = Q({{"stale", "x"}});
    Common::ParseUriQuery(U(c.query), result, c.flags);
    EXPECT_EQ(result, c.expected) << c.query;
  }
}

// The pair with the bad escape is not stored and parsing stops there, so "y=2" is never reached
// and only x remains.
TEST(ParseUriQuery, DecodeFailureKeepsEarlierPairs) {
  Query result;
  EXPECT_THROW(Common::ParseUriQuery(U("a=%zz"), result, 0), Common::Error);
  EXPECT_TRUE(result.empty());
  try {
    Common::ParseUriQuery(U("x=1&a=%zz&y=2"), result, 0);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x260006u);
  }
  EXPECT_EQ(result, Q({{"x", "1"}}));
}

TEST(HexDigitsAndSlashes, Basics) {
  EXPECT_EQ(UriImpl::StringToHexDigit('0'), 0u);
  EXPECT_EQ(UriImpl::StringToHexDigit('f'), 15u);
  EXPECT_EQ(UriImpl::StringToHexDigit('F'), 15u);
  EXPECT_THROW(UriImpl::StringToHexDigit('g'), Common::Error);
  EXPECT_TRUE(UriImpl::IsSlash('\\'));
  EXPECT_FALSE(UriImpl::IsSlash(':'));
}

// The two bytes of one UTF-8 character become two units, so with 'a' and the closing 0 there are
// four to compare.
TEST(PrintfBuffer, WidensBytesWithoutDecoding) {
  const printf_buffer none(nullptr);
  EXPECT_EQ(none.data(), nullptr);
  const printf_buffer wide("a\xC3\xA9");
  const unsigned short expected[] = {'a', 0xC3, 0xA9, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wide.data()[i], expected[i]);
}

}  // namespace

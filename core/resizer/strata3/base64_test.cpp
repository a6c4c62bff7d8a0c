#include "core/resizer/strata3/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<std::string> Decode(const std::string& text, bool strict = true) {
  std::string out(text.size() / 4 * 3 + 3 + 2, '\0');
  auto* begin = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* end = Base64::_Decode(begin, text.data(), text.data() + text.size(), Base64::StandardTable(), strict);
  if (end == nullptr) return std::nullopt;
  out.resize(static_cast<size_t>(end - begin));
  return out;
}

struct Case {
  const char* input;
  const char* decoded;  // null: fails
};

TEST(Base64Strict, DecodesOrRefusesEachForm) {
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {" T W\tF\nu\r", "Man"},
      {"TQ= =", "M"},
      {"TWE= \n", "Ma"},
      {"+/+/", "\xfb\xff\xbf"},
      {"TWF", nullptr},    // ends inside a group without "="
      {"TQ=", nullptr},    // a group of two needs a second "="
      {"T===", nullptr},   // a group of one cannot end
      {"=", nullptr},      // nor can an empty one
      {"TWE=x", nullptr},  // data after the end
      {"TWE==", nullptr},  // a second "=" after a group of three
      {"TW-u", nullptr},   // the URL alphabet is not this one
      {"TW\xc3\xa9u", nullptr},
      {"TWFu}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = Decode(c.input);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, std::string(c.decoded));
    }
  }
}

TEST(Base64Lenient, SkipsForeignCharactersButKeepsTheEndRules) {
  EXPECT_EQ(Decode("TW-F*u", false), std::optional<std::string>("Man"));
  EXPECT_FALSE(Decode("TQ=", false).has_value());
}

}  // namespace

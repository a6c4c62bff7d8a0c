#include "sentrel/internal/jsonw/jsonw.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sentrel::jsonw {
namespace {

// The writer must read back as the JSON library writes the same text.
TEST(JsonWriter, EscapesAsTheJsonLibraryDoes) {
  const std::string cases[] = {"plain",
                               "",
                               "quote \" back \\ slash",
                               std::string("nul\0ctl\x01\x1f", 9),
                               "tab\tnl\nret\r\b\f",
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "bad \xff\xfe end",
                               "surrogate \xed\xa0\x80",
                               "overlong \xc0\xaf",
                               "</script>"};
  for (const auto& s : cases) {
    std::string ours;
    AppendString(ours, s);
    const std::string lib = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(ours, lib) << s;
  }
}

// Long texts are scanned in blocks: a byte to escape or check is found wherever it falls, in a
// block, across two or in the tail, and the byte 0x7f next to them stays plain.
TEST(JsonWriter, FindsEveryByteToEscapeWhereverItFalls) {
  const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xff", "\x7f"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string s(40, 'a');
      s.replace(at, 1, special);
      std::string ours;
      AppendString(ours, s);
      const std::string lib = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      EXPECT_EQ(ours, lib) << "at " << at;
    }
  }
}

// Every byte of a broken sequence becomes one U+FFFD.
TEST(JsonWriter, TruncatedSequenceGivesOneReplacementPerByte) {
  std::string out;
  AppendString(out, "cut \xe2\x82");
  EXPECT_EQ(out, "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonWriter, ObjectKeepsFieldOrder) {
  std::string out;
  Object(out).Text("b", "x").Uint("a", 18446744073709551615ULL).Int("n", -5).Bool("t", true).End();
  EXPECT_EQ(out, R"({"b":"x","a":18446744073709551615,"n":-5,"t":true})");
}

}  // namespace
}  // namespace sentrel::jsonw

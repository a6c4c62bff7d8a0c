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

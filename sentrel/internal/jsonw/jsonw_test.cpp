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

// A writer that starts small grows under every kind of write, escapes that take six bytes for
// one included, and what it wrote reads back whole.
TEST(JsonWriter, WriterGrowsUnderEveryWriteAndKeepsWhatItWrote) {
  Writer w;
  nlohmann::json want = nlohmann::json::array();
  w.Char('[');
  for (int i = 0; i < 2000; ++i) {
    const std::string text = std::string(static_cast<std::size_t>(i % 40), '\x01') + "\"" + std::string(i % 17, 'x');
    if (i) w.Raw(",");
    w.String(text);
    w.Raw(",");
    w.Uint(18446744073709551615ULL - static_cast<unsigned>(i));
    w.Raw(",");
    w.Int(-i);
    w.Raw(",");
    w.Bool(i % 2 == 0);
    want.push_back(text);
    want.push_back(18446744073709551615ULL - static_cast<unsigned>(i));
    want.push_back(-i);
    want.push_back(i % 2 == 0);
  }
  w.Char(']');
  EXPECT_EQ(w.View().size(), w.Size());
  const std::string got = w.Take();
  EXPECT_EQ(nlohmann::json::parse(got), want);
  EXPECT_EQ(w.Size(), 0u);
  // A writer over a text carries on after it.
  Writer more(std::string("[1,"));
  more.String("a");
  EXPECT_EQ(more.Take(), R"([1,"a")");
}

TEST(JsonWriter, ObjectKeepsFieldOrder) {
  std::string out;
  Object(out).Text("b", "x").Uint("a", 18446744073709551615ULL).Int("n", -5).Bool("t", true).End();
  EXPECT_EQ(out, R"({"b":"x","a":18446744073709551615,"n":-5,"t":true})");
}

}  // namespace
}  // namespace sentrel::jsonw

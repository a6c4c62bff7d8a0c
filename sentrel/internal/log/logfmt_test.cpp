/*
 * Exercises the log's text forms with tables of input and expected output, then sends whole
 * records through the logger. The table tests call the append, format and parse functions
 * directly. The logger tests install capturing outputs with SetOutputs, log through Root() or a
 * child made with New, and look at the collected lines. Those outputs and the level are shared by
 * all loggers, so a test that logs sets up its own first. Expected lines are matched from "lvl="
 * on where the time in front varies.
 */
#include "sentrel/internal/log/logfmt.h"

#include <gtest/gtest.h>

#include "sentrel/internal/log/log.h"

namespace sentrel::log {
namespace {

// A blank, a control character, "=" or a double quote brings the surrounding quotes, while a
// backslash alone is doubled without them. Bad UTF-8 is replaced only when the text is being
// rewritten anyway: "bad\xFF" passes unchanged, "bad \xFF" gets U+FFFD. Each bad byte counts by
// itself, so the cut-off sequence E2 82 turns into two replacement characters.
TEST(Logfmt, TextQuoting) {
  struct Case {
    // std::string with explicit lengths carries the NUL case; a C string would end at the NUL and
    // test only "nul".
    std::string in, want;
  };
  const Case cases[] = {
      {"HTTP", "HTTP"},
      {"", ""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nnext", "\"line\\nnext\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {std::string("nul\0x", 5), std::string("\"nul\0x\"", 7)},
      {"\x7f", "\x7f"},
      // Only a backslash: no quotes, the backslash doubled.
      {"C:\\dir\\f", "C:\\\\dir\\\\f"},
      {"a\\ b", "\"a\\\\ b\""},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      // Bytes that are not UTF-8 are left alone unless the text is escaped anyway.
      {"bad\xFF", "bad\xFF"},
      {"bad \xFF", "\"bad \xEF\xBF\xBD\""},
      {"a\xFF\"b\xC3\xA9 \xE2\x82", "\"a\xEF\xBF\xBD\\\"b\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"x\\\xC3\xA9\xC3", "x\\\\\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Trailing zeros of the fraction are dropped, yet lower units stay once a higher one is present:
// 60s gives "1m0s" and 3600s gives "1h0m0s". The two limits matter because the magnitude of
// INT64_MIN does not fit in an int64_t, so plain negation would overflow.
TEST(Logfmt, DurationTexts) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {1234000ns, "1.234ms"},
      {1s, "1s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

// The accepted range is lopsided like int64_t itself: 9223372036854775808ns is refused, the same
// number with a minus sign is INT64_MIN and passes. 3000000h fails because the largest whole hour
// count is 2562047.
TEST(Logfmt, DurationParsing) {
  using namespace std::chrono;
  struct Case {
    const char* in;
    bool ok;
    nanoseconds want;
  };
  const Case cases[] = {
      {"30s", true, 30s},
      {"1m30s", true, 90s},
      {"500ms", true, 500ms},
      {"0", true, 0s},
      {"-0", true, 0s},
      {"+5s", true, 5s},
      {"-1.5h", true, -90min},
      {"1.5us", true, 1500ns},
      {"1\xC2\xB5s", true, 1us},
      {".5s", true, 500ms},
      {"1.s", true, 1s},
      {"2h45m", true, 165min},
      {"30", false, 0s},
      {"", false, 0s},
      {"s", false, 0s},
      {".s", false, 0s},
      {"1d", false, 0s},
      {"1s2", false, 0s},
      {"9223372036854775808ns", false, 0s},
      {"3000000h", false, 0s},
      {"-9223372036854775808ns", true, nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    nanoseconds got{};
    Err e = ParseDuration(c.in, got);
    EXPECT_EQ(!e, c.ok) << c.in << ": " << e.Text();
    // The parsed value is compared only on success; for a refused text the test asks nothing of
    // the output argument.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
  nanoseconds d;
  EXPECT_EQ(ParseDuration("30", d).Text(), "time: missing unit in duration \"30\"");
  EXPECT_EQ(ParseDuration("1d", d).Text(), "time: unknown unit \"d\" in duration \"1d\"");
}

TEST(Logfmt, ValuesAndLine) {
  std::string out;
  Value(1.5).AppendTo(out);
  out += ' ';
  Value(true).AppendTo(out);
  out += ' ';
  Value(nullptr).AppendTo(out);
  out += ' ';
  Value(-42).AppendTo(out);
  out += ' ';
  Value(std::chrono::seconds(60)).AppendTo(out);
  out += ' ';
  Value(Err()).AppendTo(out);
  out += ' ';
  Value(Err::New("boom: x=1")).AppendTo(out);
  EXPECT_EQ(out, "1.500 true nil -42 1m0s nil \"boom: x=1\"");

  Record r{std::chrono::system_clock::time_point{},
           Level::Error,
           "HTTP",
           nullptr,
           {{"retry in", std::chrono::seconds(60)}, {"k", "a b"}},
           SourceLoc::current()};
  std::string plain = FormatLine(r, false);
  std::string withCaller = FormatLine(r, true);
  // The newline directly after the last pair shows that nothing follows it. The key "retry in"
  // keeps its blank unquoted, since quoting applies to values.
  EXPECT_NE(plain.find(" lvl=eror msg=HTTP retry in=1m0s k=\"a b\"\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.rfind("t=", 0), 0u);
  EXPECT_EQ(plain.find("caller="), std::string::npos);
  auto pos = withCaller.find(" caller=logfmt_test.cpp:");
  // Must stop the test here: with npos, pos + 1 would wrap to 0 and the next search would start at
  // the front of the line.
  ASSERT_NE(pos, std::string::npos) << withCaller;
  // The caller pair is the last pair of the line.
  EXPECT_EQ(withCaller.find(' ', pos + 1), std::string::npos);
}

TEST(Logfmt, TimeForm) {
  setenv("TZ", "UTC-1", 1);  // one hour east of UTC
  // tzset makes the C library take up the changed TZ before the time is formatted.
  tzset();
  std::string out;
  AppendTime(out, std::chrono::system_clock::from_time_t(1773308628));  // 2026-03-12T09:43:48Z
  EXPECT_EQ(out, "2026-03-12T10:43:48+0100");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, LevelWordsThresholdAndChildPairs) {
  std::vector<std::string> lines;
  SetOutputs({NewLineOutput([&](std::string_view l) { lines.emplace_back(l); }, false)}, Level::Info);
  // The child's own pair is expected ahead of the pairs given in the call, hence "module=wsc n=1"
  // below.
  auto child = Root().New({{"module", "wsc"}});
  child.Debug("hidden");
  child.Info("shown", {{"n", 1}});
  Root().Crit("c");
  Root().Warn("w");
  // Four calls were made, but Debug lies below the Info threshold, so three lines arrive.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("lvl=info msg=shown module=wsc n=1\n"), std::string::npos);
  EXPECT_NE(lines[1].find("lvl=crit"), std::string::npos);
  EXPECT_NE(lines[2].find("lvl=warn"), std::string::npos);
  SetOutputs({NewLineOutput([&](std::string_view l) { lines.emplace_back(l); }, false)}, Level::Debug);
  Root().Debug("now");
  EXPECT_NE(lines.back().find("lvl=dbug msg=now"), std::string::npos);
}

// Pairs handed over as a vector come after the parent's, in their order, as listed ones do.
TEST(Logger, HandedOverPairsFollowTheParentsInOrder) {
  std::vector<std::string> lines;
  SetOutputs({NewLineOutput([&](std::string_view l) { lines.emplace_back(l); }, false)}, Level::Info);
  std::vector<Field> given{{"url", std::string("/a b")}, {"n", 2}};
  Root().New(std::vector<Field>{{"url", std::string("/x")}}).Info("top");
  Root().New({{"module", "wsc"}}).New(std::move(given)).Info("m", {{"k", "v"}});
  // Puts standard output back while lines still exists, because the installed output holds a
  // reference to it.
  SetOutputs({NewStdoutOutput()}, Level::Info);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("lvl=info msg=top url=/x\n"), std::string::npos);
  EXPECT_NE(lines[1].find("lvl=info msg=m module=wsc url=\"/a b\" n=2 k=v\n"), std::string::npos);
}

// Lines of very different lengths, in turn, through two outputs (the second with the caller
// pair): every line arrives whole, with nothing of the line before it.
TEST(Logger, EachLineWholeWhateverCameBefore) {
  std::vector<std::string> plain, withCaller;
  SetOutputs({NewLineOutput([&](std::string_view l) { plain.emplace_back(l); }, false),
              NewLineOutput([&](std::string_view l) { withCaller.emplace_back(l); }, true)},
             Level::Info);
  // The long text sits between short ones, so leftovers from a reused buffer would show up in the
  // line after it.
  const std::string big(40000, 'x');
  const std::string texts[] = {"short", big, "s", std::string(300, 'y'), "z"};
  for (const auto& t : texts) Root().Info("m", {{"v", t}});
  SetOutputs({NewStdoutOutput()}, Level::Info);

  ASSERT_EQ(plain.size(), 5u);
  ASSERT_EQ(withCaller.size(), 5u);
  // Cuts off the time, which differs from run to run, so the rest can be compared exactly.
  auto tail = [](const std::string& line) { return line.substr(line.find(" lvl=")); };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tail(plain[i]), " lvl=info msg=m v=" + texts[i] + "\n");
    const std::string c = tail(withCaller[i]);
    // rfind with position 0 is a starts-with test; the source line number after the file name is
    // left open. Only 80 characters are printed on failure, as one line is over 40000 long.
    EXPECT_EQ(c.rfind(" lvl=info msg=m v=" + texts[i] + " caller=logfmt_test.cpp:", 0), 0u) << c.substr(0, 80);
    EXPECT_EQ(c.back(), '\n');
    EXPECT_EQ(c.find('\n'), c.size() - 1);
  }
}

}  // namespace
}  // namespace sentrel::log

/*
 * Checks VisualWidth against a table of UTF-8 and escape-sequence texts, then checks that the ANSI
 * helpers return a sequence or an empty string as the terminal facts allow. The width test needs
 * no set-up, because VisualWidth reads no facts. The facts belong to the whole process, so the
 * second test replaces them step by step, and each group of expectations holds only for the facts
 * set just before it.
 */
#include "repl_ui/terminal.h"

#include <gtest/gtest.h>

#include "repl_ui/testing/console_capture.h"

namespace {

using ReplUi::Terminal::VisualWidth;

struct WidthCase {
  const char* name;
  std::string text;
  int columns;
};

TEST(VisualWidth, CountsColumnsOnScreen) {
  // Where a hex letter such as b follows a \x escape, the literal is split, since the escape would
  // otherwise swallow the letter as another digit.
  const WidthCase cases[] = {
      {"ascii", "hello", 5},
      {"empty", "", 0},
      {"two-byte letters", "Z\xc3\xbcrich", 6},            // Zürich
      {"combining mark takes none", "Zu\xcc\x88rich", 6},  // u + U+0308
      {"wide ideographs", "\xe6\x9d\xb1\xe4\xba\xac", 4},  // 東京
      {"full-width letter", "\xef\xbc\xa1", 2},            // U+FF21
      {"hangul syllable", "\xed\x95\x9c", 2},              // 한
      {"three-byte narrow", "\xe2\x82\xac", 1},            // €
      {"four-byte emoji", "\xf0\x9f\x98\x80", 2},          // U+1F600
      {"four-byte ideograph", "\xf0\xa0\x80\x8b", 2},      // U+2000B
      {"zero-width space",
       "a\xe2\x80\x8b"
       "b",
       2},  // U+200B
      {"colour codes", "\x1b[32m[+] \x1b[0mok", 6},
      {"bold and reset", "\x1b[1mName\x1b[0m", 4},
      {"cursor sequence", "\x1b[?25hx", 1},
      {"title sequence", "\x1b]0;title\x07x", 1},
      {"cut escape", "ab\x1b", 2},
      {"stray continuation",
       "a\x80"
       "b",
       2},
      {"bytes that start nothing", "\xf8\xff", 0},
      {"cut sequence shows one replacement", "a\xe6\x9d", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(VisualWidth(c.text), c.columns) << c.name;
}

TEST(TerminalAnsi, SequencesFollowTheFacts) {
  ReplUiTesting::ConsoleCapture colour(ReplUiTesting::ColourTerminal());
  // Green is 2, giving 30 + 2 = 32; BrightWhite is 15, giving 90 + (15 - 8) = 97.
  EXPECT_EQ(ReplUi::Terminal::ANSI::Color(ReplUi::Terminal::ANSI::Green), "\x1b[32m");
  EXPECT_EQ(ReplUi::Terminal::ANSI::Color(ReplUi::Terminal::ANSI::BrightWhite), "\x1b[97m");
  EXPECT_EQ(ReplUi::Terminal::ANSI::Color(static_cast<ReplUi::Terminal::ANSI::ColorCode>(16)), "");
  EXPECT_EQ(ReplUi::Terminal::ANSI::Reset(), "\x1b[0m");
  EXPECT_EQ(ReplUi::Terminal::ANSI::ExitAltScreen(), "\x1b[?1049l");

  // Escapes allowed but colours off (output redirected): no colour, still the other sequences.
  ReplUi::Terminal::TerminalInfo redirected;
  redirected.supportsAnsi = true;
  ReplUi::Terminal::SetTerminalInfoForTesting(redirected);
  EXPECT_EQ(ReplUi::Terminal::ANSI::Color(ReplUi::Terminal::ANSI::Red), "");
  EXPECT_EQ(ReplUi::Terminal::ANSI::Bold(), "\x1b[1m");

  // Default facts have supportsAnsi off, which empties the colour-independent sequences too.
  ReplUi::Terminal::SetTerminalInfoForTesting({});
  EXPECT_EQ(ReplUi::Terminal::ANSI::Bold(), "");
  EXPECT_EQ(ReplUi::Terminal::ANSI::ShowCursor(), "");
}

}  // namespace

#pragma once

#include <string>

// What the terminal can do, learnt once per process, and the escape sequences it may take.
namespace ReplUi::Terminal {

struct TerminalInfo {
  int width = 80;
  int height = 24;
  bool supportsAnsi = false;
  bool useColor = false;
  bool supportsUnicode = false;
  bool isTty = false;
};

// The first call fixes the facts for the process; later calls change nothing.
void Initialize(bool quiet);
// The facts, initialising with quiet off when nothing has done it yet.
const TerminalInfo& GetTerminalInfo();
// Replaces the facts (and marks them initialised): for tests that need a terminal they do not
// have, such as colours with output into a pipe.
void SetTerminalInfoForTesting(const TerminalInfo& info);

// Columns the UTF-8 text takes on screen: East Asian wide and full-width characters take two,
// combining marks and other zero-width characters none, and escape sequences (colours, cursor
// control) none; every other character one. Bytes that start no character take none.
int VisualWidth(const std::string& utf8);

namespace ANSI {

enum ColorCode {
  Black = 0,
  Red = 1,
  Green = 2,
  Yellow = 3,
  Blue = 4,
  Magenta = 5,
  Cyan = 6,
  White = 7,
  BrightBlack = 8,
  BrightRed = 9,
  BrightGreen = 10,
  BrightYellow = 11,
  BrightBlue = 12,
  BrightMagenta = 13,
  BrightCyan = 14,
  BrightWhite = 15,
};

// Empty texts when colours are off (Color) or the terminal takes no escape sequences (others).
std::string Color(ColorCode code);
std::string Reset();
std::string Bold();
std::string ShowCursor();
std::string EnterAltScreen();
std::string ExitAltScreen();

}  // namespace ANSI

}  // namespace ReplUi::Terminal

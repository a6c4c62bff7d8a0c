#include "repl_ui/terminal.h"

#include <sys/ioctl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ReplUi::Terminal {

namespace {

bool s_Initialized = false;
bool s_QuietMode = false;
TerminalInfo s_TerminalInfo;

// Length of the escape sequence at s[i] (s[i] is ESC): a control sequence (ESC "[" parameters,
// intermediates, final byte), an operating-system command (ESC "]" up to BEL or ESC "\"), or
// ESC and one more character. A cut sequence runs to the end of the text.
size_t EscapeLength(const std::string& s, size_t i) {
  const size_t n = s.size();
  if (i + 1 >= n) return n - i;
  const unsigned char kind = static_cast<unsigned char>(s[i + 1]);
  size_t j = i + 2;
  if (kind == '[') {
    while (j < n) {
      const unsigned char c = static_cast<unsigned char>(s[j++]);
      if (c >= 0x40 && c <= 0x7E) break;
    }
    return j - i;
  }
  if (kind == ']') {
    while (j < n) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  return 2;
}

int CodePointWidth(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  // The medial vowels and final consonants of conjoining Hangul join the syllable before them.
  if (c >= 0x1160 && c <= 0x11FF) return 0;
  const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
}

}  // namespace

void Initialize(bool quiet) {
  if (s_Initialized) return;
  s_Initialized = true;
  s_QuietMode = quiet;
  TerminalInfo info;
  info.isTty = ::isatty(STDOUT_FILENO) == 1;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    info.width = size.ws_col;
    info.height = size.ws_row;
  }
  const char* term = std::getenv("TERM");
  info.supportsAnsi = term != nullptr && std::strcmp(term, "dumb") != 0;
  info.useColor = info.supportsAnsi && info.isTty && !quiet;
  info.supportsUnicode = info.supportsAnsi;
  s_TerminalInfo = info;
}

const TerminalInfo& GetTerminalInfo() {
  if (!s_Initialized) Initialize(false);
  return s_TerminalInfo;
}

void SetTerminalInfoForTesting(const TerminalInfo& info) {
  s_Initialized = true;
  s_TerminalInfo = info;
}

int VisualWidth(const std::string& s) {
  int columns = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    if (lead == 0x1B) {
      i += EscapeLength(s, i);
      continue;
    }
    if (lead < 0x80) {
      ++columns;
      ++i;
      continue;
    }
    size_t length = 0;
    UChar32 c = 0;
    if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4;
      c = lead & 0x07;
    } else {
      ++i;  // a stray continuation byte or no lead byte at all: nothing on screen
      continue;
    }
    size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) break;
      c = (c << 6) | (b & 0x3F);
    }
    if (k < length || c > 0x10FFFF) {
      ++columns;  // a cut sequence: the terminal shows one replacement character
      i += k;
      continue;
    }
    columns += CodePointWidth(c);
    i += length;
  }
  return columns;
}

namespace ANSI {

std::string Color(ColorCode code) {
  const int value = static_cast<int>(code);
  if (value < 0 || value > 15 || !GetTerminalInfo().useColor) return std::string();
  const int number = value < 8 ? 30 + value : 90 + (value - 8);
  return "\x1b[" + std::to_string(number) + "m";
}

namespace {
std::string IfAnsi(const char* sequence) {
  return GetTerminalInfo().supportsAnsi ? std::string(sequence) : std::string();
}
}  // namespace

std::string Reset() { return IfAnsi("\x1b[0m"); }
std::string Bold() { return IfAnsi("\x1b[1m"); }
std::string ShowCursor() { return IfAnsi("\x1b[?25h"); }
std::string EnterAltScreen() { return IfAnsi("\x1b[?1049h"); }
std::string ExitAltScreen() { return IfAnsi("\x1b[?1049l"); }

}  // namespace ANSI

}  // namespace ReplUi::Terminal

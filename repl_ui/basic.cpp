/*
 * Builds console text piece by piece as whole strings, writes each through ConsoleIo and passes a
 * copy to an optional capture callback. Status lines choose their stream in Status, while
 * headings, tables and trees go through Out. Progress drawings and the login prompts call
 * ConsoleIo directly, which is what keeps them out of the capture. The quiet flag and the callback
 * are shared by all of this without a lock and are consulted at the time of each call. Both
 * prompts read through ReadPromptLine, which lets signal callbacks settle before it returns.
 */
#include "repl_ui/basic.h"

#include <algorithm>
#include <chrono>

#include "repl_ui/cleanup.h"
#include "repl_ui/console_io.h"
#include "repl_ui/terminal.h"

namespace ReplUi::Basic {

namespace {

bool s_QuietMode = false;
// Called synchronously with each piece, so whatever the callable refers to must stay alive until
// it is replaced or removed.
std::function<void(const std::string&)> s_OutputCapture;

constexpr size_t kRuleWidth = 60;
constexpr size_t kKeyWidth = 20;

void Capture(const std::string& piece) {
  if (s_OutputCapture) s_OutputCapture(piece);
}

void Out(const std::string& piece) {
  ConsoleIo::WriteOut(piece);
  Capture(piece);
}

void Status(const char* prefix, Terminal::ANSI::ColorCode color, const std::string& text, bool toError) {
  std::string line;
  // The reset comes before the text, so only the prefix is coloured and the message keeps the
  // terminal's own colour.
  if (Terminal::GetTerminalInfo().useColor) {
    line = Terminal::ANSI::Color(color) + prefix + Terminal::ANSI::Reset() + text + "\n";
  } else {
    line = prefix + text + "\n";
  }
  if (toError) {
    ConsoleIo::WriteErr(line);
  } else {
    ConsoleIo::WriteOut(line);
  }
  Capture(line);
}

// Pads by screen columns, not bytes: a cell of six bytes that covers four columns gets two spaces
// in a column of width 6. The comparison guards the unsigned subtraction, which would otherwise
// wrap to a huge count for a cell wider than the column.
std::string Padded(const std::string& cell, unsigned width) {
  const int used = Terminal::VisualWidth(cell);
  return cell + std::string(used < static_cast<int>(width) ? width - used : 0, ' ');
}

}  // namespace

std::string ReadPromptLine() {
  std::string line;
  // The count is taken before the wait begins, so a signal that arrives just before the read still
  // interrupts it, while one already counted does not.
  const ConsoleIo::ReadStatus status = ConsoleIo::ReadLine(line, Cleanup::SignalCount());
  if (status == ConsoleIo::ReadStatus::Interrupted) {
    // The command that asked goes on knowing what the callbacks made of the signal.
    [[maybe_unused]] const bool settled = Cleanup::WaitForPendingSignals(std::chrono::seconds(2));
  }
  // Partial input is dropped, so callers see the same empty text for an empty line, end of input,
  // an error and a signal.
  if (status != ConsoleIo::ReadStatus::Line) line.clear();
  return line;
}

void Initialize(bool quiet) {
  s_QuietMode = quiet;
  Terminal::Initialize(quiet);
}

bool IsQuietMode() { return s_QuietMode; }

void SetOutputCapture(std::function<void(const std::string&)> capture) { s_OutputCapture = std::move(capture); }

void Success(const std::string& text) {
  if (!s_QuietMode) Status("[+] ", Terminal::ANSI::Green, text, false);
}
void Error(const std::string& text) { Status("[x] ", Terminal::ANSI::Red, text, true); }
void Error(const std::exception& error) { Error(std::string("Exception: ") + error.what()); }
void Warning(const std::string& text) {
  if (!s_QuietMode) Status("[!] ", Terminal::ANSI::Yellow, text, false);
}
void Info(const std::string& text) {
  if (!s_QuietMode) Status("[*] ", Terminal::ANSI::Cyan, text, false);
}

// Centres the title in the 58 columns left after the two-space indent. "ab" gets 28 spaces on each
// side; with an odd remainder the extra space goes to the right. A title of 58 or more is written
// unpadded, which also keeps the unsigned subtractions from wrapping.
void Header(const std::string& title) {
  if (s_QuietMode) return;
  const std::string rule(kRuleWidth, '=');
  std::string piece = "\n" + rule + "\n  ";
  if (title.size() >= kRuleWidth - 2) {
    piece += title;
  } else {
    const size_t before = (kRuleWidth - 2 - title.size()) / 2;
    piece += std::string(before, ' ') + title;
    piece += std::string(kRuleWidth - 2 - before - title.size(), ' ');
  }
  piece += "\n" + rule + "\n";
  Out(piece);
}

void Separator() {
  if (!s_QuietMode) Out(std::string(kRuleWidth, '-') + "\n");
}

void Blank() {
  if (!s_QuietMode) Out("\n");
}

void PrintKeyValue(const std::string& key, const std::string& value) {
  if (s_QuietMode) return;
  std::string label = key + ":";
  // The colon counts towards the 20: "Server:" gets 13 spaces, a 19-character key gets none, and a
  // longer one pushes its value to the right.
  if (label.size() < kKeyWidth) label.append(kKeyWidth - label.size(), ' ');
  Out("  " + label + value + "\n");
}

void PrintLine(const std::string& text) {
  if (!s_QuietMode) Out(text + "\n");
}

// Measuring here gives widths_ one entry per header, so a table without rows can be printed too.
Table::Table(std::vector<std::string> headers) : headers_(std::move(headers)) { Measure(); }

void Table::AddRow(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  Measure();
}

void Table::Measure() {
  widths_.assign(headers_.size(), 0);
  for (size_t c = 0; c < headers_.size(); ++c) {
    int widest = Terminal::VisualWidth(headers_[c]);
    for (const auto& row : rows_) {
      // Rows may be shorter than the header list; cells past it are neither measured nor printed.
      if (c < row.size()) widest = std::max(widest, Terminal::VisualWidth(row[c]));
    }
    widths_[c] = static_cast<unsigned>(widest);
  }
}

void Table::Print() const {
  if (s_QuietMode) return;
  std::string rule = "+";
  for (unsigned width : widths_) rule += std::string(width + 2, '-') + "+";
  rule += "\n";
  const bool color = Terminal::GetTerminalInfo().useColor;
  auto row = [&](const std::vector<std::string>& cells, bool header) {
    std::string line = "|";
    for (size_t c = 0; c < widths_.size(); ++c) {
      const std::string cell = Padded(c < cells.size() ? cells[c] : std::string(), widths_[c]);
      // The escapes are added after padding, so they never count towards the column width.
      line += " " + (header && color ? Terminal::ANSI::Bold() + cell + Terminal::ANSI::Reset() : cell) + " |";
    }
    Out(line + "\n");
  };
  Out(rule);
  row(headers_, true);
  Out(rule);
  for (const auto& cells : rows_) row(cells, false);
  Out(rule);
}

TreeView::TreeView(std::string title) : title_(std::move(title)) {}

void TreeView::AddBranch(const std::string& label, const std::string& value) {
  nodes_.push_back(Node{label, value, {}});
}

void TreeView::AddLeaf(const std::string& label, const std::string& value) {
  if (nodes_.empty()) {
    AddBranch(label, value);
  } else {
    // Call order decides the parent: once a leaf has become a branch for want of one, the next
    // leaf goes beneath it.
    nodes_.back().children.push_back(Node{label, value, {}});
  }
}

void TreeView::Print() const {
  if (s_QuietMode) return;
  // Both connector sets are four columns wide, so children line up the same way in either.
  const bool unicode = Terminal::GetTerminalInfo().supportsUnicode;
  const std::string last = unicode ? "\u2514\u2500\u2500 " : "\\-- ";
  const std::string middle = unicode ? "\u251c\u2500\u2500 " : "+-- ";
  const std::string under = unicode ? "\u2502   " : "|   ";
  auto line = [](const std::string& lead, const Node& node) {
    std::string text = lead + node.label;
    if (!node.value.empty()) text += "  [" + node.value + "]";
    return text + "\n";
  };
  Out(title_ + "\n");
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const bool lastNode = i + 1 == nodes_.size();
    Out(line(lastNode ? last : middle, nodes_[i]));
    const auto& children = nodes_[i].children;
    for (size_t k = 0; k < children.size(); ++k) {
      // Nothing follows the last branch, so its children are indented with blanks instead of a
      // vertical bar.
      const std::string indent = lastNode ? "    " : under;
      Out(line(indent + (k + 1 == children.size() ? last : middle), children[k]));
    }
  }
}

ProgressBar::ProgressBar(std::string label, int total) : label_(std::move(label)), total_(total) { Render(); }

ProgressBar::~ProgressBar() {
  if (!completed_ && !s_QuietMode) ConsoleIo::WriteOut("\n");
}

void ProgressBar::Update(int current, const std::string& /*text*/) {
  // Clamping also keeps the spinner's index, current_ % 4, from going negative.
  current_ = std::max(current, 0);
  Render();
}

void ProgressBar::Complete() {
  // Makes repeated calls harmless and tells the destructor that the line has already been ended.
  if (completed_) return;
  completed_ = true;
  if (!s_QuietMode) ConsoleIo::WriteOut("\n");
}

void ProgressBar::Render() const {
  if (s_QuietMode) return;
  std::string piece = "\r";
  if (Terminal::GetTerminalInfo().useColor) {
    piece += Terminal::ANSI::Color(Terminal::ANSI::Cyan) + "[*] " + Terminal::ANSI::Reset();
  } else {
    piece += "[*] ";
  }
  piece += label_;
  // This branch also keeps a zero total away from the division below. The percentage is not
  // capped: 300 of 200 shows 150%.
  if (total_ <= 0) {
    static const char kSpinner[] = {'|', '/', '-', '\\'};
    piece += std::string(" [") + kSpinner[current_ % 4] + "]";
  } else {
    // In 64 bits: a count in the millions must not wrap into a negative percentage.
    const long long percent = static_cast<long long>(current_) * 100 / total_;
    piece += " [" + std::to_string(percent) + "%]";
  }
  ConsoleIo::WriteOut(piece);
}

std::string PromptUsername() {
  if (!s_QuietMode) ConsoleIo::WriteOut("Username: ");
  return ReadPromptLine();
}

std::string PromptPassword() {
  if (!s_QuietMode) ConsoleIo::WriteOut("Password: ");
  std::string line;
  {
    // The inner scope limits the time without echo to the read itself, and the destructor restores
    // it even if the read throws. The newline afterwards stands in for the user's Enter, which was
    // not echoed.
    Cleanup::TerminalEchoGuard quiet(false);
    line = ReadPromptLine();
  }
  if (!s_QuietMode) ConsoleIo::WriteOut("\n");
  return line;
}

}  // namespace ReplUi::Basic

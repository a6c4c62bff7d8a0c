// What a user or a peer can put in front of the console: typed input through the line reader
// and the loop's word splitting, and arbitrary bytes (names from the storage, server texts) in
// table cells. Checked against plain restatements of what each promises.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "repl_ui/basic.h"
#include "repl_ui/console_io.h"
#include "repl_ui/repl.h"
#include "repl_ui/terminal.h"

namespace {

bool IsSpace(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The reader hands out the lines between newlines, each cut to the limit, and then the end.
  static const int input = ::memfd_create("fuzz_input", MFD_CLOEXEC);
  static const int output = ::memfd_create("fuzz_output", MFD_CLOEXEC);
  if (input < 0 || output < 0) std::abort();
  if (::ftruncate(input, 0) != 0 || ::pwrite(input, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(input, 0, SEEK_SET);
  ReplUi::ConsoleIo::SetDescriptors(-1, output, output);  // drops what an earlier run left
  ReplUi::ConsoleIo::SetDescriptors(input, output, output);
  size_t at = 0;
  std::string line;
  for (;;) {
    const auto status = ReplUi::ConsoleIo::ReadLine(line, 0);
    if (status == ReplUi::ConsoleIo::ReadStatus::EndOfInput) break;
    if (status != ReplUi::ConsoleIo::ReadStatus::Line || at >= size) std::abort();
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = size;
    if (line != bytes.substr(at, std::min(end - at, ReplUi::ConsoleIo::kMaxLineBytes))) std::abort();
    at = end + 1;

    // Words hold no white space and, in order, make up every other character of the line.
    const auto parsed = ReplUi::Repl::ParseCommandLine(line);
    std::string joined = parsed.command;
    if (parsed.command.empty() && !parsed.arguments.empty()) std::abort();
    for (const auto& word : parsed.arguments) {
      if (word.empty()) std::abort();
      joined += word;
    }
    std::string kept;
    for (char c : line) {
      if (!IsSpace(c)) kept += c;
    }
    if (joined != kept) std::abort();
    for (char c : joined) {
      if (IsSpace(c)) std::abort();
    }
  }
  if (at < size) std::abort();

  // A cell takes no more than two columns per byte, and every row of a table is as wide on
  // screen as its rules.
  const int width = ReplUi::Terminal::VisualWidth(bytes);
  if (width < 0 || static_cast<size_t>(width) > 2 * size) std::abort();
  ReplUi::Terminal::SetTerminalInfoForTesting({});
  ReplUi::Basic::Table table({"a", bytes.substr(0, size / 2)});
  table.AddRow({bytes.substr(size / 2), "b"});
  std::string printed;
  ReplUi::Basic::SetOutputCapture([&](const std::string& piece) { printed += piece; });
  table.Print();
  ReplUi::Basic::SetOutputCapture({});
  if (::ftruncate(output, 0) != 0) std::abort();
  if (printed.empty() || printed.back() != '\n') std::abort();
  // Control characters (escape sequences among them) may legitimately break or eat a line.
  bool plain = true;
  for (unsigned char c : bytes) plain = plain && c >= 0x20 && c != 0x7F;
  if (plain) {
    const size_t first = printed.find('\n');
    const int ruleWidth = ReplUi::Terminal::VisualWidth(printed.substr(0, first));
    for (size_t start = 0; start < printed.size();) {
      const size_t end = printed.find('\n', start);
      if (ReplUi::Terminal::VisualWidth(printed.substr(start, end - start)) != ruleWidth) std::abort();
      start = end + 1;
    }
  }
  return 0;
}

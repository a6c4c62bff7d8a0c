#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "repl_ui/basic.h"
#include "repl_ui/console_io.h"
#include "repl_ui/terminal.h"

namespace ReplUiTesting {

// Points the console layer's output and error at memory files and its input at a pipe fed by
// the test, with the terminal facts the test chooses; puts standard descriptors back at the end.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(const ReplUi::Terminal::TerminalInfo& info = {}, bool quiet = false) {
    out_ = ::memfd_create("console_out", MFD_CLOEXEC);
    err_ = ::memfd_create("console_err", MFD_CLOEXEC);
    if (::pipe(in_) != 0) in_[0] = in_[1] = -1;
    // Room for the longest input a test types before the reader runs.
    if (in_[1] >= 0) ::fcntl(in_[1], F_SETPIPE_SZ, 1 << 20);
    ReplUi::Terminal::SetTerminalInfoForTesting(info);
    ReplUi::Basic::Initialize(quiet);
    ReplUi::ConsoleIo::SetDescriptors(in_[0], out_, err_);
  }
  ~ConsoleCapture() {
    ReplUi::ConsoleIo::SetDescriptors(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    ReplUi::Basic::SetOutputCapture({});
    ReplUi::Basic::Initialize(false);
    for (int fd : {out_, err_, in_[0], in_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Feeds the input; CloseInput() ends it.
  void Type(const std::string& text) {
    if (in_[1] >= 0) [[maybe_unused]]
      auto n = ::write(in_[1], text.data(), text.size());
  }
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }

  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  static std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  int out_ = -1;
  int err_ = -1;
  int in_[2] = {-1, -1};
};

inline ReplUi::Terminal::TerminalInfo ColourTerminal() {
  ReplUi::Terminal::TerminalInfo info;
  info.supportsAnsi = info.useColor = info.supportsUnicode = info.isTty = true;
  return info;
}

}  // namespace ReplUiTesting

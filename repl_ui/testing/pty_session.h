#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ReplUiTesting {

// One console program run as a user would run it: on a pseudo-terminal (standard input, output
// and error all on the terminal), or with input and output on plain pipes (standard error joins
// the output, as on a terminal). Everything the program writes is collected in Output().
class PtySession {
 public:
  enum class Mode { Terminal, Pipes };

  struct Options {
    std::vector<std::string> argv;                                  // argv[0] is the program path
    std::map<std::string, std::optional<std::string>> environment;  // nullopt removes a variable
    Mode mode = Mode::Terminal;
    unsigned short columns = 100;
    unsigned short rows = 30;
  };

  // Starts the program; Started() is false when it could not be started.
  explicit PtySession(const Options& options);
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Types text (a terminal turns "\n" into Enter).
  void Send(const std::string& text);
  // End of input: Ctrl-D at the start of a line on a terminal, the pipe closed otherwise.
  void SendEndOfInput();
  void Signal(int signal);

  // Waits until the output holds text after position from (default: anywhere); true when it does.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t from = 0);
  // Waits until the terminal's echo flag is as wanted (Terminal mode only).
  bool WaitForEcho(bool on, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the program's end and returns its exit code (128 + signal when a signal ended it),
  // or -1 on timeout. The output is read to its end first.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& Output() const { return output_; }

 private:
  // Reads what is there within the timeout; false at the end of the output.
  bool Pump(std::chrono::milliseconds timeout);

  Mode mode_;
  pid_t pid_ = -1;
  int master_ = -1;  // terminal: both directions
  int input_ = -1;   // pipes: the program's standard input
  int output_fd_ = -1;
  bool outputEnded_ = false;
  std::string output_;
  std::optional<int> exitCode_;
};

}  // namespace ReplUiTesting

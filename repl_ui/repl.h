#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/error.h"

// The generic read-eval-print loop: prompt, read, trim, echo, record, dispatch; a failing command
// becomes one error line and the loop reads on. The caller supplies the command table.
namespace ReplUi::Repl {

class ICommand {
 public:
  virtual ~ICommand() = default;
  // Fails by throwing Common::Error or a standard exception.
  virtual void Execute(const std::vector<std::string>& args) = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetUsage() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual std::vector<std::string> GetPrerequisites() const { return {}; }
};

struct ParsedCommand {
  std::string command;
  std::vector<std::string> arguments;
};

// Words are the runs of characters other than space, tab, line feed, vertical tab, form feed and
// carriage return; quotes and backslashes are ordinary characters.
ParsedCommand ParseCommandLine(const std::string& line);

// The error's texts from the outermost block inward, each once, joined by "\n  Caused by: ".
std::string ExtractUserFriendlyMessage(const Common::Error& error);

class Engine {
 public:
  Engine();
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetBanner(const std::string& banner);
  void SetPrompt(const std::string& prompt);
  // Stored under its name, replacing a command of that name; an empty pointer is ignored.
  void RegisterCommand(std::shared_ptr<ICommand> command);
  // On: empties the transcript and records from now on. Off: keeps what was recorded.
  void SetSessionRecording(bool on);
  std::string GetSessionTranscript() const;
  // Runs until an exit word, end of input, an interrupt signal at the prompt or a termination
  // signal. An interrupt signal during a command cancels the command (Common::Cancel) and the
  // loop goes on.
  void Run();
  bool WasInterrupted() const { return interrupted_.load(); }

 protected:
  virtual void OnSessionStart() {}
  virtual void OnSessionEnd() {}
  virtual void ProcessCommand(const ParsedCommand& parsed);
  virtual void DisplayBanner();
  virtual void DisplayHelp();
  virtual void DisplayError(const std::string& text);
  virtual void DisplayInfo(const std::string& text);
  // The line read, without its newline. Why it returned is in lastRead_.
  virtual std::string PromptForCommand();

  enum class ReadOutcome { Line, EndOfInput, Interrupted, Failed };
  ReadOutcome lastRead_ = ReadOutcome::Line;

 private:
  void RunMainLoop();
  void ExecuteCommand(const ParsedCommand& parsed);
  // Processes the command with Ctrl+C cancelling it rather than ending the loop.
  void RunCancellable(const ParsedCommand& parsed);

  std::map<std::string, std::shared_ptr<ICommand>> commands_;
  std::string banner_ = "REPL Engine";
  std::string prompt_ = "> ";
  std::vector<std::string> exitWords_ = {"exit", "quit"};
  bool recording_ = false;
  std::ostringstream transcript_;
  std::atomic<bool> interrupted_{false};
  // Taken before each prompt: a signal counted after it interrupts the read.
  unsigned long signalEpoch_ = 0;
};

}  // namespace ReplUi::Repl

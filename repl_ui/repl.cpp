#include "repl_ui/repl.h"

#include <signal.h>

#include <chrono>
#include <cstdio>

#include "core/common/cancel.h"
#include "repl_ui/basic.h"
#include "repl_ui/cleanup.h"
#include "repl_ui/console_io.h"
#include "repl_ui/terminal.h"

namespace ReplUi::Repl {

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr const char* kTrimmed = " \t\r\n";

// How long the loop waits for the callbacks of a signal that cut its read short; they only set
// flags, so this bounds a callback that hangs rather than any normal wait.
constexpr std::chrono::milliseconds kSignalSettle{2000};

std::string Trim(const std::string& line) {
  const size_t first = line.find_first_not_of(kTrimmed);
  if (first == std::string::npos) return std::string();
  return line.substr(first, line.find_last_not_of(kTrimmed) - first + 1);
}

// Removes the output capture however the command ends.
class CaptureScope {
 public:
  explicit CaptureScope(bool active, std::ostringstream& transcript) : active_(active) {
    if (active_) Basic::SetOutputCapture([&transcript](const std::string& piece) { transcript << piece; });
  }
  ~CaptureScope() {
    if (active_) Basic::SetOutputCapture({});
  }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  bool active_;
};

}  // namespace

ParsedCommand ParseCommandLine(const std::string& line) {
  ParsedCommand parsed;
  size_t at = line.find_first_not_of(kWhiteSpace);
  bool first = true;
  while (at != std::string::npos) {
    const size_t end = line.find_first_of(kWhiteSpace, at);
    std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (first) {
      parsed.command = std::move(word);
      first = false;
    } else {
      parsed.arguments.push_back(std::move(word));
    }
    at = end == std::string::npos ? end : line.find_first_not_of(kWhiteSpace, end);
  }
  return parsed;
}

std::string ExtractUserFriendlyMessage(const Common::Error& error) {
  std::string message;
  std::string previous;
  bool any = false;
  for (Common::Error block = error; !block.IsSuccess() && block.Code() != 0; block = block.Cause()) {
    const std::string text = Common::ToStdString(block.Text());
    if (text.empty() || (any && text == previous)) continue;
    if (any) message += "\n  Caused by: ";
    message += text;
    previous = text;
    any = true;
  }
  if (!any) {
    char code[16];
    std::snprintf(code, sizeof code, "%x", error.Code());
    message = std::string("An error occurred (error code: 0x") + code + ")";
  }
  return message;
}

Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::SetBanner(const std::string& banner) { banner_ = banner; }
void Engine::SetPrompt(const std::string& prompt) { prompt_ = prompt; }

void Engine::RegisterCommand(std::shared_ptr<ICommand> command) {
  if (!command) return;
  const std::string name = command->GetName();
  commands_[name] = std::move(command);
}

void Engine::SetSessionRecording(bool on) {
  recording_ = on;
  if (on) transcript_.str(std::string());
}

std::string Engine::GetSessionTranscript() const { return transcript_.str(); }

void Engine::Run() {
  Cleanup::InitializeSignalHandlers();
  Cleanup::SignalCallbackGuard guard([this](int) {
    interrupted_.store(true);
    return true;
  });
  OnSessionStart();
  DisplayBanner();
  DisplayHelp();
  RunMainLoop();
  OnSessionEnd();
  if (interrupted_.load()) {
    DisplayInfo("Interrupted by signal");
  } else {
    Basic::Success("Goodbye!");
  }
}

void Engine::RunMainLoop() {
  for (;;) {
    // Signals counted up to the epoch are settled before the loop decides to go on (one may
    // have cut a prompt of the last command short); any later one interrupts the read.
    signalEpoch_ = Cleanup::SignalCount();
    [[maybe_unused]] const bool settled = Cleanup::WaitForPendingSignals(kSignalSettle);
    if (interrupted_.load()) return;
    const std::string raw = PromptForCommand();
    if (lastRead_ == ReadOutcome::EndOfInput) {
      if (!Basic::IsQuietMode()) ConsoleIo::WriteOut("\n");
      return;
    }
    if (lastRead_ == ReadOutcome::Interrupted) {
      // The loop goes on or ends on what the callbacks decided, so they must have run.
      [[maybe_unused]] const bool settled = Cleanup::WaitForPendingSignals(kSignalSettle);
      if (interrupted_.load() && !Basic::IsQuietMode()) ConsoleIo::WriteOut("\n");
      continue;
    }
    if (lastRead_ == ReadOutcome::Failed) return;  // an input that fails now fails forever
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    const ParsedCommand parsed = ParseCommandLine(line);
    if (!Basic::IsQuietMode()) {
      if (Terminal::GetTerminalInfo().useColor) {
        ConsoleIo::WriteOut("\x1b[2m> " + line + "\x1b[0m\n");
      } else {
        ConsoleIo::WriteOut("> " + line + "\n");
      }
    }
    if (recording_) transcript_ << "> " << line << "\n";
    bool exit = false;
    for (const auto& word : exitWords_) exit = exit || parsed.command == word;
    if (exit) return;
    CaptureScope capture(recording_, transcript_);
    RunCancellable(parsed);
  }
}

void Engine::RunCancellable(const ParsedCommand& parsed) {
  // A Ctrl+C during the command cancels what it has in flight and the loop goes on; a
  // termination request cancels it too but still ends the loop, through the session's callback.
  // A command with a callback of its own (a test) takes the signal first.
  Common::Cancel::Clear();
  Cleanup::SignalCallbackGuard cancel([](int signal) {
    Common::Cancel::Request();
    return signal == SIGINT;
  });
  try {
    ProcessCommand(parsed);
  } catch (const Common::Error& error) {
    DisplayError(ExtractUserFriendlyMessage(error));
  } catch (const std::exception& error) {
    DisplayError(error.what());
  }
  // A signal raised during the command is the command's, even when its callbacks are still to run.
  [[maybe_unused]] const bool settled = Cleanup::WaitForPendingSignals(kSignalSettle);
  Common::Cancel::Clear();
}

std::string Engine::PromptForCommand() {
  if (!Basic::IsQuietMode()) ConsoleIo::WriteOut("\n" + prompt_);
  std::string line;
  switch (ConsoleIo::ReadLine(line, signalEpoch_)) {
    case ConsoleIo::ReadStatus::Line:
      lastRead_ = ReadOutcome::Line;
      break;
    case ConsoleIo::ReadStatus::EndOfInput:
      lastRead_ = ReadOutcome::EndOfInput;
      break;
    case ConsoleIo::ReadStatus::Interrupted:
      lastRead_ = ReadOutcome::Interrupted;
      break;
    case ConsoleIo::ReadStatus::Failed:
      lastRead_ = ReadOutcome::Failed;
      break;
  }
  return line;
}

void Engine::ProcessCommand(const ParsedCommand& parsed) {
  if (parsed.command == "help") {
    DisplayHelp();
  } else {
    ExecuteCommand(parsed);
  }
}

void Engine::ExecuteCommand(const ParsedCommand& parsed) {
  const auto found = commands_.find(parsed.command);
  if (found == commands_.end()) {
    DisplayError("Unknown command: '" + parsed.command + "'. Type 'help' for available commands.");
    return;
  }
  found->second->Execute(parsed.arguments);
}

void Engine::DisplayBanner() {
  if (Basic::IsQuietMode()) return;
  Basic::Blank();
  Basic::Header(banner_);
  ConsoleIo::WriteOut("Interactive REPL mode - Type 'help' for available commands\n");
  Basic::Separator();
}

void Engine::DisplayHelp() {
  if (Basic::IsQuietMode()) return;
  Basic::Header("Available Commands");
  for (const auto& [name, command] : commands_) Basic::PrintKeyValue(command->GetUsage(), command->GetDescription());
  Basic::PrintKeyValue("help", "Show this help message");
  std::string words;
  for (const auto& word : exitWords_) words += (words.empty() ? "" : " / ") + word;
  Basic::PrintKeyValue(words, "Exit the tool");
  Basic::Separator();
}

void Engine::DisplayError(const std::string& text) { Basic::Error(text); }
void Engine::DisplayInfo(const std::string& text) { Basic::Info(text); }

}  // namespace ReplUi::Repl

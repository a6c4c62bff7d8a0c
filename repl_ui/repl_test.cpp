/*
 * Runs the command loop inside the test process: input is typed into a captured console,
 * Engine::Run works through it, and the tests compare the captured output, the errors, the
 * transcript and the calls that fake commands recorded. The word splitter, the error text and the
 * line reader are also called directly. Input is queued before the loop starts, since Run blocks
 * the test's thread until an exit word, end of input, a failed read or an escaping exception. The
 * descriptors and the reader's pending bytes are shared by the whole process, so each test that
 * reads or prints sets up a console of its own.
 */
#include "repl_ui/repl.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "repl_ui/testing/console_capture.h"

namespace {

using ReplUi::Repl::Engine;
using ReplUi::Repl::ICommand;
using ReplUiTesting::ColourTerminal;
using ReplUiTesting::ConsoleCapture;

// A command that records its calls and does what the test sets.
class FakeCommand : public ICommand {
 public:
  FakeCommand(std::string name, std::function<void(const std::vector<std::string>&)> body = {})
      : name_(std::move(name)), body_(std::move(body)) {}
  // The call is recorded before the body runs, so it counts even when the body throws.
  void Execute(const std::vector<std::string>& args) override {
    calls.push_back(args);
    if (body_) body_(args);
  }
  std::string GetName() const override { return name_; }
  std::string GetUsage() const override { return name_ + " <arg>"; }
  std::string GetDescription() const override { return "Does " + name_; }

  // One entry per call, holding the arguments without the command's name.
  std::vector<std::vector<std::string>> calls;

 private:
  std::string name_;
  // May be empty, which Execute checks: calling an empty std::function throws, and the loop would
  // show that as an error of the command.
  std::function<void(const std::vector<std::string>&)> body_;
};

// Runs an engine on the typed input (ended after it) and keeps the output.
struct Session {
  explicit Session(const ReplUi::Terminal::TerminalInfo& info = {}, bool quiet = false) : console(info, quiet) {}
  // Closing the input first means that a text without an exit word still ends the loop, through
  // end of input.
  void Run(const std::string& input) {
    console.Type(input);
    console.CloseInput();
    engine.Run();
  }
  // Declared before the engine, so it is set up first and destroyed last.
  ConsoleCapture console;
  Engine engine;
};

TEST(ReplParse, WordsAreRunsOfNonSpace) {
  struct Case {
    std::string line;
    std::string command;
    std::vector<std::string> arguments;
  } cases[] = {
      {"login", "login", {}},
      {"  testconn \t 1  ", "testconn", {"1"}},
      {"browse \"my folder\"", "browse", {"\"my", "folder\""}},
      {"a\vb\fc\rd", "a", {"b", "c", "d"}},
      {"path C:\\dir\\x", "path", {"C:\\dir\\x"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    // For "  testconn \t 1  " the first word spans positions 2 to 9 and the next starts at 13;
    // after it just spaces are left, so the search gives npos and the loop ends. The empty line
    // gives npos at once and leaves the command empty.
    const auto parsed = ReplUi::Repl::ParseCommandLine(c.line);
    EXPECT_EQ(parsed.command, c.command) << c.line;
    EXPECT_EQ(parsed.arguments, c.arguments) << c.line;
  }
}

TEST(ReplErrorText, ChainOnceEachAndCodeWhenSilent) {
  Common::Error outer({}, 140, "Test failed");
  // Same text as the block around it, so it is skipped: the message goes from "Test failed"
  // straight to the innermost cause.
  Common::Error middle({}, 20, "Test failed");
  middle.AddSuberror(Common::Error({}, 7, "Connection refused"));
  outer.AddSuberror(middle);
  EXPECT_EQ(ReplUi::Repl::ExtractUserFriendlyMessage(outer), "Test failed\n  Caused by: Connection refused");

  // Neither block has a text, so the message falls back to the outermost code in lower-case hex:
  // 0x2A gives "0x2a", and the inner 3 is not used.
  Common::Error silent({}, 0x2A);
  silent.AddSuberror(Common::Error({}, 3, ""));
  EXPECT_EQ(ReplUi::Repl::ExtractUserFriendlyMessage(silent), "An error occurred (error code: 0x2a)");
  // A success value ends the walk before its first step, which leads to the same fallback with
  // code 0.
  EXPECT_EQ(ReplUi::Repl::ExtractUserFriendlyMessage(Common::Success), "An error occurred (error code: 0x0)");
}

// The commands sit in a std::map keyed by name, so the order is by byte value: "Beta" comes before
// "alpha" because upper-case letters sort before lower-case ones.
TEST(ReplEngine, HelpListsCommandsAlphabeticallyThenHelpThenExitWords) {
  Session s;
  s.engine.RegisterCommand(std::make_shared<FakeCommand>("zeta"));
  s.engine.RegisterCommand(std::make_shared<FakeCommand>("alpha"));
  s.engine.RegisterCommand(std::make_shared<FakeCommand>("Beta"));
  s.engine.RegisterCommand(nullptr);
  s.Run("");
  const std::string out = s.console.Out();
  const size_t help = out.find("Available Commands");
  ASSERT_NE(help, std::string::npos);
  const size_t beta = out.find("  Beta <arg>:", help), alpha = out.find("  alpha <arg>:", help),
               zeta = out.find("  zeta <arg>:", help),
               helpLine = out.find("  help:               Show this help message"),
               exits = out.find("  exit / quit:        Exit the tool");
  EXPECT_LT(beta, alpha);
  EXPECT_LT(alpha, zeta);
  EXPECT_LT(zeta, helpLine);
  EXPECT_LT(helpLine, exits);
  // Needed because npos is the largest size_t: a missing exit line would pass the comparison
  // above, while any of the other lines missing would fail its own.
  EXPECT_NE(exits, std::string::npos);
}

TEST(ReplEngine, EndOfInputRightAfterStart) {
  Session s;
  s.engine.SetBanner("Probe");
  s.engine.SetPrompt("p> ");
  s.Run("");
  const std::string out = s.console.Out();
  EXPECT_NE(out.find("Probe"), std::string::npos);
  EXPECT_NE(out.find("Interactive REPL mode - Type 'help' for available commands\n"), std::string::npos);
  // The prompt brings its own leading newline; the newline after it is written by the loop at end
  // of input, so that the goodbye does not land on the prompt's line.
  EXPECT_TRUE(out.ends_with("\np> \n[+] Goodbye!\n")) << out;
  EXPECT_FALSE(s.engine.WasInterrupted());
}

TEST(ReplEngine, DispatchesEchoesAndEndsOnExactExitWord) {
  Session s;
  auto dc = std::make_shared<FakeCommand>("dclist");
  s.engine.RegisterCommand(dc);
  s.engine.SetPrompt("p> ");
  // The blank line just brings a new prompt. "Exit" and "HELP" are unknown because matching is
  // case-sensitive, while "quit now" ends the loop since its first word alone is compared; the
  // last line is therefore not run.
  s.Run(" \t \n  dclist  a   b \r\nExit\nHELP\nquit now\ndclist never\n");
  ASSERT_EQ(dc->calls.size(), 1u);
  EXPECT_EQ(dc->calls[0], (std::vector<std::string>{"a", "b"}));
  const std::string out = s.console.Out();
  // Two prompts in a row show the skipped blank line. The echo loses the outer spaces and the
  // carriage return but keeps the inner spacing, although the arguments are split.
  EXPECT_NE(out.find("\np> \np> > dclist  a   b\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\np> > quit now\n"), std::string::npos);
  EXPECT_EQ(out.find("> \t"), std::string::npos);  // the blank line is not echoed
  EXPECT_EQ(s.console.Err(),
            "[x] Unknown command: 'Exit'. Type 'help' for available commands.\n"
            "[x] Unknown command: 'HELP'. Type 'help' for available commands.\n");
}

TEST(ReplEngine, FailuresBecomeOneLineAndTheLoopGoesOn) {
  Session s;
  s.engine.RegisterCommand(std::make_shared<FakeCommand>("fail", [](const std::vector<std::string>&) {
    Common::Error error({}, 140, "Certificate request failed");
    error.AddSuberror(Common::Error({}, 5, "Server said no"));
    throw error;
  }));
  s.engine.RegisterCommand(
      std::make_shared<FakeCommand>("throw", [](const std::vector<std::string>&) { throw std::runtime_error("bad"); }));
  s.Run("fail\nthrow\n");
  EXPECT_EQ(s.console.Err(), "[x] Certificate request failed\n  Caused by: Server said no\n[x] bad\n");
  EXPECT_NE(s.console.Out().find("[+] Goodbye!"), std::string::npos);
}

// An int matches neither handler in RunCancellable, so it leaves Run. Unwinding destroys the
// CaptureScope, which removes the capture; otherwise "after" would be added to the transcript.
TEST(ReplEngine, OtherExceptionsLeaveRunAndTheCaptureIsRemoved) {
  Session s;
  s.engine.SetSessionRecording(true);
  s.engine.RegisterCommand(std::make_shared<FakeCommand>("odd", [](const std::vector<std::string>&) { throw 42; }));
  s.console.Type("odd\n");
  EXPECT_THROW(s.engine.Run(), int);
  ReplUi::Basic::PrintLine("after");
  EXPECT_EQ(s.engine.GetSessionTranscript(), "> odd\n");
}

TEST(ReplEngine, TranscriptHoldsInputLinesAndCapturedOutputWithColours) {
  Session s(ColourTerminal());
  s.engine.RegisterCommand(std::make_shared<FakeCommand>("show", [](const std::vector<std::string>&) {
    ReplUi::Basic::Success("shown");
    ReplUi::Basic::PrintLine("plain");
  }));
  s.engine.RegisterCommand(std::make_shared<FakeCommand>(
      "fail", [](const std::vector<std::string>&) { throw Common::Error({}, 60, "Missing argument"); }));
  s.engine.SetSessionRecording(true);
  s.Run("show\n\nnope\nfail\nexit\n");
  // The input lines are recorded plain, because the dimmed echo is written before the capture
  // starts. Error lines shown by the engine are captured with their colours, and the goodbye comes
  // too late to be recorded.
  EXPECT_EQ(s.engine.GetSessionTranscript(),
            "> show\n\x1b[32m[+] \x1b[0mshown\nplain\n"
            "> nope\n\x1b[31m[x] \x1b[0mUnknown command: 'nope'. Type 'help' for available commands.\n"
            "> fail\n\x1b[31m[x] \x1b[0mMissing argument\n"
            "> exit\n");
  // With colours the echo is dimmed.
  EXPECT_NE(s.console.Out().find("\x1b[2m> show\x1b[0m\n"), std::string::npos);
  s.engine.SetSessionRecording(false);
  EXPECT_FALSE(s.engine.GetSessionTranscript().empty());
  // Switching on again starts a new transcript, while switching off above kept the old one.
  s.engine.SetSessionRecording(true);
  EXPECT_EQ(s.engine.GetSessionTranscript(), "");
}

TEST(ReplEngine, QuietModeShowsOnlyErrors) {
  Session s({}, true);
  s.engine.RegisterCommand(std::make_shared<FakeCommand>("x"));
  s.Run("x\nbad\n");
  EXPECT_EQ(s.console.Out(), "");
  EXPECT_EQ(s.console.Err(), "[x] Unknown command: 'bad'. Type 'help' for available commands.\n");
}

TEST(ReplEngine, ReplacingACommandOfTheSameName) {
  Session s;
  auto first = std::make_shared<FakeCommand>("go");
  auto second = std::make_shared<FakeCommand>("go");
  s.engine.RegisterCommand(first);
  s.engine.RegisterCommand(second);
  s.Run("go\n");
  EXPECT_TRUE(first->calls.empty());
  EXPECT_EQ(second->calls.size(), 1u);
}

TEST(ReplEngine, AnInputThatFailsEndsTheLoopInsteadOfSpinning) {
  Session s;
  const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // readable to poll, never to read
  ASSERT_GE(writeOnly, 0);
  // poll reports the descriptor as ready but read fails with EBADF, so ReadLine returns Failed and
  // the loop returns; going on would repeat the same failure without end.
  ReplUi::ConsoleIo::SetDescriptors(writeOnly, ReplUi::ConsoleIo::OutputDescriptor(),
                                    ReplUi::ConsoleIo::ErrorDescriptor());
  s.engine.Run();
  ::close(writeOnly);
  EXPECT_TRUE(s.console.Out().ends_with("[+] Goodbye!\n"));
  std::string line;
  ReplUi::ConsoleIo::SetDescriptors(-1, ReplUi::ConsoleIo::OutputDescriptor(), ReplUi::ConsoleIo::ErrorDescriptor());
  EXPECT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReplUi::ConsoleIo::ReadStatus::Failed);
}

TEST(ConsoleLineReader, LastLineWithoutNewlineAndOverlongLines) {
  ConsoleCapture console;
  // 65536 + 5000 = 70536 bytes: the reader keeps the first 65536 and drops the other 5000, and the
  // newline then lets the next line start from zero.
  const std::string longLine(ReplUi::ConsoleIo::kMaxLineBytes + 5000, 'x');
  console.Type("first\n");
  console.Type(longLine.substr(0, 30000));
  console.Type(longLine.substr(30000) + "\nafter\nlast");
  console.CloseInput();
  std::string line;
  using ReplUi::ConsoleIo::ReadStatus;
  // The epoch 0 fits as long as no signal has been counted in this process; otherwise a call that
  // has to read would return Interrupted.
  ASSERT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReadStatus::Line);
  EXPECT_EQ(line, "first");
  ASSERT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReadStatus::Line);
  EXPECT_EQ(line, std::string(ReplUi::ConsoleIo::kMaxLineBytes, 'x'));
  ASSERT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReadStatus::Line);
  EXPECT_EQ(line, "after");
  ASSERT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReadStatus::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReadStatus::EndOfInput);
  // Asked twice because the end is remembered: the reader reports it again without another read.
  EXPECT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReadStatus::EndOfInput);
}

}  // namespace

// The loop and the console layer as a user meets them: the probe program on a pseudo-terminal
// or on pipes, with the terminal it is given.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "repl_ui/testing/pty_session.h"

namespace {

using ReplUiTesting::PtySession;

// The extra args follow the program path, and term stays optional so that a case can ask for TERM
// to be unset (nullopt) as well as set to a value.
PtySession::Options Probe(std::optional<std::string> term, PtySession::Mode mode = PtySession::Mode::Terminal,
                          std::vector<std::string> args = {}) {
  PtySession::Options options;
  options.argv = {REPL_PROBE_PROGRAM};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment["TERM"] = std::move(term);
  options.mode = mode;
  return options;
}

// Looks for the bare ESC byte rather than for known colour codes, so an escape sequence of another
// kind is found too.
bool HasEscape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

// Each wait is for text that the typed command does not contain, so the terminal's echo of the
// input cannot satisfy it before the command has run.
TEST(PtyConsole, ColoursAndUnicodeOnAColourTerminal) {
  PtySession probe(Probe("xterm-256color"));
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(probe.WaitFor("probe> "));
  probe.Send("status\n");
  ASSERT_TRUE(probe.WaitFor("broken"));
  probe.Send("tree\n");
  ASSERT_TRUE(probe.WaitFor("b.ogg"));
  probe.Send("exit\n");
  EXPECT_EQ(probe.WaitExit(), 0);
  const std::string& out = probe.Output();
  EXPECT_NE(out.find("\x1b[32m[+] \x1b[0mall good"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[31m[x] \x1b[0mbroken"), std::string::npos);
  // The loop's own echo of the line, which RunMainLoop dims when colours are on; the terminal's
  // echo of the typing has no such codes around it.
  EXPECT_NE(out.find("\x1b[2m> status\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\u2514\u2500\u2500 music"), std::string::npos);
  EXPECT_NE(out.find("Goodbye!"), std::string::npos);
}

TEST(PtyConsole, DumbOrUnsetTerminalAndPipedInputGetNoEscapes) {
  struct Case {
    const char* name;
    std::optional<std::string> term;
    PtySession::Mode mode;
  } cases[] = {
      {"TERM=dumb on a terminal", "dumb", PtySession::Mode::Terminal},
      {"TERM unset on a terminal", std::nullopt, PtySession::Mode::Terminal},
      {"colour TERM but pipes", "xterm-256color", PtySession::Mode::Pipes},
  };
  for (const auto& c : cases) {
    PtySession probe(Probe(c.term, c.mode));
    ASSERT_TRUE(probe.Started()) << c.name;
    // All three lines go in without waiting for a prompt: ReadLine hands out one at a time and
    // keeps any bytes it read beyond it for the next call.
    probe.Send("status\ntree\ntable\n");
    probe.SendEndOfInput();
    EXPECT_EQ(probe.WaitExit(), 0) << c.name;
    const std::string& out = probe.Output();
    EXPECT_FALSE(HasEscape(out)) << c.name << "\n" << out;
    EXPECT_NE(out.find("[+] all good"), std::string::npos) << c.name;
    EXPECT_NE(out.find("[+] Goodbye!"), std::string::npos) << c.name;
    // Escapes are allowed with a colour TERM on pipes, so the tree keeps its box drawing there.
    const bool ascii = c.mode == PtySession::Mode::Terminal;
    // Comparing with ascii checks both ways: the ASCII branch must be there in the two terminal
    // cases and must be missing on pipes.
    EXPECT_EQ(out.find("\\-- music") != std::string::npos, ascii) << c.name;
    // The six bytes are the UTF-8 form of two characters; the table must keep them whole even in
    // the cases where the tree falls back to ASCII.
    EXPECT_NE(out.find("| \xe6\x9d\xb1\xe4\xba\xac   | Tokyo |"), std::string::npos) << c.name;
  }
}

TEST(PtyConsole, PasswordIsReadWithEchoOffAndEchoComesBack) {
  PtySession probe(Probe("xterm-256color"));
  ASSERT_TRUE(probe.WaitFor("probe> "));
  probe.Send("login\n");
  ASSERT_TRUE(probe.WaitFor("Username: "));
  probe.Send("alice\n");
  ASSERT_TRUE(probe.WaitFor("Password: "));
  // Seeing the prompt does not prove that echo is off yet. A password typed too early would be
  // echoed by the terminal and fail the check on the output below.
  ASSERT_TRUE(probe.WaitForEcho(false));
  probe.Send("hunter2-secret\n");
  // The password has 7 + 1 + 6 = 14 characters, so all of it arrived although none of it may be
  // shown.
  ASSERT_TRUE(probe.WaitFor("password-length=14"));
  EXPECT_TRUE(probe.WaitForEcho(true));
  probe.Send("exit\n");
  EXPECT_EQ(probe.WaitExit(), 0);
  EXPECT_EQ(probe.Output().find("hunter2"), std::string::npos) << probe.Output();
  EXPECT_NE(probe.Output().find("alice"), std::string::npos);  // the user name is echoed
}

TEST(PtyConsole, ProgressBarRedrawsWithCarriageReturns) {
  // Pipes pass the bytes on as written, while a terminal usually turns a newline into carriage
  // return and newline, which would break the exact match below.
  PtySession probe(Probe("dumb", PtySession::Mode::Pipes));
  probe.Send("progress\n");
  probe.SendEndOfInput();
  EXPECT_EQ(probe.WaitExit(), 0);
  EXPECT_NE(probe.Output().find("\r[*] Copying [0%]\r[*] Copying [25%]\r[*] Copying [100%]\n"), std::string::npos)
      << probe.Output();
}

// With no command running, the callback set by Engine::Run takes either signal and sets
// interrupted_. ReadLine then returns Interrupted, the loop sees the flag and returns, and Run
// prints the signal message in place of the goodbye.
TEST(PtySignals, InterruptAtThePromptEndsTheSessionWithExitZero) {
  for (const bool typed : {true, false}) {
    PtySession probe(Probe("xterm-256color"));
    ASSERT_TRUE(probe.WaitFor("probe> "));
    if (typed) {
      probe.Send("\x03");  // Ctrl-C: the terminal sends SIGINT
    } else {
      probe.Signal(SIGTERM);
    }
    EXPECT_EQ(probe.WaitExit(), 0);
    EXPECT_NE(probe.Output().find("Interrupted by signal"), std::string::npos) << probe.Output();
    EXPECT_EQ(probe.Output().find("Goodbye!"), std::string::npos);
  }
}

// End of input leaves interrupted_ unset, so the goodbye branch of Run is taken; a reader that
// mixed up the two outcomes would swap the messages.
TEST(PtySignals, EndOfInputAtThePromptSaysGoodbye) {
  PtySession probe(Probe("xterm-256color"));
  ASSERT_TRUE(probe.WaitFor("probe> "));
  probe.SendEndOfInput();
  EXPECT_EQ(probe.WaitExit(), 0);
  EXPECT_NE(probe.Output().find("Goodbye!"), std::string::npos);
  EXPECT_EQ(probe.Output().find("Interrupted by signal"), std::string::npos);
}

// The signal cuts the password read short and leaves an empty password. As a command is running,
// the callback of RunCancellable takes the SIGINT and returns true, so the session's callback does
// not end the loop.
TEST(PtySignals, InterruptAtAPasswordPromptIsNotEndOfInput) {
  PtySession probe(Probe("xterm-256color"));
  ASSERT_TRUE(probe.WaitFor("probe> "));
  probe.Send("login\n");
  ASSERT_TRUE(probe.WaitFor("Username: "));
  probe.Send("bob\n");
  ASSERT_TRUE(probe.WaitFor("Password: "));
  ASSERT_TRUE(probe.WaitForEcho(false));
  probe.Signal(SIGINT);
  // The command goes on with what was read, and the loop after it.
  ASSERT_TRUE(probe.WaitFor("password-length=0")) << probe.Output();
  // The search starts at the command's last output; from the beginning it would match the prompt
  // at which login was typed.
  ASSERT_TRUE(probe.WaitFor("probe> ", std::chrono::seconds(10), probe.Output().find("password-length=0")));
  ASSERT_TRUE(probe.WaitForEcho(true));
  probe.Send("exit\n");
  EXPECT_EQ(probe.WaitExit(), 0);
  const std::string& out = probe.Output();
  EXPECT_EQ(out.find("Interrupted by signal"), std::string::npos) << out;
  EXPECT_NE(out.find("Goodbye!"), std::string::npos) << out;
}

TEST(PtySignals, ACommandsOwnCallbackCancelsItAndTheLoopGoesOn) {
  PtySession probe(Probe("dumb"));
  ASSERT_TRUE(probe.WaitFor("probe> "));
  probe.Send("cancellable\n");
  ASSERT_TRUE(probe.WaitFor("waiting"));
  probe.Signal(SIGINT);
  ASSERT_TRUE(probe.WaitFor("cancelled"));
  ASSERT_TRUE(probe.WaitFor("probe> ", std::chrono::seconds(10), probe.Output().find("cancelled")));
  // The second command proves that the loop still dispatches after the cancel, and the exit word
  // gives a normal end.
  probe.Send("status\nexit\n");
  EXPECT_EQ(probe.WaitExit(), 0);
  EXPECT_NE(probe.Output().find("all good"), std::string::npos);
  EXPECT_NE(probe.Output().find("Goodbye!"), std::string::npos);
}

// Ctrl+C during a command without a callback of its own cancels what the command waits for
// and the loop goes on: a wait on the process's cancel ends at once, work that never looks at it
// runs to its end. A termination request cancels too, and then ends the loop.
TEST(PtySignals, DuringAnyOtherCommandTheCommandIsCancelledAndTheLoopGoesOn) {
  PtySession probe(Probe("dumb"));
  ASSERT_TRUE(probe.WaitFor("probe> "));
  // The second round begins after a cancel was requested, so it passes only if RunCancellable
  // cleared that request between the commands.
  for (int round = 0; round < 2; ++round) {
    // Searches from this offset skip the text of earlier rounds, which holds the same phrases. The
    // last prompt also lies before it, so the next prompt found is the one after the command.
    const size_t mark = probe.Output().size();
    probe.Send("wait\n");
    ASSERT_TRUE(probe.WaitFor("waiting on the peer", std::chrono::seconds(10), mark));
    // The cancel ended with the command before: this wait waits until its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probe.Output().find("Cancelled by the user", mark), std::string::npos) << round;
    const auto start = std::chrono::steady_clock::now();
    probe.Signal(SIGINT);
    ASSERT_TRUE(probe.WaitFor("probe> ", std::chrono::seconds(10), mark)) << probe.Output();
    // The wait has no end of its own; room for processes stalled by a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << round;
    EXPECT_NE(probe.Output().find("Cancelled by the user", mark), std::string::npos) << probe.Output();
  }
  const size_t busy = probe.Output().size();
  probe.Send("busy\n");
  // The command's own line, not the terminal's echo of what was typed: the signal must come
  // while the command runs.
  ASSERT_TRUE(probe.WaitFor("busy started", std::chrono::seconds(10), busy));
  probe.Signal(SIGINT);
  ASSERT_TRUE(probe.WaitFor("busy done", std::chrono::seconds(10), busy));
  ASSERT_TRUE(probe.WaitFor("probe> ", std::chrono::seconds(10), probe.Output().find("busy done", busy)));

  const size_t term = probe.Output().size();
  probe.Send("wait\n");
  ASSERT_TRUE(probe.WaitFor("waiting on the peer", std::chrono::seconds(10), term));
  // For SIGTERM the callback of RunCancellable requests the cancel but returns false, so the
  // session's callback runs as well and sets interrupted_. The command ends first, then the loop
  // returns before it prints another prompt.
  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.WaitExit(), 0);
  const std::string out = probe.Output().substr(term);
  // The later searches start here, which checks the order too: first the command's cancel message,
  // then the end of the session.
  const size_t cancelled = out.find("Cancelled by the user");
  ASSERT_NE(cancelled, std::string::npos) << out;
  EXPECT_NE(out.find("Interrupted by signal", cancelled), std::string::npos) << out;
  EXPECT_EQ(out.find("probe> ", cancelled), std::string::npos) << out;  // no prompt after the command
  EXPECT_EQ(probe.Output().find("Goodbye!"), std::string::npos);
}

TEST(PtyConsole, QuietModeShowsErrorsOnly) {
  PtySession probe(Probe("xterm-256color", PtySession::Mode::Pipes, {"-q"}));
  probe.Send("status\nnope\n");
  probe.SendEndOfInput();
  EXPECT_EQ(probe.WaitExit(), 0);
  // The whole output is compared, so a banner, prompt, echo, success line or goodbye would fail
  // the test; of what status prints, just the error remains.
  EXPECT_EQ(probe.Output(), "[x] broken\n[x] Unknown command: 'nope'. Type 'help' for available commands.\n");
}

TEST(PtyConsole, TranscriptOfAPipedSession) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so afterwards
  // pattern holds the name of the real directory.
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/repl_ui_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/transcript.txt";
  auto options = Probe("dumb", PtySession::Mode::Pipes);
  options.environment["REPL_PROBE_TRANSCRIPT"] = path;
  {
    PtySession probe(options);
    // The login command's prompts take "ann" and "pw" from the same input; the line of spaces goes
    // to the loop, and quit ends it without an end of input.
    probe.Send("fail\nlogin\nann\npw\n   \nquit\n");
    EXPECT_EQ(probe.WaitExit(), 0);
  }
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  // The two answers get no "> " line because the loop did not read them, and the blank line is
  // skipped before recording. The quit line is there because RunMainLoop records a line before it
  // compares it with the exit words.
  EXPECT_EQ(text.str(),
            "> fail\n[x] Test failed\n  Caused by: Storage refused\n"
            "> login\nuser=ann password-length=2\n"
            "> quit\n");
  std::filesystem::remove_all(pattern);
}

}  // namespace

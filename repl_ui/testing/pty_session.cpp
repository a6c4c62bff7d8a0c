/*
 * Runs a program as a child process on a pseudo-terminal or on two pipes, so that a test can type
 * to it, signal it and wait for what it prints. The constructor forks, and afterwards output is
 * read only in Pump, which the waiting methods call in their loops; output_ therefore grows only
 * while one of them runs. Once WaitExit has reaped the child, exitCode_ is set, and Signal and the
 * destructor no longer touch the pid.
 */
#include "repl_ui/testing/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ReplUiTesting {

namespace {

// The program's arguments and environment, built before the fork: the parent may run other
// threads (test peers), so the child does only async-signal-safe work until it executes.
struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit Launch(const PtySession::Options& options) : args(options.argv) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // An inherited variable named in the options is dropped here, and the next loop adds it back
      // only if it has a value, so nullopt removes it.
      if (options.environment.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : options.environment) {
      if (value) env.push_back(name + "=" + *value);
    }
    // Pointers are taken only once both vectors are complete, since a later push_back could move
    // the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// If execve fails, the child leaves with code 127 without running the parent's exit handlers;
// Started() is still true then, and WaitExit reports the 127.
[[noreturn]] void ExecChild(Launch& launch) {
  // The test runner may have blocked or ignored signals; the program starts with defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &defaults, nullptr);
  ::sigaction(SIGTERM, &defaults, nullptr);
  ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
  ::_exit(127);
}

}  // namespace

PtySession::PtySession(const Options& options) : mode_(options.mode) {
  if (options.argv.empty()) return;
  Launch launch(options);
  if (mode_ == Mode::Terminal) {
    struct winsize size {};
    size.ws_col = options.columns;
    size.ws_row = options.rows;
    const pid_t pid = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid == 0) ExecChild(launch);
    if (pid < 0) return;
    pid_ = pid;
    // Both members hold the same descriptor, so the destructor closes only output_fd_.
    output_fd_ = master_;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    return;
  }
  int in[2], out[2];
  // dup2 copies lose the close-on-exec flag, so the program keeps just its three standard
  // descriptors and sees end of input once the parent closes in[1].
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ExecChild(launch);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  input_ = in[1];
  output_fd_ = out[0];
}

PtySession::~PtySession() {
  // An unreaped child still owns its pid; waiting after the kill leaves no zombie.
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_fd_ >= 0) ::close(output_fd_);
}

void PtySession::Send(const std::string& text) {
  const int fd = mode_ == Mode::Terminal ? master_ : input_;
  size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PtySession::SendEndOfInput() {
  if (mode_ == Mode::Terminal) {
    Send("\x04");
  } else if (input_ >= 0) {
    ::close(input_);
    // Later Send calls then do nothing, and the destructor does not close the descriptor twice.
    input_ = -1;
  }
}

void PtySession::Signal(int signal) {
  if (pid_ > 0 && !exitCode_) ::kill(pid_, signal);
}

// True also covers a timeout or an interrupted call with nothing read; only the end of output
// gives false.
bool PtySession::Pump(std::chrono::milliseconds timeout) {
  if (outputEnded_) return false;
  struct pollfd fd = {output_fd_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  char chunk[4096];
  const ssize_t n = ::read(output_fd_, chunk, sizeof chunk);
  if (n > 0) {
    output_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  outputEnded_ = true;  // end of the pipe, or EIO once the terminal's last user has gone
  return false;
}

bool PtySession::WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output_.find(text, std::min(from, output_.size())) != std::string::npos) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(std::min(left, std::chrono::milliseconds(100))) && outputEnded_) {
      return output_.find(text, std::min(from, output_.size())) != std::string::npos;
    }
  }
}

// The master descriptor shows the settings the program makes on its side. On pipes there is none,
// so this runs to the timeout and returns false.
bool PtySession::WaitForEcho(bool on, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    struct termios attributes {};
    if (master_ >= 0 && ::tcgetattr(master_, &attributes) == 0 && ((attributes.c_lflag & ECHO) != 0) == on) {
      return true;
    }
    Pump(std::chrono::milliseconds(10));
  }
  return false;
}

int PtySession::WaitExit(std::chrono::milliseconds timeout) {
  if (exitCode_) return *exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // What the program wrote before it ended is still in the pipe or the terminal.
      while (Pump(std::chrono::milliseconds(50))) {
        // Another process may still hold the output open, so draining stops when nothing is ready
        // instead of waiting for an end.
        struct pollfd fd = {output_fd_, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) break;
      }
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Reading while waiting keeps a program with much output from blocking on a full pipe and
    // never exiting.
    Pump(std::chrono::milliseconds(20));
  }
}

}  // namespace ReplUiTesting

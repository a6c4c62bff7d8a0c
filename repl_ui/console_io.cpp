#include "repl_ui/console_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "repl_ui/cleanup.h"

namespace ReplUi::ConsoleIo {

namespace {

int s_Input = STDIN_FILENO;
int s_Output = STDOUT_FILENO;
int s_Error = STDERR_FILENO;
// Bytes read past the last line handed out; they belong to the next line, whoever asks for it.
std::string s_Pending;
bool s_EndSeen = false;

void WriteAll(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t done = ::write(fd, piece.data(), piece.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    piece.remove_prefix(static_cast<size_t>(done));
  }
}

void DrainWake(int wake) {
  char sink[64];
  while (::read(wake, sink, sizeof sink) > 0) {
  }
}

// Moves one line out of the pending bytes when they hold a newline.
bool TakeLine(std::string& line) {
  const size_t end = s_Pending.find('\n');
  if (end == std::string::npos) return false;
  line.assign(s_Pending, 0, end);
  s_Pending.erase(0, end + 1);
  return true;
}

}  // namespace

void SetDescriptors(int input, int output, int error) {
  if (input != s_Input) {
    s_Pending.clear();
    s_EndSeen = false;
  }
  s_Input = input;
  s_Output = output;
  s_Error = error;
}

int InputDescriptor() { return s_Input; }
int OutputDescriptor() { return s_Output; }
int ErrorDescriptor() { return s_Error; }

void WriteOut(std::string_view piece) { WriteAll(s_Output, piece); }
void WriteErr(std::string_view piece) { WriteAll(s_Error, piece); }

ReadStatus ReadLine(std::string& line, unsigned long signalEpoch) {
  line.clear();
  if (TakeLine(line)) return ReadStatus::Line;
  if (s_Input < 0) return ReadStatus::Failed;  // poll would ignore it and wait for signals only
  for (;;) {
    if (s_EndSeen) {
      if (s_Pending.empty()) return ReadStatus::EndOfInput;
      line = s_Pending;
      s_Pending.clear();
      return ReadStatus::Line;
    }
    const int wake = Cleanup::SignalWakeDescriptor();
    if (wake >= 0) DrainWake(wake);
    // Checked after draining: a signal raised from here on leaves a byte that ends the wait.
    if (Cleanup::SignalCount() != signalEpoch) return ReadStatus::Interrupted;
    struct pollfd fds[2] = {{s_Input, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;  // the count decides whether it was one of ours
      return ReadStatus::Failed;
    }
    if (fds[0].revents == 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(s_Input, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadStatus::Failed;
    }
    if (got == 0) {
      s_EndSeen = true;
      continue;
    }
    std::string_view bytes(chunk, static_cast<size_t>(got));
    while (!bytes.empty()) {
      const size_t newline = bytes.find('\n');
      const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
      std::string_view part = bytes.substr(0, take);
      bytes.remove_prefix(take);
      const bool ends = part.back() == '\n';
      if (ends) part.remove_suffix(1);
      // The line being built is what follows the last newline in the pending bytes.
      const size_t last = s_Pending.rfind('\n');
      const size_t built = s_Pending.size() - (last == std::string::npos ? 0 : last + 1);
      if (built < kMaxLineBytes) s_Pending.append(part.substr(0, kMaxLineBytes - built));
      if (ends) s_Pending.push_back('\n');
    }
    if (TakeLine(line)) return ReadStatus::Line;
  }
}

}  // namespace ReplUi::ConsoleIo

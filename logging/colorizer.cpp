/*
 * Picks standard output or standard error, decides once at construction whether it is a terminal,
 * and drops escape sequences if it is not. An active object resets the colours when it ends. The
 * static parser needs no object and only takes a sequence apart.
 */
#include "logging/colorizer.h"

#include <unistd.h>

#include <atomic>

namespace Logging {

namespace {

bool RealTerminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

// Read once per Colorizer, so a replaced test affects only objects constructed later.
std::atomic<bool (*)(FILE*)> g_isTerminal{RealTerminal};

}  // namespace

void Colorizer::SetTerminalTestForTesting(bool (*isTerminal)(FILE*)) {
  g_isTerminal.store(isTerminal != nullptr ? isTerminal : RealTerminal);
}

// The terminal test uses stream_, which must therefore stay declared before active_.
Colorizer::Colorizer(bool standardError)
    : stream_(standardError ? stderr : stdout), active_(g_isTerminal.load()(stream_)) {}

Colorizer::~Colorizer() {
  if (active_) {
    Escape(nullptr);
    std::fflush(stream_);
  }
}

void Colorizer::Escape(const char* sequence) {
  if (!active_) return;
  std::fputs(sequence != nullptr ? sequence : "\x1b[0m", stream_);
}

// "ESC[1;31m" gives attribute 1, foreground 31 and background -1, meaning not given. On failure
// the cursor stays put, but the outputs may already hold earlier parameters.
bool Colorizer::ParseSequence(const char*& cursor, int& attribute, int& foreground, int& background) {
  attribute = 0;
  foreground = -1;
  background = -1;
  const char* at = cursor;
  if (at[0] != '\x1b' || at[1] != '[') return false;
  at += 2;
  for (;;) {
    int value = 0;
    bool digits = false;
    while (*at >= '0' && *at <= '9') {
      value = value * 10 + (*at - '0');
      // Stops long digit runs before the int can overflow.
      if (value > 1000) return false;
      digits = true;
      ++at;
    }
    (void)digits;  // an empty parameter counts as 0
    if (value <= 8) {
      attribute = value;
    } else if (value >= 30 && value <= 37) {
      foreground = value;
    } else if (value >= 40 && value <= 47) {
      background = value;
    } else {
      return false;
    }
    if (*at == ';') {
      ++at;
      continue;
    }
    if (*at == 'm') {
      cursor = at + 1;
      return true;
    }
    return false;
  }
}

}  // namespace Logging

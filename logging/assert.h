#pragma once

// The assertion entry point of the logging library and the helper's core pieces. By default an
// assertion reports its text and a stack dump on standard error and the program goes on; the
// process environment (ZENTRIK_SAFE_ASSERT, ZENTRIK_SAFE_ASSERT_LOGFILE) steers it.

#include <cstdio>

void AssertionFailed(const char* expression, const char* file, int line);
bool ProcessAssert(const char* expression, const char* file, int line, const char* text);

namespace Logging::AssertControl {

enum : unsigned {
  kBreak = 0x1,
  kDebug = 0x2,
  kLog = 0x4,
  kEvent = 0x8,
  kMsgBox = 0x10,
  kAbort = 0x20,
  kStack = 0x40,
  kDisabled = 0xFFFFFFFFu,
};

using Logger = void (*)(int level, unsigned module, unsigned code, const char* text);

// The mode as read from the environment (reads it on first use).
unsigned Mode();
// Receives assertion texts in event mode; no component installs one, tests do.
void SetLogger(Logger logger);
// Reads the environment again; for tests that run several configurations in one process.
void ReinitializeForTesting();
// Count of assertions that reached ProcessAssert; tests use it to see an assertion happen.
unsigned long long FailureCount();

}  // namespace Logging::AssertControl

#define LOGGING_ASSERT(expr)                                 \
  do {                                                       \
    if (!(expr)) AssertionFailed(#expr, __FILE__, __LINE__); \
  } while (0)

#define LOGGING_ASSERT_TEXT(expr, text)                     \
  do {                                                      \
    if (!(expr)) AssertionFailed(text, __FILE__, __LINE__); \
  } while (0)

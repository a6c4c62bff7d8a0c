/*
 * Reports failed assertions in the ways a mode word selects: text to a stream, text to a logger
 * callback, a stack dump, a debugger trap or an abort. AssertionFailed formats the text and
 * ProcessAssert carries out the mode, whose bits come from the environment on first use and are
 * then kept in one process-wide ModeState. The stack dump reaches the same outlets through a
 * callback that writes lines at once, collects them for the logger, or both.
 */
#include "logging/assert.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "logging/stack_dump.h"

namespace {

// The sum of kStack, kEvent, kLog and kDebug (0x40 + 0x08 + 0x04 + 0x02), so by default an
// assertion neither breaks nor aborts.
constexpr unsigned kInitialMode = 0x4E;
constexpr const char* kAssertString = "Assertion failed: %s, file %s, line %d";

struct ModeState {
  unsigned mode = kInitialMode;
  FILE* target = stderr;
  FILE* owned = nullptr;  // the log file opened from the environment, closed at exit

  ~ModeState() {
    if (owned != nullptr) std::fclose(owned);
  }

  void SetTarget() {
    const char* value = std::getenv("ZENTRIK_SAFE_ASSERT_LOGFILE");
    if (value == nullptr) return;
    if (std::strcmp(value, "stdout") == 0) {
      target = stdout;
    } else if (std::strcmp(value, "stderr") == 0) {
      target = stderr;
    } else if (FILE* file = std::fopen(value, "a"); file != nullptr) {
      // The earlier log file is closed only once the new one is open; a failed open leaves both
      // owned and target as they were.
      if (owned != nullptr) std::fclose(owned);
      owned = file;
      target = file;
    }
  }

  // Tries the whole value as a hexadecimal number first and as blank-separated words second. The
  // base is 16 even without a prefix, so "10" gives 0x10, which is kMsgBox.
  void Read() {
    mode = kInitialMode;
    target = stderr;
    const char* value = std::getenv("ZENTRIK_SAFE_ASSERT");
    if (value == nullptr || *value == '\0') return;
    const char* digits = value;
    if (std::strstr(value, "0x") != nullptr || std::strstr(value, "0X") != nullptr) digits += 2;
    char* end = nullptr;
    const unsigned long number = *digits != '\0' ? std::strtoul(digits, &end, 16) : 0;
    // Zero does not count as a number here: "0" goes on to the words, matches none of them and
    // ends as kDisabled.
    if (end != nullptr && *end == '\0' && number != 0) {
      mode = static_cast<unsigned>(number);
      if ((mode & Logging::AssertControl::kLog) != 0) SetTarget();
      return;
    }
    std::string words(value, strnlen(value, 127));
    mode = 0;
    std::size_t at = 0;
    while (at < words.size()) {
      const std::size_t blank = words.find(' ', at);
      const std::string word = words.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
      at = blank == std::string::npos ? words.size() : blank + 1;
      if (word.empty()) continue;
      // Once an unknown word has disabled assertions, later words are passed over, so "bogus log"
      // stays disabled and opens no log file.
      if (mode == Logging::AssertControl::kDisabled) continue;
      if (word == "log") {
        mode |= Logging::AssertControl::kLog;
        SetTarget();
      } else if (word == "break") {
        mode |= Logging::AssertControl::kBreak;
      } else if (word == "abort") {
        mode |= Logging::AssertControl::kAbort;
      } else if (word == "debug") {
        mode |= Logging::AssertControl::kDebug;
      } else if (word == "msgbox") {
        mode |= Logging::AssertControl::kMsgBox;
      } else if (word == "event") {
        mode |= Logging::AssertControl::kEvent;
      } else if (word == "stack") {
        mode |= Logging::AssertControl::kStack;
      } else {
        mode = Logging::AssertControl::kDisabled;
      }
    }
  }
};

ModeState& State() {
  // Built on first use, so an assertion raised while other files' globals are still being
  // constructed finds it ready.
  static ModeState state;
  return state;
}

std::once_flag g_mode_once;
std::atomic<Logging::AssertControl::Logger> g_logger{nullptr};
std::atomic<unsigned long long> g_failures{0};

void InitializeMode() {
  std::call_once(g_mode_once, [] { State().Read(); });
}

// Collects stack lines for the assertion logger: an inline kilobyte first, then the heap.
class StackCallbackParam {
 public:
  explicit StackCallbackParam(FILE* file) : file_(file) { inline_[0] = '\0'; }
  ~StackCallbackParam() {
    if (text_ != inline_) std::free(text_);
  }
  StackCallbackParam(const StackCallbackParam&) = delete;
  StackCallbackParam& operator=(const StackCallbackParam&) = delete;

  void AppendLine(const char* line) {
    const std::size_t length = std::strlen(text_);
    const std::size_t add = std::strlen(line);
    if (length + add + 2 > capacity_) {
      // The joined text needs length + add + 2 bytes, for the line break and the final zero,
      // rounded up to whole kilobytes. With 1000 characters held and 30 to add, 1032 bytes are
      // needed and 2048 are allocated.
      const std::size_t capacity = ((length + add + 1025) / 1024) * 1024;
      char* grown = static_cast<char*>(text_ == inline_ ? std::malloc(capacity) : std::realloc(text_, capacity));
      // Out of memory drops this line only; the text gathered so far stays valid.
      if (grown == nullptr) return;
      // The inline buffer was not allocated, so it cannot go through realloc and its text is
      // copied by hand, final zero included.
      if (text_ == inline_) std::memcpy(grown, inline_, length + 1);
      text_ = grown;
      capacity_ = capacity;
    }
    if (length != 0) {
      text_[length] = '\n';
      std::memcpy(text_ + length + 1, line, add + 1);
    } else {
      std::memcpy(text_, line, add + 1);
    }
  }

  FILE* file() const { return file_; }
  const char* text() const { return text_; }
  bool collect = false;
  bool write = false;

 private:
  FILE* file_;
  char inline_[1024];
  char* text_ = inline_;
  std::size_t capacity_ = sizeof(inline_);
};

bool DumpStackCallback(unsigned index, const char* line, void* context) {
  auto* param = static_cast<StackCallbackParam*>(context);
  if (index < 2) return true;  // the dumping code itself
  if (param->write) {
    std::fputs(line, param->file());
    std::fputc('\n', param->file());
  }
  if (param->collect) param->AppendLine(line);
  return true;
}

// Linux reports the tracing process in TracerPid, zero when there is none. A file that cannot be
// opened counts as no debugger.
bool DebuggerAttached() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      attached = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return attached;
}

}  // namespace

void AssertionFailed(const char* expression, const char* file, int line) {
  char text[540];
  // Text beyond 539 characters is cut. If formatting fails, ProcessAssert gets a null text and
  // skips the text output but still carries out the other actions.
  const int written = std::snprintf(text, sizeof(text), kAssertString, expression != nullptr ? expression : "",
                                    file != nullptr ? file : "", line);
  ProcessAssert(expression, nullptr, 0, written >= 0 ? text : nullptr);
}

bool ProcessAssert(const char* expression, const char*, int, const char* text) {
  using namespace Logging::AssertControl;
  InitializeMode();
  // Counted before the mode is looked at, so disabled assertions show up in FailureCount too.
  g_failures.fetch_add(1, std::memory_order_relaxed);
  const ModeState& state = State();
  const unsigned mode = state.mode;
  // kDisabled has every bit set, so this comparison must come before the bit tests below, or a
  // disabled assertion would log and abort.
  if (mode == kDisabled) return false;
  // Loaded once, so that a SetLogger call from another thread cannot turn the pointer null between
  // a test and its use.
  const Logger logger = g_logger.load();
  if (text != nullptr) {
    if ((mode & kLog) != 0) {
      std::fputs(text, state.target);
      std::fputc('\n', state.target);
      std::fflush(state.target);
    }
    if ((mode & kEvent) != 0 && logger != nullptr) logger(5, 0, 27, text);
  }
  // A stack dump is made only if a reporting bit accompanies it; kStack alone does nothing.
  if ((mode & kStack) != 0 && (mode & (kDebug | kLog | kEvent)) != 0) {
    StackCallbackParam param(state.target);
    param.write = (mode & kLog) != 0;
    param.collect = (mode & kEvent) != 0 && logger != nullptr;
    Common::DumpStackParam dump{32, DumpStackCallback, &param};
    Common::DumpStack(dump);
    if (param.write) std::fflush(state.target);
    if (param.collect) logger(5, 0, 27, param.text());
  }
  // SIGTRAP ends a process that nobody is debugging, hence the check for a debugger. kMsgBox takes
  // this path too, but only with an expression.
  if (((mode & kBreak) != 0 || ((mode & kMsgBox) != 0 && expression != nullptr)) && DebuggerAttached()) {
    raise(SIGTRAP);
  }
  if ((mode & kAbort) != 0) abort();
  return true;
}

namespace Logging::AssertControl {

unsigned Mode() {
  InitializeMode();
  return State().mode;
}

void SetLogger(Logger logger) { g_logger.store(logger); }

void ReinitializeForTesting() {
  // Uses up the one-time read first, so that a later Mode or ProcessAssert does not read the
  // environment again. The second read takes no lock, so no other thread may be asserting
  // meanwhile.
  InitializeMode();
  State().Read();
}

unsigned long long FailureCount() { return g_failures.load(); }

}  // namespace Logging::AssertControl

#pragma once

// The console's way of writing a plain line, inline: the manager's delivery takes it in as it is,
// so that between the system call that writes the line and the caller of the log function lies
// only the frame of the library's entry.

#include <stdio_ext.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "logging/backend.h"
#include "logging/system_write.h"
#include "logging/waiting_list.h"

namespace Logging {

namespace console_write {

// Writes a whole line to the stream and flushes it. Under the stream's lock, what the stream
// held is flushed first and the line then goes straight to the stream's descriptor: the same
// bytes in the same order, without the copy into the stream's buffer and its bookkeeping on every
// line. A stream without a descriptor, or one whose flush fails, takes the line itself. Errors
// are ignored, as they are for the stream itself.
__attribute__((always_inline)) inline void WriteThrough(FILE* stream, const char* data, std::size_t size) {
  flockfile(stream);
  const int fd = fileno_unlocked(stream);
  // A stream with nothing buffered has nothing to flush.
  if (fd < 0 || (__fpending(stream) != 0 && fflush_unlocked(stream) != 0)) {
    fwrite_unlocked(data, 1, size, stream);
    fflush_unlocked(stream);
    funlockfile(stream);
    return;
  }
  (void)SystemWriteAll(fd, data, size);
  funlockfile(stream);
}

}  // namespace console_write

// A line left by a caller that found the console's lock taken. It lives on that caller's stack,
// and its bytes in that caller's event, until its state says written.
struct ConsoleBackend::WaitingLine {
  const char* data;
  std::size_t size;
  FILE* stream;
  WaitingLine* next = nullptr;
  std::atomic<bool> written{false};
};

__attribute__((always_inline)) inline bool ConsoleBackend::PlainLine(LogEvent& event, const char*& line,
                                                                     std::size_t& size, FILE*& stream) {
  const std::uint32_t configFlags = Config_.Flags;
  if ((configFlags & OF_HIGHLIGHT) != 0) return false;
  // The line in one run of bytes, handed to the stream at once: one lock of the stream and no
  // copy per field. Escape sequences in the body take the other way.
  line = event.GetLine(GetFlags(), Prefix(), size);
  const std::size_t body = event.BodyLength();
  if (body != 0 && std::memchr(line + (size - body), '\x1b', body) != nullptr) return false;
  stream = (configFlags & OF_NOSTDERR) == 0 && event.GetLevel() >= 3 ? stderr : stdout;
  return true;
}

__attribute__((always_inline)) inline void ConsoleBackend::WriteWithWaiting(FILE* stream, const char* line,
                                                                            std::size_t size) {
  WaitingLine* const first = TakeWaiting(waiting_);
  if (first == nullptr) {
    // Nobody waits, the usual case: the line goes out as it is, without a copy into the batch.
    if (size != 0) console_write::WriteThrough(stream, line, size);
    if (waiting_.load(std::memory_order_relaxed) == nullptr) return;
  }
  WriteWaiting(stream, first, line, size);
}

__attribute__((always_inline)) inline void ConsoleBackend::HandleEventInline(LogEvent& event) {
  const char* line = nullptr;
  std::size_t size = 0;
  FILE* stream = nullptr;
  if (PlainLine(event, line, size, stream)) {
    WriteWithWaiting(stream, line, size);
    return;
  }
  WriteFormatted(event);
}

}  // namespace Logging

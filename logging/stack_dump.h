#pragma once

namespace Common {

struct DumpStackParam {
  unsigned maxFrames;
  // Receives each frame's line; false stops the dump.
  bool (*callback)(unsigned index, const char* line, void* context);
  void* context;
};

// The call stack through glibc's backtrace, one demangled line per frame; true when every
// frame was reported.
bool DumpStack(const DumpStackParam& param);

}  // namespace Common

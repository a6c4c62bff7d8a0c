// Preloaded between the program and the C library: its close reports EINTR for descriptor 1000
// after really closing it, as a close interrupted by a signal does on Linux, and counts the
// calls it got for that descriptor.
#include <dlfcn.h>

#include <cerrno>

namespace {
int calls_for_1000 = 0;
}

extern "C" int safe_close_probe_shim_calls() { return calls_for_1000; }

extern "C" int close(int fd) {
  static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  if (fd != 1000) return next(fd);
  ++calls_for_1000;
  next(fd);
  errno = EINTR;
  return -1;
}

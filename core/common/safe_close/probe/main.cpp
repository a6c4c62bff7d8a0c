// safe_close_probe ACTION [MODULE]: performs one close and prints "result errno"; exits 0 when
// the call returned (the tests read the rest from the exit status).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common/safe_close/safe_close.h"

namespace {

int Report(int result) {
  const int e = errno;
  std::printf("%d %s\n", result, e ? strerrorname_np(e) : "0");
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Runs before every ordinary static constructor, the safe close's included, when asked to.
__attribute__((constructor(101))) static void CloseDuringStaticConstruction() {
  if (std::getenv("SAFE_CLOSE_PROBE_STATIC") != nullptr) {
    errno = 0;
    int r = close(-1);
    std::printf("static %d\n", r);
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string action = argv[1];
  errno = 0;
  if (action == "none") return 0;
  if (action == "close-bad") return Report(close(-1));
  if (action == "close-good") return Report(close(open("/dev/null", O_RDONLY)));
  if (action == "unchecked") {
    Common::SetDoNotCheckErrorsOnClose(true);
    return Report(close(-1));
  }
  if (action == "fclose-full") {  // the final flush fails with ENOSPC
    FILE* f = std::fopen("/dev/full", "w");
    if (f == nullptr) return 3;
    std::fputs("data that never reaches the disk", f);
    return Report(fclose(f));
  }
  if (action == "fclose-bad") {  // the stream's descriptor was closed under it
    FILE* f = std::fopen("/dev/null", "w");
    if (f == nullptr) return 3;
    std::fputs("pending", f);
    close(fileno(f));
    return Report(fclose(f));
  }
  if (action == "close-eintr") {  // needs the shim preloaded
    auto calls = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "safe_close_probe_shim_calls"));
    if (calls == nullptr || dup2(open("/dev/null", O_RDONLY), 1000) != 1000) return 5;
    const int result = close(1000);
    const int e = errno;
    const bool still_open = fcntl(1000, F_GETFD) != -1;
    std::printf("%d %s calls %d%s\n", result, strerrorname_np(e), calls(), still_open ? " open" : "");
    return 0;
  }
  if (action == "module" && argc > 2) {
    void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return 4;
    auto fn = reinterpret_cast<int (*)(int)>(dlsym(lib, "safe_close_probe_module_close"));
    if (fn == nullptr) return 4;
    return Report(fn(-1));
  }
  return 2;
}

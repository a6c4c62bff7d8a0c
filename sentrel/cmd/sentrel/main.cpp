#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sentrel/cmd/sentrel/app.h"

int main(int argc, char** argv) {
  // Each thread that allocates would otherwise get an arena of its own, and the pages a large
  // reply used stay with that arena: repeated large lists held gigabytes. Two arenas keep the
  // I/O threads from queueing on one lock while bounding what is kept.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: buffers of a large reply are mapped on their own and given back when
  // freed (the adaptive threshold would move them into the arenas after the first one).
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  std::vector<std::string> args(argv + 1, argv + argc);
  static sentrel::app::App app;
  int code = app.Main(args);
  // Ends at once: tasks still running are abandoned, nothing is torn down under them.
  ::_exit(code);
}

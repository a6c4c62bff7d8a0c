// Closes a descriptor from inside a library loaded at run time.
#include <unistd.h>

extern "C" int safe_close_probe_module_close(int fd) { return close(fd); }

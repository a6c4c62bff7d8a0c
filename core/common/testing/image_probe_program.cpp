// Prints the path the core library gives for its image, as a program sees it, once before and
// once after a change of the working folder.
#include <unistd.h>

#include <cstdio>

#include "core/common/environment.h"

int main() {
  std::printf("%s\n", DoGetExeFullPath().c_str());
  if (::chdir("/") != 0) return 1;
  std::printf("%s\n", DoGetExeFullPath().c_str());
  return 0;
}

// A shared library with its own copy of the core library, linked as liblogging.so is: the path
// the core library gives for its image inside it.
#include <string>

#include "core/common/environment.h"

extern "C" __attribute__((visibility("default"))) const char* ImageProbePath() {
  static const std::string path = DoGetExeFullPath();
  return path.c_str();
}

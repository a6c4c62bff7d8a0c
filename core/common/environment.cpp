#include "core/common/environment.h"

#include <unistd.h>

#include <cstdlib>

namespace Common {

String GetEnvVariable(const unsigned short* name) {
  const std::string narrow = ToStdString(name);
  const char* value = std::getenv(narrow.c_str());
  String out;
  if (value == nullptr) return out;
  if (!ConvertFromUtf8(out, value, static_cast<size_t>(-1))) out.clear();
  return out;
}

}  // namespace Common

template <class C>
void GetPosixPath(std::basic_string<C>& base, const C* path) {
  if (path == nullptr) return;
  if (*path == '/') {
    base.assign(1, C('/'));
    ++path;
  }
  while (*path != 0) {
    const C* end = path;
    while (*end != 0 && *end != '/') ++end;
    const size_t length = static_cast<size_t>(end - path);
    if (length == 0 || (length == 1 && path[0] == '.')) {
      // skipped
    } else if (length == 2 && path[0] == '.' && path[1] == '.') {
      const size_t slash = base.rfind(C('/'));
      if (slash == std::basic_string<C>::npos) {
        base.clear();
      } else {
        base.resize(slash == 0 ? 1 : slash);
      }
    } else {
      if (!base.empty() && !(base.size() == 1 && base[0] == '/')) base.push_back(C('/'));
      base.append(path, length);
    }
    path = *end == 0 ? end : end + 1;
  }
}

template void GetPosixPath<char>(std::string& base, const char* path);
template void GetPosixPath<unsigned short>(Common::String& base, const unsigned short* path);

std::string DoGetExeFullPath() {
  // The kernel's link names the image the process runs, whatever the working folder became
  // since start-up.
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  buffer[n] = '\0';
  std::string path;
  GetPosixPath(path, buffer);
  return path;
}

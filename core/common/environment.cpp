#include "core/common/environment.h"

#include <dlfcn.h>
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

namespace {

// Only its address matters: the loader names the file that holds it.
void ImageAnchor() {}

// The loader's name for the file this copy of the core library is linked into: the program (as
// it was started, which may be a relative name or a bare one found on the PATH), or a shared
// library that carries its own copy, such as liblogging.so.
// A relative name is completed here, with the working folder the program started in: completed
// at a later call it would name whatever lies at that place in the folder the program has
// changed to since.
std::string ImagePathFromLoader() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ImageAnchor), &info) == 0 || info.dli_fname == nullptr) return std::string();
  const std::string name = info.dli_fname;
  if (name.empty() || name[0] == '/' || name.find('/') == std::string::npos) return name;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return name;
  std::string path = cwd;
  GetPosixPath(path, name.c_str());
  return path;
}

const std::string& ImagePath() {
  static const std::string path = ImagePathFromLoader();
  return path;
}

// Set at start-up, before anything can change the working folder.
[[maybe_unused]] const bool g_image_path_set = !ImagePath().empty();

}  // namespace

std::string DoGetExeFullPath() {
  const std::string& image = ImagePath();
  std::string path;
  if (image.find('/') != std::string::npos) {
    if (image[0] != '/') {
      // Still relative: the working folder could not be read at start-up.
      char cwd[1024];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string();
      path = cwd;
    }
    GetPosixPath(path, image.c_str());
    return path;
  }
  // A bare name, as found on the PATH: the kernel's link names the running program.
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  buffer[n] = '\0';
  GetPosixPath(path, buffer);
  return path;
}

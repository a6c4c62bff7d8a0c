/*
 * Finds a module's resource files for the current language and tells subscribers when that
 * language is set. A handle holds only the module's narrowed path; folder and language are worked
 * out anew at each load, so a changed environment or Folio_SetLanguage takes effect on the next
 * LoadFile. The set language and the subscriber list are shared by all modules.
 */
#include "standin/folio/folio.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

struct FolioModule {
  std::string path;
};

namespace {

// Guards g_language and g_subscribers, and is not held while a callback runs.
std::mutex g_mutex;
std::string g_language;  // empty: from the environment
std::vector<void (*)()> g_subscribers;

std::string Narrow(const unsigned short* path) {
  std::string out;
  for (; *path != 0; ++path) {
    const unsigned unit = *path;
    // Undoes the wide form of high bytes: 0xF8C3 gives 0xC3, so the units 0xF8C3 0xF8A9 become the
    // two UTF-8 bytes of "é".
    if (unit >= 0xF880 && unit <= 0xF8FF) {
      out += static_cast<char>(unit - 0xF800);
    } else if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else {
      out += '?';  // not a form the helper produces
    }
  }
  return out;
}

std::string Language() {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_language.empty()) return g_language;
  if (const char* value = std::getenv("FOLIO_LANGUAGE"); value != nullptr && *value != '\0') return value;
  if (const char* lang = std::getenv("LANG"); lang != nullptr && *lang != '\0') {
    std::string text(lang);
    // "de_DE.UTF-8" is cut to "de", while "C.UTF-8" becomes "C" and falls through to "en". Without
    // a separator, cut is npos and the whole text stays.
    const std::size_t cut = text.find_first_of("_.@");
    text = text.substr(0, cut);
    if (!text.empty() && text != "C" && text != "POSIX") return text;
  }
  return "en";
}

std::string ResourceFolder(const FolioModule& module) {
  if (const char* value = std::getenv("FOLIO_RESOURCE_DIR"); value != nullptr && *value != '\0') return value;
  const std::size_t slash = module.path.rfind('/');
  // "/a/bin/m.so" leads to "/a/bin/../Resources"; a bare file name counts from the working
  // directory.
  const std::string folder = slash == std::string::npos ? std::string(".") : module.path.substr(0, slash);
  return folder + "/../Resources";
}

bool ReadWhole(const std::string& path, std::vector<unsigned char>& out) {
  struct stat info {};
  // Opening a directory as a stream can succeed on Linux, so the type is checked before the open.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A file name must stay inside the resource folder.
bool SafeName(const char* name) {
  const std::string text(name);
  return !text.empty() && text.find('/') == std::string::npos && text != "." && text != "..";
}

}  // namespace

ModuleHandle OpenModule(const unsigned short* path) {
  if (path == nullptr) return nullptr;
  return new FolioModule{Narrow(path)};
}

void CloseModule(ModuleHandle module) { delete module; }

unsigned char* LoadFile(ModuleHandle module, const char* name, const char*, std::uint32_t* size) {
  if (module == nullptr || name == nullptr || !SafeName(name)) return nullptr;
  const std::string folder = ResourceFolder(*module);
  std::vector<unsigned char> data;
  if (!ReadWhole(folder + "/" + Language() + ".lproj/" + name, data) && !ReadWhole(folder + "/" + name, data)) {
    return nullptr;
  }
  // An empty file still gives a buffer, with size 0, so that null keeps meaning no file. The
  // caller frees it with delete[].
  auto* buffer = new unsigned char[data.size() > 0 ? data.size() : 1];
  std::copy(data.begin(), data.end(), buffer);
  if (size != nullptr) *size = static_cast<std::uint32_t>(data.size());
  return buffer;
}

void SubscribeLanguageEvents(void (*callback)()) {
  if (callback == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_subscribers.push_back(callback);
  }
  // The language in force is the first change a subscriber hears of.
  callback();
}

void UnsubscribeLanguageEvents(void (*callback)()) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (auto it = g_subscribers.begin(); it != g_subscribers.end(); ++it) {
    // Removes one entry per call, so a callback subscribed twice stays on once. The erase
    // invalidates the iterator, hence the return.
    if (*it == callback) {
      g_subscribers.erase(it);
      return;
    }
  }
}

void Folio_SetLanguage(const char* language) {
  std::vector<void (*)()> callbacks;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_language = language != nullptr ? language : "";
    // Callbacks run from a copy, with the mutex free: one that calls LoadFile locks it again
    // through Language, and a std::mutex is not recursive. A callback unsubscribed during the
    // round is still called in it.
    callbacks = g_subscribers;
  }
  for (auto* callback : callbacks) callback();
}

// The pointer belongs to the module and ends with CloseModule.
const char* Folio_ModulePath(ModuleHandle module) { return module != nullptr ? module->path.c_str() : nullptr; }

int Folio_SubscriberCount() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return static_cast<int>(g_subscribers.size());
}

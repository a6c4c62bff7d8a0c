/*
 * Builds and cleans up file system paths for the product and fills numbered placeholders in text.
 * The log and desktop paths both start from GetHomeDir, and the log path is created on disk as a
 * side effect of asking for it. Paths are converted to narrow strings for the POSIX calls and back
 * for the caller. Failures show in the returned value, as an empty or unresolved path.
 */
#include "platform/common/product_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Ostro {

namespace {

Common::String U(const char* text) { return Common::ToString(text); }

// Makes the folder and its missing parents; true when it exists afterwards.
bool MakeFolders(const std::string& path) {
  // Each pass makes one prefix, searching from at + 1 to skip the slash already handled. "/a/b/"
  // gives "/a", "/a/b" and "/a/b/", the last of which merely exists already.
  std::string partial;
  for (size_t at = 0; at < path.size();) {
    const size_t slash = path.find('/', at + 1);
    partial = path.substr(0, slash == std::string::npos ? path.size() : slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    at = slash;
  }
  // EEXIST is also reported for a plain file of that name, so the final path is checked to be a
  // folder. An empty path skips the loop and fails here.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Succeeds only for an existing path, with links and dot segments resolved; out is left alone on
// failure.
bool RealPath(const std::string& path, std::string& out) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  out = resolved;
  return true;
}

}  // namespace

Common::String GetHomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one and falls through to the password database.
  if (home != nullptr && *home != '\0') return U(home);
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? U(entry->pw_dir) : Common::String();
}

Common::String GetProductLogsPath(const Common::String& name) {
  Common::String home = GetHomeDir();
  // With home cleared, the path below becomes "/Library/Logs/Zentrik/". An unknown home, being
  // empty, leads to the same place.
  if (home == U("/var/root")) home.clear();
  Common::String composed = home + U("/Library/Logs/Zentrik/");
  if (!name.empty()) composed += name + U("/");
  const std::string narrow = Common::ToStdString(composed);
  std::string resolved;
  if (MakeFolders(narrow) && RealPath(narrow, resolved)) {
    // realpath drops the trailing slash, which callers rely on when they append a file name.
    if (resolved.empty() || resolved.back() != '/') resolved += '/';
    return U(resolved.c_str());
  }
  return composed;
}

Common::String GetDesktopPath() {
  const Common::String home = GetHomeDir();
  // An unknown home gives an empty result, not "/Desktop" at the root.
  return home.empty() ? Common::String() : home + U("/Desktop");
}

Common::String RemoveQuotes(const Common::String& text) {
  Common::String out = text;
  if (!out.empty() && out.front() == u'"') out.erase(0, 1);
  // Tests what the first step left over, so a lone quote becomes empty and is not removed twice.
  if (!out.empty() && out.back() == u'"') out.pop_back();
  return out;
}

Common::String NormalizePath(const Common::String& path) {
  const Common::String unquoted = RemoveQuotes(path);
  if (unquoted.empty()) return Common::String();
  std::string narrow = Common::ToStdString(unquoted);
  const size_t slash = narrow.rfind('/');
  // The folder is resolved apart from the last component, because realpath fails on a file that
  // does not exist yet. A bare "f.txt" is looked up in the current folder, and "/a/../new.txt"
  // becomes "/new.txt".
  const std::string folder = slash == std::string::npos ? "." : narrow.substr(0, slash + 1);
  const std::string last = slash == std::string::npos ? narrow : narrow.substr(slash + 1);
  std::string folderResolved;
  if (!RealPath(folder.empty() ? "/" : folder, folderResolved)) return Common::String();
  // Only the root comes back from realpath with a slash at its end.
  if (folderResolved.back() != '/') folderResolved += '/';
  const std::string composed = folderResolved + last;
  std::string resolved;
  // When the whole path exists, this second pass also resolves a link or ".." in the last
  // component; otherwise the composed path is the answer.
  if (RealPath(composed, resolved)) {
    Common::String out;
    if (Common::ConvertFromUtf8(out, resolved.c_str(), resolved.size())) return out;
  }
  return U(composed.c_str());
}

Common::String BuildPath(const Common::String& first, const Common::String& second) {
  // Only the end of first decides about the separator, so an empty first gives "/b" for "b".
  if (!first.empty() && first.back() == u'/') return first + second;
  return first + U("/") + second;
}

std::string FormatString(const std::string& pattern, const std::vector<std::string>& arguments) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t open = pattern.find('{', at);
    if (open == std::string::npos) break;
    const size_t close = pattern.find('}', open + 1);
    if (close == std::string::npos) break;
    const std::string inside = pattern.substr(open + 1, close - open - 1);
    bool digits = !inside.empty();
    unsigned long long number = 0;
    for (char c : inside) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      number = number * 10 + static_cast<unsigned>(c - '0');
      // The clamp prevents overflow on long digit runs. With one argument, "{99}" goes 9, clamped
      // to 1, then 19, clamped to 1, which is still not below the size, so the text is copied
      // unchanged.
      if (number > arguments.size()) number = arguments.size();  // stays "too large"
    }
    if (digits && number < arguments.size()) {
      out.append(pattern, at, open - at);
      out += arguments[number];
    } else {
      out.append(pattern, at, close + 1 - at);
    }
    // Scanning resumes after the brace in the pattern, so inserted arguments are not expanded
    // again, and "{{0}" is copied whole.
    at = close + 1;
  }
  // Copies the remainder, including an opening brace that is never closed.
  out.append(pattern, at, std::string::npos);
  return out;
}

}  // namespace Ostro

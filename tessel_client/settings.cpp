/*
 * Holds the one shared settings object and treats paths as plain text with "/" as separator,
 * without resolving "." or "..". Only GetHomePath reads the environment and only
 * MakeDirRecursively touches the disk; the other path functions just cut and join strings.
 */
#include "tessel_client/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tessel {

Settings GlobalSettings;

namespace {
const char kDefaultHome[] = "/Library/Application Support/Zentrik/Agent";
}

std::string GetHomePath() {
  const char* env = std::getenv("TESSEL_HOME");
  std::string home = env ? env : "";
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home.empty() ? kDefaultHome : home;
}

// "/a/" with "/b" and "/a" with "b" both give "/a/b": a slash on either side of the joint is
// enough, and one on both sides is not doubled.
std::string ConcatPath(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  std::string out = base;
  if (out.back() == '/') out.pop_back();
  if (!relative.empty()) {
    if (relative.front() != '/') out += '/';
    out += relative;
  }
  return out;
}

std::string GetParentPath(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

// "/a//b/" gives "", "a", "" and "b": a leading or doubled slash leaves an empty part, the
// trailing one does not.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

int MakeDirRecursively(const std::string& path) {
  if (path.size() <= 1) return 0;
  // Starts at 1 to pass over a root slash, and goes left to right so that a parent exists before
  // its child is made.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (mkdir(prefix.c_str(), 0755) == 0) continue;
    // Another process may have made the folder meanwhile; anything else by that name (a
    // regular file) is a creation that failed.
    if (errno != EEXIST || stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  }
  return 0;
}

}  // namespace tessel

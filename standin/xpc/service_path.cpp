/*
 * Builds the path of a service's Unix socket. The name is checked character by character before it
 * is joined to the folder, so it cannot hold a slash and climb out of it.
 */
#include "standin/xpc/service_path.h"

#include <sys/un.h>

#include <cstdlib>

namespace Xpc {

std::string ServiceFolder(bool privileged, uid_t uid) {
  const char* over = std::getenv(privileged ? kSystemDirVariable : kUserDirVariable);
  if (over && *over) return over;
  return privileged ? "/run/xpc" : "/run/user/" + std::to_string(uid) + "/xpc";
}

std::optional<std::string> ServiceSocketPath(const std::string& name, bool privileged, uid_t uid) {
  if (name.empty() || name.size() > 96 || name[0] == '.') return std::nullopt;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  std::string path = ServiceFolder(privileged, uid) + "/" + name + ".sock";
  // Equality is refused too, which leaves room for the closing zero byte.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

}  // namespace Xpc

// Where a named service listens. The root daemon's instance is reached under a root-owned
// folder, a user's own instance under that user's runtime folder; tests move either folder
// with an environment variable.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Xpc {

// Override of the privileged folder (default /run/xpc).
inline constexpr const char* kSystemDirVariable = "XPC_STANDIN_SYSTEM_DIR";
// Override of the per-user folder (default /run/user/UID/xpc).
inline constexpr const char* kUserDirVariable = "XPC_STANDIN_USER_DIR";

std::string ServiceFolder(bool privileged, uid_t uid);

// The socket path of a service; none when the name is not a plain reverse-domain name
// (letters, digits, '.', '-', '_', not starting with '.') or the path would not fit a socket
// address.
std::optional<std::string> ServiceSocketPath(const std::string& name, bool privileged, uid_t uid);

}  // namespace Xpc

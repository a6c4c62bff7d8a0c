// The work a per-user agent does for its own user (the File Provider domain has a file of its
// own, domain_management.h). Revealing a path waits for it, picks what to reveal and hands it to
// the workspace.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "standin/xpc/value.h"

namespace Harbrix {

// An error value, or none on success.
using MaybeError = std::optional<Xpc::Value>;

struct MountResult {
  std::string path;
  MaybeError error;
};

// One request to the local agent (agent_requests.cpp): the body of a success, or the error;
// neither for a success without a body.
struct JexResponse {
  std::optional<std::string> body;
  MaybeError error;
};
[[nodiscard]] JexResponse PerformJexRequest(const std::string& method, const std::string& path,
                                            const std::string& body);

// At most one pass of password assistance per path and second (password_assistance.cpp).
void AskPasswordIfNeeded(const std::string& path);

// Waits up to 10 times 0.2 s for the path to exist, then reveals its first entry when it is a
// folder with entries, the path itself otherwise. Returns what it chose to reveal.
std::string OpenPath(const std::string& path);

// The target OpenPath reveals for a path as it stands now.
std::string RevealTarget(const std::string& path);

}  // namespace Harbrix

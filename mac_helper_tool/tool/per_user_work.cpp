/*
 * Selects a path through Workspace, or the first entry listed inside it when it is a folder with
 * content, after giving it time to appear.
 */
#include "mac_helper_tool/tool/per_user_work.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "mac_helper_tool/tool/helper_log.h"
#include "standin/workspace/workspace.h"

namespace Harbrix {

namespace fs = std::filesystem;

std::string RevealTarget(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // A plain file or a missing path sets ec, and an empty folder gives the end iterator; both fall
  // back to the path itself.
  if (!ec && it != fs::directory_iterator()) return it->path().string();
  return path;
}

std::string OpenPath(const std::string& path) {
  // Ten checks 200 ms apart give a late path about 2 s; after that the reveal is tried all the
  // same.
  for (int i = 0; i < 10; ++i) {
    std::error_code ec;
    if (fs::exists(path, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string target = RevealTarget(path);
  if (!Workspace::SelectFile(target, target)) HELPER_WARNING("Unable to reveal " << target);
  return target;
}

}  // namespace Harbrix

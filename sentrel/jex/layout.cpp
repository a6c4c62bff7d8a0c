/*
 * Builds the agent's run-time paths as text from one data folder, so a path comes back whether or
 * not it exists on disk.
 */
#include "sentrel/jex/layout.h"

#include <filesystem>

namespace sentrel::jex::agentfs {

std::string Layout::TempDir() const {
  return (std::filesystem::path(dataFolder) / "var" / "run" / corePathToken).lexically_normal().string();
}
std::string Layout::TempFile(const std::string& name) const {
  return (std::filesystem::path(TempDir()) / name).lexically_normal().string();
}
std::string Layout::ServiceInfoFile() const { return TempFile(corePathToken + ".info"); }

Result<Layout> LayoutAt(const std::string& dataFolder) {
  std::error_code ec;
  // A relative folder is resolved against the current directory here, once; later directory
  // changes don't move the layout.
  auto abs = std::filesystem::absolute(dataFolder, ec);
  if (ec) return Errorf("failed to get data home: {}", ec.message());
  return Layout{abs.lexically_normal().string(), "tessel"};
}

Result<Layout> GetDefaultLayout() { return LayoutAt(kDefaultDataFolder); }

}  // namespace sentrel::jex::agentfs

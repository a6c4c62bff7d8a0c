#pragma once
// The agent's data layout: where it keeps its socket and its service info file.
// (agentfs, not fs: that name is left to the usual alias of std::filesystem.)

#include <string>

#include "sentrel/internal/errors/err.h"

namespace sentrel::jex::agentfs {

inline constexpr const char* kDefaultDataFolder = "/Library/Application Support/Zentrik/Agent";
inline constexpr const char* kDefaultSocketPath =
    "/Library/Application Support/Zentrik/Agent/var/run/tessel/tessel.sock";

struct Layout {
  std::string dataFolder;  // absolute
  std::string corePathToken = "tessel";

  std::string TempDir() const;  // <data>/var/run/tessel
  std::string TempFile(const std::string& name) const;
  std::string ServiceInfoFile() const;  // <data>/var/run/tessel/tessel.info
};

// The layout of the fixed default data folder.
Result<Layout> GetDefaultLayout();
// The layout of another data folder (made absolute), for agents that live elsewhere.
Result<Layout> LayoutAt(const std::string& dataFolder);

}  // namespace sentrel::jex::agentfs

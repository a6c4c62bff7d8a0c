#pragma once

#include <array>
#include <cstdint>

#include "core/common/string.h"

// The tool's command line. It selects help or version output, quiet console output, verbose
// logging, the log folder, the account-service address and a data-center filter; the other
// options are checked and kept but change nothing.
struct NuvOptions {
  Common::String username;
  Common::String password;
  bool promptForPassword = true;
  Common::String dataCenter;
  bool listDataCenters = false;
  // 0 minimal, 1 interactive, 2 full, 3 connectivity, 4 disks, 5 auth.
  std::int32_t mode = 1;
  Common::String proxyUrl;
  Common::String proxyUser;
  Common::String proxyPassword;
  Common::String serverUrl;
  bool verbose = false;
  Common::String logDirectory;
  bool productLogs = false;
  bool quiet = false;
  // All zero until the operations layer puts in the product's own code.
  std::array<std::uint8_t, 8> productCode{};
  Common::String deviceName;
  bool showHelp = false;
  bool showVersion = false;
};

// False on a bad command line, after its error lines on standard error.
[[nodiscard]] bool ParseCommandLine(int argc, char** argv, NuvOptions& options);

// On standard output, quiet or not.
void DisplayHelp();
void DisplayVersion();

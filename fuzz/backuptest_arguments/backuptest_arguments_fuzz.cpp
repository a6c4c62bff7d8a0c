// What a user types after "backuptest <dc>": the size and the options, split at white space as
// the loop splits a line. Either the settings come back within their bounds, or the command's
// argument error (60) is thrown; nothing else.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/testing/logging_double.h"
#include "nuv_tool/tool/backup_test_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream line(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> args{"1"};
  for (std::string word; line >> word;) args.push_back(word);
  try {
    const BackupTest::Config config = BackupTestCommand::ParseSettings(args);
    if (config.maxConnections > 64) std::abort();
    if (config.compressionLevel < 0 || config.compressionLevel > 3) std::abort();
    if (config.writeChunkSize != 65536 || config.readChunkSize != 1048576) std::abort();
  } catch (const Common::Error& error) {
    if (error.Code() != 60) std::abort();
  }
  LoggingDouble::Reset();  // the recorded log lines would otherwise grow with every input
  return 0;
}

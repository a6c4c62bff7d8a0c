// Command lines from the control socket or the environment, run against the manager.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "logging/commands.h"
#include "logging/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Logging::LoggingManager& manager = Logging::GetLogger();
  const std::string line(reinterpret_cast<const char*>(data), size);
  // Channels that write files would litter the machine; their parameters are plain text anyway.
  for (const char* writer : {"file", "logscope", "folder"}) {
    if (line.find(writer) != std::string::npos) return 0;
  }
  std::string reply;
  Logging::HandleCommand(manager, nullptr, reply, line);
  if (manager.GetChannels().size() > 64) manager.RemoveAllChannels();
  return 0;
}

// tandrel_helper: the root daemon when run as root, the user's agent otherwise. One word after
// the program's name may ask for a single domain operation instead of the service.
#include <optional>
#include <string>

#include "core/common/string.h"
#include "logging/program/initialize.h"
#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/tool/domain_management.h"
#include "mac_helper_tool/tool/helper_log.h"
#include "mac_helper_tool/tool/helper_tool.h"
#include "platform/common/product_paths.h"

namespace {

constexpr const char* kModuleName = "tandrel_helper";
constexpr const char* kMountArgument = "--mount";
constexpr const char* kUnmountArgument = "--unmount";
constexpr const char* kMountPointArgument = "--mountpoint";

// The exit status of a one-shot option, or -1 when the word asks for none.
int RunOption(const std::string& word) {
  auto domains = Harbrix::DomainManagement::Shared();
  if (word == kUnmountArgument) {
    // Its failures are logged where they happen; unmounting never fails the command.
    domains->RemoveDomain();
    return 0;
  }
  if (word == kMountArgument) {
    auto error = domains->AddDomain();
    if (!error) return 0;
    HELPER_ERROR("Unable to mount: " << Harbrix::ErrorDescription(*error));
    return 1;
  }
  if (word == kMountPointArgument) {
    std::optional<std::string> path;
    if (auto error = domains->GetUserVisiblePath(path, false)) {
      HELPER_ERROR("Unable to get mount point: " << Harbrix::ErrorDescription(*error));
      return 1;
    }
    HELPER_INFO(path.value_or(""));
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, const char** argv) {
  const Common::String folder = Ostro::GetProductLogsPath(Common::ToString(kModuleName));
  Logging::InitConfig config(folder.c_str(), false, false, Logging::InitConfigBase::XML_EXE_NAME);
  Logging::Initialize logging(config, kModuleName, Logging::DefaultConsoleChannelID);
  HELPER_INFO("Running " << kModuleName << "...");
  auto& tool = Harbrix::HelperTool::Instance();
  if (argc == 2) {
    int status = RunOption(argv[1]);
    if (status >= 0) return status;
  }
  return tool.Run();
}

#include "nuv_tool/tool/speed_test_command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/common/line_tag.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/tool/nuv_commands.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kNotAuthenticated = 1;
constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kBadArgument = 60;

[[noreturn]] void FailLogged(const std::string& reason, unsigned code, const std::string& text) {
  NUV_EVENT(Error, "Command 'speedtest' failed: " << reason);
  throw Common::Error(COMMON_LINE_TAG, code, text.c_str());
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string tail(suffix);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

namespace NuvCommands {

std::optional<std::uint64_t> ParseSizeArgument(const std::string& argument, std::string& failure) {
  std::string text = argument;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  double unit = 1;
  std::string number = text;
  if (text.size() >= 2 && (EndsWith(text, "MB") || EndsWith(text, "GB") || EndsWith(text, "KB"))) {
    unit = EndsWith(text, "MB") ? 1048576.0 : EndsWith(text, "GB") ? 1073741824.0 : 1024.0;
    number = text.substr(0, text.size() - 2);
  } else if (!text.empty() && (text.back() == 'G' || text.back() == 'K' || text.back() == 'M')) {
    unit = text.back() == 'G' ? 1073741824.0 : text.back() == 'K' ? 1024.0 : 1048576.0;
    number = text.substr(0, text.size() - 1);
  }
  const char* begin = number.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin) {
    failure = "no number";
    return std::nullopt;
  }
  if (errno == ERANGE && std::isinf(value)) {
    failure = "out of range";
    return std::nullopt;
  }
  // strtod takes "-5", "inf" and "nan" too; none of them is a size, and a product past 64 bits
  // would not survive the conversion to a byte count.
  const double bytes = value * unit;
  if (std::isnan(bytes) || std::isinf(bytes) || bytes < 0 || bytes >= 18446744073709551616.0) {
    failure = "not a size";
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace NuvCommands

std::uint64_t SpeedTestCommand::FindDataCenterId(const std::string& argument) const {
  const std::optional<std::uint64_t> id = NuvCommands::MatchDataCenter(session_.GetDataCenters(), argument);
  if (!id) {
    FailLogged("Datacenter not found: '" + argument + "'", kDataCenterNotFound,
               "Datacenter not found: '" + argument + "'. Use 'dclist' to see available datacenters.");
  }
  return *id;
}

void SpeedTestCommand::Execute(const std::vector<std::string>& args) {
  if (!session_.IsAuthenticated()) {
    FailLogged("Not authenticated", kNotAuthenticated, "Not authenticated. Use 'login <username>' first.");
  }
  if (args.empty()) FailLogged("Missing required argument", kBadArgument, "Usage: speedtest <dc_id|dc_name>");
  if (!session_.HasDataCenters()) {
    ReplUi::Basic::Info("Datacenter list not loaded, fetching automatically...");
    operations_.CommandListDataCenters();
  }
  const std::uint64_t id = FindDataCenterId(args[0]);
  if (!session_.HasCertificate(id)) {
    ReplUi::Basic::Info("Certificate not cached, fetching automatically...");
    operations_.CommandGetCertificate(id);
  }
  std::uint64_t size = 0;
  if (args.size() >= 2) {
    std::string failure;
    const std::optional<std::uint64_t> parsed = NuvCommands::ParseSizeArgument(args[1], failure);
    if (!parsed) {
      std::string upper = args[1];
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      FailLogged("Invalid size format: " + upper + " (" + failure + ")", kBadArgument,
                 "Invalid size format: '" + args[1] + "'. Use format like 128M, 128MB, 1.5G, 1GB, 512M, etc.");
    }
    size = *parsed;
    NUV_EVENT(Information, "Speed test size: " << size << " bytes (" << args[1] << ")");
  }
  operations_.CommandSpeedTest(id, size);
}

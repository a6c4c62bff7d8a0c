/*
 * Runs a storage speed test for one data center. Execute checks the sign-in and arguments, has the
 * operations load a missing data center list or certificate into the session, then passes the id
 * and size on. Every refusal leaves through FailLogged, which does not return, so later steps can
 * rely on the earlier checks.
 */
#include "nuv_tool/tool/speed_test_command.h"

#include "core/common/line_tag.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/tool/nuv_commands.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kNotAuthenticated = 1;
constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kBadArgument = 60;

[[noreturn]] void FailLogged(const std::string& reason, unsigned code, const std::string& text) {
  NuvCommands::FailLogged("speedtest", reason, code, text);
}

}  // namespace

std::uint64_t SpeedTestCommand::FindDataCenterId(const std::string& argument) const {
  // Matches against the list held in the session, so that list must be loaded before this is
  // called.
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
  // This has to precede the lookup, which would otherwise search an empty list.
  if (!session_.HasDataCenters()) {
    ReplUi::Basic::Info("Datacenter list not loaded, fetching automatically...");
    operations_.CommandListDataCenters();
  }
  const std::uint64_t id = FindDataCenterId(args[0]);
  if (!session_.HasCertificate(id)) {
    ReplUi::Basic::Info("Certificate not cached, fetching automatically...");
    operations_.CommandGetCertificate(id);
  }
  // Stays 0 when no size is typed, and CommandSpeedTest receives that 0.
  std::uint64_t size = 0;
  if (args.size() >= 2) {
    std::string failure;
    const std::optional<std::uint64_t> parsed = NuvCommands::ParseSizeArgument(args[1], failure);
    if (!parsed) {
      // The log line carries the upper-cased text and the parser's reason, the user's message the
      // text as typed: "abc" is logged as "ABC (no number)" and shown as 'abc'.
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

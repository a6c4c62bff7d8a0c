/*
 * Turns typed arguments into calls on the session and the operations object, and throws an error
 * with a fixed code where a check fails. The session is the shared state: a sign-in and a loaded
 * data center list must be there before a certificate can be requested, and logging out clears it.
 * Refusals by dclist and getcert are logged before they are thrown, while a bad timeout or a
 * failed report is only thrown. Status and logout treat a missing sign-in as an ordinary state and
 * return normally.
 */
#include "nuv_tool/tool/nuv_commands.h"

#include <cerrno>
#include <cstdlib>

#include "core/common/cancel.h"
#include "core/common/line_tag.h"
#include "nuv_tool/log/nuv_line.h"
#include "repl_ui/basic.h"
#include "repl_ui/console_io.h"

namespace {

// The numbers are compared in tests, and the operations layer throws 1, 40 and 60 for the same
// conditions when it is called directly, so both places have to change together.
constexpr unsigned kNotAuthenticated = 1;
constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kBadArgument = 60;
constexpr unsigned kReportNotWritten = 140;
constexpr const char* kNotAuthenticatedText = "Not authenticated. Use 'login <username>' first.";

// Works on bytes and ignores the locale. Bytes of multi-byte UTF-8 characters lie outside 'A' to
// 'Z' and pass unchanged, so accented letters still compare with case.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

namespace NuvCommands {

void Fail(unsigned code, const std::string& text) {
  // The narrow form would take each byte for a character of its own.
  throw Common::Error(COMMON_LINE_TAG, code, Common::ToString(text).c_str());
}

// The reason goes to the log and the text to the user, and the two may differ. Logging comes first
// because Fail() does not return.
void FailLogged(const std::string& command, const std::string& reason, unsigned code, const std::string& text) {
  NUV_EVENT(Error, "Command '" << command << "' failed: " << reason);
  Fail(code, text);
}

void FailDataCenterNotFound(const std::string& command, const std::string& argument) {
  FailLogged(command, "Datacenter not found: '" + argument + "'", kDataCenterNotFound,
             "Datacenter not found: '" + argument + "'. Use 'dclist' to see available datacenters.");
}

std::optional<std::uint64_t> MatchDataCenter(const std::vector<DataCenterInfo>& dataCenters,
                                             const std::string& argument) {
  const char* begin = argument.c_str();
  char* end = nullptr;
  // strtoull does not reset errno on success, so an ERANGE left by an earlier call would make a
  // good number look out of range.
  errno = 0;
  const unsigned long long number = std::strtoull(begin, &end, 10);
  // Both tests are needed: "fra" converts nothing and yields 0, and a number too large yields the
  // maximum value, and neither may be taken for an id.
  if (end != begin && errno != ERANGE) {
    for (const DataCenterInfo& dc : dataCenters) {
      if (dc.id == number) return dc.id;
    }
  }
  // Also reached by a number that matches no id: "5" with a single data center 4 named "Oslo 5"
  // gives 4.
  const std::string fragment = AsciiLower(argument);
  for (const DataCenterInfo& dc : dataCenters) {
    if (AsciiLower(Common::ToStdString(dc.name)).find(fragment) != std::string::npos) return dc.id;
  }
  return std::nullopt;
}

}  // namespace NuvCommands

using NuvCommands::Fail;
using NuvCommands::FailLogged;

void LoginCommand::Execute(const std::vector<std::string>& args) {
  // Only the name can come from the command line; the password is prompted for in either case.
  const std::string user = args.empty() ? ReplUi::Basic::PromptUsername() : args[0];
  const std::string password = ReplUi::Basic::PromptPassword();
  // The outcome is printed by the operation.
  (void)operations_.CommandLogin(Common::ToString(user), Common::ToString(password));
}

void DcListCommand::Execute(const std::vector<std::string>&) {
  if (!session_.IsAuthenticated()) FailLogged("dclist", "Not authenticated", kNotAuthenticated, kNotAuthenticatedText);
  operations_.CommandListDataCenters();
}

std::uint64_t GetCertCommand::FindDataCenterId(const std::string& argument) const {
  const std::optional<std::uint64_t> id = NuvCommands::MatchDataCenter(session_.GetDataCenters(), argument);
  if (!id) NuvCommands::FailDataCenterNotFound("getcert", argument);
  // The optional holds a value here, since FailDataCenterNotFound() does not return.
  return *id;
}

// The checks follow the order in which a user has to act, so a bare "getcert" before the list is
// loaded asks for 'dclist' and does not show the usage.
void GetCertCommand::Execute(const std::vector<std::string>& args) {
  if (!session_.IsAuthenticated()) FailLogged("getcert", "Not authenticated", kNotAuthenticated, kNotAuthenticatedText);
  if (!session_.HasDataCenters()) {
    FailLogged("getcert", "No datacenters loaded", kBadArgument, "No datacenters loaded. Use 'dclist' first.");
  }
  if (args.empty()) {
    FailLogged("getcert", "Missing required argument", kBadArgument, "Usage: getcert <dc_id|dc_name>");
  }
  operations_.CommandGetCertificate(FindDataCenterId(args[0]));
}

void StatusCommand::Execute(const std::vector<std::string>&) {
  using namespace ReplUi::Basic;
  Header("Session Status");
  const bool signedIn = session_.IsAuthenticated();
  PrintKeyValue("Authenticated", signedIn ? "Yes" : "No");
  if (signedIn) {
    PrintKeyValue("Active Tariff", Common::ToStdString(session_.GetAccountInfo().Subscription.Name));
    const std::vector<DataCenterInfo>& list = session_.GetDataCenters();
    size_t cached = 0;
    // Counts by walking the loaded list, so a certificate stored under an id outside the list is
    // left out.
    for (const DataCenterInfo& dc : list) cached += session_.HasCertificate(dc.id) ? 1 : 0;
    PrintKeyValue("Datacenters Loaded", std::to_string(list.size()));
    PrintKeyValue("Certificates Cached", std::to_string(cached));
  }
  Separator();
}

void LogoutCommand::Execute(const std::vector<std::string>&) {
  if (!session_.IsAuthenticated()) {
    ReplUi::Basic::Warning("Not logged in");
    return;
  }
  ReplUi::Basic::Info("Logging out and cleaning up session...");
  session_.ClearSession();
  ReplUi::Basic::Success("Logged out successfully");
}

void RegStatusCommand::Execute(const std::vector<std::string>&) { operations_.CommandRegistrationStatus(); }

void SetTimeoutCommand::Execute(const std::vector<std::string>& args) {
  if (args.empty()) {
    ReplUi::Basic::PrintKeyValue("Current Timeout",
                                 std::to_string(session_.GetReadWriteTimeoutMs() / 1000) + " seconds");
    return;
  }
  const char* begin = args[0].c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long seconds = std::strtoul(begin, &end, 10);
  if (end == begin) Fail(kBadArgument, "Invalid timeout value. Usage: settimeout <seconds>");
  if (errno == ERANGE) Fail(kBadArgument, "Timeout value out of range");
  // Must run before the narrowing cast, which would turn 4294967297 into 1. It also stops "-5",
  // which strtoul negates into a huge unsigned value without setting ERANGE.
  if (seconds < 1 || seconds > 3600) Fail(kBadArgument, "Timeout must be between 1 and 3600 seconds");
  session_.SetTimeoutSeconds(static_cast<std::uint32_t>(seconds));
  ReplUi::Basic::Success("Timeout set to " + std::to_string(seconds) + " seconds");
}

SaveReportCommand::SaveReportCommand(const ReplUi::Repl::Engine& engine, NuvReport::LogSource logs)
    : archive_(engine, std::move(logs)) {}

void SaveReportCommand::Execute(const std::vector<std::string>& args) {
  NUV_EVENT(Information, "Executing 'savereport' command");
  std::string folder;
  if (!args.empty()) {
    folder = args[0];
  } else {
    const std::string fallback = GetDefaultOutputDir();
    // Past the console layer: the question shows in quiet mode too and stays out of the
    // transcript the report is about to hold.
    ReplUi::ConsoleIo::WriteOut("Save report to [" + fallback + "]: ");
    folder = ReplUi::Basic::ReadPromptLine();
    // Ctrl+C at the question is no answer: nothing is written.
    if (Common::Cancel::Requested()) {
      FailLogged("savereport", "Cancelled at the folder question", kReportNotWritten, Common::Cancel::kCancelledText);
    }
    // Comes after the cancel check, so an empty line left by Ctrl+C is not taken as consent to the
    // default folder.
    if (folder.empty()) folder = fallback;
  }
  if (!folder.empty() && folder[0] == '~') {
    // With HOME=/home/u, "~/x" becomes "/home/u/x". Without HOME the path keeps its "~" and is
    // used literally.
    if (const char* home = std::getenv("HOME")) folder = home + folder.substr(1);
  }
  ReplUi::Basic::Info("Using output directory: " + folder);
  ReplUi::Basic::Info("Collecting logs and session history...");
  if (!CreateReportZip(folder)) Fail(kReportNotWritten, "Failed to create report");
}

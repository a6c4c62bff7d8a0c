/*
 * Implements the commands that test a data center's storage connection and browse its content.
 * Both first go through PrepareDataCenter, which checks the sign-in and the argument, loads the
 * data-center list if needed, resolves the argument through the command's own lookup and fetches a
 * missing certificate. The resulting id then goes to the matching operation. List and certificates
 * live in the shared session, so a later command finds them there.
 */
#include "nuv_tool/tool/nuv_storage_commands.h"

#include <optional>

#include "core/common/line_tag.h"
#include "nuv_tool/tool/nuv_commands.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kNotAuthenticated = 1;
constexpr unsigned kBadArgument = 60;

}  // namespace

namespace NuvCommands {

// The order is fixed: the lookup searches the list, so the list is loaded first, and the
// certificate is requested by the id the lookup returns.
std::uint64_t PrepareDataCenter(NuvSession::Session& session, NuvOperations& operations, const std::string& command,
                                const std::string& usageText, const std::vector<std::string>& args,
                                const std::function<std::uint64_t(const std::string&)>& findId) {
  if (!session.IsAuthenticated()) {
    FailLogged(command, "Not authenticated", kNotAuthenticated, "Not authenticated. Use 'login <username>' first.");
  }
  // FailLogged has to throw, because the first argument is read further down without another
  // check.
  if (args.empty()) FailLogged(command, "Missing required argument", kBadArgument, usageText);
  // If the fetch leaves the list empty, the lookup finds nothing and raises the command's own
  // error.
  if (!session.HasDataCenters()) {
    ReplUi::Basic::Info("Datacenter list not loaded, fetching automatically...");
    operations.CommandListDataCenters();
  }
  // Further arguments are ignored.
  const std::uint64_t id = findId(args[0]);
  if (!session.HasCertificate(id)) {
    ReplUi::Basic::Info("Certificate not cached, fetching automatically...");
    operations.CommandGetCertificate(id);
  }
  return id;
}

}  // namespace NuvCommands

std::uint64_t TestConnCommand::FindDataCenterId(const std::string& argument) const {
  const std::optional<std::uint64_t> id = NuvCommands::MatchDataCenter(session_.GetDataCenters(), argument);
  // Must not return: the next line reads the optional without testing it.
  if (!id) NuvCommands::FailDataCenterNotFound("testconn", argument);
  return *id;
}

void TestConnCommand::Execute(const std::vector<std::string>& args) {
  const std::uint64_t id =
      NuvCommands::PrepareDataCenter(session_, operations_, "testconn", "Usage: testconn <dc_id|dc_name>", args,
                                     [this](const std::string& argument) { return FindDataCenterId(argument); });
  // Reached only with a known data center and after any missing certificate was requested.
  operations_.CommandTestConnectivity(id);
}

std::uint64_t BrowseCommand::FindDataCenterId(const std::string& argument) const {
  const std::optional<std::uint64_t> id = NuvCommands::MatchDataCenter(session_.GetDataCenters(), argument);
  if (!id) {
    // Like the failure in testconn's lookup, this has to throw, since the id is read right after
    // it.
    NuvCommands::Fail(kBadArgument, "Datacenter not found: " + argument);
  }
  return *id;
}

void BrowseCommand::Execute(const std::vector<std::string>& args) {
  const std::uint64_t id =
      NuvCommands::PrepareDataCenter(session_, operations_, "browse", "Usage: browse <dc_id|dc_name>", args,
                                     [this](const std::string& argument) { return FindDataCenterId(argument); });
  operations_.CommandBrowseStorage(id);
}

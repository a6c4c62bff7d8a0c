/*
 * Turns the words typed after backuptest into a data center id and a test configuration, then
 * hands both to the operation that runs the test. Execute checks in a fixed order: sign-in, a
 * first word, the data center list, the certificate. A missing list or certificate is fetched
 * through the operations object, which works on the same session that the later steps read. A
 * refused word ends the command by an exception before the test starts.
 */
#include "nuv_tool/tool/backup_test_command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/common/line_tag.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/tool/nuv_commands.h"
#include "nuv_tool/tool/size_argument.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kNotAuthenticated = 1;
constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kBadArgument = 60;
constexpr const char* kCommand = "backuptest";
constexpr const char* kSizeFailure = "Invalid size format. Use format like 128M, 128MB, 1.5G, 1GB, 512M, etc.";

using NuvCommands::Fail;
using NuvCommands::FailLogged;

// Changes only the 26 ASCII letters and passes other bytes through, so the result depends on no
// locale and UTF-8 text stays intact.
std::string AsciiCase(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::uint64_t BackupTestSize(const std::string& argument) {
  std::string failure;
  const std::optional<std::uint64_t> size = NuvCommands::ParseSizeArgument(argument, failure);
  if (!size) {
    // The log gets the typed word in upper case with the parser's reason, the user a fixed hint:
    // abc is logged as ABC (no number). The call has to throw, since the code below dereferences
    // the size.
    FailLogged(kCommand, "Invalid size format: " + AsciiCase(argument, true) + " (" + failure + ")", kBadArgument,
               kSizeFailure);
  }
  NUV_EVENT(Information, "Backup test size: " << *size << " bytes (" << argument << ")");
  return *size;
}

}  // namespace

std::uint64_t BackupTestCommand::FindDataCenterId(const std::string& argument) const {
  const std::optional<std::uint64_t> id = NuvCommands::MatchDataCenter(session_.GetDataCenters(), argument);
  if (!id) {
    FailLogged(kCommand, "Datacenter not found: " + argument, kDataCenterNotFound,
               "Datacenter not found. Use 'dclist' to see available datacenters.");
  }
  return *id;
}

BackupTest::Config BackupTestCommand::ParseSettings(const std::vector<std::string>& args) {
  BackupTest::Config config;
  // 256 MiB in total, 64 KiB per write and 1 MiB per read. No option changes the two chunk sizes,
  // and level 2 is the one called normal.
  config.totalSize = 268435456;
  config.writeChunkSize = 65536;
  config.readChunkSize = 1048576;
  config.compressionLevel = 2;
  size_t next = 1;
  // The size is positional: a second word counts as one unless it starts with a dash. For 1
  // --no-read the options begin at index 1, for 1 64M at index 2.
  if (args.size() > 1 && args[1].rfind('-', 0) != 0) {
    config.totalSize = BackupTestSize(args[1]);
    next = 2;
  }
  for (size_t i = next; i < args.size(); ++i) {
    const std::string option = AsciiCase(args[i], false);
    if (option == "--no-read") {
      config.skipRead = true;
      NUV_EVENT(Information, "Read test skipped");
    } else if (option == "--connections" && i + 1 < args.size()) {
      // Stepping i here keeps the value from being read as an option on the next turn.
      const std::string& word = args[++i];
      const char* begin = word.c_str();
      char* end = nullptr;
      // strtoul reports overflow through errno but never resets it, so an old ERANGE would refuse
      // a good number.
      errno = 0;
      const unsigned long count = std::strtoul(begin, &end, 10);
      if (end == begin || errno == ERANGE)
        Fail(kBadArgument, "Invalid connections count. Use a number like 1, 2, 4, 8.");
      if (count < 1 || count > 64) Fail(kBadArgument, "Invalid connections count. Use 1-64.");
      config.maxConnections = static_cast<std::uint32_t>(count);
      NUV_EVENT(Information, "Testing with " << count << " connections only");
    } else if (option == "--compression" && i + 1 < args.size()) {
      const std::string level = AsciiCase(args[++i], false);
      // An unknown word comes back as a negative number, while none is 0 and therefore valid.
      const int parsed = BackupTest::ParseCompressionLevel(Common::ToString(level));
      if (parsed < 0) {
        FailLogged(kCommand, "Invalid compression level: " + level, kBadArgument,
                   "Invalid compression level. Use 'none', 'low', 'normal', or 'high'.");
      }
      config.compressionLevel = parsed;
      NUV_EVENT(Information, "Compression level set to: " << level);
    }
  }
  return config;
}

void BackupTestCommand::Execute(const std::vector<std::string>& args) {
  if (!session_.IsAuthenticated()) {
    FailLogged(kCommand, "Not authenticated", kNotAuthenticated, "Not authenticated. Use 'login <username>' first.");
  }
  if (args.empty()) {
    FailLogged(kCommand, "Missing required argument", kBadArgument,
               "Usage: backuptest <dc_id|dc_name> [size] [--connections N] [--compression none|normal|high] "
               "[--no-read]");
  }
  if (!session_.HasDataCenters()) {
    ReplUi::Basic::Info("Datacenter list not loaded, fetching automatically...");
    operations_.CommandListDataCenters();
  }
  const std::uint64_t id = FindDataCenterId(args[0]);
  if (!session_.HasCertificate(id)) {
    ReplUi::Basic::Info("Certificate not cached, fetching automatically...");
    operations_.CommandGetCertificate(id);
  }
  // The settings are parsed last, so a bad size or option is refused only after the list and
  // certificate have been fetched.
  operations_.CommandBackupTest(id, ParseSettings(args));
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nuv_tool/session/session.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "nuv_tool/tool/report_archive.h"
#include "repl_ui/repl.h"

// The interactive commands: each checks its arguments and the session, then hands the work to
// one operation. They hold references to what the engine owns and keep no state of their own.
// Failures are thrown as Common::Error: 1 not signed in, 40 no matching data center, 60 a
// missing or malformed argument or prerequisite, 140 the report archive was not written.
namespace NuvCommands {

// The data center an argument names: a data center with exactly that id (the argument read as
// strtoull reads it), else the first whose name holds the argument, ASCII letters compared
// without case.
std::optional<std::uint64_t> MatchDataCenter(const std::vector<DataCenterInfo>& dataCenters,
                                             const std::string& argument);

// Throws code with text (UTF-8), kept as the user typed it.
[[noreturn]] void Fail(unsigned code, const std::string& text);
// Logs "Command '<command>' failed: <reason>" on "nuv-event", then throws code and text.
[[noreturn]] void FailLogged(const std::string& command, const std::string& reason, unsigned code,
                             const std::string& text);
// Code 40 with the quoted argument and the hint to list the data centers, logged.
[[noreturn]] void FailDataCenterNotFound(const std::string& command, const std::string& argument);

}  // namespace NuvCommands

class LoginCommand : public ReplUi::Repl::ICommand {
 public:
  explicit LoginCommand(NuvOperations& operations) : operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "login"; }
  std::string GetUsage() const override { return "login <username>"; }
  std::string GetDescription() const override { return "Authenticate to Zentrik Cloud"; }

 private:
  NuvOperations& operations_;
};

class DcListCommand : public ReplUi::Repl::ICommand {
 public:
  DcListCommand(NuvSession::Session& session, NuvOperations& operations) : session_(session), operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "dclist"; }
  std::string GetUsage() const override { return "dclist"; }
  std::string GetDescription() const override { return "List available datacenters"; }

 private:
  NuvSession::Session& session_;
  NuvOperations& operations_;
};

class GetCertCommand : public ReplUi::Repl::ICommand {
 public:
  GetCertCommand(NuvSession::Session& session, NuvOperations& operations)
      : session_(session), operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "getcert"; }
  std::string GetUsage() const override { return "getcert <dc_id>"; }
  std::string GetDescription() const override { return "Retrieve storage certificate for datacenter"; }
  std::uint64_t FindDataCenterId(const std::string& argument) const;

 private:
  NuvSession::Session& session_;
  NuvOperations& operations_;
};

class StatusCommand : public ReplUi::Repl::ICommand {
 public:
  explicit StatusCommand(NuvSession::Session& session) : session_(session) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "status"; }
  std::string GetUsage() const override { return "status"; }
  std::string GetDescription() const override { return "Show session status"; }

 private:
  NuvSession::Session& session_;
};

class LogoutCommand : public ReplUi::Repl::ICommand {
 public:
  explicit LogoutCommand(NuvSession::Session& session) : session_(session) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "logout"; }
  std::string GetUsage() const override { return "logout"; }
  std::string GetDescription() const override { return "Clear session and delete certificates"; }

 private:
  NuvSession::Session& session_;
};

class RegStatusCommand : public ReplUi::Repl::ICommand {
 public:
  explicit RegStatusCommand(NuvOperations& operations) : operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "regstatus"; }
  std::string GetUsage() const override { return "regstatus"; }
  std::string GetDescription() const override { return "Check Tessel registration status (enterprise/on-premise)"; }

 private:
  NuvOperations& operations_;
};

class SetTimeoutCommand : public ReplUi::Repl::ICommand {
 public:
  explicit SetTimeoutCommand(NuvSession::Session& session) : session_(session) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "settimeout"; }
  std::string GetUsage() const override { return "settimeout <seconds>"; }
  std::string GetDescription() const override { return "Set storage operation timeout"; }

 private:
  NuvSession::Session& session_;
};

// Writes the report archive: every log file of the run and the engine's transcript.
class SaveReportCommand : public ReplUi::Repl::ICommand {
 public:
  // The engine is the source of the transcript, the log source that of the log files and the
  // run's timestamp.
  SaveReportCommand(const ReplUi::Repl::Engine& engine, NuvReport::LogSource logs);
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "savereport"; }
  std::string GetUsage() const override { return "savereport [output_dir]"; }
  std::string GetDescription() const override { return "Save logs and session history to zip file"; }

  static std::string GetDefaultOutputDir() { return NuvReport::ReportArchive::GetDefaultOutputDir(); }
  [[nodiscard]] bool CreateReportZip(const std::string& outputFolder) const {
    return archive_.CreateReportZip(outputFolder);
  }

 private:
  NuvReport::ReportArchive archive_;
};

/*
 * Binds the word backuptest to the backup throughput test of one data center: Execute resolves the
 * data center, has missing session data fetched and passes the parsed settings to the operations
 * object. ParseSettings is static and touches no session, so arguments can be checked on their
 * own.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nuv_tool/backup_test/settings.h"
#include "nuv_tool/session/session.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "repl_ui/repl.h"

class BackupTestCommand : public ReplUi::Repl::ICommand {
 public:
  BackupTestCommand(NuvSession::Session& session, NuvOperations& operations)
      : session_(session), operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "backuptest"; }
  std::string GetUsage() const override {
    return "backuptest <dc_id> [size] [--connections N] [--compression none|normal|high] [--no-read]";
  }
  std::string GetDescription() const override {
    return "Run Strata3 backup performance test (realistic backup/restore throughput)";
  }
  std::vector<std::string> GetPrerequisites() const override { return {"dclist", "getcert"}; }
  std::uint64_t FindDataCenterId(const std::string& argument) const;

  // The test's settings from the words after the data center (args[1] on). Throws Common::Error
  // 60 for a bad size, connection count or compression level.
  static BackupTest::Config ParseSettings(const std::vector<std::string>& args);

 private:
  // Both are borrowed, so the session and the operations must outlive the command.
  NuvSession::Session& session_;
  NuvOperations& operations_;
};

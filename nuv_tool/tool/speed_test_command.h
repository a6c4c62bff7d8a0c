/*
 * Makes the speed test available as a console command. The REPL reads its name, usage and
 * prerequisites from here and calls Execute with the typed arguments, which works on the session
 * and operations shared with the caller.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nuv_tool/session/session.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "nuv_tool/tool/size_argument.h"
#include "repl_ui/repl.h"

class SpeedTestCommand : public ReplUi::Repl::ICommand {
 public:
  SpeedTestCommand(NuvSession::Session& session, NuvOperations& operations)
      : session_(session), operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "speedtest"; }
  std::string GetUsage() const override { return "speedtest <dc_id> [size]"; }
  std::string GetDescription() const override {
    return "Run storage performance test (size: 32M/MB, 128M/MB, 512M/MB, 1G/GB)";
  }
  std::vector<std::string> GetPrerequisites() const override { return {"dclist", "getcert"}; }
  std::uint64_t FindDataCenterId(const std::string& argument) const;

 private:
  /* Both are borrowed, so they must outlive the command. */
  NuvSession::Session& session_;
  NuvOperations& operations_;
};

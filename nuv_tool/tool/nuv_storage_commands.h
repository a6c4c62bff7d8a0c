#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nuv_tool/session/session.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "repl_ui/repl.h"

namespace NuvCommands {

// What a command that reaches a data center's storage does before its own work: signed in
// (code 1), an argument (code 60, usageText), the data-center list and the data center's
// certificate fetched when missing. findId turns the first argument into an id and throws the
// command's own error for none. Returns the id.
std::uint64_t PrepareDataCenter(NuvSession::Session& session, NuvOperations& operations, const std::string& command,
                                const std::string& usageText, const std::vector<std::string>& args,
                                const std::function<std::uint64_t(const std::string&)>& findId);

}  // namespace NuvCommands

class TestConnCommand : public ReplUi::Repl::ICommand {
 public:
  TestConnCommand(NuvSession::Session& session, NuvOperations& operations)
      : session_(session), operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "testconn"; }
  std::string GetUsage() const override { return "testconn <dc_id>"; }
  std::string GetDescription() const override { return "Test storage connectivity"; }
  std::vector<std::string> GetPrerequisites() const override { return {"dclist", "getcert"}; }
  // Code 40 with the quoted argument when nothing matches.
  std::uint64_t FindDataCenterId(const std::string& argument) const;

 private:
  NuvSession::Session& session_;
  NuvOperations& operations_;
};

class BrowseCommand : public ReplUi::Repl::ICommand {
 public:
  BrowseCommand(NuvSession::Session& session, NuvOperations& operations) : session_(session), operations_(operations) {}
  void Execute(const std::vector<std::string>& args) override;
  std::string GetName() const override { return "browse"; }
  std::string GetUsage() const override { return "browse <dc_id>"; }
  std::string GetDescription() const override { return "Browse storage content in tree view"; }
  std::vector<std::string> GetPrerequisites() const override { return {}; }
  // Code 60 when nothing matches, without a log line.
  std::uint64_t FindDataCenterId(const std::string& argument) const;

 private:
  NuvSession::Session& session_;
  NuvOperations& operations_;
};

/*
 * Puts the interactive tool together: one session, one operations object working on it, and the
 * commands that use them. The constructor builds and registers everything before the first prompt.
 * When the interactive session ends, a signed-in account is logged out. The destructor then drops
 * the operations object, which removes the run's certificate files.
 */
#include "nuv_tool/tool/nuv_repl_engine.h"

#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/log/nuv_log.h"
#include "nuv_tool/tool/backup_test_command.h"
#include "nuv_tool/tool/nuv_commands.h"
#include "nuv_tool/tool/nuv_storage_commands.h"
#include "nuv_tool/tool/speed_test_command.h"
#include "repl_ui/basic.h"

// The operations object copies the options and keeps a pointer to the session, so both members
// have to be constructed before it.
NuvReplEngine::NuvReplEngine(const NuvOptions& options)
    : options_(options), operations_(std::make_unique<NuvOperations>(session_, options_)) {
  SetBanner("Zentrik Nuvoscope");
  SetPrompt("nuv> ");
  SetSessionRecording(true);
  // Registered in a fixed order; the help lists them by name.
  RegisterCommand(std::make_shared<LoginCommand>(*operations_));
  RegisterCommand(std::make_shared<DcListCommand>(session_, *operations_));
  RegisterCommand(std::make_shared<GetCertCommand>(session_, *operations_));
  RegisterCommand(std::make_shared<TestConnCommand>(session_, *operations_));
  RegisterCommand(std::make_shared<SpeedTestCommand>(session_, *operations_));
  RegisterCommand(std::make_shared<BackupTestCommand>(session_, *operations_));
  RegisterCommand(std::make_shared<StatusCommand>(session_));
  RegisterCommand(std::make_shared<LogoutCommand>(session_));
  RegisterCommand(std::make_shared<RegStatusCommand>(*operations_));
  RegisterCommand(std::make_shared<SetTimeoutCommand>(session_));
  RegisterCommand(std::make_shared<BrowseCommand>(session_, *operations_));
  // Receives the log functions themselves, not the directory and timestamp they would return at
  // this point.
  RegisterCommand(std::make_shared<SaveReportCommand>(
      *this, NuvReport::LogSource{&NuvLog::GetLogDirectory, &NuvLog::GetLogTimestamp}));
  NUV_EVENT(Information, "NUV REPL engine initialized");
}

NuvReplEngine::~NuvReplEngine() {
  // Released by hand so that its clean-up runs while the session still exists and before the
  // closing log line.
  operations_.reset();
  NUV_EVENT(Information, "NUV REPL engine destroyed");
}

void NuvReplEngine::OnSessionStart() {
  Engine::OnSessionStart();
  NUV_EVENT(Information, "NUV REPL session started");
}

void NuvReplEngine::OnSessionEnd() {
  // Without a sign-in there is nothing to log out of, so neither the message nor the clearing
  // happens.
  if (session_.IsAuthenticated()) {
    ReplUi::Basic::Info("Logging out and cleaning up session...");
    session_.ClearSession();
  }
  NUV_EVENT(Information, "NUV REPL session ended");
}

#pragma once

#include <memory>

#include "nuv_tool/session/session.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "nuv_tool/tool/options.h"
#include "repl_ui/repl.h"

// The diagnostic tool's loop: the generic engine with the tool's banner, prompt, transcript and
// commands, owning the run's options, session and operations. Leaving the loop signed in clears
// the session, so no certificate file outlives the run.
class NuvReplEngine : public ReplUi::Repl::Engine {
 public:
  explicit NuvReplEngine(const NuvOptions& options);
  // The operations go first: they work on the session.
  ~NuvReplEngine() override;

 protected:
  void OnSessionStart() override;
  void OnSessionEnd() override;

 private:
  NuvOptions options_;
  NuvSession::Session session_;
  std::unique_ptr<NuvOperations> operations_;
};

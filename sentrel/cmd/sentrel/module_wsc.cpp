/*
 * Builds the wsc manager, keeps it in the App and returns its loop for the caller to start.
 */
#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/wsc/wsc.h"

namespace sentrel::app {

Result<ModuleStep> App::initWSCModule() {
  auto m = wsc::Manager::NewManager(authRouter);
  if (!m) return m.error();
  wscManager = *m;
  return ModuleStep{[mgr = *m](sync::Latch& exit) { mgr->Loop(exit); }};
}

}  // namespace sentrel::app

// The avscan step of the module table.

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/av/scan/manager.h"

namespace sentrel::app {

Result<ModuleStep> App::initAVScanModule() {
  auto m = scan::Manager::NewManager(authRouter, scanRetention);
  if (!m) return m.error();
  scanManager = *m;
  return ModuleStep{[m = *m](sync::Latch& exit) { m->Loop(exit); }};
}

}  // namespace sentrel::app

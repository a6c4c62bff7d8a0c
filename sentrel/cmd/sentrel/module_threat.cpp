// The threat step of the module table.

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/threat/manager.h"

namespace sentrel::app {

Result<ModuleStep> App::initThreatModule() {
  auto m = threat::Manager::NewManager(authRouter);
  if (!m) return m.error();
  threatManager = *m;
  return ModuleStep{[m = *m](sync::Latch& exit) { m->Loop(exit); }};
}

}  // namespace sentrel::app

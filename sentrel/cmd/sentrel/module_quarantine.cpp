// The quarantine step of the module table.

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/quarantine/manager.h"

namespace sentrel::app {

Result<ModuleStep> App::initQuarantineModule() {
  auto m = quarantine::Manager::NewManager(authRouter);
  if (!m) return m.error();
  quarantineManager = *m;
  return ModuleStep{[m = *m](sync::Latch& exit) { m->Loop(exit); }};
}

}  // namespace sentrel::app

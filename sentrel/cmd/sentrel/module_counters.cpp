// The counters step of the module table.

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/av/counters/manager.h"
#include "sentrel/internal/av/scan/manager.h"
#include "sentrel/internal/quarantine/manager.h"

namespace sentrel::app {

Result<ModuleStep> App::initCountersModule() {
  // Built after the scan and quarantine modules, whose queues it drains.
  std::shared_ptr<counters::Sender> sender;
  auto m = counters::Manager::NewManager(dev, authRouter, sender, scanManager->Store(), scanManager->ScanCompleted(),
                                         quarantineManager->GetAddedToQuarantineSignal());
  if (!m) return m.error();
  countersManager = *m;
  return ModuleStep{[m = *m](sync::Latch& exit) { m->Loop(exit); }};
}

}  // namespace sentrel::app

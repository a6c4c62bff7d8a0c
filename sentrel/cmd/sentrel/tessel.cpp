// The agent hookup. Until the agent client is part of the build there is no agent to reach:
// the connection fails (development mode goes on without it), the protection service counts
// as absent and readiness is never announced.

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/log/log.h"

namespace sentrel::app {

Err App::initTesselClient() {
  log::Root().Info("Initializing tessel client...");
  return Err::New("failed to connect jex: agent client not available");
}

Result<bool> App::isQRXInstalled() {
  // No sender (development mode without the agent): nothing to ask, so the protection
  // service counts as absent.
  if (!tesSender) return false;
  return false;
}

void App::notifyTessel() {
  if (dev) {
    log::Root().Info("Will not notify tessel in dev mode");
    return;
  }
}

}  // namespace sentrel::app

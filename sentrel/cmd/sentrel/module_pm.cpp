// The patch-management steps of the module table: the database and controller, then the routes.

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/pmupdates/controller.h"
#include "sentrel/internal/pmupdates/database/database.h"
#include "sentrel/internal/pmupdates/handler.h"

namespace sentrel::app {

Result<ModuleStep> App::createPmController() {
  auto db = pmupdates::database::InitDB();
  if (!db) return Wrapf(db.error(), "pm updates module database initialization failed");
  dbConnectionCloser.push_back(db->closer);
  auto c = pmupdates::UpdateController::NewController(db->runner, std::make_shared<pmupdates::DataProvider>());
  if (!c) return c.error();
  pmUpdatesController = *c;
  return ModuleStep{};
}

Result<ModuleStep> App::initPMUpdatesModule() {
  auto m = pmupdates::Manager::NewManager(authRouter, pmUpdatesController);
  // The step words its own failure; initModules passes it on as it is.
  if (!m) return Wrapf(m.error(), "pm updates module initialization failed");
  pmUpdatesManager = *m;
  return ModuleStep{};
}

}  // namespace sentrel::app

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
  if (!m) return m.error();
  pmUpdatesManager = *m;
  return ModuleStep{};
}

}  // namespace sentrel::app

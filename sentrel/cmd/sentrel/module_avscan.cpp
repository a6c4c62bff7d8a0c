// The avscan step of the module table: it returns "not built" until the module joins the build.

#include "sentrel/cmd/sentrel/app.h"

namespace sentrel::app {

Result<ModuleStep> App::initAVScanModule() { return ModuleStep{{}, false}; }

}  // namespace sentrel::app

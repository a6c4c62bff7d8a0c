// The avscan step of the module table; the module's issue builds it here.

#include "sentrel/cmd/sentrel/app.h"

namespace sentrel::app {

Result<ModuleStep> App::initAVScanModule() { return ModuleStep{{}, false}; }

}  // namespace sentrel::app

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/log/log.h"

namespace sentrel::app {

namespace {
struct Step {
  bool always;  // false: only with the protection service installed
  const char* firstLog;
  Result<ModuleStep> (App::*build)();
  const char* loopName;     // "" when the module has no loop
  const char* failureText;  // wraps the step's error
  const char* successLog;   // "" when none
};

// The module table: built in this order; the counters step relies on the scan and quarantine
// modules built before it.
constexpr Step kSteps[] = {
    {true, "Creating PM updates controller...", &App::createPmController, "", "failed to create PM updates controller",
     ""},
    {true, "Initializing PM updates module...", &App::initPMUpdatesModule, "", nullptr,
     "PM updates module initialization succeeded"},
    {true, "Initializing vulnerability module...", &App::initVulnerabilitiesModule, "vulnerability", nullptr,
     "Vulnerability module initialization succeeded"},
    {false, "Initializing quarantine module...", &App::initQuarantineModule, "quarantine",
     "quarantine module initialization failed", "Quarantine module initialization succeeded"},
    {false, "Initializing threat module...", &App::initThreatModule, "threat", "threat module initialization failed",
     "Threat module initialization succeeded"},
    {false, "Initializing av scan module...", &App::initAVScanModule, "avscan", "AV scan module initialization failed",
     "AV scan module initialization succeeded"},
    {false, "Initializing counters module...", &App::initCountersModule, "counters",
     "counters module initialization failed", "Counters module initialization succeeded"},
    {false, "Initializing wsc module...", &App::initWSCModule, "wsc", "WSC module initialization failed",
     "WSC module initialization succeeded"},
};
}  // namespace

Err App::initModules(const cfg::Config&, bool installed) {
  log::Root().Info("Initializing modules...", {{"QRXIsInstalled", installed}});
  log::Root().Info("Initializing VAPM modules...");
  for (const Step& s : kSteps) {
    if (!s.always && !installed) continue;
    log::Root().Info(s.firstLog);
    auto r = (this->*s.build)();
    if (!r) {
      // The patch-management and vulnerability steps word their own errors.
      return s.failureText ? Err::Wrap(s.failureText, r.error()) : r.error();
    }
    if (r->loop && *s.loopName) startModule(std::move(r->loop), s.loopName);
    if (*s.successLog) log::Root().Info(s.successLog);
  }
  return {};
}

}  // namespace sentrel::app

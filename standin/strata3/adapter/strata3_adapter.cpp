#include "standin/strata3/adapter/strata3_adapter.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_mu;
pylon_process* g_process = nullptr;
bool g_logging = false;
bool g_running = false;

}  // namespace

extern "C" {

int Strata3_InitializePylonEnvironment(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return Strata3_GetDefaultPylonProcess() ? 0 : -PYLON_ENOMEM;
}

int Strata3_InitializePylonLogging(void) {
  std::lock_guard<std::mutex> l(g_mu);
  g_logging = true;
  return 0;
}

int Strata3_StartPylonEventloop(void) {
  std::lock_guard<std::mutex> l(g_mu);
  g_running = true;
  return 0;
}

void Strata3_DeinitializePylonLogging(void) {
  std::lock_guard<std::mutex> l(g_mu);
  g_logging = false;
}

// The process stays: clients and archives released after this call (by objects destroyed late
// in the program's exit) still run their last calls on it.
void Strata3_DeinitializePylonEnvironment(void) {
  std::lock_guard<std::mutex> l(g_mu);
  g_running = false;
}

pylon_process* Strata3_GetDefaultPylonProcess(void) {
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_process) g_process = pylon_process_alloc("default");
  return g_process;
}

int Strata3_QuarryClientSetEreqStat(quarry_client* client) { return client ? 0 : -PYLON_EINVAL; }

}  // extern "C"

void Strata3_TraceError(Common::EventLevel level, const Common::Error& error) { Common::Event(level, error); }

namespace Strata3 {

BasePylnInitializer::~BasePylnInitializer() {
  Strata3_DeinitializePylonEnvironment();
  if (loggingInitialized_) Strata3_DeinitializePylonLogging();
}

void BasePylnInitializer::InitializeLogging() { loggingInitialized_ = Strata3_InitializePylonLogging() == 0; }

ApplicationPylonInitializer::ApplicationPylonInitializer(int argc, char** argv) {
  (void)Strata3_InitializePylonEnvironment(argc, argv);  // its result is not looked at
}

}  // namespace Strata3

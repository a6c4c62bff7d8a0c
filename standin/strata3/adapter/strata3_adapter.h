// The archive library's adapter: the process-wide pylon process on which every storage client
// and archive of the program runs, and the set-up and tear-down calls of the program's start
// and end. The coroutine runtime needs no event loop thread of its own (coroutines run on pooled
// threads), so starting the loop only marks the runtime ready.
#pragma once

#include "core/common/error.h"
#include "core/common/events.h"
#include "standin/pylon_io/pylon_io.h"
#include "standin/quarry_client/quarry_client.h"

extern "C" {
int Strata3_InitializePylonEnvironment(int argc, char** argv);
int Strata3_InitializePylonLogging(void);
int Strata3_StartPylonEventloop(void);
void Strata3_DeinitializePylonLogging(void);
void Strata3_DeinitializePylonEnvironment(void);
// Made on first use, so that a caller that skipped the set-up still gets one.
pylon_process* Strata3_GetDefaultPylonProcess(void);
// Per-request statistics are always kept by this client; 0.
int Strata3_QuarryClientSetEreqStat(quarry_client* client);
}

// Logs the error as an event of that level (through the core library's event sinks).
void Strata3_TraceError(Common::EventLevel level, const Common::Error& error);

namespace Strata3 {

class BasePylnInitializer {
 public:
  BasePylnInitializer() = default;
  BasePylnInitializer(const BasePylnInitializer&) = delete;
  BasePylnInitializer& operator=(const BasePylnInitializer&) = delete;
  virtual ~BasePylnInitializer();
  void InitializeLogging();

 private:
  bool loggingInitialized_ = false;
};

class ApplicationPylonInitializer : public BasePylnInitializer {
 public:
  ApplicationPylonInitializer(int argc, char** argv);
};

}  // namespace Strata3

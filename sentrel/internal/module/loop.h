#pragma once
// The loop of a module: the task the program starts for each module, which waits for the
// shutdown, closes what the module holds and ends. A loop that fails has left its module in an
// unknown state, so the failure is logged as critical and the process ends with 127.

#include <cstdlib>
#include <exception>
#include <functional>

#include "sentrel/internal/log/log.h"
#include "sentrel/internal/sync/latch.h"

namespace sentrel::module {

// Runs a loop's body; a failure is logged at crit as `panicMsg` with the key "info".
template <class F>
void RunLoopOrExit(const char* panicMsg, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::Root().Crit(panicMsg, {{"info", e.what()}});
    std::_Exit(127);
  } catch (...) {
    log::Root().Crit(panicMsg, {{"info", "unknown"}});
    std::_Exit(127);
  }
}

// The lines of a module's loop.
struct LoopTexts {
  const char* panic;         // the crit line when the loop fails
  const char* stopReceived;  // info, once the exit latch is closed
  const char* finished;      // info, after `close`
};

// The loop of a module with nothing to do until the shutdown: waits for `exit`, logs, runs
// `close` (the module's store or its waiters), logs again.
void WaitThenClose(sync::Latch& exit, const LoopTexts& texts, const std::function<void()>& close);

}  // namespace sentrel::module

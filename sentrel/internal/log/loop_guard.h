#pragma once

#include <cstdlib>
#include <exception>

#include "sentrel/internal/log/log.h"

namespace sentrel::log {

// Runs a module loop's body. A loop that fails has left its module in an unknown state, so
// the failure is logged as critical under `panicMsg` and the process ends with 127.
template <class F>
void RunLoopOrExit(const char* panicMsg, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Root().Crit(panicMsg, {{"info", e.what()}});
    std::_Exit(127);
  } catch (...) {
    Root().Crit(panicMsg, {{"info", "unknown"}});
    std::_Exit(127);
  }
}

}  // namespace sentrel::log

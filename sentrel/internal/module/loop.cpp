/*
 * Blocks the calling thread until the latch closes, with waiting, logging and closing all under
 * the failure guard.
 */
#include "sentrel/internal/module/loop.h"

namespace sentrel::module {

void WaitThenClose(sync::Latch& exit, const LoopTexts& texts, const std::function<void()>& close) {
  RunLoopOrExit(texts.panic, [&] {
    exit.Wait();
    log::Root().Info(texts.stopReceived);
    close();
    log::Root().Info(texts.finished);
  });
}

}  // namespace sentrel::module

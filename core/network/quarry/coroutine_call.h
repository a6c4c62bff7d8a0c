// The calling rule of the storage libraries: every call runs on a coroutine of the client's
// process. A thread outside a coroutine moves into one for the call and always moves back,
// also when the call throws, and a cancel of the process ends the call's waits.
#pragma once

#include <optional>
#include <utility>

#include "core/common/cancel.h"
#include "core/common/error.h"
#include "core/resizer/strata3/error_conversion.h"
#include "standin/pylon_io/pylon_io.h"

namespace Quarry {

// For the span of one call moved onto a coroutine: its waits run on a context of their own,
// which the process's cancel (Common::Cancel) cancels, so that they end with -PYLON_ECANCELED
// rather than at their time-outs. The coroutine gets its context back at the end.
class CancelScope {
 public:
  CancelScope();
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  pylon_context* saved_;
  pylon_context* own_;
  std::optional<Common::Cancel::Hook> hook_;
};

template <class F>
decltype(auto) OnCoroutine(pylon_process* process, F&& f) {
  if (__pylon_thread_tls.co != nullptr) return std::forward<F>(f)();
  const int moved = pylon_move_to_coroutine(process);
  if (moved != 0) throw Strata3::CreateError(COMMON_LINE_TAG, "pylon_move_to_coroutine", moved, nullptr, nullptr);
  struct Back {
    ~Back() { pylon_move_from_coroutine(); }
  } back;
  const CancelScope cancel;
  return std::forward<F>(f)();
}

}  // namespace Quarry

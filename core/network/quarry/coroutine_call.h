// The calling rule of the storage libraries: every call runs on a coroutine of the client's
// process. A thread outside a coroutine moves into one for the call and always moves back,
// also when the call throws.
#pragma once

#include <utility>

#include "core/common/error.h"
#include "core/resizer/strata3/error_conversion.h"
#include "standin/pylon_io/pylon_io.h"

namespace Quarry {

template <class F>
decltype(auto) OnCoroutine(pylon_process* process, F&& f) {
  if (__pylon_thread_tls.co != nullptr) return std::forward<F>(f)();
  const int moved = pylon_move_to_coroutine(process);
  if (moved != 0) throw Strata3::CreateError(COMMON_LINE_TAG, "pylon_move_to_coroutine", moved, nullptr, nullptr);
  struct Back {
    ~Back() { pylon_move_from_coroutine(); }
  } back;
  return std::forward<F>(f)();
}

}  // namespace Quarry

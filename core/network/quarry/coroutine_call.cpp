#include "core/network/quarry/coroutine_call.h"

namespace Quarry {

namespace {

// As far off as the runtime's deadlines reach: the scope bounds nothing by time, the calls'
// own time-outs do.
constexpr unsigned kNoDeadlineMs = 0xFFFFFFFFu;

}  // namespace

CancelScope::CancelScope() : saved_(pylon_context_get(nullptr)) {
  pylon_co_ctx_set_timeout_(kNoDeadlineMs, "Quarry::CancelScope");
  own_ = pylon_context_get(nullptr);
  pylon_context* own = own_;
  hook_.emplace([own] { pylon_context_cancel(own); });
}

CancelScope::~CancelScope() {
  hook_.reset();
  pylon_co_set_ctx(saved_);
  pylon_context_put(saved_);
  pylon_context_put(own_);
}

}  // namespace Quarry

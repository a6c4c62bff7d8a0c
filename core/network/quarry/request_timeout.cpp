/*
 * Keeps the coroutine's context, sets a time-out only for a positive ms, and restores the context
 * on destruction.
 */
#include "core/network/quarry/request_timeout.h"

namespace Quarry::File {

RequestTimeout::RequestTimeout(int ms) : saved_(pylon_context_get(nullptr)) {
  if (ms > 0) pylon_co_ctx_set_timeout_(static_cast<unsigned>(ms), "Quarry::File::RequestTimeout");
}

RequestTimeout::~RequestTimeout() {
  pylon_co_set_ctx(saved_);
  pylon_context_put(saved_);
}

}  // namespace Quarry::File

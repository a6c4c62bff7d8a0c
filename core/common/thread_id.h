#pragma once

#include <pthread.h>

#include <cstdint>

namespace Common {

// The calling thread's POSIX thread handle: the owner identity of the static mutex and the
// reader/writer lock, and what thread accessors answer from GetId.
inline uint64_t GetCurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace Common

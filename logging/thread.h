#pragma once

#include <cstdint>

namespace Logging {

struct ThreadHandle;

// Starts a thread running function(argument); null when the system refuses one.
ThreadHandle* CreateThread(std::uint32_t (*function)(void*), void* argument);
// Joins the thread and frees its handle; a null or foreign handle is an assertion.
std::uint32_t WaitForThreadTermination(ThreadHandle* thread);

}  // namespace Logging

#pragma once

#include <cstdint>

namespace Logging {

// Not Common::Thread: callers here must learn that the system refused a thread (the compressor
// then retries at its next task), and a Common::Thread it could not create looks like one that
// never ends.
struct ThreadHandle;

// Starts a thread running function(argument); null when the system refuses one.
ThreadHandle* CreateThread(std::uint32_t (*function)(void*), void* argument);
// While set, CreateThread refuses every thread as an exhausted system would; for tests of the
// callers' paths without their thread.
void RefuseThreadsForTesting(bool refuse);
// Joins the thread and frees its handle; a null or foreign handle is an assertion.
std::uint32_t WaitForThreadTermination(ThreadHandle* thread);

}  // namespace Logging

// The thread-pool library's flat interface. Pool threads run functions of the form
// unsigned int(void*); a caller keeps the returned handle until it closes it.
//
// Calls that take an error size set it to the length of an error record the pool holds for the
// handle (0 when none); the record is in the flat byte form of Common::Error and is fetched, and
// cleared, with ThreadPoolReadError.
#pragma once

#include <stdint.h>

// Results that carry a failure must be looked at.
#ifdef __cplusplus
#define SPINDLE_NODISCARD [[nodiscard]]
#else
#define SPINDLE_NODISCARD
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpindleThread* ThreadPoolThreadHandle;
typedef unsigned int (*ThreadPoolFunction)(void*);

// Runs function(argument) on a pool thread; null when the pool has no thread free for it.
SPINDLE_NODISCARD ThreadPoolThreadHandle ThreadPoolCreateThread(ThreadPoolFunction function, void* argument,
                                                                uint32_t priority);
// Gives the handle back; the function, when still running, runs to its end.
void ThreadPoolCloseThread(ThreadPoolThreadHandle thread);
void ThreadPoolInfiniteWaitForThreadExit(ThreadPoolThreadHandle thread, uint32_t* error_size);
// Non-zero when the function has returned within the time.
int ThreadPoolWaitForThreadExit(ThreadPoolThreadHandle thread, uint32_t milliseconds, uint32_t* error_size);
uint64_t ThreadPoolGetThreadId(ThreadPoolThreadHandle thread, uint32_t* error_size);
uint32_t ThreadPoolGetPriority(ThreadPoolThreadHandle thread, uint32_t* error_size);
// 0xFFFFFFFF until the function has returned.
uint32_t ThreadPoolGetExitCode(ThreadPoolThreadHandle thread, uint32_t* error_size);
// Copies the held error record into buffer and clears it; non-zero when it did (the buffer
// must hold the whole record).
SPINDLE_NODISCARD int ThreadPoolReadError(ThreadPoolThreadHandle thread, void* buffer, uint32_t size);

// The most pool threads that run at once (default 64); a smaller limit applies to threads
// started afterwards.
void ThreadPoolSetThreadLimit(uint32_t limit);
// Called by a function running on a pool thread: hands an error record (flat byte form) to
// whoever waits for the thread; the calls on its handle report it until it is read.
// Non-zero when the caller is a pool thread.
SPINDLE_NODISCARD int ThreadPoolSetThreadError(const void* record, uint32_t size);

#ifdef __cplusplus
}
#endif

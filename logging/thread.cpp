/*
 * Wraps a pthread in a heap handle that CreateThread returns and WaitForThreadTermination joins
 * and frees, so a handle is to be waited for once and not used afterwards. The handle also carries
 * the function and its argument to Run on the new thread.
 */
#include "logging/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "logging/assert.h"

namespace Logging {

struct ThreadHandle {
  char tag[8];
  std::uint32_t (*function)(void*);
  void* argument;
  pthread_t thread;
};

namespace {

constexpr char kTag[8] = {'U', 'n', 'i', 'x', 'T', 'h', 'r', 'e'};
std::atomic<bool> g_refuseThreads{false};

void* Run(void* handle) {
  auto* thread = static_cast<ThreadHandle*>(handle);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(thread->function(thread->argument)));
}

bool CheckThreadHandle(const ThreadHandle* thread) {
  return thread != nullptr && std::memcmp(thread->tag, kTag, sizeof(kTag)) == 0;
}

}  // namespace

ThreadHandle* CreateThread(std::uint32_t (*function)(void*), void* argument) {
  if (g_refuseThreads.load(std::memory_order_relaxed)) return nullptr;
  auto* thread = new ThreadHandle{};
  std::memcpy(thread->tag, kTag, sizeof(kTag));
  thread->function = function;
  thread->argument = argument;
  // What Run reads is filled in before this call, because the new thread may be running before the
  // call returns.
  if (pthread_create(&thread->thread, nullptr, Run, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

void RefuseThreadsForTesting(bool refuse) { g_refuseThreads.store(refuse, std::memory_order_relaxed); }

std::uint32_t WaitForThreadTermination(ThreadHandle* thread) {
  if (!CheckThreadHandle(thread)) {
    AssertionFailed("CheckThreadHandle(thread)", __FILE__, __LINE__);
    return 0;
  }
  // The value returned by the thread's function is not collected; the caller gets 0 whatever it
  // was.
  pthread_join(thread->thread, nullptr);
  std::memset(thread->tag, 0, sizeof(thread->tag));
  delete thread;
  return 0;
}

}  // namespace Logging

// Entries of the same form as the printf entry of the flat interface, each in this file of its
// own so that the call stays a call.

#include "bench/logging_console/interface_floor.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logging/system_write.h"

// Does nothing: what a filtered-out call costs the caller alone.
void EmptyLogWithTag(const char*, int, _log_line_tag, const char*, va_list) {}

namespace {

char g_line[256];
std::size_t g_length = 0;
struct alignas(64) Shared {
  std::atomic<int> readers{0};
  std::atomic<int> writersPending{0};
  std::atomic<unsigned long> usage{0};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
} g_shared;

}  // namespace

void SetDeliveryFloorLine(const char* line) {
  g_length = std::strlen(line);
  std::memcpy(g_line, line, g_length);
}

// What a delivered console line must do besides its formatting, each in its cheapest form: read
// the clock for its stamp; take the channel table's read side (one counter, and a look for a
// waiting writer); count the delivery; take the channel's lock; under the stream's lock, write
// the line with one system call, as the console does; and let go again.
void DeliveryFloorLogWithTag(const char*, int, _log_line_tag, const char*, va_list) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  asm volatile("" : : "r"(now.tv_nsec));
  g_shared.readers.fetch_add(1, std::memory_order_seq_cst);
  if (g_shared.writersPending.load(std::memory_order_seq_cst) != 0) std::abort();
  g_shared.usage.fetch_add(1, std::memory_order_relaxed);
  if (pthread_mutex_trylock(&g_shared.lock) != 0) pthread_mutex_lock(&g_shared.lock);
  flockfile(stdout);
  const long written = Logging::SystemWrite(STDOUT_FILENO, g_line, g_length);
  funlockfile(stdout);
  pthread_mutex_unlock(&g_shared.lock);
  g_shared.readers.fetch_sub(1, std::memory_order_seq_cst);
  if (written != static_cast<long>(g_length)) std::abort();
}

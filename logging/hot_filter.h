#pragma once

// The answer to the most frequent call of all, a line its channel filters out, kept in one
// thread-local slot that the exported printf entry reads before any other work: no lock, no
// look-up, no reading of the arguments. The slot repeats what the manager's filter cache found
// for the name the thread logged to last, and is valid while the manager's change count stays
// where it was when the cache entry was made.

#include <atomic>
#include <climits>
#include <cstdint>
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <emmintrin.h>
#define LOGGING_HOT_FILTER_WIDE 1
#endif

namespace Logging {

struct HotFilter {
  // Calls below it are filtered out; INT_MIN marks the slot empty, as no level is below it.
  int minimumLevel;
  // Bit i set: byte i of the cached name, its terminating zero included, must match.
  std::uint32_t nameBits;
  const std::atomic<std::uint64_t>* changes;  // the manager's change count
  std::uint64_t generation;                   // its value when the answer was found
  // The thread's own shard of the count of the one channel the name reaches; only this thread
  // writes it.
  std::atomic<std::uint32_t>* count;
  alignas(16) char name[16];  // the name, zero-padded; names of up to 15 bytes fit
};

// Constant-initialised, so that reading it needs no initialisation call; initial-exec, so that it
// sits in the static TLS block and is reached from the thread pointer, also in the shared library.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local HotFilter t_hotFilter;

// Fills the slot from a filter cache answer; called by the manager only.
void FillHotFilter(const char* channel, int minimumLevel, const std::atomic<std::uint64_t>& changes,
                   std::uint64_t generation, std::atomic<std::uint32_t>* count);
// Empties the slot: at thread exit, when the thread's shard goes back.
inline void ClearHotFilter() { t_hotFilter.minimumLevel = INT_MIN; }

__attribute__((always_inline)) inline bool HotFilterName(const HotFilter& slot, const char* channel) {
  const auto address = reinterpret_cast<std::uintptr_t>(channel);
  // Null, the no-channel value (all bits set) and a name whose 16 bytes from its start would
  // cross into the next page take the full path; within one page the whole read is mapped.
  if (address < 4096 || (address & 4095) > 4096 - 16) return false;
#if defined(LOGGING_HOT_FILTER_WIDE)
  // One read of 16 bytes: the bytes past the caller's name are masked out, and a shorter name
  // differs in its terminating zero.
  const __m128i caller = _mm_loadu_si128(reinterpret_cast<const __m128i*>(channel));
  const __m128i known = _mm_load_si128(reinterpret_cast<const __m128i*>(slot.name));
  const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(caller, known)));
  return (same & slot.nameBits) == slot.nameBits;
#else
  // The sanitizers would see the wide read as one past the caller's text: bytes, up to the end.
  for (unsigned i = 0;; ++i) {
    if (channel[i] != slot.name[i]) return false;
    if (slot.name[i] == '\0') return true;
  }
#endif
}

// True when the slot answers the call as filtered out; the call is then counted as a delivery
// through the name, as the full path would count it.
__attribute__((always_inline)) inline bool HotFilteredOut(const char* channel, int level) {
  HotFilter& slot = t_hotFilter;
  if (level >= slot.minimumLevel) return false;
  // Acquire: a change another thread made before is seen by this call.
  if (slot.changes->load(std::memory_order_acquire) != slot.generation) return false;
  if (!HotFilterName(slot, channel)) return false;
  slot.count->store(slot.count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

}  // namespace Logging

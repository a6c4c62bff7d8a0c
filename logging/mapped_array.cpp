#include "logging/mapped_array.h"

#include <sys/mman.h>

namespace Logging::MappedMemory {

void* Grow(void* data, std::size_t oldBytes, std::size_t bytes) {
  void* grown = data == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : ::mremap(data, oldBytes, bytes, MREMAP_MAYMOVE);
  return grown == MAP_FAILED ? nullptr : grown;
}

void Release(void* data, std::size_t bytes) { ::munmap(data, bytes); }

void Discard(void* data, std::size_t bytes) { ::madvise(data, bytes, MADV_DONTNEED); }

}  // namespace Logging::MappedMemory

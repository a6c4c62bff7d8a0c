#include "logging/mapped_array.h"

#include <sys/mman.h>

#include <cstring>

#if defined(__SANITIZE_THREAD__)
#define LOGGING_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LOGGING_RACE_DETECTOR 1
#endif
#endif

namespace Logging::MappedMemory {

void* Grow(void* data, std::size_t oldBytes, std::size_t bytes) {
  if (data == nullptr) {
    void* made = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return made == MAP_FAILED ? nullptr : made;
  }
#if defined(LOGGING_RACE_DETECTOR)
  // The race detector follows mmap and munmap but not mremap: memory moved by mremap would keep,
  // in its view, the accesses of whatever other thread's array lay at the new address before,
  // and two queues' appends under their own locks would read as a race. Under the detector the
  // array moves by a copy instead.
  void* moved = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (moved == MAP_FAILED) return nullptr;
  std::memcpy(moved, data, oldBytes);
  ::munmap(data, oldBytes);
  return moved;
#else
  void* grown = ::mremap(data, oldBytes, bytes, MREMAP_MAYMOVE);
  return grown == MAP_FAILED ? nullptr : grown;
#endif
}

void Release(void* data, std::size_t bytes) { ::munmap(data, bytes); }

void Discard(void* data, std::size_t bytes) { ::madvise(data, bytes, MADV_DONTNEED); }

}  // namespace Logging::MappedMemory

namespace Logging {

bool BlockPool::Take(std::size_t length, QueueBlock& block, bool& fresh) {
  const std::size_t capacity = length <= kBlock ? kBlock : (length + kBlock - 1) & ~(kBlock - 1);
  fresh = false;
  block = {nullptr, capacity, 0};
  if (capacity == kBlock) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {
      block.data = free_.front();
      free_.pop_front();
      return true;
    }
  }
  block.data = static_cast<char*>(MappedMemory::Grow(nullptr, 0, capacity));
  fresh = true;
  return block.data != nullptr;
}

void BlockPool::Give(const QueueBlock& block) {
  if (block.data == nullptr) return;
  if (block.capacity == kBlock) {
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(block.data);
    return;
  }
  MappedMemory::Release(block.data, block.capacity);
}

void BlockPool::Trim() {
  std::deque<char*> blocks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    blocks.swap(free_);
  }
  for (char* data : blocks) MappedMemory::Release(data, kBlock);
}

}  // namespace Logging

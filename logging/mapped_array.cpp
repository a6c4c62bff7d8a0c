/*
 * Hands out and takes back the memory of queue blocks. Take serves the common size from the free
 * list and maps what the list can't give; Give returns that size to the list and unmaps larger
 * blocks.
 */
#include "logging/mapped_array.h"

#include <sys/mman.h>

#include <cstring>

namespace Logging::MappedMemory {

void* Map(std::size_t bytes) {
  void* made = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return made == MAP_FAILED ? nullptr : made;
}

void Release(void* data, std::size_t bytes) { ::munmap(data, bytes); }

}  // namespace Logging::MappedMemory

namespace Logging {

bool BlockPool::Take(std::size_t length, QueueBlock& block, bool& fresh) {
  // Rounding up by mask works because kBlock is a power of two: 16385 gives 32768, while 0 gives
  // 16384.
  const std::size_t capacity = length <= kBlock ? kBlock : (length + kBlock - 1) & ~(kBlock - 1);
  fresh = false;
  block = {nullptr, capacity, 0, 0};
  if (capacity == kBlock) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {
      block.data = free_.front();
      free_.pop_front();
      return true;
    }
  }
  block.data = static_cast<char*>(MappedMemory::Map(capacity));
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
    // Swapped out under the lock and unmapped outside it, so Take and Give don't wait for munmap.
    blocks.swap(free_);
  }
  for (char* data : blocks) MappedMemory::Release(data, kBlock);
}

}  // namespace Logging

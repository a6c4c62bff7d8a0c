#pragma once

// The storage of a numbered-file channel's queue: its lines' bytes and the number and length of
// each line. The queue grows towards its urgent mark of 8 MiB; as a vector it would copy itself
// at every step and hold the old and the new copy at once. The lines lie in blocks of 16 KiB of
// mapped memory that go round between the callers and the writer (BlockPool): small, since every
// caller thread's shard holds one block partly filled.

#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace Logging {

namespace MappedMemory {
// A new mapping of bytes, which is a multiple of the page size; null when the system refuses.
void* Map(std::size_t bytes);
void Release(void* data, std::size_t bytes);
inline constexpr std::size_t kPage = 4096;
}  // namespace MappedMemory

// A piece of a queue: a line lies whole in one block, its bytes from the block's start (used
// bytes in all) and its entry from the block's end backwards (lines entries in all).
struct QueueBlock {
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::size_t lines = 0;
};

// The blocks a channel's written lines have left, for the lines that come next. The pages of a
// block given back to the system would be faulted in again one by one when the queue fills up,
// and giving them back stops every processor that runs one of the process's threads; a kept
// block costs neither. The pool holds no more than the queue and the lines being written held
// at once, and goes back to the system with Trim.
class BlockPool {
 public:
  static constexpr std::size_t kBlock = 16384;

  BlockPool() = default;
  ~BlockPool() { Trim(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of room for length bytes, empty; fresh tells that the system had to map it. False
  // when the system refuses. A line longer than a block gets a block of its own size.
  [[nodiscard]] bool Take(std::size_t length, QueueBlock& block, bool& fresh);
  // The block back for other lines, or to the system when it is not of the common size.
  void Give(const QueueBlock& block);
  // The kept blocks back to the system.
  void Trim();

 private:
  std::mutex lock_;  // taken last: nothing else is locked under it
  // The oldest given back is taken first: its cache lines have left the writer's processor the
  // longest ago, and a caller's stores to them wait the least.
  std::deque<char*> free_;
};

}  // namespace Logging

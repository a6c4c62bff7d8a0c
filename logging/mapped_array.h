#pragma once

// The storage of a numbered-file channel's queue: its bytes and the length of each line. The
// queue grows in whole 64 KiB steps towards its urgent mark of 8 MiB; as a vector it would copy
// itself at every step and hold the old and the new copy at once. The lines' entries are an array
// of mapped memory that the system grows in place (mremap) and takes back whole when it is
// released; the lines' bytes lie in blocks of 16 KiB that go round between the callers and the
// writer (BlockPool): small, since every caller thread's shard holds one block partly filled.

#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace Logging {

namespace MappedMemory {
// Grows (or makes, for null) a mapping to bytes, which is a multiple of the page size; null
// when the system refuses.
void* Grow(void* data, std::size_t oldBytes, std::size_t bytes);
void Release(void* data, std::size_t bytes);
// Hands the pages of [data, data + bytes) back to the system; they read as zero afterwards.
void Discard(void* data, std::size_t bytes);
inline constexpr std::size_t kPage = 4096;
}  // namespace MappedMemory

template <class T>
class MappedArray {
 public:
  MappedArray() = default;
  ~MappedArray() { Release(); }
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  void clear() {
    size_ = 0;
    discarded_ = 0;
  }
  void swap(MappedArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(discarded_, other.discarded_);
  }

  // Room for count elements in all, the content kept; false when the system refuses it.
  [[nodiscard]] bool reserve(std::size_t count) {
    if (count <= capacity_) return true;
    std::size_t bytes = (count * sizeof(T) + MappedMemory::kPage - 1) & ~(MappedMemory::kPage - 1);
    void* grown = MappedMemory::Grow(data_, capacity_ * sizeof(T), bytes);
    if (grown == nullptr) return false;
    data_ = static_cast<T*>(grown);
    capacity_ = bytes / sizeof(T);
    return true;
  }
  // Appends within the capacity reserved.
  void append(const T* items, std::size_t count) {
    std::memcpy(data_ + size_, items, count * sizeof(T));
    size_ += count;
  }
  // Gives back the memory of the whole pages before element count, which the caller has done
  // with; the capacity stays. Returns how many elements' bytes have been given back so far.
  std::size_t DiscardBefore(std::size_t count) {
    const std::size_t end = count * sizeof(T) & ~(MappedMemory::kPage - 1);
    if (end > discarded_) {
      MappedMemory::Discard(reinterpret_cast<char*>(data_) + discarded_, end - discarded_);
      discarded_ = end;
    }
    return discarded_ / sizeof(T);
  }
  // Gives the storage back to the system.
  void Release() {
    if (data_ != nullptr) MappedMemory::Release(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    discarded_ = 0;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t discarded_ = 0;  // bytes at the front whose pages went back
};

// A piece of a queue's bytes: a line lies whole in one block.
struct QueueBlock {
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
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

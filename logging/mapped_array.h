#pragma once

// The storage of a numbered-file channel's queue: its bytes and the length of each line. The
// queue grows in whole 64 KiB steps towards its urgent mark of 8 MiB; as a vector it would copy
// itself at every step and hold the old and the new copy at once. This array is mapped memory
// that the system grows in place (mremap) and takes back whole when it is released.

#include <cstddef>
#include <cstring>
#include <utility>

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

using QueueBytes = MappedArray<char>;
using QueueSizes = MappedArray<std::size_t>;

}  // namespace Logging

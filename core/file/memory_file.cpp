/*
 * Keeps the bytes in one vector and a signed position beside it. Reads and writes start at that
 * position and move it by the bytes transferred, while seeks store what they are given, so a
 * position that is negative or past the end is judged only by the next transfer. A pending error
 * stops reads, writes and truncation. A write that meets the limit stores what fits and reports
 * the smaller count, without an error of its own.
 */
#include "core/file/memory_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/file/file_errors.h"

namespace Common {

MemoryFile::~MemoryFile() = default;

namespace {

class MemoryFileImpl final : public MemoryFile {
 public:
  using rio_file::Read;
  using rio_file::Write;

  void Read(void* buffer, size_t size, size_t& read) override {
    read = 0;
    int64_t end = static_cast<int64_t>(data_.size());
    // Both ends are checked before the subtraction below, so n is at least 1; nothing to read
    // means a count of 0, not an error.
    if (size == 0 || HasError() || position_ < 0 || position_ >= end) return;
    size_t n = static_cast<size_t>(end - position_);
    if (n > size) n = size;
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += static_cast<int64_t>(n);
    read = n;
  }

  void Write(const void* data, size_t size, size_t& written) override {
    written = 0;
    // Taken as unsigned, a negative position is above the limit too.
    uint64_t position = static_cast<uint64_t>(position_);
    if (size == 0 || HasError() || position > static_cast<uint64_t>(kMemoryFileLimit - 1)) return;
    // At position 0x3FFFFFF8 the room is 8, so a request for 16 bytes is cut to 8.
    uint64_t room = static_cast<uint64_t>(kMemoryFileLimit) - position;
    size_t n = size < room ? size : static_cast<size_t>(room);
    const size_t at = static_cast<size_t>(position);
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t need = std::max(data_.size(), at + n);
    if (need > data_.capacity()) {
      // Room first, growing geometrically, so that a failure leaves the contents untouched.
      const size_t doubled = std::min(data_.capacity() * 2, static_cast<size_t>(kMemoryFileLimit));
      try {
        // The resize and insert below stay within this capacity, so they allocate nothing and
        // cannot fail halfway.
        data_.reserve(std::max(need, doubled));
      } catch (const std::bad_alloc&) {
        m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
        return;
      }
    }
    if (data_.size() < at) data_.resize(at);  // zero bytes fill the gap before the position
    // With 6 bytes held, position 4 and n = 3, the overlap is 2: two bytes are replaced and one is
    // appended.
    const size_t overlap = std::min(n, data_.size() - at);
    std::memcpy(data_.data() + at, bytes, overlap);
    data_.insert(data_.end(), bytes + overlap, bytes + n);
    position_ += static_cast<int64_t>(n);
    written = n;
  }

  int64_t Seek(int64_t position) override { return position_ = position; }
  int64_t SeekRel(int64_t delta) override { return position_ += delta; }
  int64_t SeekEnd(int64_t offset) override { return position_ = static_cast<int64_t>(data_.size()) + offset; }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  void Truncate(int64_t size) override {
    if (HasError() || static_cast<uint64_t>(size) == data_.size()) return;
    // A negative size becomes a huge unsigned value and is refused here as well.
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(kMemoryFileLimit)) {
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kWrite);
      return;
    }
    try {
      data_.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
    }
  }

  const void* GetData() const override { return data_.empty() ? nullptr : data_.data(); }

 private:
  std::vector<unsigned char> data_;
  int64_t position_ = 0;
};

}  // namespace
}  // namespace Common

// Returns null when memory runs out, instead of throwing.
Common::MemoryFile* CreateMemoryFile() { return new (std::nothrow) Common::MemoryFileImpl(); }

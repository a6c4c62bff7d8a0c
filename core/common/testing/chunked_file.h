#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/i_file.h"

// A test input file over bytes in memory that delivers at most chunk bytes per read, records
// the reads asked of it and can fail with a read error once fail_at bytes were delivered.
class ChunkedFile : public i_file {
 public:
  static constexpr size_t kNever = static_cast<size_t>(-1);

  ChunkedFile(std::string bytes, size_t chunk, size_t fail_at = kNever)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at) {}

  using i_file::Read;
  void Read(void* buffer, size_t size, size_t& read) override {
    ++calls;
    largest_request = std::max(largest_request, size);
    read = 0;
    if (position_ >= fail_at_) {
      if (m_error.IsSuccess()) m_error = Common::Error(COMMON_LINE_TAG, 0x40001, "read failed");
      return;
    }
    size_t n = std::min({size, chunk_, bytes_.size() - position_});
    if (fail_at_ != kNever) n = std::min(n, fail_at_ - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    read = n;
  }

  size_t position() const { return position_; }

  size_t calls = 0;
  size_t largest_request = 0;

 private:
  std::string bytes_;
  size_t chunk_;
  size_t fail_at_;
  size_t position_ = 0;
};

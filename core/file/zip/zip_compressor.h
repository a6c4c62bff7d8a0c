// The compressor behind the ZIP writer: raw deflate on one worker thread and writing on a second,
// with the bytes queued between the caller and the output bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/file/zip/zip_format.h"

namespace FileZ {

// A block of bytes on its way through the compressor.
class raw_data {
 public:
  virtual ~raw_data();
  std::unique_ptr<unsigned char[]> bytes;
  size_t size = 0;      // bytes to process
  size_t offset = 0;    // where they start in the array
  size_t capacity = 0;  // of the array
};

class ClearRawData : public raw_data {};

class ZipCompressor {
 public:
  // Queues the block for the output unchanged.
  virtual Common::Error Write(std::unique_ptr<raw_data> block) = 0;
  // Queues the block for deflate (or, at level 0, for the output unchanged).
  virtual Common::Error ZipAndWrite(std::unique_ptr<raw_data> block) = 0;
  // A fresh deflate stream for the next entry; called while both workers are idle.
  virtual Common::Error Reset() = 0;
  // Finishes the deflate stream and waits until everything given so far is written.
  virtual Common::Error Flush() = 0;
  // Stops both workers.
  virtual Common::Error Close() = 0;
  virtual std::unique_ptr<raw_data> CreateRawData(const void* data, size_t size) = 0;
  // Bytes handed to the output so far.
  virtual uint64_t GetWrittenCount() const = 0;
  // The first failure of deflate or of the output, success while there was none.
  virtual Common::Error StoredError() = 0;
  virtual ~ZipCompressor();
};

// Min(physical memory / 10, 50 MiB).
uint64_t DefaultMemoryBound();

// Both workers run from here on; the caller owns the result. `out` is borrowed.
std::unique_ptr<ZipCompressor> CreateZipCompressor(o_file* out, CompressionLevel level);
// The same with a chosen bound on the queued bytes; `peak`, when given, receives the largest
// queued count seen (for tests of the bound).
std::unique_ptr<ZipCompressor> CreateZipCompressor(o_file* out, CompressionLevel level, uint64_t memory_bound,
                                                   std::atomic<int64_t>* peak);

// The deflate settings of a level: false for level 0 (stored, no deflate).
bool DeflateSettings(CompressionLevel level, int& deflate_level, int& strategy);

}  // namespace FileZ

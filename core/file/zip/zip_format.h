// The records of a ZIP archive written in one forward pass: local headers, data descriptors, the
// central directory and the end records (with their ZIP64 forms), and the converter that turns
// entry names into the archive's code page. The entry data itself is written by the caller
// between a local header and its data descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/string.h"
#include "core/file/file.h"

struct UConverter;

namespace FileZ {

// 0 stores; every other level deflates (see the level table of the compressor).
using CompressionLevel = unsigned int;

namespace LowLevel {

// One entry as the formatter records it.
struct ZippedItemData {
  uint32_t volume = 0;
  uint64_t header_offset = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  int64_t creation_time = 0;  // milliseconds since 1970-01-01 UTC, 0 when absent
  int64_t modification_time = 0;
  int64_t access_time = 0;
  uint32_t crc = 0;
  uint32_t attributes = 0;  // external attributes; kDirectoryAttributes marks a folder
  Common::String name;      // '/' between the parts
  bool is_directory = false;
};

constexpr uint32_t kDirectoryAttributes = 0xFFFFFFFFu;

// UTF-16 names to the archive's code page through ICU; characters the code page lacks become
// ICU's escape sequences ("%UXXXX").
class CodepageConverter {
 public:
  // Null: the default DOS code page of the message table. Throws 0x40011 for a code page ICU
  // does not know, 0x4001F when the escape callback cannot be installed.
  explicit CodepageConverter(const char* codepage);
  ~CodepageConverter();
  CodepageConverter(const CodepageConverter&) = delete;
  CodepageConverter& operator=(const CodepageConverter&) = delete;

  Common::Error EncodeString(std::string& out, const Common::String& name) const;
  bool IsUtf8() const { return utf8_; }

 private:
  UConverter* converter_;
  bool utf8_;
};

// DOS time (low 16 bits) and date (high 16 bits) of a time in milliseconds since 1970, in the
// local time zone, clamped to what the fields can hold (1980-01-01 to 2107-12-31 23:59:58).
uint32_t DosDateTime(int64_t milliseconds);

class ZipFormatter {
 public:
  ZipFormatter(CompressionLevel level, const char* codepage);

  Common::Error WriteLocalHeader(o_file* out, ZippedItemData& entry);
  Common::Error WriteLocalDataDescriptor(o_file* out, uint32_t crc, int64_t compressed, int64_t uncompressed);
  Common::Error WriteCentralDirectory(o_file* out);
  Common::Error WriteZipTail(o_file* out, const std::string& comment);

  uint64_t RunningOffset() const { return offset_; }
  const std::vector<ZippedItemData>& Entries() const { return entries_; }

 private:
  struct VolumeInfo {
    bool answered = false;
    uint64_t start = 0;
    uint32_t volume = 0;
  };
  VolumeInfo AskVolume(o_file* out);
  uint64_t ReserveSizeOnVolume(o_file* out, uint64_t count, bool tail);
  // Writes the bytes and counts them; false with the output's error in `error` on failure.
  bool Put(o_file* out, const void* data, size_t size, Common::Error& error);

  CompressionLevel level_;
  std::vector<ZippedItemData> entries_;
  uint64_t offset_ = 0;
  uint64_t central_offset_ = 0;
  uint32_t central_volume_ = 0;
  uint32_t total_entries_ = 0;
  uint64_t central_size_ = 0;
  uint32_t entries_on_volume_ = 0;
  uint32_t current_volume_ = 0;
  std::shared_ptr<CodepageConverter> converter_;
};

}  // namespace LowLevel
}  // namespace FileZ

// Reads arbitrary bytes as the archive's index, trailer, header and block header, as the archive
// library does with what it finds on the storage. An index that reads must describe blocks
// inside the data, and must read back the same after writing it again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standin/strata3/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = strata3_format;
  if (size < 8 || size > (4u << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first eight bytes give the end of the data, as the trailer would.
  uint64_t data_end = 0;
  for (int i = 0; i < 8; ++i) data_end |= uint64_t(data[i]) << (8 * i);
  std::string_view rest = in.substr(8);
  f::Index index;
  if (f::DecodeIndex(rest, data_end, index) == 0) {
    for (const auto& item : index.items) {
      uint64_t next = 0;
      for (const auto& b : item.blocks) {
        if (b.stream_offset != next || b.raw > f::kBlockSize || b.file_offset > data_end) std::abort();
        next += b.raw;
      }
      if (next != item.size) std::abort();
    }
    // Written again and read back, an index reaches a fixed point.
    std::string again = f::EncodeIndex(index);
    f::Index second;
    if (f::DecodeIndex(again, data_end, second) != 0 || f::EncodeIndex(second) != again) std::abort();
  }
  f::Trailer t;
  (void)f::DecodeTrailer(rest.substr(0, std::min<size_t>(rest.size(), f::kTrailerSize)), t);
  f::Header h;
  (void)f::DecodeHeader(rest, h);
  uint32_t owner;
  f::Block b;
  (void)f::DecodeBlockHeader(rest.substr(0, std::min<size_t>(rest.size(), f::kBlockHeaderSize)), owner, b);
  return 0;
}

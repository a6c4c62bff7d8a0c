// The archive file's layout, written and read only through these functions; all integers are
// little-endian. Decoders check everything they read against the bytes that surround it, as an
// archive on the storage is outside input.
//
//   header   64 bytes: "HBKXAR01", version, header size, identifier, level, dedup, creation
//            time, CRC-32 of the bytes before it
//   blocks   24-byte block header ("BLK1", item, stored size, raw size, method, CRC-32 of the
//            raw data), then the stored bytes
//   index    "IDX1", version, metadata, slices, items with their blocks
//   trailer  32 bytes: "TRL1", CRC-32 of the index, its offset and length, commit number,
//            CRC-32 of the trailer bytes before it; always the last bytes of the file
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace strata3_format {

constexpr size_t kHeaderSize = 64;
constexpr size_t kBlockHeaderSize = 24;
constexpr size_t kTrailerSize = 32;
constexpr uint32_t kBlockSize = 1u << 20;
// Deflate never grows a block by more than this; a stored size beyond it is corrupt.
constexpr uint32_t kMaxStored = kBlockSize + kBlockSize / 64 + 64;
constexpr uint64_t kMaxIndex = 64ull << 20;
constexpr uint32_t kMaxItemName = 4096;
constexpr uint8_t kMethodRaw = 0;
constexpr uint8_t kMethodDeflate = 1;

struct Header {
  uint8_t id[16] = {};
  uint8_t level = 0;
  uint8_t dedup = 0;
  uint64_t created_ns = 0;
};

struct Block {
  uint64_t stream_offset = 0;
  uint64_t file_offset = 0;  // of the block header
  uint32_t stored = 0;
  uint32_t raw = 0;
  uint8_t method = 0;
  uint32_t crc = 0;
};

struct Item {
  std::string name;
  uint64_t size = 0;
  bool complete = false;
  std::vector<Block> blocks;
};

struct Index {
  std::map<uint32_t, std::string> meta;
  std::vector<std::pair<uint32_t, bool>> slices;  // kind, finished
  std::vector<Item> items;
};

struct Trailer {
  uint32_t index_crc = 0;
  uint64_t index_offset = 0;
  uint64_t index_length = 0;
  uint32_t commit = 0;
};

uint32_t Crc(std::string_view data);

std::string EncodeHeader(const Header& h);
// 0, or AR_E_CORRUPT / AR_E_NEWER_VERSION.
[[nodiscard]] int DecodeHeader(std::string_view in, Header& h);

std::string EncodeBlockHeader(uint32_t item, const Block& b);
[[nodiscard]] int DecodeBlockHeader(std::string_view in, uint32_t& item, Block& b);

std::string EncodeIndex(const Index& index);
// Checks that every item's blocks follow each other in its stream, add up to its size, lie
// between the header and `data_end` and have sizes a block can have.
[[nodiscard]] int DecodeIndex(std::string_view in, uint64_t data_end, Index& index);

std::string EncodeTrailer(const Trailer& t);
[[nodiscard]] int DecodeTrailer(std::string_view in, Trailer& t);

}  // namespace strata3_format

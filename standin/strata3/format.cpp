/*
 * Turns the archive's headers, index and trailer into bytes and back. Encoders append fields to an
 * Out, and seal the header and the trailer with a CRC-32 of what precedes it; decoders pull the
 * same fields in the same order through an In, so the two halves of a pair have to change
 * together. A reader goes from the trailer to the index, whose offset and CRC it holds, and from
 * the index to the blocks. No state is kept between calls.
 */
#include "standin/strata3/format.h"

#include <zlib.h>

#include <cstring>

#include "standin/strata3/strata3.h"

namespace strata3_format {
namespace {

constexpr char kMagic[] = "HBKXAR01";
constexpr uint32_t kVersion = 1;
constexpr uint32_t kBlockMagic = 0x314B4C42;    // "BLK1"
constexpr uint32_t kIndexMagic = 0x31584449;    // "IDX1"
constexpr uint32_t kTrailerMagic = 0x314C5254;  // "TRL1"

class Out {
 public:
  Out& U8(uint8_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Out& U32(uint32_t v) {
    // Low byte first whatever the machine's own order: 0x314B4C42 comes out as 42 4C 4B 31, which
    // reads "BLK1" in the file.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Out& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  Out& Bytes(std::string_view v) {
    U32(static_cast<uint32_t>(v.size()));
    s.append(v);
    return *this;
  }
  std::string s;
};

// Reads fields from the front of a view it does not own. The position never passes the end, as the
// bytes left are compared before it moves. A failed U64 or Bytes may already have consumed its
// first part, so decoders give up at the first false.
class In {
 public:
  explicit In(std::string_view d) : d_(d) {}
  bool U8(uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<uint8_t>(d_[p_++]);
    return true;
  }
  bool U32(uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    // Through uint8_t first: where char is signed, 0xFF would widen to 0xFFFFFFFF and set the
    // higher bytes too.
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(d_[p_ + i])) << (8 * i);
    p_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t lo, hi;
    if (!U32(lo) || !U32(hi)) return false;
    v = uint64_t(hi) << 32 | lo;
    return true;
  }
  bool Bytes(std::string& v, uint32_t max) {
    uint32_t n;
    if (!U32(n) || n > max || left() < n) return false;
    v.assign(d_.data() + p_, n);
    p_ += n;
    return true;
  }
  size_t left() const { return d_.size() - p_; }

 private:
  std::string_view d_;
  size_t p_ = 0;
};

}  // namespace

// zlib takes a 32-bit length, so long data goes in pieces of at most 1 GiB, each continuing from
// the CRC so far. Empty data gives 0.
uint32_t Crc(std::string_view data) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

// Version is at byte 8, size at 12, identifier at 16, level and dedup at 32, time at 36; zeros
// fill 44 to 59 and the CRC takes 60 to 63. DecodeHeader reads at these same offsets.
std::string EncodeHeader(const Header& h) {
  Out o;
  o.s.append(kMagic, 8);
  o.U32(kVersion).U32(kHeaderSize);
  o.s.append(reinterpret_cast<const char*>(h.id), 16);
  o.U8(h.level).U8(h.dedup).U8(0).U8(0).U64(h.created_ns);
  o.s.resize(kHeaderSize - 4, '\0');
  o.U32(Crc(o.s));
  return o.s;
}

int DecodeHeader(std::string_view in, Header& h) {
  if (in.size() < kHeaderSize || memcmp(in.data(), kMagic, 8) != 0) return AR_E_CORRUPT;
  In r(in.substr(kHeaderSize - 4));
  uint32_t crc;
  // The CRC is checked before the version, so that a damaged version field is reported as
  // corruption and not as a newer version.
  if (!r.U32(crc) || crc != Crc(in.substr(0, kHeaderSize - 4))) return AR_E_CORRUPT;
  In f(in.substr(8));
  uint32_t version, size;
  uint8_t pad;
  if (!f.U32(version) || !f.U32(size)) return AR_E_CORRUPT;
  if (version > kVersion) return AR_E_NEWER_VERSION;
  if (version == 0 || size != kHeaderSize) return AR_E_CORRUPT;
  memcpy(h.id, in.data() + 16, 16);
  In g(in.substr(32));
  if (!g.U8(h.level) || !g.U8(h.dedup) || !g.U8(pad) || !g.U8(pad) || !g.U64(h.created_ns)) return AR_E_CORRUPT;
  return 0;
}

std::string EncodeBlockHeader(uint32_t item, const Block& b) {
  Out o;
  o.U32(kBlockMagic).U32(item).U32(b.stored).U32(b.raw).U8(b.method).U8(0).U8(0).U8(0).U32(b.crc);
  return o.s;
}

int DecodeBlockHeader(std::string_view in, uint32_t& item, Block& b) {
  In r(in);
  uint32_t magic;
  uint8_t pad;
  if (!r.U32(magic) || magic != kBlockMagic || !r.U32(item) || !r.U32(b.stored) || !r.U32(b.raw) || !r.U8(b.method) ||
      !r.U8(pad) || !r.U8(pad) || !r.U8(pad) || !r.U32(b.crc))
    return AR_E_CORRUPT;
  // These limits bound what a reader allocates for one block. Raw blocks store the data itself, so
  // their two sizes have to be equal.
  if (b.raw > kBlockSize || b.stored > kMaxStored || b.method > kMethodDeflate ||
      (b.method == kMethodRaw && b.stored != b.raw))
    return AR_E_CORRUPT;
  return 0;
}

std::string EncodeIndex(const Index& x) {
  Out o;
  o.U32(kIndexMagic).U32(kVersion).U32(static_cast<uint32_t>(x.meta.size()));
  for (const auto& [k, v] : x.meta) o.U32(k).Bytes(v);
  o.U32(static_cast<uint32_t>(x.slices.size()));
  for (const auto& [kind, done] : x.slices) o.U32(kind).U8(done ? 1 : 0);
  o.U32(static_cast<uint32_t>(x.items.size()));
  for (const auto& it : x.items) {
    o.Bytes(it.name).U64(it.size).U8(it.complete ? 1 : 0).U32(static_cast<uint32_t>(it.blocks.size()));
    for (const auto& b : it.blocks)
      o.U64(b.stream_offset).U64(b.file_offset).U32(b.stored).U32(b.raw).U8(b.method).U32(b.crc);
  }
  return o.s;
}

// Fills x as it goes, so its content counts only when the result is 0. The divisors are the
// smallest encodings of one entry: metadata 8, slice 5, item 17 (name length 4, size 8, flag 1,
// block count 4), block 29. A count of 1000 items with 500 bytes left fails at once, as 500 / 17
// is 29.
int DecodeIndex(std::string_view in, uint64_t data_end, Index& x) {
  x = Index{};
  In r(in);
  uint32_t magic, version, n;
  if (!r.U32(magic) || magic != kIndexMagic || !r.U32(version)) return AR_E_INDEX_CORRUPT;
  if (version > kVersion) return AR_E_NEWER_VERSION;
  // Every count is checked against the bytes left before anything is reserved for it.
  if (!r.U32(n) || n > r.left() / 8) return AR_E_INDEX_CORRUPT;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k;
    std::string v;
    if (!r.U32(k) || !r.Bytes(v, 65536)) return AR_E_INDEX_CORRUPT;
    x.meta[k] = std::move(v);
  }
  if (!r.U32(n) || n > r.left() / 5) return AR_E_INDEX_CORRUPT;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t kind;
    uint8_t done;
    if (!r.U32(kind) || !r.U8(done) || done > 1) return AR_E_INDEX_CORRUPT;
    x.slices.emplace_back(kind, done == 1);
  }
  if (!r.U32(n) || n > r.left() / 17) return AR_E_INDEX_CORRUPT;
  x.items.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    Item it;
    uint8_t complete;
    uint32_t blocks;
    if (!r.Bytes(it.name, kMaxItemName) || !r.U64(it.size) || !r.U8(complete) || complete > 1 || !r.U32(blocks) ||
        blocks > r.left() / 29)
      return AR_E_INDEX_CORRUPT;
    it.complete = complete == 1;
    it.blocks.reserve(blocks);
    uint64_t next = 0;
    for (uint32_t j = 0; j < blocks; ++j) {
      Block b;
      if (!r.U64(b.stream_offset) || !r.U64(b.file_offset) || !r.U32(b.stored) || !r.U32(b.raw) || !r.U8(b.method) ||
          !r.U32(b.crc))
        return AR_E_INDEX_CORRUPT;
      // A block starts where the previous one ended: after a first block of 1048576 bytes the
      // second must have offset 1048576. The file range is subtracted only once file_offset is
      // known not to exceed data_end, since the unsigned difference would wrap otherwise.
      if (b.stream_offset != next || b.raw == 0 || b.raw > kBlockSize || b.stored > kMaxStored ||
          b.method > kMethodDeflate || (b.method == kMethodRaw && b.stored != b.raw) || b.file_offset < kHeaderSize ||
          b.file_offset > data_end || data_end - b.file_offset < kBlockHeaderSize + uint64_t(b.stored))
        return AR_E_INDEX_CORRUPT;
      next += b.raw;
      it.blocks.push_back(b);
    }
    // Reading looks up a block for any position below size, which works only if the blocks cover
    // it fully. An item without blocks must have size 0.
    if (next != it.size) return AR_E_INDEX_CORRUPT;
    x.items.push_back(std::move(it));
  }
  return r.left() == 0 ? 0 : AR_E_INDEX_CORRUPT;
}

std::string EncodeTrailer(const Trailer& t) {
  Out o;
  o.U32(kTrailerMagic).U32(t.index_crc).U64(t.index_offset).U64(t.index_length).U32(t.commit);
  o.U32(Crc(o.s));
  return o.s;
}

int DecodeTrailer(std::string_view in, Trailer& t) {
  if (in.size() != kTrailerSize) return AR_E_CORRUPT;
  In r(in);
  uint32_t magic, crc;
  if (!r.U32(magic) || magic != kTrailerMagic || !r.U32(t.index_crc) || !r.U64(t.index_offset) ||
      !r.U64(t.index_length) || !r.U32(t.commit) || !r.U32(crc))
    return AR_E_CORRUPT;
  if (crc != Crc(in.substr(0, kTrailerSize - 4))) return AR_E_CORRUPT;
  // The length limit also keeps the reader's sum of index length and trailer size from
  // overflowing.
  if (t.index_length > kMaxIndex || t.index_offset < kHeaderSize) return AR_E_CORRUPT;
  return 0;
}

}  // namespace strata3_format

/*
 * Turns messages into little-endian bytes and back, whatever the host's own byte order. Received
 * bytes enter through FrameDecoder::Feed and leave Next as whole frames; ParseRequest then takes a
 * request's payload apart with a Reader, in the order the fields were written. A length prefix is
 * checked against a limit and against the bytes left before it is used. Failures are return
 * values, and an output may be partly filled by then.
 */
#include "standin/quarry_client/wire.h"

namespace quarry_wire {
namespace {

// Indexed by the Op value, so the order must follow the enum. An operation added there without a
// name here leaves a null pointer in the last slot, which OpFromName would compare as a string.
const char* const kNames[kOpCount] = {"",       "hello", "open",    "close",       "pread",  "pwrite", "sync",
                                      "size",   "lock",  "punch",   "rollback",    "stat",   "list",   "delete",
                                      "rename", "space", "opbegin", "opsucceeded", "sysinfo"};

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

const char* OpName(uint8_t op) { return op > 0 && op < kOpCount ? kNames[op] : "?"; }

uint8_t OpFromName(std::string_view name) {
  for (uint8_t op = 1; op < kOpCount; ++op)
    if (name == kNames[op]) return op;
  return 0;
}

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = kMagic & 0xFF;
  out[1] = kMagic >> 8;
  out[2] = kVersion;
  out[3] = h.op;
  Put32(out + 4, h.id);
  // A negative status travels as its two's complement: -2 becomes FE FF FF FF, and DecodeHeader
  // casts it back.
  Put32(out + 8, static_cast<uint32_t>(h.status));
  Put32(out + 12, h.length);
}

bool DecodeHeader(const uint8_t in[kHeaderSize], Header& h) {
  if ((in[0] | in[1] << 8) != kMagic || in[2] != kVersion) return false;
  if (in[3] == 0 || in[3] >= kOpCount) return false;
  h.op = in[3];
  h.id = Get32(in + 4);
  h.status = static_cast<int32_t>(Get32(in + 8));
  h.length = Get32(in + 12);
  // The fields are already in h when the length is refused, so h counts only after true.
  return h.length <= kMaxPayload;
}

void FrameDecoder::Feed(const void* data, size_t size) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20)) {
    // Moving the unread tail costs time, so it waits until more than 1 MiB has been consumed
    // instead of happening after each small frame.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(static_cast<const char*>(data), size);
}

// One Feed may bring several frames, so call this until it gives 0. A malformed header leaves pos_
// where it is, and later calls give -1 again.
int FrameDecoder::Next(Frame& out) {
  if (buf_.size() - pos_ < kHeaderSize) return 0;
  Header h;
  if (!DecodeHeader(reinterpret_cast<const uint8_t*>(buf_.data() + pos_), h)) return -1;
  // With 20 bytes buffered and a length of 10, 4 < 10 gives 0; nothing is consumed, and the header
  // is decoded again next time.
  if (buf_.size() - pos_ - kHeaderSize < h.length) return 0;
  out.header = h;
  out.payload.assign(buf_, pos_ + kHeaderSize, h.length);
  pos_ += kHeaderSize + h.length;
  return 1;
}

Writer& Writer::U8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}
Writer& Writer::U32(uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  out_.append(reinterpret_cast<char*>(b), 4);
  return *this;
}
Writer& Writer::U64(uint64_t v) {
  // Low half first keeps all eight bytes little-endian; Reader::U64 relies on the same order.
  U32(static_cast<uint32_t>(v));
  return U32(static_cast<uint32_t>(v >> 32));
}
Writer& Writer::Bytes(std::string_view v) {
  U32(static_cast<uint32_t>(v.size()));
  out_.append(v);
  return *this;
}

bool Reader::U8(uint8_t& v) {
  if (in_.size() - pos_ < 1) return false;
  v = static_cast<uint8_t>(in_[pos_++]);
  return true;
}
bool Reader::U32(uint32_t& v) {
  if (in_.size() - pos_ < 4) return false;
  v = Get32(reinterpret_cast<const uint8_t*>(in_.data() + pos_));
  pos_ += 4;
  return true;
}
bool Reader::U64(uint64_t& v) {
  uint32_t lo, hi;
  if (!U32(lo) || !U32(hi)) return false;
  v = uint64_t(hi) << 32 | lo;
  return true;
}
bool Reader::Bytes(std::string& v, uint32_t max) {
  uint32_t n;
  // A failed read does not rewind: a length of 5 with 3 bytes left returns false with v untouched
  // but the four length bytes consumed.
  if (!U32(n) || n > max || in_.size() - pos_ < n) return false;
  v.assign(in_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool Reader::View(std::string_view& v, uint32_t max) {
  uint32_t n;
  if (!U32(n) || n > max || in_.size() - pos_ < n) return false;
  v = in_.substr(pos_, n);
  pos_ += n;
  return true;
}

void PutAttr(Writer& w, const Attr& a) { w.U8(a.kind).U8(a.flags).U64(a.mtime_ns).U64(a.size).U64(a.size_on_disk); }
bool GetAttr(Reader& r, Attr& a) {
  return r.U8(a.kind) && r.U8(a.flags) && r.U64(a.mtime_ns) && r.U64(a.size) && r.U64(a.size_on_disk);
}

bool ParseRequest(uint8_t op, std::string_view payload, Request& q) {
  Reader r(payload);
  // Clears what an earlier request left in q, even when parsing then fails.
  q = Request{};
  q.op = op;
  bool ok = false;
  switch (op) {
    case kHello: {
      uint32_t a, b, c;
      // The three numbers are read only to step over them. The limit and the size test together
      // demand exactly 16 bytes.
      ok = r.Bytes(q.text, kMaxName) && r.U32(a) && r.U32(b) && r.U32(c) && r.View(q.data, 16) && q.data.size() == 16;
      break;
    }
    case kOpen:
      ok = r.Bytes(q.text, kMaxPath) && r.U32(q.number);
      break;
    case kClose:
    case kSync:
    case kSize:
    case kRollback:
      ok = r.U64(q.handle);
      break;
    case kPread:
      ok = r.U64(q.handle) && r.U64(q.offset) && r.U32(q.number) && q.number <= kMaxData;
      break;
    case kPwrite:
      ok = r.U64(q.handle) && r.U64(q.offset) && r.U64(q.generation) && r.View(q.data, kMaxData);
      break;
    case kLock:
      ok = r.U64(q.handle) && r.U32(q.number) && q.number <= 2;
      break;
    case kPunch: {
      ok = r.U64(q.handle) && r.U32(q.number) && q.number <= kMaxHoles;
      // A count over the limit has already cleared ok, so the loop does not run and holes stays
      // empty.
      for (uint32_t i = 0; ok && i < q.number; ++i) {
        uint64_t off, len;
        ok = r.U64(off) && r.U64(len);
        if (ok) q.holes.emplace_back(off, len);
      }
      break;
    }
    case kStat:
    case kDelete:
      ok = r.Bytes(q.text, kMaxPath);
      break;
    case kList:
      ok = r.Bytes(q.text, kMaxPath) && r.Bytes(q.text2, kMaxName) && r.U32(q.number);
      break;
    case kRename:
      ok = r.Bytes(q.text, kMaxPath) && r.Bytes(q.text2, kMaxPath);
      break;
    case kSpace:
    case kOpSucceeded:
      // No fields, so the AtEnd test below accepts only an empty payload.
      ok = true;
      break;
    case kOpBegin:
      ok = r.U32(q.number);
      break;
    case kSysInfo:
      ok = r.Bytes(q.text, 64 * 1024);
      break;
    default:
      return false;
  }
  return ok && r.AtEnd();
}

bool SplitPath(std::string_view path, std::vector<std::string>& parts) {
  parts.clear();
  if (path.empty() || path[0] != '/' || path.size() > kMaxPath) return false;
  size_t i = 1;
  while (i < path.size()) {
    // "/a/b" gives "a" from i = 1, j = 2, then "b" from i = 3, j = 4. "/" never enters the loop
    // and yields no parts.
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty()) {
      // Only a trailing slash may leave a part empty ("/a/" names "/a").
      if (j != path.size() - 1 && j != path.size()) return false;
    } else {
      if (part.size() > kMaxName || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
        return false;
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return true;
}

}  // namespace quarry_wire

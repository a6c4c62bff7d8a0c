// The framed protocol between the storage client and the storage server. A frame is a 16-byte
// header (magic, version, operation, request id, status, payload length; little-endian) and a
// payload of at most kMaxPayload bytes, so that one frame never makes either side hold more
// than one read or write of the largest size plus its fields. Requests and replies carry the
// same operation and id; a reply's status is 0 or a negative pylon code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quarry_wire {

constexpr uint16_t kMagic = 0x5951;  // "QY"
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMaxData = 4u << 20;                 // one read or write
constexpr uint32_t kMaxPayload = kMaxData + 64 * 1024;  // plus its fields
constexpr uint32_t kMaxPath = 4096;
constexpr uint32_t kMaxName = 255;
constexpr uint32_t kMaxHoles = 1024;
constexpr uint32_t kMaxListEntries = 1000;

enum Op : uint8_t {
  kHello = 1,
  kOpen,
  kClose,
  kPread,
  kPwrite,
  kSync,
  kSize,
  kLock,
  kPunch,
  kRollback,
  kStat,
  kList,
  kDelete,
  kRename,
  kSpace,
  kOpBegin,
  kOpSucceeded,
  kSysInfo,
  kOpCount  // one past the last
};

const char* OpName(uint8_t op);
// The operation of a name as OpName gives it; 0 when none.
uint8_t OpFromName(std::string_view name);

struct Header {
  uint8_t op = 0;
  uint32_t id = 0;
  int32_t status = 0;
  uint32_t length = 0;
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
// False for a wrong magic or version, an unknown operation or a payload over the limit.
[[nodiscard]] bool DecodeHeader(const uint8_t in[kHeaderSize], Header& h);

struct Frame {
  Header header;
  std::string payload;
};

// Splits a byte stream into frames. Feed what arrived; Next gives 1 with a frame, 0 when more
// bytes are needed, -1 when the stream is malformed (the connection must then be closed).
class FrameDecoder {
 public:
  void Feed(const void* data, size_t size);
  [[nodiscard]] int Next(Frame& out);
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Payload fields.
class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Bytes(std::string_view v);  // u32 length, then the bytes
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  [[nodiscard]] bool U8(uint8_t& v);
  [[nodiscard]] bool U32(uint32_t& v);
  [[nodiscard]] bool U64(uint64_t& v);
  [[nodiscard]] bool Bytes(std::string& v, uint32_t max);
  // A view into the input, valid while the input is.
  [[nodiscard]] bool View(std::string_view& v, uint32_t max);
  std::string_view Rest() const { return in_.substr(pos_); }
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Entry attributes as the listing and the stat reply carry them.
struct Attr {
  uint8_t kind = 0;  // 1 directory, 0 file
  uint8_t flags = 0;
  uint64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t size_on_disk = 0;
};
void PutAttr(Writer& w, const Attr& a);
[[nodiscard]] bool GetAttr(Reader& r, Attr& a);

// A request's fields, read from its payload by the server.
struct Request {
  uint8_t op = 0;
  std::string text;       // path, product name, sysinfo document
  std::string text2;      // rename target, listing start-after name
  std::string_view data;  // pwrite bytes, hello session id: a view into the parsed payload
  uint64_t handle = 0;
  uint64_t offset = 0;
  uint64_t generation = 0;
  uint32_t number = 0;  // mode, length, level, count, operation code, listing limit
  std::vector<std::pair<uint64_t, uint64_t>> holes;
};
// False when the payload does not hold exactly the fields of its operation within the limits.
[[nodiscard]] bool ParseRequest(uint8_t op, std::string_view payload, Request& out);

// A storage path as both sides accept it: absolute, components of 1 to kMaxName bytes without
// NUL, none of them "." or "..", at most kMaxPath bytes. "/" names the account's top folder.
// Splits it into its components.
[[nodiscard]] bool SplitPath(std::string_view path, std::vector<std::string>& parts);

}  // namespace quarry_wire

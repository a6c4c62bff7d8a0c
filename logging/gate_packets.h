#pragma once

// The gate's UDP datagrams: "NpSg" event packets, the "GpSg" channel-list request and the
// "CpSg"/"LpSg" channel-list answers. Every multi-byte field is little-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/channel_config.h"

namespace Logging {

inline constexpr std::size_t kNetPacketHead = 68;
inline constexpr std::size_t kMaxNetPacket = 16384;
inline constexpr std::size_t kChannelListClose = 15359;

// A view on received bytes that may hold an event packet.
class NetPacket {
 public:
  NetPacket(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The head, the message end and the channel name all lie inside the packet.
  bool Verify(std::size_t size) const;
  std::uint32_t TotalLength() const { return Read32(4); }
  std::uint32_t Serial() const { return Read32(8); }
  int Level() const { return static_cast<int>(Read32(12)); }
  std::uint16_t Module() const { return static_cast<std::uint16_t>(Read32(16)); }
  std::uint16_t Code() const { return static_cast<std::uint16_t>(Read32(20)); }
  std::uint64_t ThreadId() const;
  // The 28-byte timestamp field, at most 27 characters, always terminated in out.
  void CopyTimestamp(char* out, std::size_t size) const;
  const char* GetSourceChannel() const { return reinterpret_cast<const char*>(data_ + Read32(36)); }
  const char* GetMsgBuffer(std::size_t& size) const {
    size = Read32(32) - kNetPacketHead;
    return reinterpret_cast<const char*>(data_ + kNetPacketHead);
  }

 private:
  std::uint32_t Read32(std::size_t at) const;
  const std::uint8_t* data_;
  std::size_t size_;
};

struct NetPacketFields {
  std::uint32_t serial;
  int level;
  std::uint16_t module;
  std::uint16_t code;
  std::uint64_t threadId;
  const char* timestamp;  // up to 27 characters are carried
  const char* message;
  std::size_t messageLength;
  const char* channel;
};

// Builds an event packet into out (kMaxNetPacket bytes); the message is cut to fit. 0 when the
// channel name alone does not fit.
std::size_t BuildNetPacket(const NetPacketFields& fields, std::uint8_t* out);

// The 8-byte channel-list request.
void BuildGetChannelsPacket(std::uint8_t out[8]);

struct ChannelListEntry {
  std::string name;
  std::uint32_t word;  // bit 0: the receiver's default channel
  const ChannelConfig* config;
};
// The answer datagrams, in order: "CpSg" for all but the last, "LpSg" for the last.
std::vector<std::vector<std::uint8_t>> BuildChannelList(const std::vector<ChannelListEntry>& entries);
// Appends the entries of one answer datagram; true when more datagrams follow ("CpSg").
bool ProcessConfigPacket(const std::uint8_t* data, std::size_t size, std::vector<OwnerChannel>& out);

// A channel name safe to deliver: not empty beyond the default, printable, and a subchannel part
// (after '#') that names nothing outside its folder.
bool ValidReceivedChannelName(const char* name, std::size_t length);

}  // namespace Logging

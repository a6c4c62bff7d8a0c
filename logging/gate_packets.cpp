/*
 * Packs log events and channel configurations into UDP datagrams and unpacks them on arrival.
 * BuildNetPacket writes a head, the message, a NUL, the channel name and a NUL; the receiver puts
 * a NetPacket view on those bytes and builds a LogEvent from it. Verify has to succeed before
 * that, because the accessors follow offsets in the packet without checking them. Channel lists
 * take the other pair: BuildChannelList splits the entries over datagrams, and ProcessConfigPacket
 * appends them to one vector for as long as it returns true.
 */
#include "logging/gate_packets.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/common/byte_order.h"
#include "logging/log_event.h"
#include "logging/subchannel_name.h"

namespace Logging {

namespace {

void Write32(std::uint8_t* at, std::uint32_t value) { Common::EncodeFixed32(at, value); }

std::uint32_t Load32(const std::uint8_t* at) { return Common::DecodeFixed32(at); }

}  // namespace

std::uint32_t NetPacket::Read32(std::size_t at) const { return Load32(data_ + at); }

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t NetPacket::ThreadId() const {
  return static_cast<std::uint64_t>(Read32(24)) | static_cast<std::uint64_t>(Read32(28)) << 32;
}

bool NetPacket::Verify(std::size_t size) const {
  if (size < kNetPacketHead || size > size_ || std::memcmp(data_, "NpSg", 4) != 0) return false;
  const std::uint32_t total = Read32(4);
  const std::uint32_t messageEnd = Read32(32);
  const std::uint32_t channel = Read32(36);
  // With message "hello" and channel "net", total is 78, messageEnd 73 and channel 74. A
  // messageEnd below the head would make the subtraction in GetMsgBuffer wrap; one below total
  // leaves room for the NUL. Bytes after total are tolerated.
  if (total > size || messageEnd < kNetPacketHead || messageEnd >= total || channel >= total) return false;
  return std::memchr(data_ + channel, 0, total - channel) != nullptr;
}

void NetPacket::CopyTimestamp(char* out, std::size_t size) const {
  std::size_t length = 0;
  // size must be at least 1, or size - 1 wraps.
  const std::size_t limit = std::min<std::size_t>(27, size - 1);
  while (length < limit && data_[40 + length] != 0) ++length;
  std::memcpy(out, data_ + 40, length);
  out[length] = '\0';
}

std::size_t BuildNetPacket(const NetPacketFields& fields, std::uint8_t* out) {
  const std::size_t channelLength = std::strlen(fields.channel);
  // The head, two NULs and the name must fit: a longer name is refused, never wrapped.
  if (channelLength > kMaxNetPacket - kNetPacketHead - 2) return 0;
  std::size_t message = fields.messageLength;
  // A three-letter channel leaves 16384 - 68 - 2 - 3 = 16311 bytes for the message. The check
  // above keeps this from going below zero.
  const std::size_t room = kMaxNetPacket - kNetPacketHead - 2 - channelLength;
  if (message > room) message = room;
  // Zeroing the head also terminates the timestamp, of which at most 27 of 28 bytes are filled.
  std::memset(out, 0, kNetPacketHead);
  std::memcpy(out, "NpSg", 4);
  const std::size_t total = kNetPacketHead + 2 + message + channelLength;
  Write32(out + 4, static_cast<std::uint32_t>(total));
  Write32(out + 8, fields.serial);
  Write32(out + 12, static_cast<std::uint32_t>(fields.level));
  Write32(out + 16, fields.module);
  Write32(out + 20, fields.code);
  Write32(out + 24, static_cast<std::uint32_t>(fields.threadId));
  Write32(out + 28, static_cast<std::uint32_t>(fields.threadId >> 32));
  Write32(out + 32, static_cast<std::uint32_t>(kNetPacketHead + message));
  Write32(out + 36, static_cast<std::uint32_t>(kNetPacketHead + message + 1));
  if (fields.timestamp != nullptr) {
    std::size_t stamp = 0;
    while (stamp < 27 && fields.timestamp[stamp] != 0) ++stamp;
    std::memcpy(out + 40, fields.timestamp, stamp);
  }
  std::memcpy(out + kNetPacketHead, fields.message, message);
  out[kNetPacketHead + message] = 0;
  std::memcpy(out + kNetPacketHead + message + 1, fields.channel, channelLength + 1);
  return total;
}

void BuildGetChannelsPacket(std::uint8_t out[8]) {
  std::memcpy(out, "GpSg", 4);
  Write32(out + 4, 8);
}

// An empty list still yields one "LpSg" datagram with a count of zero, so the receiver gets an end
// mark.
std::vector<std::vector<std::uint8_t>> BuildChannelList(const std::vector<ChannelListEntry>& entries) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::uint8_t> current;
  std::uint32_t count = 0;
  auto close = [&](const char* magic) {
    std::vector<std::uint8_t> datagram(12);
    datagram.reserve(12 + current.size());
    std::memcpy(datagram.data(), magic, 4);
    Write32(datagram.data() + 4, static_cast<std::uint32_t>(12 + current.size()));
    Write32(datagram.data() + 8, count);
    datagram.insert(datagram.end(), current.begin(), current.end());
    datagrams.push_back(std::move(datagram));
    current.clear();
    count = 0;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Serializer entry;
    entry.PutString(entries[i].name);
    entry.PutDword(entries[i].word);
    StoreToStream(entry, *entries[i].config);
    current.insert(current.end(), entry.Data().begin(), entry.Data().end());
    ++count;
    // Size is tested after a whole entry is added, so entries are never split and a datagram can
    // pass the threshold by part of one. The last entry never closes here; it is left for "LpSg".
    if (12 + current.size() > kChannelListClose && i + 1 < entries.size()) close("CpSg");
  }
  close("LpSg");
  return datagrams;
}

bool ProcessConfigPacket(const std::uint8_t* data, std::size_t size, std::vector<OwnerChannel>& out) {
  if (size <= 11) return false;
  const bool more = std::memcmp(data, "CpSg", 4) == 0;
  if (!more && std::memcmp(data, "LpSg", 4) != 0) return false;
  const std::uint32_t count = Load32(data + 8);
  Deserializer in(data + 12, size - 12);
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name = in.GetString();
      const std::uint32_t word = in.GetDword();
      std::unique_ptr<ChannelConfig> config(RestoreFromStream(in));
      if (!config) break;
      // The entry is added before the pointer is released, so the unique_ptr still frees the
      // configuration if emplace_back throws.
      out.emplace_back(std::move(name), word, nullptr);
      out.back().Attach(config.release());
    }
  } catch (std::uint64_t) {
    // A short or mistagged entry ends the datagram; what was read stays.
  }
  return more;
}

bool ValidReceivedChannelName(const char* name, std::size_t length) {
  const std::string_view text(name, length);
  const std::size_t hash = text.find('#');
  for (const char c : text.substr(0, hash)) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return hash == std::string_view::npos || SafeSubchannelName(text.substr(hash + 1));
}

// Defined here so that the event class needs nothing of the packet layout.
LogEvent::LogEvent(const NetPacket& packet) {
  common_.channel = packet.GetSourceChannel();
  common_.level = packet.Level();
  common_.module = packet.Module();
  common_.code = packet.Code();
  packet.CopyTimestamp(plainStamp_, sizeof(plainStamp_));
  plainLength_ = static_cast<std::uint8_t>(std::strlen(plainStamp_));
  plainSet_ = true;
  // The trailing blank counts in tidLength_: thread 1234 gives "1234 " and 5.
  std::snprintf(tidText_, sizeof(tidText_), "%llu ", static_cast<unsigned long long>(packet.ThreadId()));
  tidLength_ = static_cast<std::uint8_t>(std::strlen(tidText_));
  tidSet_ = true;
  std::size_t length = 0;
  source_.packetText = packet.GetMsgBuffer(length);
  source_.packetLength = length;
}

}  // namespace Logging

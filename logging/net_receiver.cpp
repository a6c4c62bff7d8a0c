/*
 * Turns gate datagrams into local log events and channel-list replies. InitReceiver binds a port,
 * starts the first read and gives the port to the trace redirector, which StopReceiver releases.
 * In between, each ConsumeInput takes one read, has PacketReceived walk it and starts the next
 * read.
 */
#include "logging/net_receiver.h"

#include <cstring>
#include <memory>
#include <string>

#include "logging/assert.h"
#include "logging/gate_packets.h"
#include "logging/manager.h"
#include "logging/sockets.h"
#include "logging/trace_redirector.h"

namespace Logging {

bool InitReceiver(LoggingManager& manager, UDPSocket& socket) {
  const std::uint32_t port = socket.Bind(manager.LowestPort(), manager.HighestPort());
  if (port == 0) {
    manager.LogTrace(2, "Unable to bind to a port in range %i-%i", static_cast<int>(manager.LowestPort()),
                     static_cast<int>(manager.HighestPort()));
    return false;
  }
  if (!socket.StartIo()) AssertionFailed("started", "logging/static/net_receiver", __LINE__);
  GetTraceRedirector().Create(manager.LowestPort(), manager.HighestPort(), port);
  return true;
}

void StopReceiver(LoggingManager&, UDPSocket&) { GetTraceRedirector().ReleaseRedirector(); }

void ConsumeInput(LoggingManager& manager, UDPSocket& socket) {
  const std::uint8_t* data = nullptr;
  sockaddr_in from{};
  const std::size_t size = socket.GetData(&data, &from);
  if (size != 0) PacketReceived(manager, &socket, from, data, size);
  // Reached for a size of 0 too, so an empty read doesn't end the receiving.
  if (!socket.StartIo()) AssertionFailed("started", "logging/static/net_receiver", __LINE__);
}

void PacketReceived(LoggingManager& manager, UDPSocket* socket, const sockaddr_in& from, const std::uint8_t* data,
                    std::size_t size) {
  std::size_t at = 0;
  // Both tags are 4 bytes, so a tail of up to 3 bytes is dropped. The subtraction is unsigned: at
  // must never pass size, or the loop would read beyond the datagram.
  while (size - at > 3) {
    const std::uint8_t* here = data + at;
    const std::size_t remaining = size - at;
    if (std::memcmp(here, "GpSg", 4) == 0) {
      // A request takes 8 bytes. With 4 to 7 left it goes unanswered and only its tag is stepped
      // over.
      if (remaining >= 8) {
        if (socket != nullptr) SendChannelList(manager, *socket, from);
        at += 8;
      } else {
        at += 4;
      }
      continue;
    }
    if (std::memcmp(here, "NpSg", 4) == 0) {
      const NetPacket packet(here, remaining);
      if (!packet.Verify(remaining)) {
        // Only the tag is skipped, since the length of a refused packet can't be relied on; the
        // search resumes in the bytes after it.
        at += 4;
        continue;
      }
      // Advanced before the checks below, so that each continue lands behind this packet instead
      // of reading it again.
      at += packet.TotalLength();
      const char* channel = packet.GetSourceChannel();
      const std::size_t length = std::strlen(channel);
      const bool trace = std::strcmp(channel, LoggingTrace) == 0;
      // With Listener at 0, packets for the trace channel still pass.
      if (!trace && manager.InitRecord().Listener == 0) continue;
      if (!ValidReceivedChannelName(channel, length)) {
        manager.LogTrace(2, "Receiver: refused channel name %.64s", channel);
        continue;
      }
      // Delivered to the channel before the '#'; the event keeps the whole text, so that a
      // folder channel writes the subchannel's file.
      const std::string id(channel, std::strcspn(channel, "#"));
      LogEvent event(packet);
      manager.SendEvent(id.c_str(), event);
      continue;
    }
    ++at;
  }
}

void SendChannelList(LoggingManager& manager, UDPSocket& socket, const sockaddr_in& to) {
  // Read under the read lock alone: the requester may be this process, holding it meanwhile.
  const std::vector<OwnerChannel> channels = manager.SnapshotChannels();
  std::vector<ChannelListEntry> entries;
  entries.reserve(channels.size());
  for (const auto& channel : channels) {
    // Channels without a Config are left out of the answer.
    if (channel.Config != nullptr) entries.push_back({channel.Name, channel.Word, channel.Config});
  }
  for (const auto& datagram : BuildChannelList(entries)) socket.SendTo(to, datagram.data(), datagram.size());
}

}  // namespace Logging

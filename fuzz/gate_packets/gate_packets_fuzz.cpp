// Datagrams as the receiver and a filtering gate get them: event packets and channel lists.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "logging/gate_packets.h"
#include "logging/log_event.h"
#include "logging/manager.h"
#include "logging/net_receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Logging::OwnerChannel> channels;
  // The same bytes are read as a channel list and as an event packet; neither outcome skips the
  // other.
  Logging::ProcessConfigPacket(data, size, channels);
  const Logging::NetPacket packet(data, size);
  // An event is built and formatted only once the packet passes this check against the received
  // size.
  if (packet.Verify(size)) {
    Logging::LogEvent event(packet);
    std::size_t length = 0;
    event.GetOutputBuffer(Logging::OF_TIMESTAMP | Logging::OF_TID | Logging::OF_SIGNATURE, {nullptr, true}, length);
    (void)event.GetTimestamp(0);
  }
  const sockaddr_in from{};
  // Runs even when Verify failed above, so the receiver also meets malformed datagrams.
  Logging::PacketReceived(Logging::GetLogger(), nullptr, from, data, size);
  return 0;
}

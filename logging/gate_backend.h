#pragma once

// A channel that forwards each event as one UDP datagram to another process's receiver; with
// the filter on, only events that the matching remote channel would take.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "logging/backend.h"
#include "logging/gate_packets.h"

namespace Logging {

class GateBackend : public BaseBackend<GateConfig, 0> {
 public:
  GateBackend(std::uint32_t lowestPort, std::uint32_t highestPort);
  ~GateBackend() override;

  int ApplyConfig(const char* channel) override;
  void HandleEvent(LogEvent& event) override;
  void BuildPropertyArray() override;
  bool SkipEvent(const LogEvent& event) const override;
  int MinimumLevel() const override;

  // The remote channel's configuration, owned by the gate, or null.
  const ChannelConfig* FindConfig(const char* name);
  std::uint32_t BoundPort() const { return boundPort_; }

 private:
  bool ApplyFilter(LogEvent& event);
  void ReceiveChannels();
  long ReceiveConfigPacket(std::uint8_t* buffer, std::size_t size);

  std::atomic<std::uint32_t> serial_{0};
  std::uint32_t lowestPort_;
  std::uint32_t highestPort_;
  int socket_ = -1;
  std::uint32_t boundPort_ = 0;
  bool listPending_ = false;
  sockaddr_in server_{};
  std::vector<OwnerChannel> remoteChannels_;
};

}  // namespace Logging

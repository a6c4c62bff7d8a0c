/*
 * Sends log events as UDP datagrams to a configured receiver and can let that receiver decide
 * which ones are wanted. ApplyConfig creates the socket, binds it to a local port and, with Filter
 * set, asks for the receiver's channel list. The answer is not awaited there: the next ApplyFilter
 * or FindConfig collects it through ReceiveChannels, which can hold up its caller for seconds.
 * HandleEvent filters, formats, numbers and sends. The flag listPending_ links the two halves by
 * saying that an answer is still due.
 */
#include "logging/gate_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "logging/manager.h"
#include "logging/platform.h"

namespace Logging {

GateBackend::GateBackend(std::uint32_t lowestPort, std::uint32_t highestPort)
    : lowestPort_(lowestPort), highestPort_(highestPort) {
  flags_ = BF_SERIALIZE;
}

GateBackend::~GateBackend() {
  if (socket_ >= 0) ::close(socket_);
}

void GateBackend::BuildPropertyArray() {
  properties_.clear();
  properties_.push_back({"server", true, PropertyDesc::STRING, &Config_.Server, nullptr, 0});
  properties_.push_back({"port", true, PropertyDesc::DWORD, &Config_.Port, nullptr, 0});
  properties_.push_back({"serial", true, PropertyDesc::DWORD, &serial_, nullptr, 0});
  properties_.push_back({"minPort", true, PropertyDesc::DWORD, &lowestPort_, nullptr, 0});
  properties_.push_back({"maxPort", true, PropertyDesc::DWORD, &highestPort_, nullptr, 0});
  properties_.push_back({"filter", true, PropertyDesc::BOOL, &Config_.Filter, nullptr, 0});
}

int GateBackend::ApplyConfig(const char*) {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  boundPort_ = 0;
  if (Config_.Server.empty() || Config_.Port == 0) return LOGGING_RC_INVALID_PARAM;
  // Of the configured flags only OF_DUMPERROR survives, and OF_NOLF is always added.
  Config_.Flags = (Config_.Flags & OF_DUMPERROR) | OF_NOLF;
  if (!Config_.Enabled) return 0;
  server_ = {};
  server_.sin_family = AF_INET;
  server_.sin_port = htons(static_cast<std::uint16_t>(Config_.Port));
  if (inet_pton(AF_INET, Config_.Server.c_str(), &server_.sin_addr) != 1) server_.sin_addr.s_addr = 0;
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (socket_ < 0) return LOGGING_RC_INTERNAL;
  // The upper bound is exclusive: 5000 and 5003 try 5000, 5001 and 5002. The 0xFFFF test keeps the
  // 16-bit cast from wrapping to a low port.
  for (std::uint32_t port = lowestPort_; port < highestPort_ && port <= 0xFFFF; ++port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0) {
      boundPort_ = port;
      break;
    }
  }
  if (boundPort_ == 0) return LOGGING_RC_INTERNAL;
  if (!Config_.Filter) return 0;
  // Set before the request goes out and left set even if sending fails; the first reader then
  // waits in vain, finds an empty list, and ApplyFilter lets events through.
  listPending_ = true;
  std::uint8_t request[8];
  BuildGetChannelsPacket(request);
  ::sendto(socket_, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof(server_));
  return 0;
}

// With Filter on, the receiver's levels decide in ApplyFilter, so no event may be dropped earlier
// by the local ones. MinimumLevel answers INT_MIN for the same reason.
bool GateBackend::SkipEvent(const LogEvent& event) const {
  if (Config_.Filter) return false;
  return Backend::SkipEvent(event);
}

int GateBackend::MinimumLevel() const { return Config_.Filter ? INT_MIN : Backend::MinimumLevel(); }

void GateBackend::HandleEvent(LogEvent& event) {
  if (!event.IsAsync() && Config_.Filter && !ApplyFilter(event)) return;
  std::uint8_t packet[kMaxNetPacket];
  const std::uint32_t flags = GetFlags();
  std::size_t length = 0;
  const char* body = event.GetOutputBuffer(flags, Prefix(), length);
  const CommonData& common = event.GetCommonData();
  // An event for this process's default channel goes to the receiver's default channel.
  std::string channel = event.GetChannelID();
  if (!event.IsAsync() && (common.channel == nullptr || channel == GetLogger().GetDefaultChannelName()))
    channel.clear();
  // The serial number is used up before the packet is built, so an event whose packet cannot be
  // built or sent leaves a gap in the sequence.
  const NetPacketFields fields{serial_.fetch_add(1, std::memory_order_relaxed) + 1,
                               common.level,
                               common.module,
                               common.code,
                               GetCurrentThreadId(),
                               event.GetTimestamp(flags),
                               body,
                               length,
                               channel.c_str()};
  const std::size_t size = BuildNetPacket(fields, packet);
  if (size == 0) {
    GetLogger().LogTrace(1, "GateBackend: channel name too long for a packet: %.64s", channel.c_str());
    return;
  }
  if (socket_ < 0 ||
      ::sendto(socket_, packet, size, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof(server_)) < 0) {
    GetLogger().LogTrace(1, "GateBackend: unable to send packet to %s:%i error\n", Config_.Server.c_str(),
                         static_cast<int>(Config_.Port));
  }
}

bool GateBackend::ApplyFilter(LogEvent& event) {
  ReceiveChannels();
  // An empty list means that nothing was learned from the receiver and everything passes. Once
  // there are entries, an event whose channel is not among them is dropped.
  if (remoteChannels_.empty()) return true;
  const std::string& channel = event.GetChannelID();
  const bool forDefault = event.GetCommonData().channel == nullptr || channel == GetLogger().GetDefaultChannelName();
  const OwnerChannel* chosen = nullptr;
  for (const auto& remote : remoteChannels_) {
    if (forDefault ? (remote.Word & 1) != 0 : remote.Name == channel) {
      chosen = &remote;
      break;
    }
  }
  if (chosen == nullptr || chosen->Config == nullptr || !chosen->Config->Enabled) return false;
  // The comparison is unsigned: with Level 20000, an event of 10000 is dropped and one of 20000
  // passes, and a negative event level turns into a very large number and passes.
  return static_cast<std::uint32_t>(event.GetLevel()) >= chosen->Config->Level;
}

// Compares names exactly and, unlike ApplyFilter, gives the default channel no special treatment.
// Null means either no such entry or an entry without a configuration.
const ChannelConfig* GateBackend::FindConfig(const char* name) {
  ReceiveChannels();
  for (const auto& remote : remoteChannels_) {
    if (remote.Name == name) return remote.Config;
  }
  return nullptr;
}

void GateBackend::ReceiveChannels() {
  if (!listPending_) return;
  remoteChannels_.clear();
  std::vector<std::uint8_t> buffer(kMaxNetPacket);
  for (;;) {
    const long got = ReceiveConfigPacket(buffer.data(), buffer.size());
    if (got < 0) return;
    if (ProcessConfigPacket(buffer.data(), static_cast<std::size_t>(got), remoteChannels_)) {
      // A true answer from ProcessConfigPacket keeps the loop going, and the flag gives the next
      // packet its own wait of up to 5 seconds. If that packet fails to come, the entries gathered
      // so far stay in use.
      listPending_ = true;
    } else {
      return;
    }
  }
}

long GateBackend::ReceiveConfigPacket(std::uint8_t* buffer, std::size_t size) {
  const bool pending = listPending_;
  // Cleared before the wait, so a receiver that does not answer costs one delay and not one for
  // each event.
  listPending_ = false;
  if (socket_ < 0) return -1;
  const std::uint32_t start = GetTimeInMillisec();
  for (;;) {
    sockaddr_in from{};
    socklen_t fromSize = sizeof(from);
    const ssize_t got = ::recvfrom(socket_, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // Only the configured receiver may tell this gate what to filter.
    if (got >= 1 && from.sin_addr.s_addr == server_.sin_addr.s_addr && from.sin_port == server_.sin_port) {
      return static_cast<long>(got);
    }
    if (got >= 1) continue;
    if (!pending) return -1;
    const std::uint32_t now = GetTimeInMillisec();
    if (now < start || now - start >= 5000) return -1;
    Sleep(1);
  }
}

}  // namespace Logging

namespace Logging {

// The port range is read from the manager once, at creation; ApplyConfig uses these stored values
// at each call.
Backend* CreateGateBackend() { return new GateBackend(GetLogger().LowestPort(), GetLogger().HighestPort()); }

}  // namespace Logging

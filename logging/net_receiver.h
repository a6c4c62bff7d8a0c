#pragma once

// The receiving side of the gate, served on the worker thread: events from other processes'
// gates, and answers to their channel-list requests.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace Logging {

class LoggingManager;
class UDPSocket;

bool InitReceiver(LoggingManager& manager, UDPSocket& socket);
void StopReceiver(LoggingManager& manager, UDPSocket& socket);
void ConsumeInput(LoggingManager& manager, UDPSocket& socket);
// Walks one datagram: packets may share it, garbage between them is stepped over.
void PacketReceived(LoggingManager& manager, UDPSocket* socket, const sockaddr_in& from, const std::uint8_t* data,
                    std::size_t size);
void SendChannelList(LoggingManager& manager, UDPSocket& socket, const sockaddr_in& to);

}  // namespace Logging

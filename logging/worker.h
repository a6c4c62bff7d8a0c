#pragma once

// The control worker thread: serves the control socket, the system-control datagram socket and
// the network receiver, when the init record asks for the control socket or the listener.

#include <cstdint>

namespace Logging {

class LoggingManager;

// Starts the worker when wanted and waits until it has opened its sources.
void StartWorker(LoggingManager& manager);
// Ends the worker and waits for it; the system-control socket closes too.
void StopWorker(LoggingManager& manager);

// Ports of the running worker's sockets (0 when none), for peers and tests.
std::uint32_t SystemControlPort();
std::uint32_t ReceiverPort();
bool WorkerRunning();

}  // namespace Logging

#include "logging/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "logging/control_socket.h"
#include "logging/manager.h"
#include "logging/net_receiver.h"
#include "logging/platform.h"
#include "logging/sockets.h"
#include "logging/thread.h"
#include "logging/wait_set.h"

namespace Logging {

namespace {

struct WorkerState {
  std::mutex mutex;
  std::condition_variable startedSignal;
  bool started = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  ThreadHandle* thread = nullptr;
  SimplePipe wake;
  std::shared_ptr<UDPSocket> sysControl;
  std::atomic<std::uint32_t> sysPort{0};
  std::atomic<std::uint32_t> receiverPort{0};
  LoggingManager* manager = nullptr;
};

// Never destroyed, because the manager may stop the worker from its own static destructor,
// after function-local statics of this file are gone. It lives in static storage rather than
// on the heap so that unloading the library leaves nothing behind.
WorkerState& State() {
  alignas(WorkerState) static unsigned char storage[sizeof(WorkerState)];
  static WorkerState* state = new (storage) WorkerState();
  return *state;
}

void SignalStarted(WorkerState& state) {
  std::lock_guard<std::mutex> guard(state.mutex);
  state.started = true;
  state.startedSignal.notify_all();
}

// The UDP port keeps its place at the start of the port range, so that the receiver's port stays
// where gates expect it, but it ends nothing: any local user can send to it, and a datagram
// does not tell who sent it. "exit" comes on the system-control socket, which does.
void DrainSysControlPort(UDPSocket& socket) {
  const std::uint8_t* data = nullptr;
  (void)socket.GetData(&data, nullptr);
}

std::uint32_t Worker(void* argument) {
  WorkerState& state = *static_cast<WorkerState*>(argument);
  LoggingManager& manager = *state.manager;
  if (manager.Deinitializing() || state.stop.load()) {
    SignalStarted(state);
    return 0;
  }
  const InitConfigCopy& init = manager.InitRecord();
  const bool listener = init.Listener != 0;
  const bool controlPipe = init.ControlPipe != 0;
  manager.LogTrace(2, "Worker thread started. NetListener=%s ControlPipe=%s", listener ? "yes" : "no",
                   controlPipe ? "yes" : "no");
  auto waitsHolder = std::make_unique<WaitableObjects>();
  WaitableObjects& waits = *waitsHolder;
  waits += state.sysControl;
  waits.AttachWaitableObject({state.wake.read});
  std::shared_ptr<UDPSocket> receiver;
  if (listener) {
    receiver = std::make_shared<UDPSocket>();
    if (InitReceiver(manager, *receiver)) {
      state.receiverPort.store(receiver->GetPort());
      waits += receiver;
    } else {
      receiver.reset();
    }
  }
  std::shared_ptr<ControlSocket> control;
  if (controlPipe) {
    control = std::make_shared<ControlSocket>(ControlSocketPath(GetCurrentProcessId()));
    if (control->Listening()) {
      HandleControl(manager, *control, &state.stop);
      waits += control;
    }
  }
  auto sysControl = std::make_shared<SysControlSocket>(SysControlSocketPath(GetCurrentProcessId()));
  if (sysControl->Bound()) {
    waits += sysControl;
  } else {
    manager.LogTrace(2, "Unable to create the system-control socket");
  }
  state.running.store(true);
  SignalStarted(state);
  while (!state.stop.load(std::memory_order_acquire) && !manager.Deinitializing()) {
    if (!waits.Wait(-1)) break;
    if (receiver && waits.EventFor(receiver.get())) ConsumeInput(manager, *receiver);
    if (control && waits.EventFor(control.get())) HandleControl(manager, *control, &state.stop);
    if (waits.EventFor(state.sysControl.get())) DrainSysControlPort(*state.sysControl);
    if (sysControl->Bound() && waits.EventFor(sysControl.get()) && sysControl->ReadExit()) break;
    if (waits.EventFor(WaitableHandle{state.wake.read})) {
      char drain[16];
      while (::read(state.wake.read, drain, sizeof(drain)) > 0) {
      }
    }
  }
  if (receiver) StopReceiver(manager, *receiver);
  state.receiverPort.store(0);
  waitsHolder.reset();
  receiver.reset();
  control.reset();  // closes the socket and removes its path before anyone sees the worker gone
  sysControl.reset();
  state.running.store(false);
  SignalStarted(state);
  return 0;
}

}  // namespace

void StartWorker(LoggingManager& manager) {
  const InitConfigCopy& init = manager.InitRecord();
  if (init.ControlPipe == 0 && init.Listener == 0) return;
  WorkerState& state = State();
  if (state.thread != nullptr) return;
  if (!PipeLineCreate(state.wake)) return;
  const int flags = ::fcntl(state.wake.read, F_GETFL, 0);
  ::fcntl(state.wake.read, F_SETFL, flags | O_NONBLOCK);
  state.sysControl = std::make_shared<UDPSocket>();
  const std::uint32_t port = state.sysControl->Bind(manager.LowestPort(), manager.HighestPort());
  if (port == 0) {
    state.sysControl.reset();
    PipeLineClose(state.wake);
    return;
  }
  state.sysPort.store(port);
  state.manager = &manager;
  state.stop.store(false);
  state.started = false;
  state.thread = CreateThread(Worker, &state);
  if (state.thread == nullptr) {
    state.sysControl.reset();
    state.sysPort.store(0);
    PipeLineClose(state.wake);
    return;
  }
  std::unique_lock<std::mutex> lock(state.mutex);
  state.startedSignal.wait(lock, [&] { return state.started; });
}

void StopWorker(LoggingManager&) {
  WorkerState& state = State();
  if (state.thread == nullptr) return;
  state.stop.store(true, std::memory_order_release);
  PipeLineWrite(state.wake);
  WaitForThreadTermination(state.thread);
  state.thread = nullptr;
  state.sysControl.reset();
  state.sysPort.store(0);
  PipeLineClose(state.wake);
}

std::uint32_t SystemControlPort() { return State().sysPort.load(); }
std::uint32_t ReceiverPort() { return State().receiverPort.load(); }
bool WorkerRunning() { return State().running.load(); }

}  // namespace Logging

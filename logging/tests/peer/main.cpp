// A process with the logging library for tests and the gate benchmark:
//   logging_peer log             logs one event of each level to "f" and one to the default channel
//   logging_peer receive MIN MAX [CHANNELS]
//                                runs the worker with the receiver and the control socket; "net"
//                                is a console channel at level 4, the default channel a console
//                                at level 1, plus CHANNELS null channels with long prefixes; prints its ports and
//                                serves until its standard input closes
//   logging_peer client PATH COMMAND
//                                sends one command on a control socket and prints the reply
//   logging_peer count MIN MAX   a receiver that counts what reaches "net" and prints the count
//                                when its standard input closes
//   logging_peer restart MIN MAX start with the worker, stop, start again; prints whether the
//                                worker runs, and what the self-trace and an ordinary channel got
//   logging_peer scope-exit DIR  tunes a numbered-file channel in DIR, logs to it and leaves the
//                                process without stopping the library
//   logging_peer exit PATH PORT  sends the "exit" datagram to the system-control socket at PATH
//                                and to the UDP port PORT; prints what the sends answered
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common/byte_order.h"
#include "logging/channel_config.h"
#include "logging/control_socket.h"
#include "logging/logging.h"
#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/worker.h"

namespace {

void Log(const char* channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(channel, level, _log_line_tag{"peer.cpp", "main", 1}, format, args);
  va_end(args);
}

void WaitForInputEnd() {
  char buffer[256];
  while (::read(0, buffer, sizeof(buffer)) > 0) {
  }
}

int Console(const char* name, std::uint32_t level) {
  _log_console_channel_config record{};
  record.Head = {32, Logging::CT_CONSOLE, 1, level, Logging::OF_TIMESTAMP | Logging::OF_NOSTDERR, nullptr};
  return Logging_TuneChannel(name, &record.Head);
}

int LogMode() {
  _log_init_config_t init{};
  init.XmlConfig = 1;
  const int cookie = Logging_InitializeEx(&init, nullptr);
  for (int level = 1; level <= 5; ++level) Log("f", level, "level %d", level);
  Log(nullptr, 2, "to the default channel");
  Logging_Deinitialize(cookie);
  return 0;
}

std::atomic<unsigned> g_count{0};
void CountAddRef(_log_tracer_t*) {}
int CountRelease(_log_tracer_t*) { return 1; }
void CountTrace(_log_tracer_t*, const char*, int, std::uint16_t, std::uint16_t, const unsigned short*) { ++g_count; }
void CountFields(_log_tracer_t*, const char*, int, std::uint16_t, std::uint16_t, const unsigned short*,
                 const _log_event_field*, int) {
  ++g_count;
}
void CountError(_log_tracer_t*, const char*, int, const _log_error_t*) { ++g_count; }

int Receive(int argc, char** argv, bool count) {
  if (argc < 4) return 2;
  _log_init_config_t init{};
  init.ControlPipe = count ? 0 : 1;
  init.Listener = 1;
  init.MinPort = static_cast<std::uint32_t>(std::atoi(argv[2]));
  init.MaxPort = static_cast<std::uint32_t>(std::atoi(argv[3]));
  const int cookie = Logging_InitializeEx(&init, nullptr);
  if (count) {
    static _log_tracer_t counter{CountAddRef, CountRelease, CountTrace, CountFields, CountError};
    _log_custom_channel_config record{};
    record.Head = {40, Logging::CT_CUSTOM, 1, 1, Logging::OF_NOLF, nullptr};
    record.TracerIf = &counter;
    Logging_TuneChannel("net", &record.Head);
  } else {
    Console("net", 4);
    Console("def", 1);
    Logging_SetDefaultChannel("def");
    const int extra = argc > 4 ? std::atoi(argv[4]) : 0;
    for (int i = 0; i < extra; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "chan-%03d", i);
      // A long prefix makes the channel list need more than one datagram.
      static const std::string prefix(60, 'p');
      _log_channel_config null{32, Logging::CT_NULL, 1, 2, 0, prefix.c_str()};
      Logging_TuneChannel(name, &null);
    }
  }
  std::printf("ready receiver=%u sys=%u control=%s syscontrol=%s\n", Logging::ReceiverPort(),
              Logging::SystemControlPort(), Logging::ControlSocketPath(Logging::GetCurrentProcessId()).c_str(),
              Logging::SysControlSocketPath(Logging::GetCurrentProcessId()).c_str());
  std::fflush(stdout);
  WaitForInputEnd();
  if (count) {
    std::printf("count=%u\n", g_count.load());
    std::fflush(stdout);
  }
  Logging_Deinitialize(cookie);
  return 0;
}

int Client(int argc, char** argv) {
  if (argc < 4) return 2;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[2], sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::printf("connect failed\n");
    return 0;
  }
  const std::string command = argv[3];
  std::string frame = "Log-mcsg";
  const auto length = static_cast<std::uint32_t>(command.size());
  Common::PutFixed32(frame, length);
  frame += command;
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  if (reply.size() > 12) {
    std::printf("reply=%s\n", reply.c_str() + 12);
  } else {
    std::printf("no reply\n");
  }
  return 0;
}

std::atomic<unsigned> g_traced{0};
void TracedTrace(_log_tracer_t*, const char*, int, std::uint16_t, std::uint16_t, const unsigned short*) { ++g_traced; }

// A custom channel of the given name whose events go to the counter's Trace function.
void Counting(const char* name, _log_tracer_t& counter) {
  _log_custom_channel_config record{};
  record.Head = {40, Logging::CT_CUSTOM, 1, 1, Logging::OF_NOLF, nullptr};
  record.TracerIf = &counter;
  Logging_TuneChannel(name, &record.Head);
}

int Restart(int argc, char** argv) {
  if (argc < 4) return 2;
  _log_init_config_t init{};
  init.ControlPipe = 1;
  init.MinPort = static_cast<std::uint32_t>(std::atoi(argv[2]));
  init.MaxPort = static_cast<std::uint32_t>(std::atoi(argv[3]));
  static _log_tracer_t trace{CountAddRef, CountRelease, TracedTrace, CountFields, CountError};
  static _log_tracer_t events{CountAddRef, CountRelease, CountTrace, CountFields, CountError};
  _log_channel_config null{32, Logging::CT_NULL, 1, 2, 0, nullptr};
  const int first = Logging_InitializeEx(&init, nullptr);
  const bool workerBefore = Logging::WorkerRunning();
  Counting(Logging::LoggingTrace, trace);
  Logging_TuneChannel("two words", &null);  // refused, with a self-trace line when one is written
  const bool tracedBefore = g_traced.load() != 0;
  Logging_Deinitialize(first);
  g_traced.store(0);
  const int second = Logging_InitializeEx(&init, nullptr);
  Counting(Logging::LoggingTrace, trace);
  Counting("net", events);
  Logging_TuneChannel("two words", &null);
  Log("net", 2, "after the restart");
  std::printf("cookie=%s before=%s,%s worker=%s control=%s trace=%u events=%u\n", second != 0 ? "set" : "none",
              workerBefore ? "worker" : "-", tracedBefore ? "traced" : "-", Logging::WorkerRunning() ? "yes" : "no",
              ::access(Logging::ControlSocketPath(Logging::GetCurrentProcessId()).c_str(), F_OK) == 0 ? "yes" : "no",
              g_traced.load(), g_count.load());
  std::fflush(stdout);
  Logging_Deinitialize(second);
  return 0;
}

// A program may end without Logging_Deinitialize; the channels still running then are torn down
// by static destructors, in whatever order the process ends them.
int ScopeExit(int argc, char** argv) {
  if (argc < 3) return 2;
  _log_init_config_t init{};
  Logging_InitializeEx(&init, nullptr);
  _log_logscope_config scope{};
  scope.Head = {sizeof scope, Logging::CT_LOGSCOPE, 1, 1, Logging::OF_TIMESTAMP, nullptr};
  scope.Folder = argv[2];
  scope.Prefix = "scope";
  scope.Extension = "log";
  scope.MaxSize = 1 << 20;
  scope.MaxFiles = 3;
  if (Logging_TuneChannel("scope", &scope.Head) != 0) return 3;
  Log("scope", 2, "a line before the end");
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

int Exit(int argc, char** argv) {
  if (argc < 4) return 2;
  static const char kExit[] = "exit";  // with its NUL: five bytes
  const int local = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[2], sizeof(address.sun_path) - 1);
  const bool local_sent =
      ::sendto(local, kExit, sizeof(kExit), 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) > 0;
  ::close(local);
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool udp_sent = ::sendto(udp, kExit, sizeof(kExit), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) > 0;
  ::close(udp);
  std::printf("local=%s udp=%s\n", local_sent ? "sent" : "refused", udp_sent ? "sent" : "refused");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log") return LogMode();
  if (mode == "receive") return Receive(argc, argv, false);
  if (mode == "count") return Receive(argc, argv, true);
  if (mode == "client") return Client(argc, argv);
  if (mode == "exit") return Exit(argc, argv);
  if (mode == "scope-exit") return ScopeExit(argc, argv);
  if (mode == "restart") return Restart(argc, argv);
  std::fprintf(stderr, "usage: logging_peer log|receive|count|client|exit|restart ...\n");
  return 2;
}

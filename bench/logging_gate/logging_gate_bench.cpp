// The sending side of the gate benchmark; bench/logging-gate.sh runs the receivers.
//   bench_logging_gate gate PORT COUNT MIN MAX  COUNT events through a gate channel to PORT
//   bench_logging_gate raw PORT COUNT SIZE      COUNT plain datagrams of SIZE bytes to PORT
// Each prints "seconds=S size=BYTES": the sending time and the datagram size.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging/channel_config.h"
#include "logging/logging.h"

namespace {

// A typical diagnostic line of about 100 characters.
const char* const kFormat = "copied file %08d of the backup set to the store, 4096 bytes, status ok, retry 0";

// Collects the variable arguments into a va_list, the form Logging_LogWithTag takes, and passes a
// constant tag, so building a tag adds nothing to the measured loop. The arguments must match the
// format, as no format attribute makes the compiler check them here.
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag("net", 2, _log_line_tag{"bench.cpp", "main", 1}, format, args);
  va_end(args);
}

// The %08d field pads the index to eight digits, so the text for index 0 is as long as that for
// any index up to 99,999,999: 83 characters, without the terminating null.
std::size_t MessageLength() {
  char text[256];
  return static_cast<std::size_t>(std::snprintf(text, sizeof(text), kFormat, 0));
}

int Gate(std::uint32_t port, long count, std::uint32_t low, std::uint32_t high) {
  _log_init_config_t init{};
  init.MinPort = low;
  init.MaxPort = high;
  const int cookie = Logging_InitializeEx(&init, nullptr);
  _log_gate_channel_config gate{};
  // The size given is that of the whole gate record, not of Head alone, though only Head's address
  // is passed on.
  gate.Head = {sizeof(gate), Logging::CT_GATE, 1, 1, 0, nullptr};
  gate.Server = "127.0.0.1";
  gate.Port = port;
  gate.Filter = 0;
  if (Logging_TuneChannel("net", &gate.Head) != 0) return 1;
  // Started after the channel is set up and read before Logging_Deinitialize, so neither is in the
  // printed time.
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) Log(kFormat, static_cast<int>(i));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The size is computed, not measured: 70 + 83 + 3 = 156.
  std::printf("seconds=%.6f size=%zu\n", seconds, 70 + MessageLength() + 3);
  Logging_Deinitialize(cookie);
  return 0;
}

int Raw(std::uint32_t port, long count, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Filled once and sent unchanged each time, so the loop times the sends alone.
  std::vector<char> datagram(size, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    ::sendto(fd, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.6f size=%zu\n", seconds, size);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments argv[1] is null, which a std::string must not be built from.
  const std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program name and the mode too, so four values make 6.
  if (mode == "gate" && argc == 6) {
    return Gate(static_cast<std::uint32_t>(std::atoi(argv[2])), std::atol(argv[3]),
                static_cast<std::uint32_t>(std::atoi(argv[4])), static_cast<std::uint32_t>(std::atoi(argv[5])));
  }
  if (mode == "raw" && argc == 5) {
    return Raw(static_cast<std::uint32_t>(std::atoi(argv[2])), std::atol(argv[3]),
               static_cast<std::size_t>(std::atol(argv[4])));
  }
  std::fprintf(stderr, "usage: bench_logging_gate gate PORT COUNT MIN MAX | raw PORT COUNT SIZE\n");
  return 2;
}

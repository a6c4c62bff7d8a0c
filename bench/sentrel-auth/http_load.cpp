// A keep-alive HTTP/1.1 load generator on one thread that never sleeps: it polls its
// connections without waiting, so the server never has to wake it when a reply goes out and
// every request, cheap or costly, meets the same cost on the server's side.
//
//   bench_http_load --port P --path /p [--header "Name: value"] [--connections 64]
//                   [--seconds 5] [--warmup 1]
//
// Prints one line: requests=N seconds=S rps=R. Any reply other than 200, a reply without a
// length, or a closed connection ends it with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Conn {
  int fd = -1;
  std::string in;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_http_load: %s: %s\n", what, errno ? std::strerror(errno) : "protocol");
  std::exit(1);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;  // small requests: the buffer frees at once
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The length of the first whole reply in `in` (0 when it is not whole yet); its status in `status`.
std::size_t WholeReply(const std::string& in, int& status) {
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) {
    errno = 0;
    Fail("reply without a status line");
  }
  status = std::atoi(in.c_str() + 9);
  std::size_t length = std::string::npos;
  for (std::size_t p = in.find("\r\n"); p < end; p = in.find("\r\n", p + 2)) {
    static constexpr std::string_view kName = "content-length:";
    if (end - (p + 2) < kName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kName.size() && same; ++i)
      same = (in[p + 2 + i] | 0x20) == kName[i] || in[p + 2 + i] == kName[i];
    if (same) length = std::strtoul(in.c_str() + p + 2 + kName.size(), nullptr, 10);
  }
  if (length == std::string::npos) {
    errno = 0;
    Fail("reply without Content-Length");
  }
  std::size_t total = end + 4 + length;
  return in.size() >= total ? total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, connections = 64;
  double seconds = 5, warmup = 1;
  std::string path = "/", headers;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port")
      port = std::atoi(v);
    else if (k == "--path")
      path = v;
    else if (k == "--header")
      headers += std::string(v) + "\r\n";
    else if (k == "--connections")
      connections = std::atoi(v);
    else if (k == "--seconds")
      seconds = std::atof(v);
    else if (k == "--warmup")
      warmup = std::atof(v);
    else {
      std::fprintf(stderr, "bench_http_load: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0 || connections <= 0 || seconds <= 0) {
    std::fprintf(stderr, "bench_http_load: --port, --connections and --seconds must be positive\n");
    return 2;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";

  int ep = ::epoll_create1(0);
  if (ep < 0) Fail("epoll_create1");
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) Fail("epoll_ctl");
  }
  for (auto& c : conns)
    if (!SendAll(c.fd, request)) Fail("send");

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long long counted = 0;
  epoll_event events[256];
  char buf[65536];
  for (unsigned spins = 0;; ++spins) {
    int n = ::epoll_wait(ep, events, 256, 0);
    if (n < 0 && errno != EINTR) Fail("epoll_wait");
    const auto now = (n > 0 || (spins & 255) == 0) ? Clock::now() : Clock::time_point{};
    if (now >= until) break;
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[e].data.u64];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        if (got == 0) errno = 0;
        Fail("connection closed by the server");
      }
      c.in.append(buf, static_cast<std::size_t>(got));
      int status = 0;
      while (std::size_t len = WholeReply(c.in, status)) {
        if (status != 200) {
          std::fprintf(stderr, "bench_http_load: reply status %d\n", status);
          return 1;
        }
        c.in.erase(0, len);
        if (now >= from) ++counted;
        if (!SendAll(c.fd, request)) Fail("send");
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  std::printf("requests=%lld seconds=%.3f rps=%.0f\n", counted, seconds, counted / seconds);
  return 0;
}

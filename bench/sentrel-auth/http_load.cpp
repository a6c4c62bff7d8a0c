// A keep-alive HTTP/1.1 load generator on one thread that never sleeps: it polls its
// connections without waiting, so the server never has to wake it when a reply goes out and
// every request, cheap or costly, meets the same cost on the server's side.
//
//   bench_http_load --port P --path /p [--header "Name: value"] [--path /q [--header ...]]...
//                   [--connections 64] [--seconds 5] [--warmup 1]
//                   [--phase-ms 100] [--verify-core N] [--trace]
//
// With one path and no verifier it prints one line: requests=N seconds=S rps=R. With several
// paths, or a verifier, the figures are taken in turn in short phases over the same seconds:
// each path has its own connections, a phase sends on that path's connections alone and ends
// once all its replies are in (its time runs from the first request to the last reply), and
// `--verify-core` adds a phase in which a child pinned to that core (the server's) runs
// RSA-2048 verifications on a context set up once over a digest made beforehand, as
// `openssl speed rsa2048` times them, while the server has nothing to do. A machine whose speed
// changes from one moment to the next then slows all figures alike, which runs taken one after
// the other cannot promise. It prints one line per path, in the order given, then the
// verifier's: path=P requests=N seconds=S rps=R, verify requests=N seconds=S rps=R. `--trace`
// prints each phase's rate on standard error, a line per round.
//
// Any reply other than 200, a reply without a length, or a closed connection ends it with
// status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// All n bytes through the pipe, in whatever pieces it takes them; false when it is closed.
template <typename Byte, typename Io>
bool Whole(Io io, int fd, Byte* p, std::size_t n) {
  while (n > 0) {
    ssize_t done = io(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}
bool ReadAll(int fd, void* to, std::size_t n) { return Whole(::read, fd, static_cast<char*>(to), n); }
bool WriteAll(int fd, const void* from, std::size_t n) { return Whole(::write, fd, static_cast<const char*>(from), n); }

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

// One path with its request and connections, and what its phases counted.
struct Route {
  std::string path;
  std::string headers;
  std::string request;
  std::vector<Conn> conns;
  int ep = -1;
  long long counted = 0;
  Clock::duration time{};
};

void Open(Route& r, int port, int connections) {
  r.request = "GET " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + r.headers + "\r\n";
  r.ep = ::epoll_create1(0);
  if (r.ep < 0) Fail("epoll_create1");
  r.conns.resize(static_cast<std::size_t>(connections));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < r.conns.size(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    r.conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(r.ep, EPOLL_CTL_ADD, fd, &ev) != 0) Fail("epoll_ctl");
  }
}

void Close(Route& r) {
  for (auto& c : r.conns) ::close(c.fd);
  ::close(r.ep);
}

// Drives the route's connections: every reply that comes before `stop` is counted from `from`
// on and followed by the next request; after `stop` no request goes out, and the call returns
// once every reply is in (or, with no stop, at `until`). Returns the replies counted.
long long Drive(Route& r, Clock::time_point from, Clock::time_point stop, bool drain) {
  std::size_t outstanding = 0;
  for (auto& c : r.conns) {
    if (!SendAll(c.fd, r.request)) Fail("send");
    ++outstanding;
  }
  long long counted = 0;
  epoll_event events[256];
  static char buf[65536];
  for (unsigned spins = 0; outstanding > 0; ++spins) {
    int n = ::epoll_wait(r.ep, events, 256, 0);
    if (n < 0 && errno != EINTR) Fail("epoll_wait");
    const auto now = (n > 0 || (spins & 255) == 0) ? Clock::now() : Clock::time_point{};
    if (!drain && now >= stop) break;
    for (int e = 0; e < n; ++e) {
      Conn& c = r.conns[events[e].data.u64];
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
          std::exit(1);
        }
        c.in.erase(0, len);
        --outstanding;
        if (now >= from) ++counted;
        if (now < stop) {
          if (!SendAll(c.fd, r.request)) Fail("send");
          ++outstanding;
        }
      }
    }
  }
  return counted;
}

// The verifier child: pinned to `core`, it waits for a phase length in nanoseconds on `in`,
// verifies for that long and answers with the count and the time taken on `out`; a zero
// length or a closed pipe ends it.
[[noreturn]] void Verifier(int core, int in, int out) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) Fail("sched_setaffinity");
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) Fail("RSA key generation");
  unsigned char digest[32];
  std::memset(digest, 0x5a, sizeof digest);
  unsigned char sig[256];
  std::size_t sigLen = sizeof sig;
  EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(key, nullptr);
  if (!sign || EVP_PKEY_sign_init(sign) != 1 || EVP_PKEY_CTX_set_rsa_padding(sign, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(sign, EVP_sha256()) != 1 ||
      EVP_PKEY_sign(sign, sig, &sigLen, digest, sizeof digest) != 1)
    Fail("RSA signing");
  EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(key, nullptr);
  if (!verify || EVP_PKEY_verify_init(verify) != 1 || EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(verify, EVP_sha256()) != 1)
    Fail("RSA verification set-up");
  for (;;) {
    int64_t ns = 0;
    if (!ReadAll(in, &ns, sizeof ns) || ns <= 0) std::_Exit(0);
    const auto start = Clock::now();
    const auto stop = start + std::chrono::nanoseconds(ns);
    int64_t count = 0;
    auto now = start;
    while (now < stop) {
      if (EVP_PKEY_verify(verify, sig, sigLen, digest, sizeof digest) != 1) Fail("RSA verification");
      ++count;
      now = Clock::now();
    }
    int64_t answer[2] = {count, std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()};
    if (!WriteAll(out, answer, sizeof answer)) std::_Exit(1);
  }
}

struct VerifierProcess {
  pid_t pid = -1;
  int to = -1, from = -1;
  long long counted = 0;
  Clock::duration time{};
};

VerifierProcess StartVerifier(int core) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) Fail("pipe");
  VerifierProcess v;
  v.pid = ::fork();
  if (v.pid < 0) Fail("fork");
  if (v.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    Verifier(core, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  v.to = down[1];
  v.from = up[0];
  return v;
}

// One verifier phase: the verifications made and the time they took; false when the child failed.
bool VerifyPhase(const VerifierProcess& v, Clock::duration phase, long long& count, Clock::duration& took) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(phase).count();
  int64_t answer[2];
  if (!WriteAll(v.to, &ns, sizeof ns) || !ReadAll(v.from, answer, sizeof answer)) return false;
  count = answer[0];
  took = std::chrono::nanoseconds(answer[1]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, connections = 64, verifyCore = -1;
  double seconds = 5, warmup = 1, phaseMs = 100;
  bool trace = false;
  std::vector<Route> routes;
  for (int i = 1; i < argc; ++i) {
    std::string_view k = argv[i];
    if (k == "--trace") {
      trace = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench_http_load: %s needs a value\n", argv[i]);
      return 2;
    }
    const char* v = argv[++i];
    if (k == "--port") {
      port = std::atoi(v);
    } else if (k == "--path") {
      routes.emplace_back();
      routes.back().path = v;
    } else if (k == "--header") {
      if (routes.empty()) routes.emplace_back().path = "/";
      routes.back().headers += std::string(v) + "\r\n";
    } else if (k == "--connections") {
      connections = std::atoi(v);
    } else if (k == "--seconds") {
      seconds = std::atof(v);
    } else if (k == "--warmup") {
      warmup = std::atof(v);
    } else if (k == "--phase-ms") {
      phaseMs = std::atof(v);
    } else if (k == "--verify-core") {
      verifyCore = std::atoi(v);
    } else {
      std::fprintf(stderr, "bench_http_load: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (routes.empty()) routes.emplace_back().path = "/";
  if (port <= 0 || connections <= 0 || seconds <= 0 || phaseMs <= 0) {
    std::fprintf(stderr, "bench_http_load: --port, --connections, --seconds and --phase-ms must be positive\n");
    return 2;
  }
  for (auto& r : routes) Open(r, port, connections);

  const auto start = Clock::now();
  const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  if (routes.size() == 1 && verifyCore < 0) {
    const long long counted = Drive(routes[0], from, until, false);
    Close(routes[0]);
    std::printf("requests=%lld seconds=%.3f rps=%.0f\n", counted, seconds, counted / seconds);
    return 0;
  }

  VerifierProcess verifier;
  if (verifyCore >= 0) verifier = StartVerifier(verifyCore);
  const auto phase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(phaseMs));
  auto rate = [](long long n, Clock::duration d) {
    return d.count() > 0 ? n / std::chrono::duration<double>(d).count() : 0.0;
  };
  // Rounds of one phase per figure until the measured seconds are over; the rounds that start
  // within the warm-up count nothing.
  while (Clock::now() < until) {
    const bool counts = Clock::now() >= from;
    for (auto& r : routes) {
      const auto t0 = Clock::now();
      const long long n = Drive(r, t0, t0 + phase, true);
      const auto took = Clock::now() - t0;
      if (counts) {
        r.counted += n;
        r.time += took;
      }
      if (trace) std::fprintf(stderr, "%s=%.0f ", r.path.c_str(), rate(n, took));
    }
    if (verifier.pid > 0) {
      long long n = 0;
      Clock::duration took{};
      if (!VerifyPhase(verifier, phase, n, took)) {
        errno = 0;
        Fail("the verifier ended");
      }
      if (counts) {
        verifier.counted += n;
        verifier.time += took;
      }
      if (trace) std::fprintf(stderr, "verify=%.0f", rate(n, took));
    }
    if (trace) std::fprintf(stderr, "\n");
  }
  for (auto& r : routes) {
    Close(r);
    std::printf("path=%s requests=%lld seconds=%.3f rps=%.0f\n", r.path.c_str(), r.counted,
                std::chrono::duration<double>(r.time).count(), rate(r.counted, r.time));
  }
  if (verifier.pid > 0) {
    ::close(verifier.to);
    int status = 0;
    ::waitpid(verifier.pid, &status, 0);
    ::close(verifier.from);
    std::printf("verify requests=%lld seconds=%.3f rps=%.0f\n", verifier.counted,
                std::chrono::duration<double>(verifier.time).count(), rate(verifier.counted, verifier.time));
  }
  return 0;
}

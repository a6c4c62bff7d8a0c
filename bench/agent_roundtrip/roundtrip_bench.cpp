// Round trips per second to one agent route, one after another on one thread: through the
// agent client library's connection, through a plain libcurl loop on one easy handle, or
// through the floor: a libcurl loop that sets up each transfer with exactly what the library's
// transfer routine must set (the location's URL also over the socket, a header list made per
// transfer, header lines collected, an error buffer, progress calls on, the four environment
// switches read). "pair" and "pair-floor" run the library and the plain loop or the floor in
// turn and print the two rates, the library's first.
//   bench_agent_roundtrip lib|curl|floor|pair|pair-floor unix|tcp SOCKET LOCATION SECONDS [forbid-reuse]
// The library reads TESSEL_REUSE_UNIX_SOCKETS itself; "forbid-reuse" gives the curl loop the
// same one-connection-per-request behaviour for comparison.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel_client/connection.h"
#include "tessel_client/requests.h"

namespace {

using Clock = std::chrono::steady_clock;

double Rate(double seconds, const std::function<void()>& once) {
  auto warm = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < warm) once();
  long n = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    once();
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The two loops in slices taken in turn, each pair in the other order than the one before, so
// that a busy moment of a shared machine falls on both sides alike. Rates over all slices.
std::pair<double, double> PairedRates(double seconds, const std::function<void()>& a, const std::function<void()>& b) {
  const auto slice = std::chrono::milliseconds(100);
  for (const auto* once : {&a, &b}) {
    auto warm = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < warm) (*once)();
  }
  long n[2] = {0, 0};
  Clock::duration spent[2] = {};
  auto run = [&](int side) {
    const std::function<void()>& once = side == 0 ? a : b;
    const auto t0 = Clock::now();
    const auto end = t0 + slice;
    auto now = t0;
    while (now < end) {
      once();
      ++n[side];
      now = Clock::now();
    }
    spent[side] += now - t0;
  };
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int round = 0; Clock::now() < end; ++round) {
    run(round % 2);
    run(1 - round % 2);
  }
  auto rate = [&](int side) { return n[side] / std::chrono::duration<double>(spent[side]).count(); };
  return {rate(0), rate(1)};
}

size_t Sink(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t HeaderLine(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  static_cast<std::vector<std::string>*>(user)->emplace_back(line.substr(0, line.find("\r\n")));
  return size * count;
}

int NoAbort(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s lib|curl|floor|pair|pair-floor unix|tcp SOCKET LOCATION SECONDS [forbid-reuse]\n",
                 argv[0]);
    return 2;
  }
  std::string kind = argv[1], way = argv[2], socket = argv[3], location = argv[4];
  double seconds = std::atof(argv[5]);
  bool forbid = argc > 6 && std::strcmp(argv[6], "forbid-reuse") == 0;
  const bool unix = way == "unix";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto c = kind == "lib" || kind.rfind("pair", 0) == 0 ? tessel::CreateJexConnection(socket, 32) : nullptr;
  tessel::JexRequest r = tessel::CreateLocationRequest();
  r.useSocket = unix;
  const std::function<void()> library = [&] {
    if (c->Perform(r).empty()) std::abort();
  };
  CURL* h = curl_easy_init();
  std::string body;
  std::string url = (unix ? std::string("http://localhost") : location) + "/api/agent/v1/status";
  curl_slist* headers = curl_slist_append(nullptr, "User-Agent: jex-c/1.0");
  const std::function<void()> loop = [&] {
    // Set up per request as the library does, on the same handle, so libcurl may keep its
    // connection.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1");
    if (unix) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    if (forbid) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    body.clear();
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200)
      std::abort();
  };
  std::vector<std::string> lines;
  const std::string located = location + "/api/agent/v1/status";
  const std::function<void()> floor = [&] {
    for (const char* name :
         {"TESSEL_FOLLOW_REDIRECT", "TESSEL_CONNECT_UNIT_NAME", "TESSEL_REUSE_UNIX_SOCKETS", "TESSEL_CONNECT_HTTP09"}) {
      if (std::getenv(name) != nullptr) body.clear();
    }
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_URL, located.c_str());
    curl_slist* list = curl_slist_append(nullptr, "User-Agent: jex-c/1.0");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1");
    if (unix) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    if (forbid) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    body.clear();
    lines.clear();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &lines);
    char errors[CURL_ERROR_SIZE + 1] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, NoAbort);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    long status = 0;
    curl_off_t retry = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry) != CURLE_OK || status != 200)
      std::abort();
    curl_slist_free_all(list);
  };
  if (kind == "pair" || kind == "pair-floor") {
    const auto [ours, peer] = PairedRates(seconds, library, kind == "pair" ? loop : floor);
    std::printf("%.0f %.0f\n", ours, peer);
  } else {
    std::printf("%.0f\n", Rate(seconds, kind == "lib" ? library : kind == "floor" ? floor : loop));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return 0;
}

// Round trips per second to one agent route, one after another on one thread: through the
// agent client library's connection, or through a plain libcurl loop on one easy handle.
//   bench_agent_roundtrip lib|curl unix|tcp SOCKET LOCATION SECONDS [forbid-reuse]
// The library reads TESSEL_REUSE_UNIX_SOCKETS itself; "forbid-reuse" gives the curl loop the
// same one-connection-per-request behaviour for comparison.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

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

size_t Sink(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s lib|curl unix|tcp SOCKET LOCATION SECONDS [forbid-reuse]\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1], way = argv[2], socket = argv[3], location = argv[4];
  double seconds = std::atof(argv[5]);
  bool forbid = argc > 6 && std::strcmp(argv[6], "forbid-reuse") == 0;
  const bool unix = way == "unix";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  double rate = 0;
  if (kind == "lib") {
    auto c = tessel::CreateJexConnection(socket, 32);
    tessel::JexRequest r = tessel::CreateLocationRequest();
    r.useSocket = unix;
    rate = Rate(seconds, [&] {
      if (c->Perform(r).empty()) std::abort();
    });
  } else {
    CURL* h = curl_easy_init();
    std::string body;
    std::string url = (unix ? std::string("http://localhost") : location) + "/api/agent/v1/status";
    curl_slist* headers = curl_slist_append(nullptr, "User-Agent: jex-c/1.0");
    rate = Rate(seconds, [&] {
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
    });
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  std::printf("%.0f\n", rate);
  return 0;
}

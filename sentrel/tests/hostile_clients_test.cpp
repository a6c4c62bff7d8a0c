// The service as a process against clients that try to break it: oversized and malformed
// requests, uploads without a token, connections that idle or trickle, and floods of tokens
// the agent never issued while the agent hangs. After each the service must still answer its
// health check quickly, and hold no more memory than a few ordinary requests need.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/tests/harness/service_process.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;
using testpeers::agent::FakeAgent;
using testpeers::agent::Mint;
using testpeers::agent::Rule;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kEvents = "/api/monitoring/v1/wsc_events?timeout=0s&timestamp=0";
const std::string kPush = "/api/monitoring/v1/playbook/call/event_threatinfo";

// `sentrel` in a folder of its own against the fake agent; the port is the one it announced.
struct Service {
  testkit::TempDir dir{"sentrel-hostile"};
  std::unique_ptr<harness::ServiceProcess> proc;
  int port = 0;

  // seed: a folder whose files the service finds in its working folder at start.
  explicit Service(const FakeAgent& agent, const std::string& seed = "") {
    if (!seed.empty()) std::filesystem::copy(seed, dir.path(), std::filesystem::copy_options::recursive);
    std::ofstream(dir.path() + "/monitoring.yaml") << "listen:\n  http: 127.0.0.1:0\n";
    proc = std::make_unique<harness::ServiceProcess>(
        SENTREL_BIN, dir.path(),
        std::vector<std::string>{"AGENT_LOCATION=" + agent.Location(), "AGENT_UNIT_CFG_DIR=" + dir.path(),
                                 "AGENT_UNIT_LOG_DIR=" + dir.path()});
    static const std::regex re(R"re(^http://localhost:(\d+)$)re");
    for (int i = 0; i < 1000 && port == 0; ++i) {
      auto ready = agent.Ready();
      std::smatch m;
      if (auto it = ready.find("monitoring"); it != ready.end() && std::regex_match(it->second, m, re))
        port = std::stoi(m[1]);
      else
        std::this_thread::sleep_for(10ms);
    }
  }
  bool Alive() { return proc->Wait(50ms) == -1; }
  std::string Logs() const { return proc->OutputAndLog(); }
  // A figure of /proc/<pid>/status, in KiB.
  long Status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(proc->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
  }
};

// A plain socket client with deadlines, able to send what no library would.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Reset();
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { Reset(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // False once the peer stopped taking bytes (closed or reset) or the deadline passed.
  bool Send(std::string_view data, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    while (!data.empty() && fd_ >= 0) {
      pollfd p{fd_, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // Reads until the peer closes, `until` appears, or the deadline passes.
  std::string Read(std::chrono::milliseconds limit, const std::string& until = "") {
    std::string got;
    auto end = Clock::now() + limit;
    char buf[16384];
    while (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }
  // True when the peer closed within the limit (reading and dropping what it sends).
  bool ClosedWithin(std::chrono::milliseconds limit, std::string* got = nullptr) {
    auto end = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got) got->append(buf, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  int fd_ = -1;
};

std::string Request(const std::string& method, const std::string& target, const std::string& token = "",
                    const std::string& extra = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + extra + "\r\n";
}

int StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

// One health check on a new connection: its time, or -1ms when it failed.
std::chrono::milliseconds HealthCheck(int port, std::chrono::milliseconds limit = 2s) {
  auto start = Clock::now();
  Conn c(port);
  if (!c.ok() || !c.Send(Request("GET", "/api/monitoring/v1/healthcheck", "", "Connection: close\r\n"), limit))
    return -1ms;
  std::string reply = c.Read(limit, "\"build\"");
  if (StatusOf(reply) != 200) return -1ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The service answers its health check within 100 ms (the best of a few tries, so that one
// scheduling hiccup of a loaded machine does not count).
void ExpectHealthy(Service& svc, const std::string& after) {
  ASSERT_TRUE(svc.Alive()) << "ended by " << after << "\n" << svc.Logs();
  auto best = std::chrono::milliseconds::max();
  for (int i = 0; i < 5; ++i) {
    auto t = HealthCheck(svc.port);
    EXPECT_GE(t.count(), 0) << "health check failed after " << after;
    if (t.count() >= 0) best = std::min(best, t);
  }
  EXPECT_LT(best, 100ms) << "after " << after;
}

std::string Status(Service& svc, const std::string& method, const std::string& target, const std::string& token,
                   const std::string& extra = "", const std::string& body = "") {
  Conn c(svc.port);
  c.Send(Request(method, target, token, extra) + body);
  return c.Read(10s, "\r\n\r\n");
}

TEST(HostileClients, OversizedAndMalformedRequestsEndOnlyTheirOwnConnection) {
  FakeAgent agent;
  Service svc(agent);
  ASSERT_NE(svc.port, 0) << svc.Logs();
  const std::string viewer = agent.MintRole("viewer");
  const std::string big(70000, 'a');
  const std::string chunked = "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"a 70 KB header value", Request("GET", "/", "", "X-A: " + big + "\r\n"), 431},
      {"a 70 KB header name", Request("GET", kEvents, viewer, big + ": v\r\n"), 431},
      {"a 533 KB bearer token", Request("GET", kEvents, std::string(533000, 'x')), 431},
      {"100 KB of small fields",
       Request("GET", kEvents, viewer,
               [] {
                 std::string f;
                 for (int i = 0; i < 10000; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
                 return f;
               }()),
       431},
      {"a 70 KB chunked trailer", Request("POST", kPush, viewer, chunked) + "2\r\n{}\r\n0\r\nX-T: " + big + "\r\n\r\n",
       431},
      {"a bad chunk size", Request("POST", kPush, viewer, chunked) + "zz\r\n{}\r\n0\r\n\r\n", 400},
      {"a chunk longer than its size", Request("POST", kPush, viewer, chunked) + "2\r\n{}}}\r\n0\r\n\r\n", 400},
      {"a declared body past the route's limit", Request("POST", kPush, viewer, "Content-Length: 99999999999\r\n"),
       413},
      {"chunk lines ending in a line feed only", Request("POST", kPush, viewer, chunked) + "2\n{}\n0\n\n", 400},
      {"a coding before chunked",
       Request("POST", kPush, viewer, "Transfer-Encoding: gzip, chunked\r\nContent-Type: application/json\r\n") +
           "2\r\n{}\r\n0\r\n\r\n",
       501},
  };
  for (const auto& c : cases) {
    Conn conn(svc.port);
    conn.Send(c.raw);
    std::string reply = conn.Read(5s, "\r\n\r\n");
    EXPECT_EQ(StatusOf(reply), c.status) << c.name << ": " << reply.substr(0, 100);
    EXPECT_TRUE(conn.ClosedWithin(3s)) << c.name;
    ExpectHealthy(svc, c.name);
  }
  EXPECT_EQ(StatusOf(Status(svc, "GET", kEvents, viewer)), 200);

  // An HTTP/1.0 client that asks to keep its connection is told so, and can send the next.
  Conn keep(svc.port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(keep.Send("GET /api/monitoring/v1/healthcheck HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string reply = keep.Read(2s, "\"build\"");
    EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << reply;
  }
}

// Without a token nothing of a body is read: 40 uploads of 60 MB leave memory as it was, and
// 1,000 connections that announce 67 MB each (with a token or without) map nothing for it.
TEST(HostileClients, UploadsAndAnnouncedBodiesHoldNoMemory) {
  if (kSanitized) GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
  FakeAgent agent;
  Service svc(agent);
  ASSERT_NE(svc.port, 0) << svc.Logs();
  const std::string viewer = agent.MintRole("viewer");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(StatusOf(Status(svc, "GET", kEvents, viewer)), 200);
  const long idleRss = svc.Status("VmRSS"), idleSize = svc.Status("VmSize");

  std::atomic<bool> done{false};
  std::atomic<long> peakRss{idleRss};
  std::thread sampler([&] {
    while (!done) {
      long r = svc.Status("VmRSS");
      if (r > peakRss) peakRss = r;
      std::this_thread::sleep_for(5ms);
    }
  });
  constexpr size_t kUpload = 60'000'000;
  std::atomic<int> refused{0};
  std::vector<std::thread> uploads;
  const std::string chunk(1 << 20, '[');
  for (int i = 0; i < 40; ++i)
    uploads.emplace_back([&] {
      Conn c(svc.port);
      c.Send(Request("POST", kPush, "",
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(kUpload) + "\r\n"));
      for (size_t sent = 0; sent < kUpload && c.Send(chunk, 2s); sent += chunk.size()) {
      }
      if (StatusOf(c.Read(5s, "\r\n\r\n")) == 401) ++refused;
    });
  for (auto& t : uploads) t.join();
  done = true;
  sampler.join();
  EXPECT_EQ(refused, 40);
  EXPECT_LT(peakRss - idleRss, 100 * 1024) << "KiB; idle " << idleRss;
  std::printf("[ figures  ] 40 unauthenticated 60 MB uploads: VmRSS idle %ld KiB, peak %ld KiB\n", idleRss,
              peakRss.load());
  ExpectHealthy(svc, "the uploads");

  std::vector<std::unique_ptr<Conn>> held;
  long peakSize = idleSize;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<Conn>(svc.port);
    c->Send(
        Request("POST", kPush, i % 2 ? viewer : "", "Content-Type: application/json\r\nContent-Length: 67000000\r\n") +
        "[");
    held.push_back(std::move(c));
    if (i % 100 == 99) peakSize = std::max(peakSize, svc.Status("VmSize"));
  }
  std::this_thread::sleep_for(500ms);
  peakSize = std::max(peakSize, svc.Status("VmSize"));
  EXPECT_LT(peakSize - idleSize, 1024 * 1024) << "KiB; idle " << idleSize;
  std::printf(
      "[ figures  ] 1000 connections announcing 67 MB: VmSize idle %ld KiB, peak %ld KiB, VmRSS "
      "%ld KiB\n",
      idleSize, peakSize, svc.Status("VmRSS"));
  ExpectHealthy(svc, "the announced bodies");
  held.clear();
}

// Connections that idle, or send a body a byte at a time, cannot lock other clients out, also
// when the service is out of descriptors.
TEST(HostileClients, IdleAndTricklingConnectionsLockNobodyOut) {
  FakeAgent agent;
  Service svc(agent);
  ASSERT_NE(svc.port, 0) << svc.Logs();
  const std::string viewer = agent.MintRole("viewer");
  // The undefined-behaviour checker needs a descriptor of its own to read a type (a pipe), so
  // running the sanitized service out of descriptors only tests the checker.
  if (!kSanitized) {
    rlimit lim{256, 256};
    ASSERT_EQ(::prlimit(svc.proc->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    // Each has had a request answered and keeps its connection, as a browser would.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 300; ++i) {
      auto c = std::make_unique<Conn>(svc.port);
      c->Send(Request("GET", kEvents, viewer));
      c->Read(300ms, "\r\n\r\n");
      idle.push_back(std::move(c));
    }
    ExpectHealthy(svc, "300 idle connections at a limit of 256 descriptors");
    EXPECT_EQ(StatusOf(Status(svc, "GET", kEvents, viewer)), 200);
    idle.clear();
  }

  // A body a byte at a time is cut off after the body's grace time; meanwhile others are served.
  Conn slow(svc.port);
  ASSERT_TRUE(
      slow.Send(Request("POST", kPush, viewer, "Content-Type: application/json\r\nContent-Length: 100000\r\n")));
  auto start = Clock::now();
  bool cut = false;
  std::string got;
  while (!cut && Clock::now() - start < 30s) {
    slow.Send("[", 1s);
    cut = slow.ClosedWithin(200ms, &got);
    if (Clock::now() - start > 2s && Clock::now() - start < 2200ms) ExpectHealthy(svc, "a trickling body");
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(got.empty() || StatusOf(got) == 408) << got;
  ExpectHealthy(svc, "a trickling body");
}

// The agent hangs (its key set does not come): tokens naming key ids nobody published, from 64
// connections, neither starve the health check nor valid tokens, and a token forged under a
// known key id does not evict the good keys.
TEST(HostileClients, TokenFloodWhileTheAgentHangs) {
  FakeAgent agent;
  Service svc(agent);
  ASSERT_NE(svc.port, 0) << svc.Logs();
  const std::string viewer = agent.MintRole("viewer");
  ASSERT_EQ(StatusOf(Status(svc, "GET", kEvents, viewer)), 200) << "the keys are cached";
  std::vector<std::string> unknown;
  for (int i = 0; i < 256; ++i) {
    Mint m;
    m.kid = "made-up-" + std::to_string(i);
    m.scope = {{"t", "monitoring", "/", "admin"}};
    unknown.push_back(agent.MintToken(m));
  }
  Mint forged;
  forged.unpublishedKey = true;
  forged.kid = std::nullopt;
  forged.scope = {{"t", "monitoring", "/", "admin"}};
  const std::string forgedToken = agent.MintToken(forged);
  // From now on the agent takes each key-set request and never answers it in time.
  Rule hang;
  hang.delay = 8s;  // past the service's 5 s request time-out
  agent.Script("GET", "/.well-known/openid-configuration", hang);
  agent.Script("GET", "/idp/keys", hang);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 64; ++i)
    flood.emplace_back([&, i] {
      for (int j = 0; !stop; ++j) {
        Conn c(svc.port);
        c.Send(Request("GET", kEvents, unknown[(i * 4 + j) % unknown.size()]));
        c.Read(1s, "\r\n\r\n");
        ++sent;
      }
    });
  std::this_thread::sleep_for(300ms);
  std::vector<long> health;
  int validOk = 0, validTries = 0;
  auto end = Clock::now() + 4s;
  while (Clock::now() < end) {
    health.push_back(HealthCheck(svc.port).count());
    if (health.size() % 5 == 0) {
      ++validTries;
      if (StatusOf(Status(svc, "GET", kEvents, viewer)) == 200) ++validOk;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(StatusOf(Status(svc, "GET", kEvents, forgedToken)), 401);
  EXPECT_EQ(StatusOf(Status(svc, "GET", kEvents, viewer)), 200) << "a forged token evicted the good key";
  stop = true;
  for (auto& t : flood) t.join();
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(std::count(health.begin(), health.end(), -1), 0) << "failed health checks";
  std::sort(health.begin(), health.end());
  long p99 = health[health.size() * 99 / 100];
  std::printf(
      "[ figures  ] flood of %d unknown-kid requests: %zu health checks, p50 %ld ms, p99 %ld ms; "
      "valid tokens %d/%d; key-set requests the agent saw: %zu\n",
      sent.load(), health.size(), health[health.size() / 2], p99, validOk, validTries,
      agent.Count("GET", "/.well-known/openid-configuration"));
  // Starving would mean waiting out the agent's 5 s; the bound leaves room for a busy machine
  // (p99 is 10 to 100 ms under a 64-connection flood on a shared one), and a sanitized build is
  // several times slower everywhere.
  EXPECT_LT(p99, kSanitized ? 750 : 250);
  EXPECT_EQ(validOk, validTries);
  EXPECT_LE(agent.Count("GET", "/.well-known/openid-configuration"), 4u) << "one fetch at a time, spaced";
  agent.ClearScripts();
}

// `count` threats of about 460 bytes each in dir/monitoring-threats.db, written before the
// service opens the store.
void SeedThreats(const std::string& dir, int count) {
  auto db = sqlx::DB::Open(dir + "/monitoring-threats.db");
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_FALSE((*db)
                   ->Exec("CREATE TABLE IF NOT EXISTS threat_items (AlertID TEXT PRIMARY KEY, ActivityID TEXT, "
                          "ActionTaken TEXT, FileHashMD5 TEXT, FileHashSHA1 TEXT, FileHashSHA256 TEXT, FileName "
                          "TEXT NOT NULL, FilePath TEXT NOT NULL, PlanID TEXT, PlanName TEXT, ResourceID TEXT, "
                          "ResourceName TEXT, ThreatName TEXT, AddedTimestamp DATETIME)")
                   .error());
  ASSERT_FALSE((*db)
                   ->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(count) +
                          ") INSERT INTO threat_items SELECT 'alert-' || i, 'act', 'quarantined', "
                          "hex(randomblob(16)), hex(randomblob(20)), hex(randomblob(32)), 'file-' || i || '.exe', "
                          "'/home/user/Downloads/some/folder/file-' || i || '.exe', 'plan', 'Plan name', 'res', "
                          "'Resource name', 'Trojan.Generic.' || i, '2024-05-01 10:00:00' FROM n")
                   .error());
}

// The service with `threats` threats in its store, its list answered once and its idle memory
// taken; the peak of its VmRSS is sampled from then on until StopSampling.
struct ThreatListService {
  FakeAgent agent;
  testkit::TempDir seed{"sentrel-lists"};
  std::unique_ptr<Service> svc;
  std::string viewer;
  long idle = 0;
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler;

  explicit ThreatListService(int threats) {
    SeedThreats(seed.path(), threats);
    svc = std::make_unique<Service>(agent, seed.path());
    if (svc->port == 0) return;
    viewer = agent.MintRole("viewer");
    harness::Http http;
    EXPECT_EQ(http.Get(svc->port, "/api/monitoring/v1/threat_list?limit=1", viewer).status, 200);
    idle = peak = svc->Status("VmRSS");
    sampler = std::thread([this] {
      while (!done) {
        peak = std::max(peak.load(), svc->Status("VmRSS"));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ThreatListService() { StopSampling(); }
  void StopSampling() {
    done = true;
    if (sampler.joinable()) sampler.join();
  }
};

// Samples the health check every 10 ms on new connections until stopped.
class HealthProbe {
 public:
  explicit HealthProbe(int port)
      : thread_([this, port] {
          while (!stop_) {
            auto t = HealthCheck(port, 5s);
            {
              std::lock_guard lk(mu_);
              times_.push_back(t.count() < 0 ? 1000000 : t.count());
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~HealthProbe() { Stop(); }
  // Stops; the 99th percentile in ms (a failed check counts as endless), and how many ran.
  std::pair<long, std::size_t> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    if (times_.empty()) return {1000000, 0};
    std::vector<long> t = times_;
    std::sort(t.begin(), t.end());
    return {t[t.size() * 99 / 100], t.size()};
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<long> times_;
  std::thread thread_;
};

// Well below the 400 ms or more one large report takes to build, so that a check that waited
// behind one still fails, and above what other tests running beside this one on a loaded
// machine add to the slowest checks.
constexpr long kHealthP99 = kSanitized ? 250 : 200;

// A vulnerability report of 20,000 products (a 2.8 MB reply): sixteen at once are all
// answered in no more time than the sixteen take one after another, and neither they nor
// thirty whose replies are never read keep the health check from answering.
TEST(HostileClients, LargeReportsAtOnceNeitherSilenceTheServiceNorSlowEachOther) {
  FakeAgent agent;
  Service svc(agent);
  ASSERT_NE(svc.port, 0) << svc.Logs();
  const std::string viewer = agent.MintRole("viewer");
  std::string report = R"({"Items":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) report += ',';
    report += R"({"ProductName":"Product number )" + std::to_string(i) + R"(","ProductVersion":"10.4.)" +
              std::to_string(i % 97) + R"(","Vendor":"Some vendor Inc.","CVEList":["CVE-2024-)" +
              std::to_string(10000 + i) + R"("],"CVSS_Score":[7.5]})";
  }
  report += "]}";
  harness::Http http;
  ASSERT_EQ(
      http.Call(svc.port, "POST", "/api/monitoring/v1/playbook/call/event_vulnerabilities", report, viewer).status,
      200);
  const std::string route = "/api/monitoring/v1/vulnerability_report";
  auto one = http.Get(svc.port, route, viewer);
  ASSERT_EQ(one.status, 200);
  ASSERT_GT(one.body.size(), 2'000'000u);

  const int n = kSanitized ? 4 : 16;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) ASSERT_EQ(http.Get(svc.port, route, viewer).body.size(), one.body.size());
  const auto inTurn = Clock::now() - start;

  HealthProbe probe(svc.port);
  std::atomic<int> ok{0};
  start = Clock::now();
  {
    std::vector<std::thread> many;
    for (int i = 0; i < n; ++i)
      many.emplace_back([&] {
        harness::Http h;
        auto r = h.Get(svc.port, route, viewer);
        if (r.status == 200 && r.body.size() == one.body.size()) ++ok;
      });
    for (auto& t : many) t.join();
  }
  const auto atOnce = Clock::now() - start;
  auto [p99, checks] = probe.Stop();
  std::printf("[ figures  ] %d reports of %zu KiB: in turn %lld ms, at once %lld ms; health p99 %ld ms (%zu checks)\n",
              n, one.body.size() / 1024, static_cast<long long>(inTurn / 1ms), static_cast<long long>(atOnce / 1ms),
              p99, checks);
  EXPECT_EQ(ok, n);
  // At once they share one database connection, so they cannot be much faster than in turn;
  // half again leaves room for a machine whose load changes between the two runs.
  EXPECT_LE(atOnce, inTurn * 3 / 2);
  EXPECT_LT(p99, kHealthP99);

  // Thirty clients ask and never read.
  HealthProbe unread(svc.port);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 30; ++i) {
    held.push_back(std::make_unique<Conn>(svc.port));
    held.back()->Send(Request("GET", route, viewer));
  }
  std::this_thread::sleep_for(3s);
  auto [p99unread, checksUnread] = unread.Stop();
  std::printf("[ figures  ] 30 unread reports: health p99 %ld ms (%zu checks)\n", p99unread, checksUnread);
  EXPECT_LT(p99unread, kHealthP99);
  held.clear();
  ExpectHealthy(svc, "the reports");
}

// Fifty clients ask for a 20 MB list and never read: the service holds a few such replies at
// a time, gives up on each client at its write time-out (or refuses it once it has waited too
// long), and gives the memory back once they are gone.
TEST(HostileClients, ClientsThatNeverReadPinNoMemory) {
  if (kSanitized) GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
  ThreatListService s(45000);
  ASSERT_NE(s.svc->port, 0) << s.svc->Logs();
  Service& svc = *s.svc;
  const std::string& viewer = s.viewer;
  const std::string list = "/api/monitoring/v1/threat_list?limit=-1";
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<Conn>(svc.port));
    clients.back()->Send(Request("GET", list, viewer));
  }
  HealthProbe probe(svc.port);
  // Past the write time-out of the first (10 s and a slice) and the longest wait for the rest.
  std::this_thread::sleep_for(25s);
  auto [p99, checks] = probe.Stop();
  int closed = 0, refused = 0;
  for (auto& c : clients) {
    std::string got = c->Read(300ms);
    if (StatusOf(got) == 503) {
      ++refused;
    } else if (c->ClosedWithin(1s)) {
      ++closed;
    }
  }
  clients.clear();
  std::this_thread::sleep_for(2s);
  s.StopSampling();
  const long idle = s.idle, peak = s.peak, after = svc.Status("VmRSS");
  std::printf(
      "[ figures  ] 50 unread lists: VmRSS idle %ld KiB, peak %ld KiB, after %ld KiB; %d cut off, %d refused; "
      "health p99 %ld ms (%zu checks)\n",
      idle, peak, after, closed, refused, p99, checks);
  EXPECT_EQ(closed + refused, 50);
  EXPECT_GT(closed, 0);
  EXPECT_LT(peak - idle, 100 * 1024) << "KiB";
  EXPECT_LT(after - idle, 50 * 1024) << "KiB";
  EXPECT_LT(p99, kHealthP99);
  ExpectHealthy(svc, "the unread lists");
}

// Four uploads without a declared length that trickle in (above the least rate) hold what they
// sent, not their limit: small pushes still get through.
TEST(HostileClients, SlowChunkedUploadsLeaveRoomForPushes) {
  FakeAgent agent;
  Service svc(agent);
  ASSERT_NE(svc.port, 0) << svc.Logs();
  const std::string viewer = agent.MintRole("viewer");
  std::atomic<bool> stop{false};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 4; ++i)
    uploads.emplace_back([&] {
      Conn c(svc.port);
      c.Send(Request("PUT", kPush, viewer, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
      const std::string chunk = "800\r\n" + std::string(2048, ' ') + "\r\n";  // 20 KiB/s
      for (int j = 0; j < 40 && !stop && c.Send(chunk, 1s); ++j) std::this_thread::sleep_for(100ms);
    });
  std::this_thread::sleep_for(500ms);
  int ok = 0;
  const int pushes = 20;
  for (int i = 0; i < pushes; ++i) {
    const std::string body = R"({"alertId":"a)" + std::to_string(i) + R"(","FileName":"f","FilePath":"/x"})";
    std::string reply = Status(svc, "PUT", kPush, viewer,
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n",
                               body);
    if (StatusOf(reply) == 200)
      ++ok;
    else
      ADD_FAILURE() << reply;
  }
  stop = true;
  for (auto& t : uploads) t.join();
  EXPECT_EQ(ok, pushes);
}

// Large list replies: one holds memory for a short while only, and many in turn or at once
// leave no plateau behind.
TEST(HostileClients, LargeListRepliesLeaveNoPlateau) {
  if (kSanitized) GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
  ThreatListService s(50000);
  ASSERT_NE(s.svc->port, 0) << s.svc->Logs();
  Service& svc = *s.svc;
  const std::string& viewer = s.viewer;
  const long idle = s.idle;
  std::atomic<long>& peak = s.peak;
  const std::string list = "/api/monitoring/v1/threat_list?limit=50000";
  harness::Http http;
  auto one = http.Get(svc.port, list, viewer);
  ASSERT_EQ(one.status, 200);
  const long onePeak = peak;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> many;
    for (int i = 0; i < 15; ++i)
      many.emplace_back([&] {
        harness::Http h;
        EXPECT_EQ(h.Get(svc.port, list, viewer).body.size(), one.body.size());
      });
    for (auto& t : many) t.join();
  }
  s.StopSampling();
  std::this_thread::sleep_for(200ms);
  const long after = svc.Status("VmRSS");
  const long bodyKiB = static_cast<long>(one.body.size() / 1024);
  std::printf(
      "[ figures  ] list of %ld KiB: VmRSS idle %ld KiB, peak for one %ld KiB, peak for 15 at once "
      "%ld KiB, "
      "after %ld KiB\n",
      bodyKiB, idle, onePeak, peak.load(), after);
  // The list is written from its rows as they are read: what one reply holds is its text, not
  // its rows too.
  EXPECT_LT(onePeak - idle, 5 * bodyKiB / 2);
  // Fifteen at once may each hold their rows for a while, as the scheduler has it (118 to 213 MiB
  // over idle here for a 24 MiB list); fifteen replies held whole would take several times that.
  EXPECT_LT(peak - idle, 12 * bodyKiB);
  EXPECT_LT(after - idle, 5 * bodyKiB / 2) << "a plateau stays behind";
}

}  // namespace
}  // namespace sentrel

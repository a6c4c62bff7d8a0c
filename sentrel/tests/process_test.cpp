#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool WriteFile(const char* path, const std::string& s) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  ::close(fd);
  return ok;
}

// A private network namespace with its loopback up: the fixed development port cannot clash
// with anything else on the machine.
bool EnterPrivateNetwork() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (::unshare(CLONE_NEWNET) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
    if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

const bool kPrivateNet = EnterPrivateNetwork();

struct Proc {
  pid_t pid = -1;
  std::string outPath, errPath;
  std::string Out() const { return Read(outPath); }
  std::string Err() const { return Read(errPath); }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The exit code, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class Sentrel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-proc-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Proc> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto p = std::make_unique<Proc>();
    static int n = 0;
    p->outPath = dir_ + "/out" + std::to_string(n);
    p->errPath = dir_ + "/err" + std::to_string(n++);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::chdir(dir_.c_str());
      int o = ::open(p->outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      int e = ::open(p->errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (const char* v : {"AGENT_LOCATION", "AGENT_UNIT_CFG_DIR", "AGENT_UNIT_LOG_DIR", "AGENT_UNIT_NAME"}) ::unsetenv(v);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(SENTREL_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(SENTREL_BIN, argv.data());
      ::_exit(99);
    }
    p->pid = pid;
    return p;
  }

  std::string dir_;
};

struct Reply {
  int status = 0;
  std::string body;
};

Reply Do(bhttp::verb method, const std::string& target) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  for (int i = 0; i < 200; ++i) {
    s.connect({asio::ip::make_address("127.0.0.1"), 8890}, ec);
    if (!ec) break;
    s.close();
    std::this_thread::sleep_for(10ms);
  }
  if (ec) return {};
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:8890");
  bhttp::write(s, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(Sentrel, CommandLineExitCodes) {
  auto help = Start({"-h"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Err().find("Usage of sentrel:"), std::string::npos);
  auto unknown = Start({"-nope"});
  EXPECT_EQ(unknown->Wait(), 2);
  EXPECT_NE(unknown->Err().find("flag provided but not defined: -nope"), std::string::npos);
}

TEST_F(Sentrel, ConfigurationAndLogFolderFailuresExitOne) {
  struct Case {
    std::string yaml;  // "" with missing=true: no file at all
    bool missing;
    std::string logDir;
    std::string want;
  };
  const Case cases[] = {
      {"", false, "", "failed to init config: unable to load config: EOF"},
      {"scanRetention: lots\n", false, "", "failed to init config: unable to load config: "},
      {"", true, "", "failed to init config: unable to load config: open "},
      {"listen:\n  http: 127.0.0.1:0\n", false, "/nonexistent-sentrel-logs", "Specified log path does not exist"},
      {"listen:\n  http: 127.0.0.1:99999\n", false, ".", "failed to init HTTP: listen port 99999 out of range"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string cfg = dir_ + "/cfg" + std::to_string(i++);
    fs::create_directories(cfg);
    if (!c.missing) std::ofstream(cfg + "/monitoring.yaml") << c.yaml;
    std::string logDir = c.logDir == "." ? dir_ : c.logDir;
    auto p = Start({}, {{"AGENT_UNIT_CFG_DIR", cfg}, {"AGENT_UNIT_LOG_DIR", logDir}});
    EXPECT_EQ(p->Wait(), 1);
    std::string out = p->Out();
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"Application run failed\""), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"Application exited\" code=1"), std::string::npos) << out;
  }
}

TEST_F(Sentrel, DevServesAndEndsOnSigint) {
  if (!kPrivateNet) GTEST_SKIP() << "no private network namespace";
  auto p = Start({"-dev", "-http-logs"});
  ASSERT_TRUE(p->WaitForOutput("msg=Listening port=8890")) << p->Out();
  auto h = Do(bhttp::verb::get, "/api/monitoring/v1/healthcheck");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"version":"1.0.0","build":"89"})");
  EXPECT_EQ(Do(bhttp::verb::post, "/api/monitoring/v1/healthcheck").status, 405);
  EXPECT_EQ(Do(bhttp::verb::get, "/api/monitoring/v1/healthcheck/x").status, 404);
  EXPECT_EQ(Do(bhttp::verb::get, "/api/monitoring/v1/av_counters").status, 401);
  int before = Count(p->Out(), "msg=HTTP log=");
  EXPECT_EQ(Do(bhttp::verb::get, "/outside").status, 404);
  ASSERT_TRUE(p->WaitForOutput("GET /outside"));
  EXPECT_EQ(Count(p->Out(), "msg=HTTP log=") - before, 1);
  EXPECT_EQ(Do(bhttp::verb::get, "/api/monitoring/v1/healthcheck").status, 200);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(p->Out(), "msg=HTTP log=") - before, 3);

  // A second SIGINT during the shutdown does not cut it short.
  ::kill(p->pid, SIGINT);
  ::kill(p->pid, SIGINT);
  EXPECT_EQ(p->Wait(5s), 0);
  std::string out = p->Out();
  auto at = [&](std::string_view s) { return out.find(s); };
  ASSERT_NE(at("msg=\"Stopping signal received\" signal=interrupt"), std::string::npos) << out;
  EXPECT_LT(at("msg=\"Stopping signal received\""), at("msg=\"All modules finished\""));
  EXPECT_LT(at("msg=\"All modules finished\""), at("msg=\"Application exited\" code=0"));
  EXPECT_NE(at("msg=\"Starting application \" version=\"monitoring 1.0.0.89\""), std::string::npos);
  // Development mode has no log file.
  EXPECT_FALSE(fs::exists(dir_ + "/monitoring.log"));
}

TEST_F(Sentrel, AddressInUseExitsOne) {
  if (!kPrivateNet) GTEST_SKIP() << "no private network namespace";
  asio::io_context ioc;
  tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 8890});
  auto p = Start({"-dev"});
  EXPECT_EQ(p->Wait(10s), 1);
  std::string out = p->Out();
  EXPECT_NE(out.find("msg=\"Unable to start HTTP server\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"HTTP server stopped\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"Application exited\" code=1"), std::string::npos) << out;
}

}  // namespace

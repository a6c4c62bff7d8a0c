// A call's round trip through the connection stand-in between two processes, and through a
// middle process that relays it, against a plain ping-pong of the same payload over a Unix
// stream socket. The servers are this program started again in a serving mode.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "standin/xpc/connection.h"
#include "standin/xpc/listener.h"

extern char** environ;

namespace {

constexpr std::size_t kPayload = 1024;
std::string g_dir;

std::shared_ptr<const Xpc::Interface> EchoInterface() {
  static auto i = [] {
    auto i = std::make_shared<Xpc::Interface>("Echo");
    i->Add({"echo", {{Xpc::Value::Kind::Bytes}}, true, {{Xpc::Value::Kind::Bytes}}});
    return i;
  }();
  return i;
}

bool IoFull(int fd, char* p, std::size_t n, bool write_it) {
  while (n > 0) {
    ssize_t k = write_it ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The peer: a length-prefixed message read and written back, one thread per client.
[[noreturn]] void ServePlain(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) _exit(1);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      std::vector<char> buffer;
      for (;;) {
        uint32_t n;
        if (!IoFull(c, reinterpret_cast<char*>(&n), 4, false)) break;
        buffer.resize(n);
        if (!IoFull(c, buffer.data(), n, false) ||
            !IoFull(c, reinterpret_cast<char*>(&n), 4, true) || !IoFull(c, buffer.data(), n, true))
          break;
      }
      close(c);
    }).detach();
  }
}

[[noreturn]] void Serve(const std::string& path, const std::string& upstream_path) {
  std::shared_ptr<Xpc::Proxy> upstream;
  if (!upstream_path.empty()) {
    auto c = Xpc::Connection::ToSocketPath(upstream_path, false);
    c->SetRemoteInterface(EchoInterface());
    c->Resume();
    upstream = c->RemoteObjectProxy();
  }
  auto table = std::make_shared<Xpc::MethodTable>();
  table->On("echo", [upstream](Xpc::Values& args, Xpc::ReplyHandle reply) {
    if (!upstream) return reply.Reply({args[0]});
    auto held = std::make_shared<Xpc::ReplyHandle>(std::move(reply));
    upstream->Call("echo", {args[0]}, [held](Xpc::CallResult r) {
      if (r.ok()) held->Reply(std::move(r.values));
    });
  });
  auto listener = Xpc::Listener::ForSocketPath(path, 0600);
  listener->SetDelegate([table](const std::shared_ptr<Xpc::Connection>& c) {
    c->SetExportedInterface(EchoInterface());
    c->SetExportedObject(table);
    return true;
  });
  std::string error;
  if (!listener->Resume(error)) _exit(1);
  for (;;) pause();
}

std::vector<pid_t> g_children;

void Start(std::vector<std::string> args, const std::string& socket_path) {
  args.insert(args.begin(), "/proc/self/exe");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) exit(1);
  g_children.push_back(pid);
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(socket_path);
    if (fd >= 0) return (void)close(fd);
    usleep(10000);
  }
  exit(1);
}

void BM_PlainPingPong(benchmark::State& state) {
  int fd = Connect(g_dir + "/plain.sock");
  std::string out(kPayload, 'p'), in(kPayload, 0);
  uint32_t n = kPayload;
  for (auto _ : state) {
    if (!IoFull(fd, reinterpret_cast<char*>(&n), 4, true) || !IoFull(fd, out.data(), n, true) ||
        !IoFull(fd, reinterpret_cast<char*>(&n), 4, false) || !IoFull(fd, in.data(), n, false))
      state.SkipWithError("plain peer failed");
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

void XpcCalls(benchmark::State& state, const std::string& path) {
  auto c = Xpc::Connection::ToSocketPath(path, false);
  c->SetRemoteInterface(EchoInterface());
  c->Resume();
  auto proxy = c->RemoteObjectProxy();
  auto payload = Xpc::Value::Bytes(std::string(kPayload, 'x'));
  for (auto _ : state) {
    auto r = proxy->CallAndWait("echo", {payload}, std::chrono::seconds(10));
    if (!r.ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  c->Invalidate();
}

void BM_XpcCall(benchmark::State& state) { XpcCalls(state, g_dir + "/server.sock"); }
void BM_XpcRelayedCall(benchmark::State& state) { XpcCalls(state, g_dir + "/relay.sock"); }

BENCHMARK(BM_PlainPingPong)->UseRealTime();
BENCHMARK(BM_XpcCall)->UseRealTime();
BENCHMARK(BM_XpcRelayedCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve-plain") == 0) ServePlain(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) Serve(argv[2], argc >= 4 ? argv[3] : "");
  // The servers start before any thread of ours exists.
  char tmpl[] = "/tmp/xpc_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  Start({"--serve-plain", g_dir + "/plain.sock"}, g_dir + "/plain.sock");
  Start({"--serve", g_dir + "/server.sock"}, g_dir + "/server.sock");
  Start({"--serve", g_dir + "/relay.sock", g_dir + "/server.sock"}, g_dir + "/relay.sock");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (pid_t p : g_children) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}

// A call's round trip through the connection stand-in between two processes, and through a
// middle process that relays it, against a plain ping-pong of the same payload over a Unix
// stream socket, and the relay against the same plain ping-pong relayed through a third
// process (the floor of any relay). The servers are this program started again in a serving
// mode; they check the sender of every message as the helper does, and one does not, to show
// what the check costs. Run as root,
// it also measures a call relayed by the drive helper itself: its root daemon forwards the
// call to a user's agent, as both run in production; the helper accepts only peers from its
// own install folder, so this program first moves itself there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "standin/codesign/codesign.h"
#include "standin/xpc/connection.h"
#include "standin/xpc/listener.h"
#include "standin/xpc/service_path.h"
#include "testpeers/agent/fake_agent.h"

extern char** environ;

namespace {

constexpr std::size_t kPayload = 1024;
std::string g_dir;
std::unique_ptr<testpeers::agent::FakeAgent> g_agent;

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

// The peer: a length-prefixed message read and written back, one thread per client; with an
// upstream, each message goes there and its answer comes back (a relay).
[[noreturn]] void ServePlain(const std::string& path, const std::string& upstream_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) _exit(1);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, upstream_path] {
      int up = upstream_path.empty() ? -1 : Connect(upstream_path);
      std::vector<char> buffer;
      for (;;) {
        uint32_t n;
        if (!IoFull(c, reinterpret_cast<char*>(&n), 4, false)) break;
        buffer.resize(n);
        if (!IoFull(c, buffer.data(), n, false)) break;
        if (up >= 0 && (!IoFull(up, reinterpret_cast<char*>(&n), 4, true) || !IoFull(up, buffer.data(), n, true) ||
                        !IoFull(up, reinterpret_cast<char*>(&n), 4, false) || !IoFull(up, buffer.data(), n, false)))
          break;
        if (!IoFull(c, reinterpret_cast<char*>(&n), 4, true) || !IoFull(c, buffer.data(), n, true)) break;
      }
      if (up >= 0) close(up);
      close(c);
    }).detach();
  }
}

[[noreturn]] void Serve(const std::string& path, const std::string& upstream_path, bool check_senders) {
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
  listener->SetDelegate([table, check_senders](const std::shared_ptr<Xpc::Connection>& c) {
    if (check_senders) {
      // As the helper does: the connector, then the sender of everything that comes.
      auto senders = std::make_shared<CodeSign::SenderCheck>();
      if (!senders->Allowed(c->PeerPid(), c->PeerUid())) return false;
      c->SetSenderCheck([senders](const Xpc::PeerCredentials& p) { return senders->Allowed(p.pid, p.uid); });
    }
    c->SetExportedInterface(EchoInterface());
    c->SetExportedObject(table);
    return true;
  });
  std::string error;
  if (!listener->Resume(error)) _exit(1);
  for (;;) pause();
}

std::vector<pid_t> g_children;

// With `quiet` the child's output goes to /dev/null: the helper's console lines must not mix
// with the report on our standard output.
pid_t Spawn(std::vector<std::string> args, bool quiet = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid;
  int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) exit(1);
  g_children.push_back(pid);
  return pid;
}

void Start(std::vector<std::string> args, const std::string& socket_path) {
  args.insert(args.begin(), "/proc/self/exe");
  Spawn(args);
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(socket_path);
    if (fd >= 0) return (void)close(fd);
    usleep(10000);
  }
  exit(1);
}

void PlainPingPong(benchmark::State& state, const std::string& path) {
  int fd = Connect(path);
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

void BM_PlainPingPong(benchmark::State& state) { PlainPingPong(state, g_dir + "/plain.sock"); }
void BM_PlainRelayedPingPong(benchmark::State& state) { PlainPingPong(state, g_dir + "/plain-relay.sock"); }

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
void BM_XpcCallUnchecked(benchmark::State& state) { XpcCalls(state, g_dir + "/unchecked.sock"); }
void BM_XpcRelayedCall(benchmark::State& state) { XpcCalls(state, g_dir + "/relay.sock"); }

// The helper's agent runs as this user, as a user's agent does.
constexpr uid_t kAgentUid = 4242;
constexpr const char* kInstalledVariable = "XPC_BENCH_INSTALLED";

// One call of the helper's, forwarded by the daemon to the agent and answered from there.
void HelperCalls(benchmark::State& state, const char* method, const Xpc::Values& args) {
  auto c = Xpc::Connection::ToMachService(Harbrix::MachServiceName(), Xpc::Connection::kPrivileged);
  c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
  c->Resume();
  auto proxy = c->RemoteObjectProxy();
  for (auto _ : state) {
    auto r = proxy->CallAndWait(method, args, std::chrono::seconds(10));
    if (!r.ok()) {
      state.SkipWithError(("call failed: " + r.error->Describe()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  c->Invalidate();
}

// The payload as the body of an agent request: both instances move it through their request
// queues, as every agent request goes.
void BM_HelperRelayedCall(benchmark::State& state) {
  HelperCalls(state, Harbrix::Method::kPerformJexRequest,
              {Xpc::Value::Int(kAgentUid), Xpc::Value::String("POST"), Xpc::Value::String("/bench"),
               Xpc::Value::String(std::string(kPayload, 'x'))});
}

// The process-id query, which both instances answer on their connections' own threads.
void BM_HelperRelayedPids(benchmark::State& state) {
  HelperCalls(state, Harbrix::Method::kGetProcessIdentifiers, {Xpc::Value::Int(kAgentUid)});
}

// Copies the helper and this program into an install folder of root's and runs this program
// again from there (the same process); false when the helper cannot be measured here.
bool MoveIntoInstallFolder(char** argv) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
  char tmpl[] = "/tmp/helper_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  std::string dir = tmpl, bin = dir + "/bin";
  chmod(tmpl, 0755);
  mkdir(bin.c_str(), 0755);
  std::error_code ec;
  std::filesystem::copy_file(TANDREL_HELPER, bin + "/tandrel_helper", ec);
  if (!ec) std::filesystem::copy_file("/proc/self/exe", bin + "/bench_xpc_roundtrip", ec);
  if (ec) return false;
  setenv(kInstalledVariable, dir.c_str(), 1);
  execv((bin + "/bench_xpc_roundtrip").c_str(), argv);
  return false;
}

// The root daemon and the agent from the install folder, each with its own home and the
// agent with its own service folder; true once the daemon knows the agent.
bool StartHelper(const std::string& dir) {
  const std::string system_dir = dir + "/xpc", agent_dir = dir + "/run", agent_home = dir + "/home";
  for (const auto& d : {agent_dir, agent_home}) {
    mkdir(d.c_str(), 0700);
    if (chown(d.c_str(), kAgentUid, kAgentUid) != 0) return false;
  }
  setenv(Xpc::kSystemDirVariable, system_dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  const std::string helper = dir + "/bin/tandrel_helper";
  // They die with us, even when we are interrupted.
  Spawn({"/usr/bin/setpriv", "--pdeathsig", "KILL", helper}, true);
  // The local agent the user's instance sends agent requests to, reachable by the user: without
  // it every such request would wait out the agent client's own time-outs.
  const mode_t old_mask = umask(0);
  testpeers::agent::Options agent_options;
  agent_options.dataDir = dir + "/agent";
  g_agent = std::make_unique<testpeers::agent::FakeAgent>(agent_options);
  umask(old_mask);
  Spawn({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--pdeathsig", "KILL", "/usr/bin/env",
         "HOME=" + agent_home, std::string(Xpc::kUserDirVariable) + "=" + agent_dir,
         "TESSEL_HOME=" + g_agent->DataDir(), helper},
        true);
  for (int i = 0; i < 500; ++i) {
    auto c = Xpc::Connection::ToMachService(Harbrix::MachServiceName(), Xpc::Connection::kPrivileged);
    c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
    c->Resume();
    auto r = c->RemoteObjectProxy()->CallAndWait(Harbrix::Method::kGetProcessIdentifiers, {Xpc::Value::Int(kAgentUid)},
                                                 std::chrono::seconds(1));
    c->Invalidate();
    if (r.ok() && r.values[1].AsInt() > 0) return true;
    usleep(10000);
  }
  return false;
}

BENCHMARK(BM_PlainPingPong)->UseRealTime();
BENCHMARK(BM_PlainRelayedPingPong)->UseRealTime();
BENCHMARK(BM_XpcCall)->UseRealTime();
BENCHMARK(BM_XpcCallUnchecked)->UseRealTime();
BENCHMARK(BM_XpcRelayedCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve-plain") == 0) ServePlain(argv[2], argc >= 4 ? argv[3] : "");
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) Serve(argv[2], argc >= 4 ? argv[3] : "", true);
  if (argc >= 3 && std::strcmp(argv[1], "--serve-unchecked") == 0) Serve(argv[2], "", false);
  const char* installed = getenv(kInstalledVariable);
  if (!installed && MoveIntoInstallFolder(argv)) return 1;  // execv returned: it failed
  // The servers start before any thread of ours exists.
  char tmpl[] = "/tmp/xpc_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  Start({"--serve-plain", g_dir + "/plain.sock"}, g_dir + "/plain.sock");
  Start({"--serve-plain", g_dir + "/plain-relay.sock", g_dir + "/plain.sock"}, g_dir + "/plain-relay.sock");
  Start({"--serve-unchecked", g_dir + "/unchecked.sock"}, g_dir + "/unchecked.sock");
  Start({"--serve", g_dir + "/server.sock"}, g_dir + "/server.sock");
  Start({"--serve", g_dir + "/relay.sock", g_dir + "/server.sock"}, g_dir + "/relay.sock");
  if (installed) {
    if (!StartHelper(installed)) {
      fprintf(stderr, "the helper did not start\n");
      return 1;
    }
    benchmark::RegisterBenchmark("BM_HelperRelayedCall", BM_HelperRelayedCall)->UseRealTime();
    benchmark::RegisterBenchmark("BM_HelperRelayedPids", BM_HelperRelayedPids)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (pid_t p : g_children) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(g_dir);
  if (installed) std::filesystem::remove_all(installed);
  return 0;
}

// The stand-in between processes: a server that dies, and peers that run as other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "standin/xpc/connection.h"
#include "standin/xpc/listener.h"
#include "standin/xpc/testing/peer_process.h"
#include "standin/xpc/testing/temp_folder.h"
#include "standin/xpc/testing/test_interface.h"

namespace {

using namespace std::chrono_literals;
using Xpc::Value;

constexpr uid_t kOtherUid = 4242;

bool CanRunAsOthers() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

std::vector<std::string> AsOtherUser(std::vector<std::string> argv) {
  std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

TEST(XpcProcesses, KillingTheServerFailsEveryPendingCallOnceWithoutAHang) {
  XpcTest::TempFolder dir;
  std::string path = dir / "server.sock";
  XpcTest::PeerProcess server({XPC_TEST_PEER, "server", path});
  ASSERT_EQ(server.ReadLine(), "ready");
  auto c = Xpc::Connection::ToSocketPath(path, false);
  c->SetRemoteInterface(XpcTest::ServerInterface());
  std::atomic<int> ended{0};
  c->SetInvalidationHandler([&] { ended.fetch_add(1); });
  c->Resume();
  auto proxy = c->RemoteObjectProxy();
  constexpr int kCalls = 50;
  std::atomic<int> calls[kCalls] = {};
  std::atomic<int> interrupted{0};
  for (int i = 0; i < kCalls; ++i)
    proxy->Call("hold", {Value::Int(i)}, [&, i](Xpc::CallResult r) {
      calls[i].fetch_add(1);
      if (!r.ok() && r.error->ErrorCode() == Xpc::kConnectionInterrupted) interrupted.fetch_add(1);
    });
  // Messages arrive in order: once this is answered, the server holds all of the calls.
  ASSERT_TRUE(proxy->CallAndWait("eventsSeen", {}, 10s).ok());
  auto start = std::chrono::steady_clock::now();
  server.Kill();
  // The end is seen at once; the bound leaves room for a loaded machine, far below a hang.
  while (ended.load() == 0 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::this_thread::sleep_for(50ms);  // room for a second, wrong, failure of any call
  EXPECT_EQ(interrupted.load(), kCalls);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  EXPECT_EQ(ended.load(), 1);
  auto r = proxy->CallAndWait("echo", {Value::MakeArray({})}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->ErrorCode(), Xpc::kConnectionInvalid);
}

TEST(XpcProcesses, AClientRunAsAnotherUserIsSeenAsThatUser) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv";
  XpcTest::TempFolder dir;
  chmod(dir.Path().c_str(), 0755);  // the other user must reach the socket
  std::string path = dir / "server.sock";
  auto listener = Xpc::Listener::ForSocketPath(path, 0666);
  std::atomic<uid_t> seen{0};
  listener->SetDelegate([&](const std::shared_ptr<Xpc::Connection>& c) {
    seen = c->PeerUid();
    return XpcTest::AcceptAll(c);
  });
  std::string error;
  ASSERT_TRUE(listener->Resume(error)) << error;
  XpcTest::PeerProcess client(AsOtherUser({XPC_TEST_PEER, "whoami", path}));
  std::istringstream line(client.ReadLine());
  long pid = 0, uid = 0, gid = 0;
  line >> pid >> uid >> gid;
  EXPECT_EQ(pid, client.Pid());  // setpriv execs the peer in its own process
  EXPECT_EQ(uid, long(kOtherUid));
  EXPECT_EQ(gid, long(kOtherUid));
  EXPECT_EQ(seen.load(), kOtherUid);
  EXPECT_EQ(client.Wait(), 0);
}

TEST(XpcProcesses, APrivilegedClientRefusesAServerThatIsNotRoot) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv";
  XpcTest::TempFolder dir;
  chmod(dir.Path().c_str(), 0755);
  std::string folder = dir / "other";
  mkdir(folder.c_str(), 0755);
  ASSERT_EQ(chown(folder.c_str(), kOtherUid, kOtherUid), 0);
  std::string path = folder + "/server.sock";
  XpcTest::PeerProcess server(AsOtherUser({XPC_TEST_PEER, "server", path}));
  ASSERT_EQ(server.ReadLine(), "ready");

  auto privileged = Xpc::Connection::ToSocketPath(path, true);
  privileged->SetRemoteInterface(XpcTest::ServerInterface());
  privileged->Resume();
  EXPECT_FALSE(privileged->IsValid());
  EXPECT_NE(privileged->EndReason().find("not root"), std::string::npos);

  auto plain = Xpc::Connection::ToSocketPath(path, false);
  plain->SetRemoteInterface(XpcTest::ServerInterface());
  plain->Resume();
  EXPECT_TRUE(plain->RemoteObjectProxy()->CallAndWait("whoami", {}, 10s).ok());
  EXPECT_EQ(plain->PeerUid(), kOtherUid);
  EXPECT_EQ(plain->PeerPid(), server.Pid());
  plain->Invalidate();
}

// A process of the user that opens `n` connections to the socket and keeps them until killed.
// It writes a byte to `refused` for each connection the server closes.
pid_t HoldConnections(const std::string& path, uid_t uid, int n, int refused) {
  constexpr int kMost = 8;
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (n > kMost || (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))) _exit(2);
  pollfd open[kMost];
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    open[i] = {fd, POLLIN, 0};
  }
  for (;;) {
    if (poll(open, n, -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      char buf[256];
      if (read(open[i].fd, buf, sizeof buf) > 0) continue;  // whatever the server says
      open[i].fd = -1;
      const char c = 1;
      if (write(refused, &c, 1) != 1) _exit(4);
    }
  }
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(XpcProcesses, ConnectionLimitsHoldPerUserAndKeepRootsPlaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  XpcTest::TempFolder dir;
  chmod(dir.Path().c_str(), 0755);  // every user reaches the socket
  const std::string path = dir / "limited.sock";
  auto listener = Xpc::Listener::ForSocketPath(path, 0666);
  // Five places: two at most per user, the last two of them root's.
  listener->SetConnectionLimits({5, 2, 2});
  std::mutex m;
  std::map<uid_t, int> accepted;
  listener->SetDelegate([&](const std::shared_ptr<Xpc::Connection>& c) {
    std::lock_guard<std::mutex> l(m);
    ++accepted[c->PeerUid()];
    return XpcTest::AcceptAll(c);
  });
  std::string error;
  ASSERT_TRUE(listener->Resume(error)) << error;
  int refusals[2];
  ASSERT_EQ(pipe2(refusals, O_CLOEXEC), 0);
  auto accepted_of = [&](uid_t uid) {
    std::lock_guard<std::mutex> l(m);
    return accepted[uid];
  };
  // Starts a holder and waits until the server has settled each of its connections, kept or
  // closed (a slow machine takes its time); says how many it kept.
  std::vector<pid_t> holders;
  auto hold = [&](uid_t uid, int tries) {
    const int before = accepted_of(uid);
    holders.push_back(HoldConnections(path, uid, tries, refusals[1]));
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (accepted_of(uid) - before + refused < tries && std::chrono::steady_clock::now() < deadline) {
      pollfd p{refusals[0], POLLIN, 0};
      char c;
      if (poll(&p, 1, 5) == 1 && read(refusals[0], &c, 1) == 1) ++refused;
    }
    return accepted_of(uid) - before;
  };
  struct Case {
    uid_t uid;
    int tries;
    int kept;
  } cases[] = {
      {4242, 3, 2},  // the user's limit
      {4243, 3, 1},  // what is left to users other than root
      {0, 3, 2},     // root takes its reserved places, then the total is reached
      {4244, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(hold(c.uid, c.tries), c.kept) << c.uid;
  // The first user's places come free with its connections, once the server has seen them end.
  Kill(holders[0]);
  holders.erase(holders.begin());
  int kept = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       kept == 0 && std::chrono::steady_clock::now() < deadline;) {
    kept = hold(4244, 1);
    if (kept == 0) {
      Kill(holders.back());
      holders.pop_back();
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(kept, 1);
  for (pid_t p : holders) Kill(p);
  close(refusals[0]);
  close(refusals[1]);
}

}  // namespace

// The stand-in between processes: a server that dies, and peers that run as other users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
  while (ended.load() == 0 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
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

}  // namespace
